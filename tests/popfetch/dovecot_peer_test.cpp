// popfetch against the real Dovecot of the test namespace (and through each
// SOCKS server there): first and second runs, byte-exact Maildir and mbox
// against the stored messages, --delete, a refused login, and interrupted
// runs (the server killed, a reset, a time-out) resumed without loss or
// duplicates. Skipped without the peers (scripts/test.sh as root runs them).
#include <grp.h>
#include <pwd.h>

#include "E2eSupport.h"
#include "FaultRelay.h"
#include "Pop3Peer.h"

using namespace popfetch::test;
namespace bt = brelvik::test;

namespace {

// Gives a test its own mailbox on the running Dovecot, filled from the seed messages, and a
// temporary directory for what popfetch writes. Fetch runs popfetch as the user named by box,
// while OnServer looks at the stored files directly, so the two sides are checked independently.
class DovecotE2e : public ::testing::Test {
 protected:
  TempDir dir;
  std::string box, pwFile, state, maildir;
  std::vector<std::string> seed;

  void SetUp() override {
    REQUIRE_POP3_PEER();
    box = bt::BoxName();
    bt::FillBoxFromSeed(box);
    pwFile = dir / "pw";
    Spit(pwFile, bt::Pop3Peer::Password() + "\n");
    ::chmod(pwFile.c_str(), 0600);
    state = dir / "state.uidl";
    maildir = dir / "Maildir";
    // Read from the seed directory and not from the box, so deletions on the server do not change
    // what the results are compared with.
    seed = MaildirMessages(bt::Env("BRELVIK_POP3_SEED"));
    ASSERT_FALSE(seed.empty());
  }

  // Environment for popfetch, kept inside the temporary directory. Within the fixture the plain
  // name hides bt::Env, which reads the settings of the test run, so those calls need their
  // prefix.
  std::map<std::string, std::string> Env() const {
    return {
        {"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}, {"XDG_CONFIG_HOME", dir / "xdg-config"}};
  }

  // An empty port means Dovecot itself; tests pass another one to go through a relay or to a TLS
  // port. Empty strings in more become the maildir path, and --state is added unless the test
  // gives its own.
  RunResult Fetch(std::vector<std::string> more, const std::string& port = "", int timeoutMs = 120000,
                  const std::function<void(pid_t, const std::string&)>& during = {}) {
    std::vector<std::string> a = {
        POPFETCH_BIN, "--host", "127.0.0.1",       "--port", port.empty() ? bt::Pop3Peer::Port() : port,
        "--user",     box,      "--password-file", pwFile,   "--no-progress"};
    if (std::find(more.begin(), more.end(), "--state") == more.end()) a.insert(a.end(), {"--state", state});
    for (auto& m : more)
      if (m.empty()) m = maildir;
    a.insert(a.end(), more.begin(), more.end());
    return RunProgram(a, Env(), timeoutMs, during);
  }

  size_t OnServer() const { return bt::StoredMessageCount(bt::BoxMaildir(box)); }
};

}  // namespace

TEST_F(DovecotE2e, FirstRunFetchesAllTheSecondNothingNew) {
  RunResult first = Fetch({"--maildir", ""});
  ASSERT_EQ(first.status, 0) << Describe(first);
  EXPECT_TRUE(SameMessages(seed, MaildirMessages(maildir))) << "0 bytes, long lines, dots: byte for byte";
  RunResult second = Fetch({"--maildir", ""});
  EXPECT_EQ(second.status, 1) << Describe(second);
  EXPECT_EQ(MaildirMessages(maildir).size(), seed.size());
  // Without --delete both runs leave the mailbox as it was.
  EXPECT_EQ(OnServer(), seed.size());
}

TEST_F(DovecotE2e, MboxIsByteExactAndApopWorks) {
  RunResult r = Fetch({"--mbox", dir / "box.mbox", "--auth", "apop", "-v"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The name is followed by a space and the digest, which differs each time, so the search stops
  // there.
  EXPECT_NE(r.err.find("> APOP " + box + " "), std::string::npos) << r.err;
  EXPECT_TRUE(SameMessages(seed, MboxMessages(Slurp(dir / "box.mbox"))));
}

TEST_F(DovecotE2e, DeleteEmptiesTheMailbox) {
  RunResult r = Fetch({"--maildir", "", "--delete"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(OnServer(), 0u);
  EXPECT_TRUE(SameMessages(seed, MaildirMessages(maildir)));
  // Run against the mailbox just emptied, which counts as nothing new and not as an error.
  r = Fetch({"--maildir", "", "--delete"});
  EXPECT_EQ(r.status, 1) << Describe(r);
}

TEST_F(DovecotE2e, WrongPasswordGivesTheLoginStatus) {
  // The wrong password contains the right one, so the search for the right one below would also
  // catch popfetch printing the wrong one.
  Spit(dir / "bad", "not-" + bt::Pop3Peer::Password() + "\n");
  ::chmod((dir / "bad").c_str(), 0600);
  for (const char* auth : {"user", "apop"}) {
    // Logs in as the fixed user of the peer and not as the box, which is why the error text below
    // names pop3test.
    std::vector<std::string> a = {POPFETCH_BIN,
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  bt::Pop3Peer::Port(),
                                  "--user",
                                  bt::Pop3Peer::User(),
                                  "--password-file",
                                  dir / "bad",
                                  "--maildir",
                                  maildir,
                                  "--state",
                                  state,
                                  "--auth",
                                  auth};
    RunResult r = RunProgram(a, Env());
    EXPECT_EQ(r.status, 77) << auth << ": " << Describe(r);
    EXPECT_NE(r.err.find("login as pop3test refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(bt::Pop3Peer::Password()), std::string::npos);
  }
}

TEST_F(DovecotE2e, ThroughEachSocksServer) {
  // The SOCKS servers are set up separately from Dovecot, so they may be missing although the
  // fixture was not skipped.
  if (bt::Env("BRELVIK_PEERS").empty()) GTEST_SKIP() << "no SOCKS peers";
  // An empty user means that the proxy is used without a login. The entries cover SOCKS 4, 4a and
  // 5, with and without a password.
  struct Proxy {
    const char* name;
    std::string url;
    std::string user;
    std::string password;
  } proxies[] = {
      {"dante5", "socks5://127.0.0.1:" + bt::Env("BRELVIK_DANTE_PORT"), "", ""},
      {"dante4", "socks4://127.0.0.1:" + bt::Env("BRELVIK_DANTE_PORT"), "", ""},
      {"dante5auth", "socks5://127.0.0.1:" + bt::Env("BRELVIK_DANTE_AUTH_PORT"), bt::Env("BRELVIK_DANTE_USER"),
       bt::Env("BRELVIK_DANTE_PASSWORD")},
      {"microsocks", "socks5://127.0.0.1:" + bt::Env("BRELVIK_MICROSOCKS_PORT"), "", ""},
      {"microsocksauth", "socks5://127.0.0.1:" + bt::Env("BRELVIK_MICROSOCKS_AUTH_PORT"),
       bt::Env("BRELVIK_MICROSOCKS_USER"), bt::Env("BRELVIK_MICROSOCKS_PASSWORD")},
      {"ssh5", "socks5://127.0.0.1:" + bt::Env("BRELVIK_SSH_SOCKS_PORT"), "", ""},
      {"ssh4a", "socks4a://127.0.0.1:" + bt::Env("BRELVIK_SSH_SOCKS_PORT"), "", ""},
  };
  for (const Proxy& p : proxies) {
    SCOPED_TRACE(p.name);
    // Each proxy gets its own Maildir and state file. The messages stay on the server, so each run
    // has to bring the complete seed again.
    std::vector<std::string> more = {"--maildir", dir / p.name, "--state", dir / (std::string(p.name) + ".uidl"),
                                     "--proxy",   p.url};
    if (!p.user.empty()) {
      // The proxy password goes through a file of its own, like the mail password, and not through
      // the command line.
      Spit(dir / (std::string(p.name) + ".ppw"), p.password + "\n");
      ::chmod((dir / (std::string(p.name) + ".ppw")).c_str(), 0600);
      more.insert(more.end(), {"--proxy-user", p.user, "--proxy-password-file", dir / (std::string(p.name) + ".ppw")});
    }
    RunResult r = Fetch(more);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(SameMessages(seed, MaildirMessages(dir / p.name)));
  }
  // A proxy password the proxy refuses is a network failure, with the proxy's word.
  Spit(dir / "wrong.ppw", "wrong\n");
  ::chmod((dir / "wrong.ppw").c_str(), 0600);
  RunResult bad = Fetch({"--maildir", "", "--proxy", "socks5://127.0.0.1:" + bt::Env("BRELVIK_DANTE_AUTH_PORT"),
                         "--proxy-user", bt::Env("BRELVIK_DANTE_USER"), "--proxy-password-file", dir / "wrong.ppw"});
  // 75 and not 77: the mail server was never reached, so this is no refused mail login.
  EXPECT_EQ(bad.status, 75) << Describe(bad);
  EXPECT_NE(bad.err.find("the proxy 127.0.0.1:" + bt::Env("BRELVIK_DANTE_AUTH_PORT") + " refused"), std::string::npos)
      << bad.err;
}

// The demo server through the SOCKS servers as well.
TEST(DemoThroughProxies, Socks5AndSocks4a) {
  if (bt::Env("BRELVIK_PEERS").empty()) GTEST_SKIP() << "no SOCKS peers";
  TempDir dir;
  std::filesystem::copy(SAMPLE_MAILDIR, dir.path / "served", std::filesystem::copy_options::recursive);
  Spit(dir / "pw", "demo-pw\n");
  ::chmod((dir / "pw").c_str(), 0600);
  DemoServerProcess server(POPDEMO_BIN, dir.path / "served", dir / "pw");
  ASSERT_GT(server.Port(), 0);
  // The later runs use no --delete, so this copy of the mailbox holds for all three proxies.
  const auto source = MaildirMessages(dir.path / "served");
  for (const std::string& proxy : {"socks5://127.0.0.1:" + bt::Env("BRELVIK_DANTE_PORT"),
                                   "socks4a://127.0.0.1:" + bt::Env("BRELVIK_SSH_SOCKS_PORT"),
                                   "socks5://127.0.0.1:" + bt::Env("BRELVIK_MICROSOCKS_PORT")}) {
    SCOPED_TRACE(proxy);
    // Makes a separate directory name from the length of the address and the last two digits of
    // the port. With port 1080 a socks5 address has 23 characters, which gives m2380. The state
    // file takes its name from it too.
    const std::string out = dir / ("m" + std::to_string(proxy.size()) + proxy.substr(proxy.size() - 2));
    RunResult r =
        RunProgram({POPFETCH_BIN, "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--user", "demo",
                    "--password-file", dir / "pw", "--maildir", out, "--state", out + ".uidl", "--proxy", proxy},
                   {{"HOME", dir.path.string()}});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(SameMessages(source, MaildirMessages(out)));
  }
}

// Broken off in the middle of a message (about two thirds into the stream,
// inside the large message) by a reset, the server closing, or the server
// hanging; then resumed directly.
class DovecotInterrupted : public DovecotE2e,
                           public ::testing::WithParamInterface<std::tuple<FaultRelay::Fault, bool>> {};

TEST_P(DovecotInterrupted, NextRunResumesWithoutLossOrDuplicates) {
  auto [fault, del] = GetParam();
  uint64_t total = 0;
  for (auto& m : seed) total += m.size();
  // Cuts after two thirds of the message bytes: a seed of 300000 bytes would be cut after 200000.
  // The position follows the seed, so the seed may change as long as a message ends before that
  // point.
  FaultRelay relay(uint16_t(std::stoi(bt::Pop3Peer::Port())), fault, total * 2 / 3);
  // Only the stalled relay needs a short time-out to be given up on; the
  // resumed run gets one that a busy machine does not reach.
  std::vector<std::string> more = {"--maildir", ""};
  if (del) more.push_back("--delete");
  auto withTimeout = [&](const char* seconds) {
    auto a = more;
    a.insert(a.end(), {"--timeout", seconds});
    return a;
  };
  // Connects to the port of the relay, which passes the traffic on to Dovecot until the fault
  // strikes.
  RunResult first = Fetch(withTimeout(fault == FaultRelay::kStall ? "2" : "20"), std::to_string(relay.Port()));
  // Shows that the fault happened; otherwise a failure of another kind could pass for the
  // interruption.
  EXPECT_TRUE(relay.Tripped());
  EXPECT_EQ(first.status, 75) << Describe(first);
  const size_t got = MaildirMessages(maildir).size();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, seed.size());
  // Holds with --delete too, since POP3 removes marked messages at QUIT and the connection broke
  // before it.
  EXPECT_EQ(OnServer(), seed.size()) << "without QUIT nothing is deleted";
  // No port is given, so this run goes straight to Dovecot and the relay cannot interfere.
  RunResult second = Fetch(withTimeout("20"));
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_TRUE(SameMessages(seed, MaildirMessages(maildir))) << "each message exactly once";
  // With --delete the messages delivered by the first run have to go as well, although this run
  // does not fetch them again.
  EXPECT_EQ(OnServer(), del ? 0u : seed.size());
}

// Turns a parameter into a test name, {kReset, true} into ResetDelete. The fault is used as an
// index, so names has to follow the order of the values in FaultRelay::Fault.
std::string FaultName(const std::tuple<FaultRelay::Fault, bool>& p) {
  static const char* const names[] = {"None", "Close", "Reset", "Stall"};
  return std::string(names[std::get<0>(p)]) + (std::get<1>(p) ? "Delete" : "Keep");
}

INSTANTIATE_TEST_SUITE_P(Faults, DovecotInterrupted,
                         ::testing::Combine(::testing::Values(FaultRelay::kClose, FaultRelay::kReset,
                                                              FaultRelay::kStall),
                                            ::testing::Bool()),
                         [](const auto& info) { return FaultName(info.param); });

// The server's own process killed mid-message (doveadm kick), while a slow
// link keeps the transfer going long enough to be cut.
TEST_F(DovecotE2e, ServerKilledMidMessage) {
  // The kick needs both the configuration of the running Dovecot and the doveadm program; without
  // either the test is skipped.
  const std::string conf = bt::Env("BRELVIK_DOVECOT_CONF");
  if (conf.empty() || ::access("/usr/bin/doveadm", X_OK) != 0) GTEST_SKIP() << "no doveadm";
  // kNone means that the relay itself does not break the connection; it is there to slow the
  // transfer, with 1 << 20 = 1048576 as its limit.
  FaultRelay slow(uint16_t(std::stoi(bt::Pop3Peer::Port())), FaultRelay::kNone, 0, 1 << 20);
  bool kicked = false;
  RunResult first =
      Fetch({"--maildir", "", "--delete"}, std::to_string(slow.Port()), 120000, [&](pid_t, const std::string&) {
        // Waits for two delivered messages, so the kick comes in the middle of the run. The flag
        // keeps later callbacks from kicking again.
        if (!kicked && FilesIn(maildir + "/new").size() >= 2) {
          kicked = true;
          // Ends the sessions of this box's user while popfetch is still reading. The first run
          // has to notice by itself that the connection is gone.
          RunResult k = RunProgram({"/usr/bin/doveadm", "-c", conf, "kick", box}, {}, 20000);
          EXPECT_EQ(k.status, 0) << Describe(k);
        }
      });
  ASSERT_TRUE(kicked);
  EXPECT_EQ(first.status, 75) << Describe(first);
  const size_t got = MaildirMessages(maildir).size();
  // Some messages must be missing, or the kick came too late and the second run would have nothing
  // to resume.
  EXPECT_LT(got, seed.size());
  RunResult second = Fetch({"--maildir", "", "--delete"});
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_TRUE(SameMessages(seed, MaildirMessages(maildir)));
  EXPECT_EQ(OnServer(), 0u);
}

// TLS: --tls (pop3s), STLS when offered, --starttls, the CA file and the
// loudly named switch that turns checking off.
class DovecotTlsE2e : public DovecotE2e {
 protected:
  void SetUp() override {
    DovecotE2e::SetUp();
    // A skip in the base SetUp returns from that function only, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    if (bt::Env("BRELVIK_POP3S_PORT").empty()) GTEST_SKIP() << "no Dovecot TLS peer";
  }
};

TEST_F(DovecotTlsE2e, ImplicitTlsAndStlsFetchByteExact) {
  RunResult r =
      Fetch({"--maildir", "", "--tls", "--ca-file", bt::Env("BRELVIK_TLS_CA"), "-v"}, bt::Env("BRELVIK_POP3S_PORT"));
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(SameMessages(seed, MaildirMessages(maildir)));
  // Stops before the minor version, so both TLSv1.2 and TLSv1.3 fit.
  EXPECT_NE(r.err.find("TLS: TLSv1."), std::string::npos) << r.err;

  // With neither flag: STLS, since the server offers it.
  bt::FillBoxFromSeed(box);
  // With the Maildir and the state file gone, the second half starts from nothing and has to fetch
  // the complete seed over STLS.
  std::filesystem::remove_all(maildir);
  std::filesystem::remove(state);
  r = Fetch({"--maildir", "", "--ca-file", bt::Env("BRELVIK_TLS_CA"), "-v"}, bt::Env("BRELVIK_POP3_STLS_PORT"));
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Shows that the upgrade came from popfetch's own STLS command, as no TLS option was given.
  EXPECT_NE(r.err.find("> STLS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TLS: TLSv1."), std::string::npos) << r.err;
  EXPECT_TRUE(SameMessages(seed, MaildirMessages(maildir)));
}

TEST_F(DovecotTlsE2e, OfferedStlsThatFailsGetsNoPassword) {
  // The empty flag leaves popfetch to use STLS because it is offered; the other one demands it. In
  // both cases a failed check of the certificate must end the run and not fall back to plain text.
  for (const char* flag : {"", "--starttls"}) {
    // This CA did not sign the certificate of the server, so the handshake fails on trust.
    std::vector<std::string> more = {"--maildir", "", "--ca-file", bt::Env("BRELVIK_TLS_OTHER_CA"), "-v"};
    // An empty flag must not be added, as Fetch would replace it with the maildir path.
    if (*flag) more.push_back(flag);
    RunResult r = Fetch(more, bt::Env("BRELVIK_POP3_STLS_PORT"));
    EXPECT_EQ(r.status, 75) << flag << ": " << Describe(r);
    EXPECT_NE(r.err.find("no password is sent in the clear"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not trusted"), std::string::npos) << r.err;
    // The trace shows no login command, so not even the user name went out.
    EXPECT_EQ(r.err.find("> USER"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("> PASS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(bt::Pop3Peer::Password()), std::string::npos);
  }
}

TEST_F(DovecotTlsE2e, StartTlsRequiredButNotOffered) {
  RunResult r = Fetch({"--maildir", "", "--starttls"});  // the plain Dovecot: no STLS
  // 76 and not 75: the server works but lacks what was asked for, and trying again would not help.
  EXPECT_EQ(r.status, 76) << Describe(r);
  EXPECT_NE(r.err.find("offers no STLS"), std::string::npos) << r.err;
}

TEST_F(DovecotTlsE2e, WrongCertificateOnThePop3sPortAndTheInsecureSwitch) {
  RunResult r =
      Fetch({"--maildir", "", "--tls", "--ca-file", bt::Env("BRELVIK_TLS_OTHER_CA")}, bt::Env("BRELVIK_POP3S_PORT"));
  EXPECT_EQ(r.status, 75) << Describe(r);
  EXPECT_NE(r.err.find("not trusted"), std::string::npos) << r.err;
  // Without a CA file, so success here is due to the switch alone. The refused run before it
  // fetched nothing, and its Maildir and state can be used again.
  r = Fetch({"--maildir", "", "--tls", "--insecure-skip-verify"}, bt::Env("BRELVIK_POP3S_PORT"));
  EXPECT_EQ(r.status, 0) << Describe(r);
  // Turning the check off has to leave a notice on stderr even without -v.
  EXPECT_NE(r.err.find("not checked"), std::string::npos) << r.err;
}
