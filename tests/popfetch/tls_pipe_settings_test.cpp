// The settings of TLS and of delivery commands: the accepted values of tls
// (and a clear refusal of the ones that would have to be guessed), the forms
// of tls_fingerprint and what it cannot be combined with, pipe_timeout, the
// flags that set them, and the message when there is no account at all.
#include <gtest/gtest.h>

#include "Account.h"
#include "Config.h"
#include "Options.h"

using namespace popfetch;

namespace {

Account FromFlags(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--host", "pop.example.org", "--user", "u", "--maildir", "/tmp/m"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto accounts = ResolveAccounts(ParseCommandLine(args), nullptr);
  EXPECT_EQ(accounts.size(), 1u);
  return accounts.at(0);
}

Account FromFile(const std::string& lines) {
  ConfigFile cf = ParseConfig("[account a]\nhost = pop.example.org\nuser = u\nmaildir = /tmp/m\n" + lines, "rc");
  return ResolveAccounts(ParseCommandLine({}), &cf).at(0);
}

std::string Refusal(const std::string& lines) {
  try {
    FromFile(lines);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "accepted";
}

const std::string kFp =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

}  // namespace

TEST(TlsSetting, AcceptedValuesAndThePortTheyImply) {
  struct Case {
    const char* value;
    TlsMode mode;
    const char* port;
  } cases[] = {
      {"auto", TlsMode::Auto, "110"},
      {"starttls", TlsMode::StartTls, "110"},
      {"implicit", TlsMode::Implicit, "995"},
      {"off", TlsMode::Off, "110"},
      {"no", TlsMode::Off, "110"},
      {" OFF ", TlsMode::Off, "110"},
      {"\"Implicit\"", TlsMode::Implicit, "995"},
  };
  for (const Case& c : cases) {
    Account a = FromFile(std::string("tls = ") + c.value + "\n");
    EXPECT_EQ(a.connection.tls, c.mode) << c.value;
    EXPECT_EQ(a.connection.port, c.port) << c.value;
  }
  EXPECT_EQ(FromFile("").connection.tls, TlsMode::Auto) << "the default";
  EXPECT_EQ(FromFlags({"--no-tls"}).connection.tls, TlsMode::Off);
  EXPECT_EQ(FromFlags({"--starttls"}).connection.tls, TlsMode::StartTls);
  EXPECT_EQ(FromFlags({"--tls"}).connection.tls, TlsMode::Implicit);
}

// "yes" does not say which of the two ways of TLS; undocumented values are
// refused, never taken for one of them.
TEST(TlsSetting, OtherValuesAreRefusedWithTheAcceptedOnes) {
  for (const char* v : {"yes", "on", "true", "1"}) {
    const std::string why = Refusal(std::string("tls = ") + v + "\n");
    EXPECT_NE(why.find("rc:5: tls = \"" + std::string(v) + "\""), std::string::npos) << why;
    EXPECT_NE(why.find("one of auto, starttls, implicit, off (or no)"), std::string::npos) << why;
    EXPECT_NE(why.find("say which"), std::string::npos) << why;
  }
  for (const char* v : {"stls", "ssl", "required", ""}) {
    const std::string why = Refusal(std::string("tls = ") + v + "\n");
    EXPECT_NE(why.find("one of auto, starttls, implicit, off (or no)"), std::string::npos) << v << ": " << why;
  }
  for (auto flags : {std::vector<std::string>{"--tls", "--no-tls"}, {"--no-tls", "--starttls"}}) {
    try {
      ParseCommandLine(flags);
      ADD_FAILURE() << flags[0] << " " << flags[1] << " accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("exclude each other"), std::string::npos) << e.what();
    }
  }
}

TEST(TlsFingerprint, FormsUsersCopyAreAcceptedInTheColonForm) {
  std::string bare = kFp;
  bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
  std::string lower = kFp;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& form : {kFp, bare, lower, "  " + kFp + "  "}) {
    EXPECT_EQ(FromFile("tls_fingerprint = " + form + "\n").connection.tlsFingerprint, kFp) << form;
    EXPECT_EQ(NormalizeFingerprint(form), kFp) << form;
  }
  EXPECT_EQ(FromFlags({"--tls-fingerprint", lower}).connection.tlsFingerprint, kFp);
}

TEST(TlsFingerprint, WhatIsRefused) {
  const std::string sha1 = kFp.substr(0, 59);
  struct Case {
    std::string lines;
    const char* expected;
  } cases[] = {
      {"tls_fingerprint = " + sha1 + "\n", "that is a SHA-1 fingerprint"},
      {"tls_fingerprint = " + kFp.substr(3) + "\n", "32 pairs of hex digits separated by colons"},
      {"tls_fingerprint = " + kFp + ":00\n", "32 pairs of hex digits"},
      {"tls_fingerprint = ZZ" + kFp.substr(2) + "\n", "32 pairs of hex digits"},
      {"tls_fingerprint = AB-CD" + kFp.substr(5) + "\n", "32 pairs of hex digits"},
      {"tls_fingerprint = " + kFp + "\ntls_insecure_skip_verify = yes\n", "set one of the two"},
      {"tls_fingerprint = " + kFp + "\ntls = off\n", "needs TLS, but tls = off"},
      {"tls_fingerprint = " + kFp + "\nca_file = /etc/ca.pem\n", "exclude each other"},
  };
  for (const Case& c : cases) {
    const std::string why = Refusal(c.lines);
    EXPECT_NE(why.find(c.expected), std::string::npos) << c.lines << " -> " << why;
  }
  // A pin of an account replaces the CA file of [defaults].
  ConfigFile cf = ParseConfig(
      "[defaults]\nca_file = /etc/ca.pem\n[account a]\nhost = h\nuser = u\nmaildir = /m\n"
      "tls_fingerprint = " +
          kFp + "\n",
      "rc");
  Account a = ResolveAccounts(ParseCommandLine({}), &cf).at(0);
  EXPECT_EQ(a.connection.tlsFingerprint, kFp);
  EXPECT_EQ(a.connection.caFile, "");
}

TEST(PipeTimeout, DefaultSettingAndFlag) {
  EXPECT_EQ(FromFile("").pipeTimeoutSeconds, 300);
  EXPECT_EQ(FromFile("pipe_timeout = 20\n").pipeTimeoutSeconds, 20);
  EXPECT_EQ(FromFlags({"--pipe-timeout", "7"}).pipeTimeoutSeconds, 7);
  for (const char* v : {"0", "-1", "86401", "5m", "soon"})
    EXPECT_NE(Refusal(std::string("pipe_timeout = ") + v + "\n").find("seconds, from 1 to 86400"), std::string::npos)
        << v;
}

TEST(NoAccounts, TheMessageNamesTheFileLookedFor) {
  try {
    ResolveAccounts(ParseCommandLine({}), nullptr, "/home/alice/.config/popfetch/config");
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("no configuration file /home/alice/.config/popfetch/config"),
              std::string::npos)
        << e.what();
  }
}

// Where a login in plain text never crosses a network, so that tls = auto
// may go without TLS: loopback addresses, also through a proxy on one.
TEST(PlainText, StaysOnThisMachineOnlyOnLoopback) {
  struct Case {
    const char* host;
    const char* proxyHost;  // "" : no proxy
    const char* peer;       // the address connected to
    bool local;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1", true},
      {"127.1.2.3", "", "127.1.2.3", true},
      {"localhost", "", "127.0.0.1", true},
      {"LocalHost.", "", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},  // a proxy (or ssh -D) on this machine
      {"pop.test", "", "127.0.0.1", false},           // only names known to be local count
      {"localhost", "", "192.0.2.7", false},          // a hosts file that says otherwise
      {"127.0.0.1", "proxy.example.org", "192.0.2.9", false},
      {"127.0.0.1", "proxy.test", "127.0.0.1", false},
      {"192.0.2.1", "127.0.0.1", "127.0.0.1", false},
      {"0x7f.0.0.1", "", "127.0.0.1", false},
      {"127.0.0.1.example.org", "", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    ConnectionOptions o;
    o.host = c.host;
    if (*c.proxyHost) {
      o.proxy = ProxyKind::Socks5;
      o.proxyHost = c.proxyHost;
    }
    EXPECT_EQ(PlainTextStaysOnThisMachine(o, c.peer), c.local) << c.host << " via " << c.proxyHost << " at " << c.peer;
  }
}
