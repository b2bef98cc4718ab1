// IPv6 through the SOCKS layer against a scripted proxy: SOCKS 5 requests
// with address type 4 (and type 1 or 4 for a name when a family is chosen),
// the IPv6 bound address of the reply, SOCKS 4 and 4A refusing an IPv6
// destination before anything is sent, and a proxy reached over IPv6.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "../wsocket/TestHostsFile.h"
#include "socks_test_support.h"

using namespace brelvik;
using namespace brelvik::socks_test;

namespace {

std::string V6(const char* Text) {
  in6_addr a;
  ::inet_pton(AF_INET6, Text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 16);
}

const std::string kSocks5Type4Reply = Bytes({5, 0, 0, 4}) + V6("2001:db8::5") + Bytes({0x1F, 0x90});

class SocksIpv6 : public ::testing::Test {
 protected:
  test::TestHostsFile hosts{"::1 dual.test\n127.0.0.1 dual.test\n2001:db8::9 v6.test\n"};
  ScriptedProxy proxy;
  TSocksProbe s{nullptr};
  EventLog log;
  void SetUp() override { log.Attach(s); }
  void TearDown() override {
    if (s.State() != wsClosed) s.Close();
  }
  // SOCKS 5 without authentication up to the connect request; returns it.
  std::string Socks5Request(const std::string& Addr, size_t Length) {
    ConnectThrough(s, proxy, "5", Addr);
    if (!proxy.Accept()) return "<no connection>";
    if (proxy.Take(3) != Bytes({5, 1, 0})) return "<no method request>";
    proxy.Reply(Bytes({5, 0}));
    return proxy.Take(Length);
  }
};

TEST_F(SocksIpv6, Socks5SendsIPv6LiteralsAsAddressType4) {
  for (const char* addr : {"2001:db8::1", "[2001:db8::1]"}) {
    SCOPED_TRACE(addr);
    ScriptedProxy p;
    TSocksProbe sock(nullptr);
    EventLog l;
    l.Attach(sock);
    ConnectThrough(sock, p, "5", addr);
    ASSERT_TRUE(p.Accept());
    ASSERT_EQ(p.Take(3), Bytes({5, 1, 0}));
    p.Reply(Bytes({5, 0}));
    EXPECT_EQ(p.Take(22), Bytes({5, 1, 0, 4}) + V6("2001:db8::1") + Bytes({0, 110}));
    // The reply's IPv6 bound address, with data behind it.
    p.Reply(kSocks5Type4Reply + "+OK");
    ASSERT_TRUE(l.WaitFor("connected 0"));
    ASSERT_TRUE(test::PumpUntil([&] { return l.data == "+OK"; }));
    EXPECT_EQ(sock.ProxyBoundAddr(), "2001:db8::5");
    EXPECT_EQ(sock.ProxyBoundPort(), "8080");
    sock.Close();
  }
}

TEST_F(SocksIpv6, NamesGoToTheProxyUnlessAFamilyIsChosen) {
  // The default: by name, as before.
  EXPECT_EQ(Socks5Request("dual.test", 16), Bytes({5, 1, 0, 3, 9}) + "dual.test" + Bytes({0, 110}));
  s.Close();
  ScriptedProxy p6, p4;
  TSocksProbe s6(nullptr), s4(nullptr);
  struct Case {
    TSocksProbe& sock;
    ScriptedProxy& proxy;
    TSocketFamily family;
    std::string request;
  } cases[] = {
      {s6, p6, sfIPv6, Bytes({5, 1, 0, 4}) + V6("::1") + Bytes({0, 110})},
      {s4, p4, sfIPv4, Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 110})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.family));
    c.sock.SetSocketFamily(c.family);
    ConnectThrough(c.sock, c.proxy, "5", "dual.test");
    ASSERT_TRUE(c.proxy.Accept());
    ASSERT_EQ(c.proxy.Take(3), Bytes({5, 1, 0}));
    c.proxy.Reply(Bytes({5, 0}));
    EXPECT_EQ(c.proxy.Take(c.request.size()), c.request);
    c.sock.Close();
  }
  // A name the client cannot resolve for the family is refused in Connect.
  TSocksProbe s2(nullptr);
  s2.SetSocketFamily(sfIPv4);
  s2.SetAddr("v6.test");
  s2.SetPort("110");
  s2.SetSocksServer("127.0.0.1");
  s2.SetSocksPort(proxy.PortText());
  try {
    s2.Connect();
    ADD_FAILURE() << "no exception";
  } catch (const ESocketException& e) {
    EXPECT_EQ(e.Message(), "connect: WSocketResolveHost: Cannot convert host address 'v6.test'");
  }
  EXPECT_EQ(s2.State(), wsClosed);
}

// A dual-stack proxy may bind an IPv6 address for a request by name. The
// reply comes in two pieces split where an IPv4 reply would end, with data
// behind it: all 22 bytes are the reply, the rest is the application's.
TEST_F(SocksIpv6, TypeFourReplyToARequestByNameConnects) {
  ASSERT_EQ(Socks5Request("dual.test", 16), Bytes({5, 1, 0, 3, 9}) + "dual.test" + Bytes({0, 110}));
  proxy.Reply(kSocks5Type4Reply.substr(0, 10));
  test::PumpFor(50);
  EXPECT_FALSE(log.Has("connected 0"));
  proxy.Reply(kSocks5Type4Reply.substr(10) + "+OK");
  ASSERT_TRUE(log.WaitFor("connected 0"));
  ASSERT_TRUE(test::PumpUntil([&] { return log.data == "+OK"; }));
  EXPECT_EQ(s.ProxyBoundAddr(), "2001:db8::5");
  EXPECT_EQ(s.ProxyBoundPort(), "8080");
  for (const std::string& e : log.events) EXPECT_EQ(e.rfind("socks-error", 0), std::string::npos) << e;
}

TEST_F(SocksIpv6, Socks4RefusesAnIPv6DestinationBeforeAnythingIsSent) {
  struct Case {
    const char* level;
    const char* addr;
    TSocketFamily family;
  } cases[] = {{"4", "::1", sfAny}, {"4A", "[2001:db8::1]", sfAny}, {"4A", "dual.test", sfIPv6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + c.addr);
    TSocksProbe sock(nullptr);
    sock.SetSocketFamily(c.family);
    std::string message;
    try {
      ConnectThrough(sock, proxy, c.level, c.addr);
    } catch (const ESocketException& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, std::string("SOCKS ") + c.level + " cannot reach an IPv6 destination (use SOCKS 5)");
    EXPECT_EQ(sock.State(), wsClosed);
    EXPECT_EQ(sock.Phase(), socksData);
    test::PumpFor(20);
    EXPECT_FALSE(proxy.TryAccept());  // the proxy never heard of it
    // The same object still works for an IPv4 destination afterwards.
    sock.SetSocketFamily(sfAny);
    ConnectThrough(sock, proxy, "4", "10.0.0.1");
    ASSERT_TRUE(proxy.Accept());
    EXPECT_EQ(proxy.Take(9), Bytes({4, 1, 0, 110, 10, 0, 0, 1, 0}));
    sock.Close();
    proxy.CloseConn();
  }
}

TEST_F(SocksIpv6, ProxyReachedOverIPv6) {
  // A scripted proxy on [::1].
  const test::LoopbackListener listener(AF_INET6);
  ASSERT_NE(listener.port, 0);
  for (const char* server : {"::1", "[::1]", "dual.test"}) {
    SCOPED_TRACE(server);
    TSocksProbe sock(nullptr);
    EventLog l;
    l.Attach(sock);
    sock.SetAddr("10.0.0.1");
    sock.SetPort("110");
    sock.SetSocksServer(server);
    sock.SetSocksPort(std::to_string(listener.port));
    sock.Connect();
    ASSERT_TRUE(l.WaitFor("socks-connected 0"));  // dual.test: ::1 comes first
    const int conn = listener.AcceptOne(2000);
    ASSERT_GE(conn, 0);
    char b[3];
    ASSERT_TRUE(test::PumpUntil([&] { return ::recv(conn, b, 3, MSG_DONTWAIT | MSG_PEEK) == 3; }));
    ASSERT_EQ(::recv(conn, b, 3, 0), 3);
    EXPECT_EQ(std::string(b, 3), Bytes({5, 1, 0}));
    ::close(conn);
    sock.Close();
  }
}

}  // namespace
