// The POP3 client over IPv6 against the real Dovecot, which listens on ::1
// as well as 127.0.0.1: an IPv6 literal (with and without brackets) and a
// name that has an IPv6 address only (the namespace's hosts file gives
// ip6-localhost ::1 alone), every seed message byte for byte; and through
// Dante to Dovecot's IPv6 address.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pop3Peer.h"
#include "Pop3Prot.h"
#include "Pop3Recorder.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

class DovecotIpv6 : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_POP3_PEER();
    seed = SeedMessages();
    cli.SetPort(Pop3Peer::Port());
    cli.SetPassWord(Pop3Peer::Password());
    cli.SetLineLimit(0);
    box = BoxName();
    FillBoxFromSeed(box);
    cli.SetUserName(box);
  }
  std::vector<SeedMessage> seed;
  std::string box;
  TSyncPop3Cli cli{nullptr};
  Pop3Recorder rec{cli};
};

TEST_P(DovecotIpv6, EveryMessageByteForByte) {
  cli.SetHost(GetParam());
  ASSERT_TRUE(cli.OpenSync()) << cli.ErrorMessage();
  ASSERT_TRUE(cli.StatSync()) << cli.ErrorMessage();
  ASSERT_EQ(cli.MsgCount(), int32_t(seed.size()));
  for (auto& m : seed) {
    cli.SetMsgNum(m.number);
    ASSERT_TRUE(cli.RetrSync()) << "message " << m.number << ": " << cli.ErrorMessage();
    EXPECT_TRUE(SameBytes(m.bytes, rec.message)) << "message " << m.number << " (" << m.tag << ")";
  }
  ASSERT_TRUE(cli.QuitSync()) << cli.ErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(Hosts, DovecotIpv6, ::testing::Values("::1", "[::1]", "ip6-localhost"),
                         [](const ::testing::TestParamInfo<const char*>& I) {
                           return I.index == 0   ? std::string("Literal")
                                  : I.index == 1 ? std::string("Bracketed")
                                                 : std::string("NameWithOnlyAnIPv6Address");
                         });

TEST(DovecotIpv6Socks, ThroughDanteToDovecotsIPv6Address) {
  REQUIRE_POP3_PEER();
  if (Env("BRELVIK_DANTE_PORT").empty()) GTEST_SKIP() << "no Dante peer";
  const std::string box = BoxName();
  FillBoxFromSeed(box);
  // The proxy itself over IPv4 and over IPv6.
  for (const char* proxy : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(proxy);
    TWSocket sock(nullptr);
    std::string got;
    std::vector<uint16_t> connected;
    sock.OnSessionConnected = [&](TObject*, uint16_t E) { connected.push_back(E); };
    sock.OnDataAvailable = [&](TObject*, uint16_t) { got += sock.ReceiveStr(); };
    sock.SetSocksServer(proxy);
    sock.SetSocksPort(Env("BRELVIK_DANTE_PORT"));
    sock.SetSocksLevel("5");
    sock.SetAddr("::1");
    sock.SetPort(Pop3Peer::Port());
    sock.Connect();
    ASSERT_TRUE(PumpUntil([&] { return !connected.empty(); }, 10000));
    ASSERT_EQ(connected, std::vector<uint16_t>{0});
    ASSERT_TRUE(PumpUntil([&] { return got.find("\r\n") != std::string::npos; }, 10000));
    EXPECT_EQ(got.rfind("+OK Dovecot", 0), 0u) << got;
    // Dante's outgoing IPv6 address, as its reply gave it.
    EXPECT_EQ(sock.ProxyBoundAddr(), "::1");
    sock.SendStr("QUIT\r\n");
    ASSERT_TRUE(PumpUntil([&] { return got.find("+OK Logging out") != std::string::npos; }, 10000)) << got;
    sock.Close();
  }
}

}  // namespace
