// A whole POP3 session with Dovecot through each SOCKS server the test peers
// run (Dante, microsocks, ssh -D), with and without proxy authentication:
// login, a listing, the 8-bit message and the 2 MiB line byte for byte, QUIT.
// The server speaks first, so its greeting may share a read with the proxy's
// last reply.

#include <gtest/gtest.h>

#include <string>

#include "Pop3Peer.h"
#include "Pop3Prot.h"
#include "Pop3Recorder.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

struct ProxyCase {
  const char* name;
  const char* portVar;
  const char* level;
  const char* userVar;  // proxy user/password authentication when set
  const char* passwordVar;
};

class Pop3ThroughSocks : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(Pop3ThroughSocks, WholeSession) {
  REQUIRE_POP3_PEER();
  const ProxyCase& c = GetParam();
  auto seed = SeedMessages();
  TPop3Cli cli(nullptr);
  Pop3Recorder rec(cli);
  cli.SetLineLimit(0);
  cli.SetHost(Pop3Peer::Host());
  cli.SetPort(Pop3Peer::Port());
  cli.SetUserName(Pop3Peer::User());
  cli.SetPassWord(Pop3Peer::Password());

  // The socket's endpoint settings last one connection: set them before Connect.
  TWSocket& s = *cli.CtrlSocket();
  s.SetSocksServer(Env("BRELVIK_PEER_HOST"));
  s.SetSocksPort(Env(c.portVar));
  s.SetSocksLevel(c.level);
  if (c.userVar) {
    s.SetSocksAuthentication(socksAuthenticateUsercode);
    s.SetSocksUsercode(Env(c.userVar));
    s.SetSocksPassword(Env(c.passwordVar));
  }
  ASSERT_EQ(rec.Run([&] { cli.Connect(); }), 0) << cli.LastResponse() << " / " << cli.ErrorMessage();
  EXPECT_EQ(cli.LastResponse().rfind("+OK Dovecot", 0), 0u) << cli.LastResponse();
  ASSERT_EQ(rec.Run([&] { cli.APop(); }), 0) << cli.LastResponse();

  cli.SetMsgNum(0);
  ASSERT_EQ(rec.Run([&] { cli.List(); }), 0) << cli.LastResponse();
  ASSERT_EQ(rec.list.size(), seed.size());
  for (const char* tag : {"nul", "twomb", "dots"}) {
    const SeedMessage& m = SeedByTag(seed, tag);
    EXPECT_TRUE(SameBytes(m.bytes, rec.Retrieve(m.number))) << tag;
  }
  ASSERT_EQ(rec.Run([&] { cli.Quit(); }), 0) << cli.LastResponse();
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 1; }, 10000)) << "no close after QUIT";
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
}

INSTANTIATE_TEST_SUITE_P(Proxies, Pop3ThroughSocks,
                         ::testing::Values(ProxyCase{"DanteSocks5", "BRELVIK_DANTE_PORT", "5", nullptr, nullptr},
                                           ProxyCase{"DanteSocks4", "BRELVIK_DANTE_PORT", "4", nullptr, nullptr},
                                           ProxyCase{"DanteSocks5UserPassword", "BRELVIK_DANTE_AUTH_PORT", "5",
                                                     "BRELVIK_DANTE_USER", "BRELVIK_DANTE_PASSWORD"},
                                           ProxyCase{"MicrosocksSocks5", "BRELVIK_MICROSOCKS_PORT", "5", nullptr,
                                                     nullptr},
                                           ProxyCase{"MicrosocksSocks5UserPassword", "BRELVIK_MICROSOCKS_AUTH_PORT",
                                                     "5", "BRELVIK_MICROSOCKS_USER", "BRELVIK_MICROSOCKS_PASSWORD"},
                                           ProxyCase{"SshSocks5", "BRELVIK_SSH_SOCKS_PORT", "5", nullptr, nullptr},
                                           ProxyCase{"SshSocks4", "BRELVIK_SSH_SOCKS_PORT", "4", nullptr, nullptr},
                                           ProxyCase{"SshSocks4A", "BRELVIK_SSH_SOCKS_PORT", "4A", nullptr, nullptr}),
                         [](const ::testing::TestParamInfo<ProxyCase>& i) { return std::string(i.param.name); });

// A proxy that refuses (wrong proxy password) ends the Connect request with
// an error, not a hang, and the client can connect again afterwards.
TEST(Pop3ThroughSocksFailure, RefusedProxyLoginFailsTheConnect) {
  REQUIRE_POP3_PEER();
  TPop3Cli cli(nullptr);
  Pop3Recorder rec(cli);
  cli.SetHost(Pop3Peer::Host());
  cli.SetPort(Pop3Peer::Port());
  TWSocket& s = *cli.CtrlSocket();
  s.SetSocksServer(Env("BRELVIK_PEER_HOST"));
  s.SetSocksPort(Env("BRELVIK_MICROSOCKS_AUTH_PORT"));
  s.SetSocksLevel("5");
  s.SetSocksAuthentication(socksAuthenticateUsercode);
  s.SetSocksUsercode(Env("BRELVIK_MICROSOCKS_USER"));
  s.SetSocksPassword("wrong-" + Env("BRELVIK_MICROSOCKS_PASSWORD"));
  int e = rec.Run([&] { cli.Connect(); });
  EXPECT_NE(e, 0);
  EXPECT_EQ(cli.State(), pop3Ready);
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
  // Proxy settings lasted that connection only: this one goes direct.
  ASSERT_EQ(rec.Run([&] { cli.Connect(); }), 0) << cli.LastResponse();
  EXPECT_EQ(cli.LastResponse().rfind("+OK Dovecot", 0), 0u);
}

}  // namespace
