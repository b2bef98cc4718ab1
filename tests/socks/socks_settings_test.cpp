// SOCKS settings and connection set-up: the level, server and port setters,
// the refusals of Connect and Listen, the reset after a close, and the
// decisions that keep a refused Connect from leaking into the next one.

#include <gtest/gtest.h>

#include "TestingSeams.h"
#include "socks_test_support.h"

using namespace brelvik;
using namespace brelvik::socks_test;

namespace {

// Runs op and returns the message of the ESocketException it raises ("" if none).
template <class F>
std::string Raised(F op) {
  try {
    op();
  } catch (const ESocketException& e) {
    return e.Message();
  }
  return "";
}

TEST(SocksSettings, LevelAcceptsOnlyTheFourTexts) {
  TSocksProbe s(nullptr);
  EXPECT_EQ(s.SocksLevel(), "5");
  s.SetSocksLevel("4a");
  EXPECT_EQ(s.SocksLevel(), "4A");
  s.SetSocksLevel("4");
  EXPECT_EQ(s.SocksLevel(), "4");
  s.SetSocksLevel("4A");
  EXPECT_EQ(s.SocksLevel(), "4A");
  for (const char* bad : {"4B", " 5", "5 ", "", "6", "4aa"}) {
    EXPECT_EQ(Raised([&] { s.SetSocksLevel(bad); }), "Invalid socks level. Must be 4, 4A or 5.") << bad;
    EXPECT_EQ(s.SocksLevel(), "4A") << bad;
  }
  s.SetSocksLevel("5");
  EXPECT_EQ(s.SocksLevel(), "5");
}

TEST(SocksSettings, ServerAndPortAreTrimmedAndBlankMeansDirect) {
  TSocksProbe s(nullptr);
  s.SetSocksServer("  127.0.0.1\t");
  s.SetSocksPort(" 1080 ");
  EXPECT_EQ(s.SocksServer(), "127.0.0.1");
  EXPECT_EQ(s.SocksPort(), "1080");

  // A blank server leaves the socket in direct mode: the connect reaches
  // Addr and OnSessionConnected fires at once, with nothing sent.
  test::LoopbackListener dest;
  EventLog log;
  log.Attach(s);
  s.SetSocksServer("   ");
  EXPECT_EQ(s.SocksServer(), "");
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(dest.port));
  s.Connect();
  ASSERT_TRUE(log.WaitFor("connected 0"));
  EXPECT_FALSE(log.Has("socks-connected 0"));
  EXPECT_EQ(s.Phase(), socksData);
  s.Close();
}

TEST(SocksSettings, SettersRefuseAnOpenSocket) {
  test::LoopbackListener dest;
  TSocksProbe s(nullptr);
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(dest.port));
  s.Connect();
  ASSERT_NE(s.State(), wsClosed);
  EXPECT_EQ(Raised([&] { s.SetSocksServer("127.0.0.1"); }), "Can't change socks server if not closed");
  EXPECT_EQ(Raised([&] { s.SetSocksPort("1080"); }), "Can't change socks port if not closed");
  EXPECT_EQ(Raised([&] { s.SetSocksLevel("4"); }), "Can't change socks level if not closed");
  EXPECT_EQ(s.SocksServer(), "");
  EXPECT_EQ(s.SocksPort(), "");
  EXPECT_EQ(s.SocksLevel(), "5");
  // User code, password and the authentication choice change at any time.
  s.SetSocksUsercode("u");
  s.SetSocksPassword("p");
  s.SetSocksAuthentication(socksAuthenticateUsercode);
  EXPECT_EQ(s.SocksUsercode(), "u");
  s.Close();
}

TEST(SocksSettings, ConnectRefusalsOpenNothing) {
  struct Case {
    const char* name;
    const char* proto;
    const char* socksPort;
    const char* port;
    const char* expected;
  };
  const Case cases[] = {
      {"no proxy port", "tcp", "", "110", "connect: WSocketResolvePort: Invalid Port."},
      {"udp", "udp", "1080", "110", "tcp is the only protocol supported thru socks server"},
      {"protocol number", "6", "1080", "110", "tcp is the only protocol supported thru socks server"},
      {"no destination port", "tcp", "1080", "", "connect: WSocketResolvePort: Invalid Port."},
  };
  for (const Case& c : cases) {
    TSocksProbe s(nullptr);
    const int openBefore = testing_seams::OpenSocketCount();
    s.SetAddr("10.0.0.1");
    if (*c.port) s.SetPort(c.port);
    s.SetProto(c.proto);
    s.SetSocksServer("127.0.0.1");
    s.SetSocksPort(c.socksPort);
    EXPECT_EQ(Raised([&] { s.Connect(); }), c.expected) << c.name;
    EXPECT_EQ(testing_seams::OpenSocketCount(), openBefore) << c.name;
    EXPECT_EQ(s.State(), wsClosed) << c.name;
    EXPECT_EQ(s.Phase(), socksData) << c.name;
  }
}

TEST(SocksSettings, ConnectRefusalGoesToOnErrorWhenAssigned) {
  TSocksProbe s(nullptr);
  int errors = 0;
  s.OnError = [&](TObject*) { ++errors; };
  s.SetAddr("10.0.0.1");
  s.SetPort("110");
  s.SetProto("udp");
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort("1080");
  EXPECT_EQ(Raised([&] { s.Connect(); }), "");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.Phase(), socksData);
}

TEST(SocksSettings, UpperCaseTcpIsAccepted) {
  ScriptedProxy proxy;
  TSocksProbe s(nullptr);
  s.SetProto("TCP");
  ConnectThrough(s, proxy, "5");
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
  s.Close();
}

TEST(SocksSettings, ListenIsRefusedThroughAProxy) {
  TSocksProbe s(nullptr);
  s.SetAddr("127.0.0.1");
  s.SetPort("0");
  s.SetSocksServer("127.0.0.1");
  EXPECT_EQ(Raised([&] { s.Listen(); }), "listening is not supported thru socks server");
  EXPECT_EQ(s.State(), wsClosed);
  s.SetSocksServer("");
  s.Listen();
  EXPECT_EQ(s.State(), wsListening);
  s.Close();
}

TEST(SocksSettings, ProxySettingsLastOneConnection) {
  ScriptedProxy proxy;
  TSocksProbe s(nullptr);
  EventLog log;
  log.Attach(s);
  s.SetSocksUsercode("user");
  s.SetSocksPassword("pw");
  ConnectThrough(s, proxy, "4");
  ASSERT_TRUE(proxy.Accept());
  proxy.Take(9 + 4);
  proxy.Reply(Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(log.WaitFor("connected 0"));
  s.Close();
  EXPECT_EQ(s.SocksServer(), "");
  EXPECT_EQ(s.SocksPort(), "");
  EXPECT_EQ(s.SocksLevel(), "5");
  EXPECT_EQ(s.SocksUsercode(), "user");
  EXPECT_EQ(s.SocksPassword(), "pw");

  // Without setting the proxy again the next Connect goes straight to Addr.
  test::LoopbackListener dest;
  log.events.clear();
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(dest.port));
  s.Connect();
  ASSERT_TRUE(log.WaitFor("connected 0"));
  EXPECT_FALSE(log.Has("socks-connected 0"));
  int fd = dest.AcceptOne(2000);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  s.Close();
}

// A proxy Connect refused by the destination checks must leave neither its
// phase nor the proxy's resolved endpoint behind for a direct Connect.
TEST(SocksSettings, RefusedProxyConnectLeavesNothingForADirectOne) {
  ScriptedProxy proxy;
  test::LoopbackListener dest;
  TSocksProbe s(nullptr);
  EventLog log;
  log.Attach(s);
  s.SetPort(std::to_string(dest.port));
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(proxy.PortText());
  EXPECT_EQ(Raised([&] { s.Connect(); }), "Connect: No IP Address Specified");
  EXPECT_EQ(s.Phase(), socksData);

  s.SetSocksServer("");
  s.SetAddr("127.0.0.1");
  s.Connect();
  ASSERT_TRUE(log.WaitFor("connected 0"));
  EXPECT_FALSE(log.Has("socks-connected 0"));
  int fd = dest.AcceptOne(2000);
  ASSERT_GE(fd, 0);
  // Nothing of a SOCKS handshake reaches the destination.
  test::PumpFor(50);
  char b[8];
  EXPECT_EQ(::recv(fd, b, sizeof b, MSG_DONTWAIT), -1);
  ::close(fd);
  EXPECT_FALSE(proxy.TryAccept());
  s.Close();
}

// The reverse: a direct Connect that resolved the destination's port and then
// failed must not make the next proxy Connect use that port for the proxy.
TEST(SocksSettings, RefusedDirectConnectLeavesNothingForAProxyOne) {
  ScriptedProxy proxy;
  test::LoopbackListener dest;
  TSocksProbe s(nullptr);
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(dest.port));
  s.SetLocalPort("");  // fails after the remote port was resolved
  EXPECT_EQ(Raised([&] { s.Connect(); }), "connect: WSocketResolvePort: Invalid Port.");
  s.SetLocalPort("0");
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(proxy.PortText());
  s.Connect();
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
  s.Close();
}

// Connect on a socket in use is refused without disturbing the connection.
TEST(SocksSettings, ConnectOnALiveProxiedSocketKeepsItsData) {
  ScriptedProxy proxy;
  TSocksProbe s(nullptr);
  EventLog log;
  log.Attach(s);
  ConnectThrough(s, proxy, "4");
  ASSERT_TRUE(proxy.Accept());
  proxy.Take(9);
  proxy.Reply(Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(log.WaitFor("connected 0"));
  EXPECT_EQ(Raised([&] { s.Connect(); }), "Connect: Socket already in use");
  EXPECT_EQ(s.Phase(), socksData);
  proxy.Reply("after");
  ASSERT_TRUE(test::PumpUntil([&] { return log.data == "after"; }));
  s.Close();
}

TEST(SocksSettings, FailedTcpConnectToTheProxy) {
  TSocksProbe s(nullptr);
  EventLog log;
  log.Attach(s);
  s.SetAddr("10.0.0.1");
  s.SetPort("110");
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(std::to_string(test::UnusedLoopbackPort()));
  s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsClosed; }));
  ASSERT_GE(log.events.size(), 3u);
  EXPECT_EQ(log.events[0], "socks-connected 10061");
  EXPECT_EQ(log.events[1], "connected 10061");
  EXPECT_EQ(log.events[2], "state closed");
  EXPECT_EQ(s.SocksServer(), "");
}

TEST(SocksSettings, ClassInfoNamesTheLayer) {
  const TClassInfo& ci = TCustomSocksWSocket::StaticClassInfo();
  EXPECT_EQ(ci.ClassName(), "TCustomSocksWSocket");
  EXPECT_EQ(ci.Parent(), &TCustomWSocket::StaticClassInfo());
  EXPECT_THROW(ci.Create(nullptr), EComponentError);
}

}  // namespace
