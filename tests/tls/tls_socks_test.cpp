// TLS through each SOCKS server the project runs: the handshake goes to the
// destination after the proxy's negotiation, and the certificate is checked
// against the destination's name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestPump.h"
#include "TlsTestSupport.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

// Runs one echo test once for each row of a table of proxies. A row holds the SOCKS level and the
// names of the environment variables for the proxy's port and credentials, so a proxy that is not
// set up is skipped, not failed. The test starts its own TLS echo server, sends the socket to it
// through the proxy, and pumps messages until the connect result and then the echoed bytes have
// arrived. The result must come first: the payload goes out only after the session is known to be
// encrypted.
struct Proxy {
  const char* Name;
  const char* PortVar;
  const char* Level;
  const char* UserVar;
  const char* PasswordVar;
  bool ByName;  // the destination given by name (SOCKS 4A / 5 domain)
};

class TlsThroughSocks : public ::testing::TestWithParam<Proxy> {};

TEST_P(TlsThroughSocks, ImplicitTlsEchoThroughTheProxy) {
  const Proxy& p = GetParam();
  if (!std::getenv("BRELVIK_PEERS")) GTEST_SKIP() << "needs the real peers (scripts/peers/in-netns.sh)";
  const char* port = std::getenv(p.PortVar);
  if (!port) GTEST_SKIP() << p.PortVar << " unset";
  std::string why;
  if (TlsCertDir(&why).empty()) GTEST_SKIP() << why;

  std::vector<uint16_t> connected;  // before the socket, whose close fires the handlers
  std::string got;
  TlsEchoServer server;
  TWSocket sock(nullptr);
  TWSocketTls tls(sock);
  tls.SetImplicit(true);
  tls.SetCAFile(TlsFile("ca.pem"));
  sock.OnSessionConnected = [&](TObject*, uint16_t E) { connected.push_back(E); };
  sock.OnDataAvailable = [&](TObject*, uint16_t) { got += sock.ReceiveStr(); };
  sock.SetSocksServer(std::getenv("BRELVIK_PEER_HOST"));
  sock.SetSocksPort(port);
  sock.SetSocksLevel(p.Level);
  // A null UserVar means a proxy without a login; PasswordVar is read only inside this branch, so
  // a row gives both or neither.
  if (p.UserVar) {
    sock.SetSocksUsercode(std::getenv(p.UserVar));
    sock.SetSocksPassword(std::getenv(p.PasswordVar));
    sock.SetSocksAuthentication(socksAuthenticateUsercode);
  }
  // The certificate names localhost; the proxy resolves it (4A, 5) or the
  // client does (4).
  sock.SetAddr(p.ByName ? "localhost" : "127.0.0.1");
  sock.SetPort(server.Port());
  sock.Connect();
  // Waits for any result, not just success: a failed handshake also lands in the vector, and the
  // next check then shows its code with the TLS error text.
  ASSERT_TRUE(PumpUntil([&] { return !connected.empty(); }, 10000));
  ASSERT_EQ(connected, std::vector<uint16_t>{0}) << tls.LastTlsErrorText();
  EXPECT_TRUE(tls.Established());
  // With the three bytes of "end" this makes 100003 bytes, more than six full TLS records of
  // 16384, so the echo comes back in several pieces and has to be collected by size.
  const std::string data(100000, 'q');
  sock.SendStr(data + "end");
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= data.size() + 3; }, 10000));
  EXPECT_EQ(got, data + "end");
}

// The generator turns Name into the last part of the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Proxies, TlsThroughSocks,
                         ::testing::Values(Proxy{"Dante5", "BRELVIK_DANTE_PORT", "5", nullptr, nullptr, true},
                                           Proxy{"Dante4", "BRELVIK_DANTE_PORT", "4", nullptr, nullptr, false},
                                           Proxy{"Dante5Auth", "BRELVIK_DANTE_AUTH_PORT", "5", "BRELVIK_DANTE_USER",
                                                 "BRELVIK_DANTE_PASSWORD", true},
                                           Proxy{"Microsocks", "BRELVIK_MICROSOCKS_PORT", "5", nullptr, nullptr, true},
                                           Proxy{"MicrosocksAuth", "BRELVIK_MICROSOCKS_AUTH_PORT", "5",
                                                 "BRELVIK_MICROSOCKS_USER", "BRELVIK_MICROSOCKS_PASSWORD", true},
                                           Proxy{"SshD5", "BRELVIK_SSH_SOCKS_PORT", "5", nullptr, nullptr, true},
                                           Proxy{"SshD4A", "BRELVIK_SSH_SOCKS_PORT", "4A", nullptr, nullptr, true}),
                         [](const ::testing::TestParamInfo<Proxy>& i) { return std::string(i.param.Name); });

}  // namespace
