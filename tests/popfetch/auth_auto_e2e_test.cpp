// Which login auth = auto takes, against scripted servers: the strongest
// password mechanism of the CAPA SASL line, never a clear-text one where
// the password would cross a network without TLS, APOP or USER/PASS without
// a SASL line, and USER/PASS once more after a refused APOP. An explicit
// mechanism the server does not list is not sent at all.
#include "E2eSupport.h"
#include "Pop3TestSupport.h"

using namespace popfetch::test;
using brelvik::pop3_test::ScriptedServer;

namespace {

constexpr const char* kPassword = "Zq9-auth-secret-7731";
constexpr const char* kStamp = "+OK ready <4711.1@scripted>\r\n";
constexpr const char* kPlain = "+OK ready\r\n";

struct AutoCase {
  const char* name;
  const char* greeting;
  const char* capa;  // the CAPA reply after +OK, or nullptr for -ERR
  std::vector<std::string> more;
  std::vector<std::string> expected;  // the start of each login command, in order
  int status;
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AuthChoice : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AuthChoice, TakesTheStrongestAllowed) {
  const AutoCase& c = GetParam();
  TempDir dir;
  Spit(dir / "pw", std::string(kPassword) + "\n");
  ::chmod((dir / "pw").c_str(), 0600);
  Spit(dir / "hosts", "127.0.0.1 pop.test\n");
  ScriptedServer s;
  s.Send(c.greeting).On(c.capa ? std::string("+OK\r\n") + c.capa + ".\r\n" : std::string("-ERR no CAPA\r\n"));
  // Every login attempt is refused; the commands show what was tried.
  for (int k = 0; k < 3; ++k) s.Answer([](const std::string&) { return std::string("-ERR [AUTH] no\r\n"); });
  s.UntilClientCloses();
  s.Start();
  std::vector<std::string> a = {POPFETCH_BIN, "--host",    "127.0.0.1",     "--port",          s.PortText(), "--user",
                                "joe",        "-v",        "--no-progress", "--password-file", dir / "pw",   "--state",
                                dir / "st",   "--maildir", dir / "Maildir", "--timeout",       "10"};
  for (size_t k = 0; k < c.more.size(); ++k) {
    if (c.more[k] == "--host" && k + 1 < c.more.size()) a[2] = c.more[++k];  // another name for 127.0.0.1
    else a.push_back(c.more[k]);
  }
  RunResult r = RunProgram(a, {{"HOME", dir.path.string()}, {"BRELVIK_HOSTS_FILE", dir / "hosts"}});
  s.Stop();
  EXPECT_EQ(r.status, c.status) << Describe(r);
  std::vector<std::string> cmds = s.Commands();
  ASSERT_GE(cmds.size(), 1u);
  cmds.erase(cmds.begin());  // CAPA
  if (!cmds.empty() && cmds.back() == "QUIT") cmds.pop_back();
  ASSERT_EQ(cmds.size(), c.expected.size()) << Describe(r);
  for (size_t k = 0; k < cmds.size(); ++k)
    EXPECT_EQ(cmds[k].rfind(c.expected[k], 0), 0u) << cmds[k] << " is not " << c.expected[k];
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << "the password was shown";
  EXPECT_EQ(r.out.find(kPassword), std::string::npos) << "the password was shown";
}

const char* kAll = "SASL SCRAM-SHA-1 PLAIN SCRAM-SHA-256 CRAM-MD5 LOGIN XOAUTH2\r\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, AuthChoice,
    ::testing::Values(
        AutoCase{"ScramSha256First", kStamp, kAll, {}, {"AUTH SCRAM-SHA-256 "}, 77},
        AutoCase{"ScramSha1", kPlain, "sasl plain scram-sha-1\r\n", {}, {"AUTH SCRAM-SHA-1 "}, 77},
        AutoCase{"CramMd5BeforePlain", kStamp, "SASL PLAIN LOGIN CRAM-MD5\r\n", {}, {"AUTH CRAM-MD5"}, 77},
        // On this machine the password may cross in the clear.
        AutoCase{"PlainOnLoopback", kPlain, "SASL LOGIN PLAIN\r\n", {}, {"AUTH PLAIN "}, 77},
        AutoCase{"LoginOnLoopback", kPlain, "SASL LOGIN\r\n", {}, {"AUTH LOGIN"}, 77},
        // Tokens are not passwords: the SASL line has nothing for one.
        AutoCase{"OnlyTokensThenUser", kPlain, "SASL XOAUTH2 OAUTHBEARER\r\n", {}, {"USER joe"}, 77},
        AutoCase{"UnknownThenApop", kStamp, "SASL GSSAPI\r\n", {}, {"APOP joe ", "USER joe"}, 77},
        AutoCase{"NoSaslApopThenUser", kStamp, "UIDL\r\n", {}, {"APOP joe ", "USER joe"}, 77},
        AutoCase{"NoCapaUser", kPlain, nullptr, {}, {"USER joe"}, 77},
        // Chosen by the user: no second method.
        AutoCase{"ApopChosenNoFallback", kStamp, nullptr, {"--auth", "apop"}, {"APOP joe "}, 77},
        AutoCase{"MechanismChosen", kStamp, kAll, {"--auth", "plain"}, {"AUTH PLAIN "}, 77},
        AutoCase{"MechanismNotOffered", kStamp, "SASL PLAIN\r\n", {"--auth", "cram-md5"}, {}, 77},
        // Another machine without TLS: tls = off is the user's choice ...
        AutoCase{
            "PlainWithTlsOff", kPlain, "SASL LOGIN PLAIN\r\n", {"--host", "pop.test", "--no-tls"}, {"AUTH PLAIN "}, 77},
        // ... and without it nothing goes out, however the server asks.
        AutoCase{"NoTlsNoPlain", kPlain, "SASL PLAIN LOGIN\r\n", {"--host", "pop.test"}, {}, 69},
        AutoCase{"NoTlsNoMechanism", kPlain, "SASL PLAIN\r\n", {"--host", "pop.test", "--auth", "plain"}, {}, 69},
        AutoCase{"NoTlsNoScramEither", kStamp, kAll, {"--host", "pop.test"}, {}, 69}),
    [](const ::testing::TestParamInfo<AutoCase>& i) { return std::string(i.param.name); });

}  // namespace
