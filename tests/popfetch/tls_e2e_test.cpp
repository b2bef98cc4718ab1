// popfetch and TLS against popdemo --tls (a certificate made at start-up,
// pinned by its fingerprint): fetching over STLS and TLS from the first
// byte, certificate failures that no cron job would retry, a plain port
// under --tls, and a relay that takes STLS out of the capabilities, which
// under the default gets no password, no APOP digest, no login at all.
#include "DemoFixture.h"
#include "Pop3TestSupport.h"
#include "StlsStripRelay.h"

using namespace popfetch::test;

namespace {

constexpr const char* kPassword = "Zq9-tls-secret-4410";

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string WithoutColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// What shows that no login went out: the commands in the trace, and the
// secret itself anywhere.
::testing::AssertionResult NoLoginSent(const RunResult& r) {
  for (const char* cmd : {"> USER", "> PASS", "> APOP"})
    if (r.err.find(cmd) != std::string::npos) return ::testing::AssertionFailure() << cmd << " sent:\n" << r.err;
  if (r.err.find(kPassword) != std::string::npos || r.out.find(kPassword) != std::string::npos)
    return ::testing::AssertionFailure() << "the password was shown";
  return ::testing::AssertionSuccess();
}

class TlsE2e : public DemoFixture {
 protected:
  TlsE2e() : DemoFixture(kPassword) {}

  std::string fingerprint;
  int tlsPort = 0;

  void SetUp() override {
    DemoFixture::SetUp();
    Spit(dir / "hosts", "127.0.0.1 pop.test\n");
  }

  // popdemo with a certificate, STLS on its port, TLS from the first byte on
  // another; Tls false: plain only.
  void Serve(bool Tls = true) {
    std::vector<std::string> extra;
    if (Tls)
      extra = {"--tls-port", "0", "--tls-port-file", dir / "tls.port", "--fingerprint-file", dir / "fingerprint"};
    DemoFixture::Serve(extra);
    if (HasFatalFailure() || !Tls) return;
    fingerprint = Slurp(dir / "fingerprint");
    while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
    tlsPort = std::stoi(Slurp(dir / "tls.port"));
  }

  // The test hosts file names pop.test.
  std::map<std::string, std::string> Env() const override {
    auto env = DemoFixture::Env();
    env["BRELVIK_HOSTS_FILE"] = dir / "hosts";
    return env;
  }

  RunResult Fetch(const std::string& Host, int Port, std::vector<std::string> More) {
    More.insert(More.begin(), {"-v", "--maildir", maildir});
    return RunProgram(Args(Host, std::to_string(Port), More), Env());
  }

  void Reset() {
    std::filesystem::remove_all(maildir);
    std::filesystem::remove(state);
  }
};

}  // namespace

TEST_F(TlsE2e, PinnedCertificateFetchesOverStlsAndImplicitTls) {
  Serve();
  struct Case {
    const char* name;
    bool implicit;
    std::vector<std::string> flags;
    std::string pin;
  } cases[] = {
      {"STLS by default, the pin as popdemo prints it", false, {}, fingerprint},
      {"--starttls, the pin in lower case", false, {"--starttls"}, Lower(fingerprint)},
      {"--tls on the TLS port, the pin without colons", true, {"--tls"}, WithoutColons(fingerprint)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto flags = c.flags;
    flags.insert(flags.end(), {"--tls-fingerprint", c.pin});
    RunResult r = Fetch("127.0.0.1", c.implicit ? tlsPort : server->Port(), flags);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir)));
    EXPECT_NE(r.err.find("TLS: TLSv1."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("> STLS") != std::string::npos, !c.implicit) << r.err;
    EXPECT_EQ(r.err.find("warning: "), std::string::npos) << r.err;
    RunResult again = Fetch("127.0.0.1", c.implicit ? tlsPort : server->Port(), flags);
    EXPECT_EQ(again.status, 1) << Describe(again);
  }
}

// Every run would fail the same way: not 75, which a cron job retries
// without a word; and nothing of the login is sent.
TEST_F(TlsE2e, CertificateFailuresArePermanentAndSendNoLogin) {
  Serve();
  const std::string otherPin = "00" + std::string(fingerprint.begin() + 2, fingerprint.end());
  struct Case {
    const char* name;
    bool implicit;
    std::vector<std::string> flags;
    const char* says;
  } cases[] = {
      {"self-signed, STLS, no pin", false, {}, "not trusted"},
      {"self-signed, --tls, no pin", true, {"--tls"}, "not trusted"},
      {"another certificate pinned, STLS", false, {"--tls-fingerprint", otherPin}, "not the pinned one"},
      {"another certificate pinned, --tls", true, {"--tls", "--tls-fingerprint", otherPin}, "not the pinned one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const char* auth : {"auto", "user"}) {
      auto flags = c.flags;
      flags.insert(flags.end(), {"--auth", auth});
      RunResult r = Fetch("127.0.0.1", c.implicit ? tlsPort : server->Port(), flags);
      EXPECT_EQ(r.status, 71) << auth << ": " << Describe(r);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(fingerprint), std::string::npos) << "names the certificate it saw: " << r.err;
      EXPECT_TRUE(NoLoginSent(r));
      EXPECT_TRUE(MaildirMessages(maildir).empty());
    }
  }
}

TEST_F(TlsE2e, TlsOnAPlainPortHintsAtStlsAndThePort) {
  Serve(/*Tls=*/false);
  RunResult r = Fetch("127.0.0.1", server->Port(), {"--tls"});
  EXPECT_EQ(r.status, 69) << Describe(r);
  EXPECT_NE(r.err.find("--starttls"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("995"), std::string::npos) << r.err;
  EXPECT_TRUE(NoLoginSent(r));
}

// The server offers STLS; the relay takes it out. Under the default (and
// with --starttls) no login crosses the relay, whatever the login method.
TEST_F(TlsE2e, DowngradeByARelayGetsNoLogin) {
  Serve();
  StlsStripRelay relay(uint16_t(server->Port()));
  for (std::vector<std::string> flags : {std::vector<std::string>{},
                                         {"--auth", "user"},
                                         {"--auth", "apop"},
                                         {"--starttls"},
                                         {"--starttls", "--auth", "user"}}) {
    flags.insert(flags.end(), {"--tls-fingerprint", fingerprint});
    SCOPED_TRACE(flags[0]);
    RunResult r = Fetch("pop.test", relay.Port(), flags);
    EXPECT_EQ(r.status, 69) << Describe(r);
    EXPECT_TRUE(NoLoginSent(r));
    const std::string sent = relay.ClientSent();
    for (const char* cmd : {"USER", "PASS", "APOP"}) EXPECT_EQ(sent.find(cmd), std::string::npos) << sent;
    EXPECT_TRUE(MaildirMessages(maildir).empty());
  }
  EXPECT_TRUE(relay.Stripped());
  RunResult r = Fetch("pop.test", relay.Port(), {});
  EXPECT_NE(r.err.find("offers no TLS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tls = off"), std::string::npos) << "names the setting: " << r.err;
  EXPECT_NE(r.err.find("tls = implicit"), std::string::npos) << r.err;
}

// Plain text when the user asks for it, with one warning; and on a loopback
// address, where nothing crosses a network, without being asked.
TEST_F(TlsE2e, PlainTextByChoiceOrOnThisMachine) {
  Serve();
  StlsStripRelay relay(uint16_t(server->Port()));
  RunResult chosen = Fetch("pop.test", relay.Port(), {"--no-tls", "--auth", "user"});
  ASSERT_EQ(chosen.status, 0) << Describe(chosen);
  EXPECT_EQ(Count(chosen.err, "TLS is off"), 1u) << chosen.err;
  EXPECT_NE(relay.ClientSent().find("PASS " + std::string(kPassword)), std::string::npos) << "in the clear, as chosen";
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir)));

  // The same server without the relay offers STLS; tls = off keeps to plain.
  Reset();
  RunResult off = Fetch("127.0.0.1", server->Port(), {"--no-tls"});
  ASSERT_EQ(off.status, 0) << Describe(off);
  EXPECT_EQ(off.err.find("> STLS"), std::string::npos) << off.err;
  EXPECT_EQ(off.err.find("warning: "), std::string::npos) << "loopback: nothing to warn about: " << off.err;

  // 127.0.0.1 through the stripping relay: on this machine, plain is fine.
  Reset();
  RunResult local = Fetch("127.0.0.1", relay.Port(), {});
  ASSERT_EQ(local.status, 0) << Describe(local);
  EXPECT_EQ(local.err.find("warning: "), std::string::npos) << local.err;
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir)));
}

// A server that offers STLS and then fails it, scripted byte for byte: no
// login goes out in the clear, and only a failure that may pass (the
// server asks to come back later, the connection broke) is a 75.
TEST(StlsFailsAfterTheOffer, NoLoginAndAStatusThatTellsWhetherToRetry) {
  struct Case {
    const char* name;
    std::vector<std::string> afterStls;  // what the server does once STLS has come
    int status;
  } cases[] = {
      {"refused", {"-ERR TLS is broken here\r\n"}, 69},
      {"refused for now", {"-ERR [SYS/TEMP] try again later\r\n"}, 75},
      {"plain text after the +OK", {"+OK go ahead\r\n-ERR injected\r\n"}, 69},
      {"plain text for the handshake", {"+OK go ahead\r\n", "+OK no TLS here after all\r\n"}, 69},
      {"closed after the +OK", {"+OK go ahead\r\n", ""}, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Spit(dir / "pw", std::string(kPassword) + "\n");
    ::chmod((dir / "pw").c_str(), 0600);
    brelvik::pop3_test::ScriptedServer server;
    server.Send("+OK ready <1.2@x>\r\n").On("+OK\r\nUSER\r\nSTLS\r\n.\r\n").Expect();
    for (const std::string& step : c.afterStls) {
      if (step.empty()) server.Close();
      else server.Send(step);
    }
    if (!c.afterStls.back().empty()) server.UntilClientCloses();  // and keep what it sends
    server.Start();
    RunResult r =
        RunProgram({POPFETCH_BIN, "--host", "127.0.0.1", "--port", server.PortText(), "--user", "u", "--password-file",
                    dir / "pw", "--maildir", dir / "Maildir", "--state", dir / "state", "-v", "--timeout", "5"},
                   {{"HOME", dir.path.string()}});
    server.Stop();
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_NE(r.err.find("no password is sent in the clear"), std::string::npos) << r.err;
    EXPECT_TRUE(NoLoginSent(r));
    const std::string raw = server.RawInput();
    for (const char* cmd : {"USER", "PASS", "APOP"}) EXPECT_EQ(raw.find(cmd), std::string::npos) << raw;
  }
}
