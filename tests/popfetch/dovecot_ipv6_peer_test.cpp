// popfetch's whole fetch from the real Dovecot of the test namespace over
// IPv6 (Dovecot listens on ::1 beside 127.0.0.1): --host ::1, [::1]:PORT in
// a configuration file, and a name with only an IPv6 address, each byte for
// byte into a Maildir and an mbox. Skipped without the peers.
#include "E2eSupport.h"
#include "Pop3Peer.h"

using namespace popfetch::test;
namespace bt = brelvik::test;

namespace {

class DovecotIpv6E2e : public ::testing::Test {
 protected:
  TempDir dir;
  std::string box, pwFile;
  std::vector<std::string> seed;

  void SetUp() override {
    REQUIRE_POP3_PEER();
    box = bt::BoxName();
    bt::FillBoxFromSeed(box);
    pwFile = dir / "pw";
    Spit(pwFile, bt::Pop3Peer::Password() + "\n");
    ::chmod(pwFile.c_str(), 0600);
    seed = MaildirMessages(bt::Env("BRELVIK_POP3_SEED"));
    ASSERT_FALSE(seed.empty());
  }
  std::map<std::string, std::string> Env() const {
    return {
        {"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}, {"XDG_CONFIG_HOME", dir / "xdg-config"}};
  }
};

}  // namespace

TEST_F(DovecotIpv6E2e, WholeFetchOverIPv6IsByteExact) {
  struct Case {
    const char* host;
    const char* delivery;
    const char* tls;  // a loopback literal may log in without TLS; any other name needs the user's word
  } cases[] = {{"::1", "--maildir", nullptr}, {"[::1]", "--mbox", nullptr}, {"ip6-localhost", "--maildir", "--no-tls"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string target = dir / ("target" + std::to_string(++n));
    std::vector<std::string> args = {POPFETCH_BIN,
                                     "--host",
                                     c.host,
                                     "--port",
                                     bt::Pop3Peer::Port(),
                                     "--user",
                                     box,
                                     "--password-file",
                                     pwFile,
                                     "--no-progress",
                                     "--state",
                                     dir / ("state" + std::to_string(n)),
                                     c.delivery,
                                     target};
    if (c.tls) args.push_back(c.tls);
    RunResult r = RunProgram(args, Env(), 120000);
    ASSERT_EQ(r.status, 0) << Describe(r);
    if (std::string(c.delivery) == "--mbox") EXPECT_TRUE(SameMessages(seed, MboxMessages(Slurp(target))));
    else EXPECT_TRUE(SameMessages(seed, MaildirMessages(target)));
  }
}

TEST_F(DovecotIpv6E2e, ConfigurationWithBracketedAddressAndPort) {
  const std::string rc = dir / "popfetchrc";
  Spit(rc, "[account six]\nhost = [::1]:" + bt::Pop3Peer::Port() + "\nuser = " + box + "\npassword_file = " + pwFile +
               "\nmaildir = " + (dir / "Maildir") + "\nstate = " + (dir / "six.uidl") + "\n");
  ::chmod(rc.c_str(), 0600);
  RunResult r = RunProgram({POPFETCH_BIN, "--config", rc, "--no-progress"}, Env(), 120000);
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(SameMessages(seed, MaildirMessages(dir / "Maildir")));
}
