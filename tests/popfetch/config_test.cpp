#include "Config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Account.h"
#include "Options.h"

using namespace popfetch;

namespace {

const char* kSample = R"(# accounts
[defaults]
timeout = 30
maildir = ~/Mail/inbox

[account work]
host = pop.example.org
user = alice
password_command = pass show mail/work
delete = yes

[account "home box"]
host = 192.0.2.7
port = 1110
user = "  bob  "
password_file = ~/.pw
mbox = /var/tmp/bob.mbox
proxy = socks4://proxy.example.org
)";

}  // namespace

TEST(Config, SectionsKeysAndQuotes) {
  setenv("HOME", "/home/tester", 1);
  ConfigFile cf = ParseConfig(kSample, "rc");
  ASSERT_EQ(cf.accounts.size(), 2u);
  EXPECT_EQ(cf.defaults.at("timeout").value, "30");
  EXPECT_EQ(cf.accounts[0].name, "work");
  EXPECT_EQ(cf.accounts[1].name, "home box");
  EXPECT_EQ(cf.accounts[1].settings.at("user").value, "  bob  ") << "quotes keep the blanks";
  EXPECT_EQ(cf.accounts[0].settings.at("host").origin, "rc:7");
}

TEST(Config, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[account a]\nhots = x\n", "rc:2: unknown setting \"hots\""},
      {"[account a]\npassword = hunter2\n", "rc:2: passwords are not kept in the configuration file"},
      {"[account a]\nproxy_password = x\n", "proxy_password_file"},
      {"[account a]\nhost = a\nhost = b\n", "rc:3: \"host\" is set twice"},
      {"[account a]\nmaildir = x\nmbox = y\n", "rc:3: \"mbox\" and \"maildir\" (rc:2) exclude each other"},
      {"host = x\n", "rc:1: setting outside a section"},
      {"[account a]\nuser = \"open\n", "rc:2: unterminated quoted value"},
      {"[accounts]\n", "rc:1: unknown section [accounts]"},
      {"[account a]\n[account a]\n", "rc:2: account \"a\" is defined twice"},
      {"[account]\n", "unknown section [account]"},
      {"[account a]\njust a line\n", "rc:2: expected KEY = VALUE"},
  };
  for (const Case& c : cases) {
    try {
      ParseConfig(c.text, "rc");
      // Reached only if the bad text was accepted. ADD_FAILURE records that and lets the loop go
      // on to the remaining cases.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(Config, LayersReplaceWholeExclusiveGroups) {
  // The two maps share no key, so a plain merge by key would keep all five settings. Layer must
  // instead see that mbox displaces maildir and password_env displaces password_file, while user
  // has no rival above and survives.
  SettingMap lower = {{"maildir", {"a", "file"}}, {"password_file", {"p", "file"}}, {"user", {"u", "file"}}};
  SettingMap higher = {{"mbox", {"m", "--mbox"}}, {"password_env", {"E", "--password-env"}}};
  SettingMap m = Layer(lower, higher);
  EXPECT_FALSE(m.count("maildir"));
  EXPECT_FALSE(m.count("password_file"));
  EXPECT_EQ(m.at("mbox").value, "m");
  EXPECT_EQ(m.at("password_env").value, "E");
  EXPECT_EQ(m.at("user").value, "u");
}

TEST(Account, BuiltFromDefaultsSectionAndFlags) {
  // HOME decides what the ~ in the sample's maildir and password_file becomes, and XDG_STATE_HOME
  // is the root of the expected state files. Fixed values keep the result independent of who runs
  // the test.
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_STATE_HOME", "/state", 1);
  ConfigFile cf = ParseConfig(kSample, "rc");
  // The timeout is given in two places, 30 in [defaults] and 5 here, to show which layer wins. The
  // names after the flags select the accounts, and the results are expected in that order.
  CommandLine cl = ParseCommandLine({"--timeout", "5", "work", "home box"});
  auto accounts = ResolveAccounts(cl, &cf);
  ASSERT_EQ(accounts.size(), 2u);
  const Account& w = accounts[0];
  EXPECT_EQ(w.connection.host, "pop.example.org");
  // The section sets no port, so this is the default; the proxy port of the second account is
  // likewise filled in with 1080.
  EXPECT_EQ(w.connection.port, "110");
  EXPECT_EQ(w.connection.timeoutSeconds, 5) << "the flag wins over [defaults]";
  EXPECT_EQ(w.delivery, DeliveryKind::Maildir);
  EXPECT_EQ(w.target, "/home/tester/Mail/inbox");
  EXPECT_EQ(w.password.kind, SecretSource::Command);
  EXPECT_TRUE(w.deleteAfter);
  // The file name is made of user, host and port, so the same user on another server or port gets
  // separate state.
  EXPECT_EQ(w.stateFile, "/state/popfetch/alice@pop.example.org_110.uidl");
  const Account& h = accounts[1];
  EXPECT_EQ(h.delivery, DeliveryKind::Mbox) << "the section's mbox replaces the default maildir";
  EXPECT_EQ(h.user, "  bob  ");
  EXPECT_EQ(h.password.value, "/home/tester/.pw");
  EXPECT_EQ(h.connection.proxy, ProxyKind::Socks4);
  EXPECT_EQ(h.connection.proxyHost, "proxy.example.org");
  EXPECT_EQ(h.connection.proxyPort, "1080");
  // The two blanks on each side of "  bob  " become two underscores on each side, while h.user
  // above keeps the blanks for the login.
  EXPECT_EQ(h.stateFile, "/state/popfetch/__bob__@192.0.2.7_1110.uidl") << "blanks never reach a file name";

  // Flags have to undo settings from both file layers: --keep cancels the section's "delete =
  // yes", and --pipe displaces the maildir inherited from [defaults].
  CommandLine keep = ParseCommandLine({"--keep", "--pipe", "procmail", "work"});
  Account k = ResolveAccounts(keep, &cf)[0];
  EXPECT_FALSE(k.deleteAfter);
  EXPECT_EQ(k.delivery, DeliveryKind::Pipe);
}

TEST(Account, FlagsAloneMakeAnAccount) {
  CommandLine cl = ParseCommandLine({"--host", "127.0.0.1", "--port", "1100", "--user", "u", "--password-env", "PW",
                                     "--maildir", "/tmp/x", "--max-size", "2M", "--all", "--pipelining", "off"});
  auto accounts = ResolveAccounts(cl, nullptr);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].maxSize, 2u << 20);
  EXPECT_TRUE(accounts[0].fetchAll);
  EXPECT_EQ(accounts[0].pipelining, PipeliningMode::Off);
  EXPECT_EQ(accounts[0].password.kind, SecretSource::Env);
  EXPECT_EQ(accounts[0].connection.minRate, 100u) << "a dripping server is given up by default";
  for (auto [flag, rate] : {std::pair{"1k", 1024u}, std::pair{"off", 0u}, std::pair{"0", 0u}}) {
    auto a = ResolveAccounts(ParseCommandLine({"--host", "h", "--user", "u", "--maildir", "m", "--min-rate", flag}),
                             nullptr);
    EXPECT_EQ(a[0].connection.minRate, rate) << flag;
  }
}

TEST(Account, BadSettingsAreRefusedWithTheirOrigin) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--host", "h", "--user", "u"}, "nowhere to deliver"},
      {{"--host", "h", "--maildir", "m"}, "no user set"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--port", "99999"}, "--port: port = \"99999\""},
      {{"--host", "h;rm", "--user", "u", "--maildir", "m"}, "not a host name"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--auth", "cram"}, "one of auto, user, apop"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--timeout", "0"}, "seconds, from 1"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--max-size", "lots"}, "a size such as"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--min-rate", "fast"}, "bytes a second"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--proxy", "http://p"}, "socks5, socks4 or socks4a"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--proxy", "socks5://a:b@p"}, "no password in the proxy"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--proxy-password-env", "X"}, "needs proxy_user"},
      {{"--host", "h", "--user", "u", "--maildir", "m", "--proxy", "socks4://p", "--proxy-user", "x",
        "--proxy-password-env", "X"},
       "SOCKS 4 has no passwords"},
  };
  for (const Case& c : cases) {
    try {
      ResolveAccounts(ParseCommandLine(c.args), nullptr);
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  ConfigFile cf = ParseConfig("[account a]\nhost = h\n", "rc");
  EXPECT_THROW(ResolveAccounts(ParseCommandLine({"b"}), &cf), UsageError);
  EXPECT_THROW(ResolveAccounts(ParseCommandLine({}), nullptr), ConfigError);
}

TEST(Account, ProxyAddresses) {
  // The cases cover what may be left out or varied: no scheme means SOCKS 5, no port means 1080,
  // the scheme may be in capitals, a trailing slash is ignored, and a name before the @ becomes
  // the proxy user. "none" leaves the host empty but still ends with port 1080.
  struct Case {
    const char* text;
    ProxyKind kind;
    const char* host;
    const char* port;
    const char* user;
  } cases[] = {
      {"socks5://127.0.0.1:10800", ProxyKind::Socks5, "127.0.0.1", "10800", ""},
      {"127.0.0.1:9050", ProxyKind::Socks5, "127.0.0.1", "9050", ""},
      {"socks4a://me@proxy.test", ProxyKind::Socks4a, "proxy.test", "1080", "me"},
      {"SOCKS4://proxy.test:1081/", ProxyKind::Socks4, "proxy.test", "1081", ""},
      {"none", ProxyKind::None, "", "1080", ""},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so that a host or user from the previous address cannot hide a
    // field that was not set.
    ConnectionOptions o;
    ParseProxy(Setting{c.text, "t"}, o);
    EXPECT_EQ(o.proxy, c.kind) << c.text;
    EXPECT_EQ(o.proxyHost, c.host) << c.text;
    EXPECT_EQ(o.proxyPort, c.port) << c.text;
    EXPECT_EQ(o.proxyUser, c.user) << c.text;
  }
}
