// The POP3 client's road over IPv6: Host as an IPv6 literal (bracketed or
// not) answered without a look-up, and a name whose first address refuses
// while a later one accepts, which the client falls back to with one
// OnDisplay note and no session events of the failed attempt.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "Pop3TestSupport.h"
#include "TestHostsFile.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

TEST(Pop3Ipv6, NameWhoseFirstAddressRefusesFallsBackToTheNext) {
  ScriptedServer S;  // on 127.0.0.1 only: [::1] refuses the same port
  S.Send("+OK ready\r\n").On("+OK bye\r\n").Close();
  S.Start();
  test::TestHostsFile Hosts("::1 pop.dual.test\n127.0.0.1 pop.dual.test\n");
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("pop.dual.test");
  C.SetPort(S.PortText());
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
  EXPECT_EQ(C.ProtocolState(), pop3WaitingUser);
  EXPECT_TRUE(R.Has("Display:Connecting to ::1 failed (Connection refused), trying 127.0.0.1")) << R.Log.size();
  EXPECT_TRUE(R.Only("SessionClosed").empty());
  EXPECT_EQ(R.Only("SessionConnected"), std::vector<std::string>{"SessionConnected:0"});
  C.Quit();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
}

TEST(Pop3Ipv6, EveryAddressRefusingReportsTheLastFailureOnce) {
  const uint16_t Port = test::UnusedLoopbackPort();
  test::TestHostsFile Hosts("::1 pop.none.test\n127.0.0.1 pop.none.test\n");
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("pop.none.test");
  C.SetPort(std::to_string(Port));
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  test::PumpFor(50);
  EXPECT_EQ(R.Done, 1);
  EXPECT_EQ(R.LastError, WSAECONNREFUSED);
  EXPECT_EQ(C.LastResponse(), "-ERR Connection refused (Winsock error #10061)");
  EXPECT_EQ(R.Only("Display:Connecting to").size(), 1u);
}

TEST(Pop3Ipv6, LiteralHostsConnectWithoutALookUp) {
  for (const char* Host : {"::1", "[::1]"}) {
    SCOPED_TRACE(Host);
    // A listener on [::1]: the component's own, accepting into a scripted reply.
    TWSocket Listener(nullptr), Server(nullptr);
    Listener.SetAddr("::1");
    Listener.SetPort("0");
    Listener.OnSessionAvailable = [&](TObject*, uint16_t) {
      Server.Dup(Listener.Accept());
      Server.SendStr("+OK hello over IPv6\r\n");
    };
    Listener.Listen();
    ProbeClient C(nullptr);
    Recorder R(C);
    C.SetHost(Host);
    C.SetPort(Listener.GetXPort());
    C.Connect();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastError, 0);
    EXPECT_TRUE(R.Has("Response:+OK hello over IPv6"));
    EXPECT_EQ(C.CtrlSocket()->PeerAddr(), "::1");
    C.Abort();
  }
}

TEST(Pop3Ipv6, ThroughSocks4OnlyTheIPv4AddressesOfTheNameAreUsed) {
  // A one-shot SOCKS 4 proxy that answers the request and greets as the server.
  test::LoopbackListener Proxy;
  std::string Request;
  std::thread T([&] {
    const int C = Proxy.AcceptOne();
    if (C < 0) return;
    char Buf[9];
    size_t Got = 0;
    while (Got < sizeof Buf) {
      const ssize_t N = ::read(C, Buf + Got, sizeof Buf - Got);
      if (N <= 0) break;
      Got += size_t(N);
    }
    Request.assign(Buf, Got);
    const char Reply[] = "\0\x5a\0\0\0\0\0\0+OK via socks4\r\n";
    (void)!::write(C, Reply, sizeof Reply - 1);
    ::usleep(200 * 1000);
    ::close(C);
  });
  test::TestHostsFile Hosts("::1 pop.dual.test\n127.0.0.1 pop.dual.test\n");
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("pop.dual.test");
  C.SetPort("110");
  C.CtrlSocket()->SetSocksServer("127.0.0.1");
  C.CtrlSocket()->SetSocksPort(std::to_string(Proxy.port));
  C.CtrlSocket()->SetSocksLevel("4");
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  T.join();
  EXPECT_EQ(R.LastError, 0) << C.LastResponse();
  EXPECT_EQ(Request, std::string("\x04\x01\x00\x6e\x7f\x00\x00\x01\x00", 9));
  EXPECT_TRUE(R.Has("Response:+OK via socks4"));
  EXPECT_TRUE(R.Only("Display:Connecting to").empty());
  C.Abort();
}

}  // namespace
