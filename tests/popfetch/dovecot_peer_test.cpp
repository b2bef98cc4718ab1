// popfetch against the real POP3 servers of the test namespace, Dovecot and
// GNU mailutils pop3d (on a Maildir and on an mbox), and through each SOCKS
// server there: first and second runs, byte-exact Maildir and mbox against
// the stored messages, --delete, a refused login, TLS, and interrupted runs
// (the server killed, a reset, a time-out) resumed without loss or
// duplicates. Skipped without the peers (scripts/test.sh as root runs them).
#include <dirent.h>
#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <fstream>

#include "E2eSupport.h"
#include "FaultRelay.h"
#include "Pop3Peer.h"

using namespace popfetch::test;
namespace bt = brelvik::test;
namespace fs = std::filesystem;

namespace {

// One POP3 server of the namespace and what it does to the messages it
// serves, so every case can compare byte for byte modulo that.
enum class Server { Dovecot, MailutilsMaildir, MailutilsMbox };

std::string ServerName(Server s) {
  switch (s) {
    case Server::Dovecot: return "Dovecot";
    case Server::MailutilsMaildir: return "MailutilsMaildir";
    case Server::MailutilsMbox: return "MailutilsMbox";
  }
  return "";
}

const Server kServers[] = {Server::Dovecot, Server::MailutilsMaildir, Server::MailutilsMbox};

// mailutils serves every message of a Maildir with an X-UIDL header, and
// after a session rewrites an mbox with Status, X-UID and X-IMAPbase: those
// header lines are dropped before comparing.
std::string WithoutServerHeaders(const std::string& m) {
  static const char* const added[] = {"X-UIDL:", "X-UID:", "X-IMAPbase:", "Status:", "X-Status:"};
  const size_t end = m.find("\n\n");
  std::string out;
  size_t pos = 0;
  while (pos < m.size()) {
    size_t nl = m.find('\n', pos);
    nl = nl == std::string::npos ? m.size() : nl + 1;
    bool drop = false;
    if (end == std::string::npos || pos <= end)
      for (const char* h : added) drop = drop || m.compare(pos, std::strlen(h), h) == 0;
    if (!drop) out.append(m, pos, nl - pos);
    pos = nl;
  }
  // Its mbox rewrite gives a message without a body an empty line as body.
  const size_t body = out.find("\n\n");
  if (body != std::string::npos && out.find_first_not_of('\n', body) == std::string::npos) out.resize(body + 2);
  return out;
}

class PeerFixture : public ::testing::Test {
 protected:
  Server server = Server::Dovecot;  // set by the parameterised fixtures before SetUp
  TempDir dir;
  std::string box, login, pwFile, state, maildir;
  std::vector<std::string> seed;

  Server S() const { return server; }
  bool Mailutils() const { return S() != Server::Dovecot; }
  std::string Fact(const char* dovecot, const char* mailutils) const {
    return bt::Env(Mailutils() ? mailutils : dovecot);
  }
  std::string Port() const { return Fact("BRELVIK_POP3_PORT", "BRELVIK_MAILUTILS_PORT"); }
  std::string StlsPort() const { return Fact("BRELVIK_POP3_STLS_PORT", "BRELVIK_MAILUTILS_STLS_PORT"); }
  std::string Pop3sPort() const { return Fact("BRELVIK_POP3S_PORT", "BRELVIK_MAILUTILS_POP3S_PORT"); }
  std::string Password() const { return Fact("BRELVIK_POP3_PASSWORD", "BRELVIK_MAILUTILS_PASSWORD"); }
  std::string Ca() const { return Fact("BRELVIK_TLS_CA", "BRELVIK_MAILUTILS_CA"); }
  std::string OtherCa() const { return (fs::path(Ca()).parent_path() / "other-ca.pem").string(); }
  // The login name of an account: mailutils' accounts live in a virtual domain.
  std::string Login(const std::string& account) const {
    return Mailutils() ? account + "@" + bt::Env("BRELVIK_MAILUTILS_DOMAIN") : account;
  }
  // The account that exists beforehand and has an APOP secret; its mailbox
  // holds the seed and only reading cases use it.
  std::string KnownAccount() const {
    return S() == Server::MailutilsMbox ? "pop3test-mbox" : S() == Server::MailutilsMaildir ? "pop3test" : box;
  }
  // What a refused login's reply says.
  std::string RefusalText() const { return Mailutils() ? "Bad login" : "Authentication failed"; }

  fs::path MailutilsMailbox(const std::string& account) const {
    return fs::path(bt::Env("BRELVIK_MAILUTILS_HOMES")) / account / "INBOX";
  }

  // (Re)creates the account's mailbox from the seed, owned by Uid (the mail
  // user unless a case needs to tell its sessions apart).
  void FillBox(const std::string& account, uid_t uid = 0) {
    if (!Mailutils()) return bt::FillBoxFromSeed(account);
    if (uid == 0) uid = uid_t(std::stoul(bt::Env("BRELVIK_MAILUTILS_UID")));
    const gid_t gid = gid_t(std::stoul(bt::Env("BRELVIK_MAILUTILS_GID")));
    const fs::path home = MailutilsMailbox(account).parent_path();
    fs::remove_all(home);
    fs::create_directories(home);
    if (S() == Server::MailutilsMaildir)
      fs::copy(bt::Env("BRELVIK_MAILUTILS_SEED"), home / "INBOX", fs::copy_options::recursive);
    else fs::copy_file(bt::Env("BRELVIK_MAILUTILS_SEED_MBOX"), home / "INBOX");
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
    for (auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::chown(e.path().c_str(), uid, gid), 0);
    // One line per account; the first of the same name counts, so a refill
    // with another owner goes first.
    const std::string line = account + ":" + bt::Env("BRELVIK_MAILUTILS_PASSWORD_HASH") + ":" + std::to_string(uid) +
                             ":" + std::to_string(gid) + "::" + home.string() + ":/usr/sbin/nologin\n";
    const std::string accounts = bt::Env("BRELVIK_MAILUTILS_ACCOUNTS");
    if (Slurp(accounts).find("\n" + line) == std::string::npos) {
      // Appended in one write, so parallel cases cannot interleave.
      std::ofstream f(accounts, std::ios::app | std::ios::binary);
      f.write(line.data(), std::streamsize(line.size()));
    }
  }

  void SetUp() override {
    if (Mailutils()) {
      if (bt::Env("BRELVIK_MAILUTILS_PORT").empty())
        GTEST_SKIP() << "no mailutils pop3d peer (BRELVIK_MAILUTILS_PORT unset): run scripts/test.sh as root";
    } else {
      REQUIRE_POP3_PEER();
    }
    box = bt::BoxName();
    login = Login(box);
    FillBox(box);
    pwFile = dir / "pw";
    Spit(pwFile, Password() + "\n");
    ::chmod(pwFile.c_str(), 0600);
    state = dir / "state.uidl";
    maildir = dir / "Maildir";
    seed = MaildirMessages(bt::Env(Mailutils() ? "BRELVIK_MAILUTILS_SEED" : "BRELVIK_POP3_SEED"));
    ASSERT_FALSE(seed.empty());
  }

  // Environment for popfetch, kept inside the temporary directory. Within the fixture the plain
  // name hides bt::Env, which reads the settings of the test run, so those calls need their
  // prefix.
  std::map<std::string, std::string> Env() const {
    return {
        {"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}, {"XDG_CONFIG_HOME", dir / "xdg-config"}};
  }

  RunResult Fetch(std::vector<std::string> more, const std::string& port = "", int timeoutMs = 120000,
                  const std::function<void(pid_t, const std::string&)>& during = {}, const std::string& user = "") {
    std::vector<std::string> a = {POPFETCH_BIN,
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  port.empty() ? Port() : port,
                                  "--user",
                                  user.empty() ? login : user,
                                  "--password-file",
                                  pwFile,
                                  "--no-progress"};
    if (std::find(more.begin(), more.end(), "--state") == more.end()) a.insert(a.end(), {"--state", state});
    // mailutils offers APOP in every greeting, but only the known accounts
    // have an APOP secret (its database takes no writers while it serves),
    // so the boxes of the cases log in with USER and PASS.
    if (Mailutils() && user.empty() && std::find(more.begin(), more.end(), "--auth") == more.end())
      a.insert(a.end(), {"--auth", "user"});
    for (auto& m : more)
      if (m.empty()) m = maildir;
    a.insert(a.end(), more.begin(), more.end());
    return RunProgram(a, Env(), timeoutMs, during);
  }

  // The fetched messages as the seed would show them.
  std::vector<std::string> AsStored(std::vector<std::string> got) const {
    if (!Mailutils()) return got;
    for (auto& m : got) m = WithoutServerHeaders(m);
    std::sort(got.begin(), got.end());
    return got;
  }
  std::vector<std::string> Fetched(const fs::path& md) const { return AsStored(MaildirMessages(md)); }

  size_t OnServer() const {
    if (!Mailutils()) return bt::StoredMessageCount(bt::BoxMaildir(box));
    if (S() == Server::MailutilsMaildir) return bt::StoredMessageCount(MailutilsMailbox(box));
    const std::string mbox = Slurp(MailutilsMailbox(box));
    size_t n = mbox.rfind("From ", 0) == 0 ? 1 : 0;
    for (size_t at = mbox.find("\nFrom "); at != std::string::npos; at = mbox.find("\nFrom ", at + 1)) ++n;
    return n;
  }
};

class PeerE2e : public PeerFixture, public ::testing::WithParamInterface<Server> {
 protected:
  void SetUp() override {
    server = GetParam();
    PeerFixture::SetUp();
  }
};

std::string ServerParamName(const ::testing::TestParamInfo<Server>& i) { return ServerName(i.param); }

}  // namespace

TEST_P(PeerE2e, FirstRunFetchesAllTheSecondNothingNew) {
  RunResult first = Fetch({"--maildir", ""});
  ASSERT_EQ(first.status, 0) << Describe(first);
  EXPECT_TRUE(SameMessages(seed, Fetched(maildir))) << "0 bytes, long lines, dots: byte for byte";
  RunResult second = Fetch({"--maildir", ""});
  EXPECT_EQ(second.status, 1) << Describe(second);
  EXPECT_EQ(MaildirMessages(maildir).size(), seed.size());
  EXPECT_EQ(OnServer(), seed.size());
}

TEST_P(PeerE2e, MboxIsByteExactAndApopWorks) {
  const std::string user = Login(KnownAccount());
  RunResult r = Fetch({"--mbox", dir / "box.mbox", "--auth", "apop", "-v"}, "", 120000, {}, user);
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find("> APOP " + user + " "), std::string::npos) << r.err;
  EXPECT_TRUE(SameMessages(seed, AsStored(MboxMessages(Slurp(dir / "box.mbox")))));
}

TEST_P(PeerE2e, DeleteEmptiesTheMailbox) {
  RunResult r = Fetch({"--maildir", "", "--delete"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(OnServer(), 0u);
  EXPECT_TRUE(SameMessages(seed, Fetched(maildir)));
  r = Fetch({"--maildir", "", "--delete"});
  EXPECT_EQ(r.status, 1) << Describe(r);
}

TEST_P(PeerE2e, WrongPasswordGivesTheLoginStatus) {
  const std::string user = Login(bt::Env("BRELVIK_POP3_USER").empty() ? "pop3test" : bt::Env("BRELVIK_POP3_USER"));
  Spit(dir / "bad", "not-" + Password() + "\n");
  ::chmod((dir / "bad").c_str(), 0600);
  for (const char* auth : {"user", "apop"}) {
    std::vector<std::string> a = {POPFETCH_BIN, "--host",          "127.0.0.1", "--port",    Port(),  "--user",
                                  user,         "--password-file", dir / "bad", "--maildir", maildir, "--state",
                                  state,        "--auth",          auth};
    RunResult r = RunProgram(a, Env());
    EXPECT_EQ(r.status, 77) << auth << ": " << Describe(r);
    EXPECT_NE(r.err.find("login as " + user + " refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(RefusalText()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(Password()), std::string::npos);
  }
}

TEST_P(PeerE2e, ThroughEachSocksServer) {
  if (bt::Env("BRELVIK_PEERS").empty()) GTEST_SKIP() << "no SOCKS peers";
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
    std::vector<std::string> more = {"--maildir", dir / p.name, "--state", dir / (std::string(p.name) + ".uidl"),
                                     "--proxy",   p.url};
    if (!p.user.empty()) {
      Spit(dir / (std::string(p.name) + ".ppw"), p.password + "\n");
      ::chmod((dir / (std::string(p.name) + ".ppw")).c_str(), 0600);
      more.insert(more.end(), {"--proxy-user", p.user, "--proxy-password-file", dir / (std::string(p.name) + ".ppw")});
    }
    RunResult r = Fetch(more);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(SameMessages(seed, Fetched(dir / p.name)));
  }
  // A proxy password the proxy refuses is a network failure, with the proxy's word.
  Spit(dir / "wrong.ppw", "wrong\n");
  ::chmod((dir / "wrong.ppw").c_str(), 0600);
  RunResult bad = Fetch({"--maildir", "", "--proxy", "socks5://127.0.0.1:" + bt::Env("BRELVIK_DANTE_AUTH_PORT"),
                         "--proxy-user", bt::Env("BRELVIK_DANTE_USER"), "--proxy-password-file", dir / "wrong.ppw"});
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
class PeerInterrupted : public PeerFixture,
                        public ::testing::WithParamInterface<std::tuple<Server, FaultRelay::Fault, bool>> {
 protected:
  void SetUp() override {
    server = std::get<0>(GetParam());
    PeerFixture::SetUp();
  }
};

TEST_P(PeerInterrupted, NextRunResumesWithoutLossOrDuplicates) {
  auto [server_, fault, del] = GetParam();
  uint64_t total = 0;
  for (auto& m : seed) total += m.size();
  auto relay = std::make_unique<FaultRelay>(uint16_t(std::stoi(Port())), fault, total * 2 / 3);
  // Only the stalled relay needs a short time-out to be given up on; the
  // resumed run gets one that a busy machine does not reach.
  std::vector<std::string> more = {"--maildir", ""};
  if (del) more.push_back("--delete");
  auto withTimeout = [&](const char* seconds) {
    auto a = more;
    a.insert(a.end(), {"--timeout", seconds});
    return a;
  };
  RunResult first = Fetch(withTimeout(fault == FaultRelay::kStall ? "2" : "20"), std::to_string(relay->Port()));
  EXPECT_TRUE(relay->Tripped());
  // The stalled session ends when the relay goes; until then mailutils keeps
  // the mailbox locked and answers a new login "[IN-USE]", as POP3 servers
  // may: the next run is the user's try later.
  relay.reset();
  EXPECT_EQ(first.status, 75) << Describe(first);
  const size_t got = MaildirMessages(maildir).size();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, seed.size());
  EXPECT_EQ(OnServer(), seed.size()) << "without QUIT nothing is deleted";
  RunResult second = Fetch(withTimeout("20"));
  for (int i = 0; i < 100 && second.status == 75 && second.err.find("[IN-USE]") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second = Fetch(withTimeout("20"));
  }
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_TRUE(SameMessages(seed, Fetched(maildir))) << "each message exactly once";
  EXPECT_EQ(OnServer(), del ? 0u : seed.size());
}

std::string FaultName(const ::testing::TestParamInfo<std::tuple<Server, FaultRelay::Fault, bool>>& i) {
  static const char* const names[] = {"None", "Close", "Reset", "Stall"};
  return ServerName(std::get<0>(i.param)) + names[std::get<1>(i.param)] + (std::get<2>(i.param) ? "Delete" : "Keep");
}

INSTANTIATE_TEST_SUITE_P(Faults, PeerInterrupted,
                         ::testing::Combine(::testing::ValuesIn(kServers),
                                            ::testing::Values(FaultRelay::kClose, FaultRelay::kReset,
                                                              FaultRelay::kStall),
                                            ::testing::Bool()),
                         FaultName);

// The server's own process killed mid-message (doveadm kick), while a slow
// link keeps the transfer going long enough to be cut.
class KilledServer : public PeerE2e {};

TEST_P(KilledServer, ServerKilledMidMessage) {
  const std::string conf = bt::Env("BRELVIK_DOVECOT_CONF");
  if (conf.empty() || ::access("/usr/bin/doveadm", X_OK) != 0) GTEST_SKIP() << "no doveadm";
  FaultRelay slow(uint16_t(std::stoi(Port())), FaultRelay::kNone, 0, 1 << 20);
  bool kicked = false;
  RunResult first =
      Fetch({"--maildir", "", "--delete"}, std::to_string(slow.Port()), 120000, [&](pid_t, const std::string&) {
        if (!kicked && FilesIn(maildir + "/new").size() >= 2) {
          kicked = true;
          RunResult k = RunProgram({"/usr/bin/doveadm", "-c", conf, "kick", box}, {}, 20000);
          EXPECT_EQ(k.status, 0) << Describe(k);
        }
      });
  ASSERT_TRUE(kicked);
  EXPECT_EQ(first.status, 75) << Describe(first);
  const size_t got = MaildirMessages(maildir).size();
  EXPECT_LT(got, seed.size());
  RunResult second = Fetch({"--maildir", "", "--delete"});
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_TRUE(SameMessages(seed, Fetched(maildir)));
  EXPECT_EQ(OnServer(), 0u);
}

// Dovecot only: mailutils' session processes could not yet be told apart
// from the other cases' to kill just this one.
INSTANTIATE_TEST_SUITE_P(Servers, KilledServer, ::testing::Values(Server::Dovecot), ServerParamName);

INSTANTIATE_TEST_SUITE_P(Servers, PeerE2e, ::testing::ValuesIn(kServers), ServerParamName);

// TLS: --tls (pop3s), STLS when offered, --starttls, the CA file and the
// loudly named switch that turns checking off.
class PeerTlsE2e : public PeerE2e {
 protected:
  void SetUp() override {
    PeerE2e::SetUp();
    if (IsSkipped()) return;
    if (Pop3sPort().empty()) GTEST_SKIP() << "no TLS ports on " << ServerName(S());
  }
};

TEST_P(PeerTlsE2e, ImplicitTlsAndStlsFetchByteExact) {
  RunResult r = Fetch({"--maildir", "", "--tls", "--ca-file", Ca(), "-v"}, Pop3sPort());
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(SameMessages(seed, Fetched(maildir)));
  EXPECT_NE(r.err.find("TLS: TLSv1."), std::string::npos) << r.err;

  // With neither flag: STLS, since the server offers it.
  FillBox(box);
  std::filesystem::remove_all(maildir);
  std::filesystem::remove(state);
  r = Fetch({"--maildir", "", "--ca-file", Ca(), "-v"}, StlsPort());
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find("> STLS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TLS: TLSv1."), std::string::npos) << r.err;
  EXPECT_TRUE(SameMessages(seed, Fetched(maildir)));
}

TEST_P(PeerTlsE2e, OfferedStlsThatFailsGetsNoPassword) {
  for (const char* flag : {"", "--starttls"}) {
    std::vector<std::string> more = {"--maildir", "", "--ca-file", OtherCa(), "-v"};
    if (*flag) more.push_back(flag);
    RunResult r = Fetch(more, StlsPort());
    EXPECT_EQ(r.status, 71) << flag << ": " << Describe(r);  // a certificate failure is permanent
    EXPECT_NE(r.err.find("no password is sent in the clear"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not trusted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("> USER"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("> PASS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(Password()), std::string::npos);
  }
}

TEST_P(PeerTlsE2e, StartTlsRequiredButNotOffered) {
  RunResult r = Fetch({"--maildir", "", "--starttls"});  // the plain port: no STLS
  EXPECT_EQ(r.status, 69) << Describe(r);                // as for any server without TLS
  EXPECT_NE(r.err.find("offers no STLS"), std::string::npos) << r.err;
}

TEST_P(PeerTlsE2e, WrongCertificateOnThePop3sPortAndTheInsecureSwitch) {
  RunResult r = Fetch({"--maildir", "", "--tls", "--ca-file", OtherCa()}, Pop3sPort());
  EXPECT_EQ(r.status, 71) << Describe(r);
  EXPECT_NE(r.err.find("not trusted"), std::string::npos) << r.err;
  r = Fetch({"--maildir", "", "--tls", "--insecure-skip-verify"}, Pop3sPort());
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find("not checked"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Servers, PeerTlsE2e, ::testing::ValuesIn(kServers), ServerParamName);

// Accounts side by side, each through its own SOCKS server and with TLS
// (STLS or implicit, the certificate checked against the peers' CA), each
// deleting what it delivered: every mailbox ends up byte for byte in its
// own Maildir and empty on the server.
TEST_F(PeerFixture, AccountsSideBySideThroughProxiesWithTls) {
  if (bt::Env("BRELVIK_PEERS").empty() || Pop3sPort().empty()) GTEST_SKIP() << "no SOCKS or TLS peers";
  struct Way {
    const char* name;
    std::string proxy;
    const char* tls;
    std::string port;
  } ways[] = {
      {"dante", "socks5://127.0.0.1:" + bt::Env("BRELVIK_DANTE_PORT"), "starttls", StlsPort()},
      {"microsocks", "socks5://127.0.0.1:" + bt::Env("BRELVIK_MICROSOCKS_PORT"), "implicit", Pop3sPort()},
      {"ssh", "socks4a://127.0.0.1:" + bt::Env("BRELVIK_SSH_SOCKS_PORT"), "starttls", StlsPort()},
  };
  std::string conf = "[defaults]\nhost = 127.0.0.1\npassword_file = " + pwFile + "\nca_file = " + Ca() +
                     "\ndelete = yes\ntimeout = 30\n";
  for (const Way& w : ways) {
    FillBox(box + "-" + w.name);
    conf += std::string("\n[account ") + w.name + "]\nuser = " + box + "-" + w.name + "\nport = " + w.port +
            "\ntls = " + w.tls + "\nproxy = " + w.proxy + "\nmaildir = " + (dir / w.name) +
            "\nstate = " + (dir / (std::string(w.name) + ".uidl")) + "\n";
  }
  Spit(dir / "config", conf);
  RunResult r = RunProgram({POPFETCH_BIN, "-c", dir / "config", "--no-progress", "--jobs", "3"}, Env(), 120000);
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    EXPECT_TRUE(SameMessages(seed, Fetched(dir / w.name)));
    EXPECT_EQ(bt::StoredMessageCount(bt::BoxMaildir(box + "-" + w.name)), 0u) << "deleted once delivered";
    EXPECT_NE(r.out.find(std::string(w.name) + ": " + std::to_string(seed.size()) + " new messages"), std::string::npos)
        << r.out;
  }
}
