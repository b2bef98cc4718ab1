// The socket object core: the state and event order of every transition,
// the select dispatcher's filters (stale handles, pause, FD_CLOSE while
// connecting), exceptions escaping handlers, the hidden window and its
// class check, the live-socket count and the Winsock unload it drives,
// owner destruction, the message pump and the small helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestPump.h"
#include "TestingSeams.h"
#include "WSocket.h"

using namespace brelvik;

namespace {

// Exposes what the tests need to see or break of the protected side.
class TestSocket : public TCustomWSocket {
 public:
  using TCustomWSocket::TCustomWSocket;
  using TCustomWSocket::TriggerDisplay;
  // Tells which side took a posted quit: ProcessMessage sets the flag on the object, whereas a
  // quit taken by Application shows up in Application.Terminated() and leaves the flag alone.
  bool QuitSeen() const { return FQuitSeen; }
  void ClearQuitSeen() { FQuitSeen = false; }
  // The sink is kept in the endpoint's block, so it is reached through Endpoint() rather than
  // through a field of the socket itself.
  void SetDisplaySink(TDebugDisplay Sink) { Endpoint().FDisplaySink = std::move(Sink); }
  // The endpoint's block, made by the first setting, Connect, Listen or Accept.
  bool HasEndpointBlock() const { return FEndpoint != nullptr; }
  // Closes the Winsock handle behind the object's back, as a failing
  // connection would leave it: the state stays, the handle is gone.
  void LoseHandle() {
    // The handle is closed before the field is overwritten, since afterwards nothing would hold
    // its value and the system socket would stay open.
    WSocket_closesocket(FSocketHandle);
    FSocketHandle = INVALID_SOCKET;
  }
};

// Indexes the table by the enumerator's value, so the order of the texts has to follow
// TSocketState, with wsClosed last. A value beyond wsClosed gives "?" instead of reading past the
// array.
const char* StateName(TSocketState S) {
  static const char* const Names[] = {"invalid",   "opened",    "bound",     "connecting",
                                      "connected", "accepting", "listening", "closed"};
  return S <= wsClosed ? Names[S] : "?";
}

// One ordered record of every event of the sockets attached to it. The data
// handler reads what is waiting; repeated data calls in a row are one entry.
struct EventLog {
  // Entries stand in the order the handlers ran, which lets a test compare a whole sequence, such
  // as state change before report, in one EXPECT_EQ.
  std::vector<std::string> Events;
  std::string Data;

  void Add(const std::string& E) { Events.push_back(E); }

  // Replaces the handlers of S with lambdas that hold this log and S by reference. Destroying a
  // connected socket can still fire them, so the log has to outlive the socket; tests declare the
  // log first or destroy the socket explicitly. Tests that care only about later events attach
  // after the connection has settled.
  void Attach(TCustomWSocket& S) {
    S.OnChangeState = [this](TObject*, TSocketState Old, TSocketState New) {
      Add(std::string("state ") + StateName(Old) + ">" + StateName(New));
    };
    S.OnSessionConnected = [this](TObject*, uint16_t E) { Add("connected " + std::to_string(E)); };
    S.OnSessionClosed = [this](TObject*, uint16_t E) { Add("closed " + std::to_string(E)); };
    S.OnDataSent = [this](TObject*, uint16_t E) { Add("sent " + std::to_string(E)); };
    S.OnSessionAvailable = [this](TObject*, uint16_t E) { Add("available " + std::to_string(E)); };
    S.OnDataAvailable = [this, &S](TObject*, uint16_t E) {
      char Buf[4096];
      // One read of at most 4096 bytes per call; anything longer has to come through further data
      // events, which append to Data in order.
      int32_t N = S.Receive(Buf, sizeof Buf);
      if (N > 0) Data.append(Buf, size_t(N));
      std::string Entry = "data " + std::to_string(E);
      // How many notifications a stream's bytes arrive in depends on timing. If "hello" came in
      // two pieces, Data would still be "hello" and Events would hold a single "data 0", so
      // expected sequences stay the same from run to run.
      if (Events.empty() || Events.back() != Entry) Add(Entry);
    };
  }
  // Matches a whole entry, code included: "closed 0" does not find "closed 10054".
  bool Has(const std::string& E) const {
    for (auto& X : Events)
      if (X == E) return true;
    return false;
  }
};

using Log = std::vector<std::string>;

class CoreTest : public ::testing::Test {
 protected:
  // Application is shared by all tests in the process, and a quit taken by its pump leaves it
  // terminated. Clearing that here keeps one test's quit from reaching the next.
  void TearDown() override { Application.ResetTerminated(); }

  // Connects S (TCP) to the POSIX listener and returns the accepted peer.
  int ConnectToListener(TCustomWSocket& S) {
    // The check is EXPECT rather than ASSERT because a function that returns a value cannot use
    // the fatal form. The caller owns the returned descriptor and closes it.
    int Fd = test::ConnectToListener(S, Listener);
    EXPECT_GE(Fd, 0);
    return Fd;
  }

  // The fixture is built anew for each test, so each one has its own listener and no pending
  // connections from another.
  test::LoopbackListener Listener;
};

// ---------------------------------------------------------------- transitions

TEST_F(CoreTest, NewObjectIsClosedWithAWindowAndNoEvents) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  EXPECT_EQ(S.State(), wsClosed);
  EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
  EXPECT_NE(S.Handle(), 0u);
  // The log was attached after construction, so this covers the attaching and the three reads
  // above, not the constructor.
  EXPECT_TRUE(L.Events.empty());
  EXPECT_EQ(S.SendLinkSize(), 1514);
  EXPECT_EQ(S.Proto(), "tcp");
  EXPECT_EQ(S.LocalPort(), "0");
  EXPECT_EQ(S.LingerOnOff(), wsLingerOn);
  EXPECT_EQ(S.LingerTimeout(), 0);
  EXPECT_EQ(S.FlushTimeout(), 60);
}

// The endpoint's settings live in a block made by the first setting: every
// one reads its default before the block exists and after another setting
// has made it, and a close puts back the same values either way.
struct EndpointReadings {
  std::string Addr, Port, Proto, LocalPort, DnsResult;
  int32_t FlushTimeout, SendLinkSize, ListenBacklog, LingerTimeout;
  TSocketSendFlags SendFlags;
  TSocketLingerOnOff LingerOnOff;
  TSocketFamily SocketFamily;
  // Compares every field, so one check covers all settings at once, including those a case did not
  // touch. A new field also needs its place in ReadEndpoint, kDefaultEndpoint and PrintTo.
  bool operator==(const EndpointReadings&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it in failure messages; otherwise
  // a mismatch would not show which setting differs.
  friend void PrintTo(const EndpointReadings& R, std::ostream* os) {
    *os << "Addr '" << R.Addr << "' Port '" << R.Port << "' Proto '" << R.Proto << "' LocalPort '" << R.LocalPort
        << "' DnsResult '" << R.DnsResult << "' FlushTimeout " << R.FlushTimeout << " SendLinkSize " << R.SendLinkSize
        << " ListenBacklog " << R.ListenBacklog << " LingerTimeout " << R.LingerTimeout << " SendFlags "
        << int(R.SendFlags) << " LingerOnOff " << int(R.LingerOnOff) << " SocketFamily " << int(R.SocketFamily);
  }
};
// Fills the struct by position, in the order of its declaration. The first five values are all
// strings, so swapping two of them would still compile and mix up the settings.
EndpointReadings ReadEndpoint(TestSocket& S) {
  return {S.Addr(),         S.Port(),          S.Proto(),         S.LocalPort(), S.DnsResult(),   S.FlushTimeout(),
          S.SendLinkSize(), S.ListenBacklog(), S.LingerTimeout(), S.SendFlags(), S.LingerOnOff(), S.SocketFamily()};
}
// Positional as well: flush timeout 60, link size 1514, the system's largest backlog, linger
// timeout 0.
const EndpointReadings kDefaultEndpoint{"",   "",        "tcp", "0",          "",         60,
                                        1514, SOMAXCONN, 0,     wsSendNormal, wsLingerOn, sfAny};

TEST_F(CoreTest, EndpointSettingsReadTheSameWithOrWithoutTheirBlock) {
  // One row per way of making the block: the call that does it, then the full readings expected at
  // two later moments.
  struct Case {
    const char* Name;
    std::function<void(TestSocket&)> Set;
    EndpointReadings After;  // right after the setting
    // After listening on 127.0.0.1 (port "0" unless the case sets one)
    // and closing again: the texts stay, Proto, LocalPort, FlushTimeout
    // and the linger settings go back to their defaults, the other
    // settings are kept.
    EndpointReadings AfterClose;
  };
  const EndpointReadings D = kDefaultEndpoint;
  // Takes the readings by value and returns the altered copy, so each row states just its
  // difference from D or Listened and neither base changes.
  auto With = [](EndpointReadings R, auto Change) {
    Change(R);
    return R;
  };
  // What a close leaves after listening when the case's own setting does not survive it: defaults
  // apart from the address and port texts.
  const EndpointReadings Listened = With(D, [](auto& R) {
    R.Addr = "127.0.0.1";
    R.Port = "0";
  });
  // The expected columns tell which settings survive. Link size 100 is still 100 after the close,
  // so its row builds on Listened; flush timeout 5 is back at 60, so its row ends at plain
  // Listened. In the last row merely asking for the DNS result list makes the block, and every
  // reading stays at its default.
  const Case Cases[] = {
      {"Addr", [](TestSocket& S) { S.SetAddr("127.0.0.1"); }, With(D, [](auto& R) { R.Addr = "127.0.0.1"; }), Listened},
      {"Port", [](TestSocket& S) { S.SetPort("0"); }, With(D, [](auto& R) { R.Port = "0"; }), Listened},
      {"Proto", [](TestSocket& S) { S.SetProto("udp"); }, With(D, [](auto& R) { R.Proto = "udp"; }), Listened},
      {"LocalPort", [](TestSocket& S) { S.SetLocalPort("1234"); }, With(D, [](auto& R) { R.LocalPort = "1234"; }),
       Listened},
      {"FlushTimeout", [](TestSocket& S) { S.SetFlushTimeout(5); }, With(D, [](auto& R) { R.FlushTimeout = 5; }),
       Listened},
      {"SendLinkSize", [](TestSocket& S) { S.SetSendLinkSize(100); }, With(D, [](auto& R) { R.SendLinkSize = 100; }),
       With(Listened, [](auto& R) { R.SendLinkSize = 100; })},
      {"ListenBacklog", [](TestSocket& S) { S.SetListenBacklog(7); }, With(D, [](auto& R) { R.ListenBacklog = 7; }),
       With(Listened, [](auto& R) { R.ListenBacklog = 7; })},
      {"LingerTimeout", [](TestSocket& S) { S.SetLingerTimeout(3); }, With(D, [](auto& R) { R.LingerTimeout = 3; }),
       Listened},
      {"SendFlags", [](TestSocket& S) { S.SetSendFlags(wsSendUrgent); },
       With(D, [](auto& R) { R.SendFlags = wsSendUrgent; }),
       With(Listened, [](auto& R) { R.SendFlags = wsSendUrgent; })},
      {"LingerOnOff", [](TestSocket& S) { S.SetLingerOnOff(wsLingerOff); },
       With(D, [](auto& R) { R.LingerOnOff = wsLingerOff; }), Listened},
      {"SocketFamily", [](TestSocket& S) { S.SetSocketFamily(sfIPv4); },
       With(D, [](auto& R) { R.SocketFamily = sfIPv4; }), With(Listened, [](auto& R) { R.SocketFamily = sfIPv4; })},
      {"DnsResultList", [](TestSocket& S) { EXPECT_EQ(S.DnsResultList().Count(), 0); }, D, Listened},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TestSocket S(nullptr);
    EXPECT_FALSE(S.HasEndpointBlock());
    EXPECT_EQ(ReadEndpoint(S), D);
    C.Set(S);
    EXPECT_TRUE(S.HasEndpointBlock());
    EXPECT_EQ(ReadEndpoint(S), C.After);
    // Filled in only where the case left it empty, so that the Addr and Port rows listen with the
    // value they set themselves.
    if (S.Addr().empty()) S.SetAddr("127.0.0.1");
    if (S.Port().empty()) S.SetPort("0");
    S.Listen();
    // The udp row ends up connected while the tcp rows end up listening, so the common condition
    // is just that the socket is no longer closed.
    EXPECT_NE(S.State(), wsClosed);
    S.Close();
    EXPECT_EQ(ReadEndpoint(S), C.AfterClose);
  }
}

// A connection a server accepts, receives on, answers and closes never
// needs the block: a server keeps thousands of them.
TEST_F(CoreTest, AnAcceptedConnectionWorksWithoutTheEndpointBlock) {
  TestSocket Server(nullptr);
  TestSocket Conn(nullptr);
  std::string Got;
  Conn.OnDataAvailable = [&](TObject*, uint16_t) {
    char Buf[64];
    const int32_t N = Conn.Receive(Buf, sizeof Buf);
    if (N > 0) {
      Got.append(Buf, size_t(N));
      Conn.Send(Buf, N);
    }
  };
  bool Closed = false;
  Conn.OnSessionClosed = [&](TObject*, uint16_t) { Closed = true; };
  // Accept hands over the new connection's handle and Dup gives it to Conn, which therefore gets
  // its connection without any address or port being set on it.
  Server.OnSessionAvailable = [&](TObject*, uint16_t) { Conn.Dup(Server.Accept()); };
  Server.SetAddr("127.0.0.1");
  // Port "0" lets the system pick a free port; GetSockName below finds out which one.
  Server.SetPort("0");
  Server.Listen();
  sockaddr_in Local{};
  int32_t Len = sizeof Local;
  ASSERT_EQ(Server.GetSockName(Local, Len), 0);
  int C = ::socket(AF_INET, SOCK_STREAM, 0);
  // This blocking connect returns although nothing has been accepted yet: the kernel completes it
  // from the listen backlog. Accept runs later, when the pump delivers the notification on this
  // same thread.
  ASSERT_EQ(::connect(C, reinterpret_cast<sockaddr*>(&Local), sizeof Local), 0);
  ASSERT_TRUE(test::PumpUntil([&] { return Conn.State() == wsConnected; }));
  ASSERT_EQ(::send(C, "ping", 4, 0), 4);
  ASSERT_TRUE(test::PumpUntil([&] { return Got == "ping"; }));
  char Echo[8];
  // A blocking read, made after the pump has shown that the handler received "ping" and so went on
  // to send it back.
  EXPECT_EQ(::recv(C, Echo, sizeof Echo, 0), 4);
  EXPECT_EQ(ReadEndpoint(Conn), kDefaultEndpoint);
  // Looking up the peer has to work from the handle alone, without the settings block.
  EXPECT_NE(Conn.PeerPort(), "error");
  ::close(C);
  ASSERT_TRUE(test::PumpUntil([&] { return Closed; }));
  EXPECT_EQ(ReadEndpoint(Conn), kDefaultEndpoint);
  // Checked last, so it also covers the two full readings and the close: none of them may have
  // made the block.
  EXPECT_FALSE(Conn.HasEndpointBlock());
}

TEST_F(CoreTest, TcpConnectOpensThenConnectsThenReportsSent) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(Listener.port));
  S.Connect();
  // Even a connect that completes at once is only "connecting" until the
  // notification comes through the loop.
  EXPECT_EQ(L.Events, (Log{"state closed>opened", "state opened>connecting"}));
  EXPECT_EQ(S.State(), wsConnecting);
  // "sent 0" is the last entry expected, so waiting for it means the comparison below sees the
  // complete sequence.
  ASSERT_TRUE(test::PumpUntil([&] { return L.Has("sent 0"); }));
  EXPECT_EQ(L.Events, (Log{"state closed>opened", "state opened>connecting", "state connecting>connected",
                           "connected 0", "sent 0"}));
  int Peer = Listener.AcceptOne();
  ::close(Peer);
}

// A failed connect still passes through "connected": the handler gets the error code, 10061 for a
// refused connection, while the state is already connected. The close that follows carries 0, as
// the error has been reported by then.
TEST_F(CoreTest, RefusedConnectReportsTheErrorThenCloses) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(test::UnusedLoopbackPort()));
  S.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return L.Has("closed 0"); }));
  // Pumps on past the expected end so that a late or repeated event would show up in the exact
  // comparison.
  test::PumpFor(50);
  EXPECT_EQ(L.Events, (Log{"state closed>opened", "state opened>connecting", "state connecting>connected",
                           "connected 10061", "state connected>closed", "closed 0"}));
  EXPECT_EQ(S.State(), wsClosed);
  EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
}

TEST_F(CoreTest, UdpConnectIsConnectedBeforeItReturns) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  S.SetProto("udp");
  S.SetAddr("127.0.0.1");
  // Nothing has to listen on this port, because connecting a datagram socket only records the peer
  // and sends no packet.
  S.SetPort("9");
  S.Connect();
  // No message has been pumped yet, so these events were all fired inside Connect itself.
  EXPECT_EQ(L.Events, (Log{"state closed>opened", "state opened>connected", "connected 0"}));
  EXPECT_NE(S.LocalPort(), "0") << "a datagram socket always gets a local port";
}

TEST_F(CoreTest, TcpListenBindsThenListensAndAnnouncesEachConnection) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort("0");
  S.Listen();
  EXPECT_EQ(L.Events, (Log{"state closed>bound", "state bound>listening"}));
  sockaddr_in Local{};
  int32_t Len = sizeof Local;
  ASSERT_EQ(S.GetSockName(Local, Len), 0);

  int C = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Copied without conversion, since both addresses hold the port in network byte order.
  To.sin_port = Local.sin_port;
  ASSERT_EQ(::connect(C, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
  ASSERT_TRUE(test::PumpUntil([&] { return L.Has("available 0"); }));
  EXPECT_EQ(S.State(), wsListening) << "announcing changes no state";
  // Bound, listening and one announcement. Nobody calls Accept here, so the connection stays
  // pending and must not be announced a second time.
  EXPECT_EQ(L.Events.size(), 3u);
  ::close(C);
}

TEST_F(CoreTest, UdpListenBindsListensAndIsConnected) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  S.SetProto("udp");
  S.SetAddr("127.0.0.1");
  S.SetPort("0");
  S.Listen();
  // As with Connect, a datagram socket goes one step further than tcp and reaches connected within
  // the call, without the loop.
  EXPECT_EQ(L.Events, (Log{"state closed>bound", "state bound>listening", "state listening>connected", "connected 0"}));
}

TEST_F(CoreTest, CloseOfAConnectionReportsItOnceAndResetsTheDefaults) {
  EventLog L;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  // Lets the connect's own notifications run before the log is attached; otherwise an entry such
  // as "sent 0" would mix with those of the close.
  test::PumpFor(20);
  S.SetLingerTimeout(7);
  L.Attach(S);
  S.Close();
  // A close asked for by the program changes the state first and reports second. When the peer
  // closes, the order is the reverse.
  EXPECT_EQ(L.Events, (Log{"state connected>closed", "closed 0"}));
  EXPECT_EQ(S.LingerTimeout(), 0) << "reset after the close";
  // The peer's end cannot come back to an object that is already closed.
  test::PumpFor(50);
  EXPECT_EQ(L.Events.size(), 2u);
  ::close(Peer);
}

TEST_F(CoreTest, CloseWithTheHandleGoneOnlyChangesTheState) {
  EventLog L;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  test::PumpFor(20);
  L.Attach(S);
  S.LoseHandle();
  S.Close();
  // With no handle left there is nothing to close, so no "closed" entry appears even though the
  // state moves.
  EXPECT_EQ(L.Events, (Log{"state connected>closed"}));
  EXPECT_EQ(S.State(), wsClosed);
  ::close(Peer);
}

TEST_F(CoreTest, PeerCloseOffersUnreadDataBeforeReportingTheEnd) {
  EventLog L;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  test::PumpFor(20);
  L.Attach(S);
  // Both the data and the close are there before the loop sees either.
  ASSERT_EQ(::send(Peer, "hello", 5, 0), 5);
  ::close(Peer);
  ASSERT_TRUE(test::PumpUntil([&] { return S.State() == wsClosed; }));
  EXPECT_EQ(L.Data, "hello");
  // The data comes before the end, and OnSessionClosed runs while the state is still connected;
  // the change to closed follows it.
  EXPECT_EQ(L.Events, (Log{"data 0", "closed 0", "state connected>closed"}));
}

TEST_F(CoreTest, PeerCloseWithNoDataHandlerDiscardsTheDataAndCloses) {
  std::vector<std::string> Events;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  test::PumpFor(20);
  S.OnSessionClosed = [&](TObject*, uint16_t E) { Events.push_back("closed " + std::to_string(E)); };
  // With no handler to read them, these bytes would stay unread. They must not hold back the
  // close, which has to be reported exactly once.
  std::string Big(3000, 'x');
  ASSERT_EQ(::send(Peer, Big.data(), Big.size(), 0), ssize_t(Big.size()));
  ::close(Peer);
  ASSERT_TRUE(test::PumpUntil([&] { return S.State() == wsClosed; }));
  EXPECT_EQ(Events, (Log{"closed 0"}));
}

TEST_F(CoreTest, SessionClosedFiresAgainForTheNextConnection) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  // The same object serves both rounds, so whatever limits the report to once per connection has
  // to be ready again for the second.
  for (int Round = 0; Round < 2; ++Round) {
    int Peer = ConnectToListener(S);
    ::close(Peer);
    ASSERT_TRUE(test::PumpUntil([&] { return S.State() == wsClosed; }));
  }
  int Closed = 0;
  // rfind with position 0 is a prefix test: "closed 0" counts as one whatever its code, while
  // "state connected>closed" does not count because it starts with "state".
  for (auto& E : L.Events) Closed += E.rfind("closed ", 0) == 0;
  EXPECT_EQ(Closed, 2);
}

TEST_F(CoreTest, HandlerClosingInsideDataAvailableGetsNoSecondSessionClosed) {
  int Closed = 0;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  test::PumpFor(20);
  S.OnSessionClosed = [&](TObject*, uint16_t) { ++Closed; };
  // Closes without reading the byte, so the handle is gone by the time the dispatcher gets to the
  // close bit of the same notification.
  S.OnDataAvailable = [&](TObject*, uint16_t) { S.Close(); };
  ASSERT_EQ(::send(Peer, "x", 1, 0), 1);
  ::close(Peer);
  // Read and close in one notification, queued ahead of Winsock's own: the
  // close bit belongs to the connection the handler has already ended.
  PostMessageA(S.Handle(), WM_ASYNCSELECT, S.HSocket(), WSAMAKESELECTREPLY(uint16_t(FD_READ | FD_CLOSE), 0));
  ASSERT_TRUE(test::PumpUntil([&] { return S.State() == wsClosed; }));
  test::PumpFor(50);
  EXPECT_EQ(Closed, 1);
  // And the next connection still reports its own end.
  S.OnDataAvailable = nullptr;
  Peer = ConnectToListener(S);
  ::close(Peer);
  ASSERT_TRUE(test::PumpUntil([&] { return Closed == 2; }));
}

// After a refused connect the dispatcher normally closes the socket once the handler returns. Here
// the handler has already started another connection on the same object, and that later close must
// not hit it.
TEST_F(CoreTest, ReconnectFromAFailedConnectHandlerIsNotClosedAgain) {
  EventLog L;
  bool Retried = false;
  TestSocket S(nullptr);
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(test::UnusedLoopbackPort()));
  S.OnSessionConnected = [&](TObject*, uint16_t E) {
    L.Add("connected " + std::to_string(E));
    // Success ends the exchange, and so does a second failure; without the flag, a retry that kept
    // failing would reconnect forever.
    if (E == 0 || Retried) return;
    Retried = true;
    // The failed attempt still counts as connected at this point, so it is closed first. A close
    // keeps the address and port texts, yet the port has to be set again before Connect accepts
    // it.
    S.Close();
    S.SetAddr("127.0.0.1");
    S.SetPort(std::to_string(Listener.port));
    S.Connect();
  };
  S.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return L.Has("connected 0"); }));
  test::PumpFor(50);
  EXPECT_EQ(L.Events, (Log{"connected 10061", "connected 0"}));
  // The log holds only the connected events, so this check, made after another 50 ms of pumping,
  // is what shows that the new connection was left alone.
  EXPECT_EQ(S.State(), wsConnected);
  ::close(Listener.AcceptOne());
}

TEST_F(CoreTest, NotConnectedErrorDropsTheHandleWithoutSessionClosed) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  // With OnError assigned, the failing Send returns -1 and leaves its code in LastError instead of
  // throwing.
  S.OnError = [](TObject*) {};
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(Listener.port));
  S.Connect();
  ASSERT_EQ(S.State(), wsConnecting);
  EXPECT_EQ(S.Send("x", 1), -1);
  EXPECT_EQ(S.LastError(), WSAENOTCONN);
  EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
  test::PumpFor(50);  // the connect's own notifications find no socket
  // The state goes straight from connecting to closed, with no "closed" entry: no session had been
  // established that could end.
  EXPECT_EQ(L.Events, (Log{"state closed>opened", "state opened>connecting", "state connecting>closed"}));
  ::close(Listener.AcceptOne());
}

TEST_F(CoreTest, DeadConnectionFoundWhileSendingClosesThenReports) {
  EventLog L;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  test::PumpFor(20);
  L.Attach(S);
  // Keep the close notification out of the way: only sending can find out.
  S.Pause();
  // Linger on with a timeout of zero makes the peer's close send a reset instead of an orderly
  // end, so that a later send here fails with 10054.
  linger Hard{1, 0};
  ::setsockopt(Peer, SOL_SOCKET, SO_LINGER, &Hard, sizeof Hard);
  ::close(Peer);
  // The reset may not have arrived when the first send is made, so sending is retried up to 200
  // times with 5 ms between, about one second in all.
  for (int I = 0; I < 200 && S.State() == wsConnected; ++I) {
    S.Send("ping", 4);
    ::usleep(5000);
  }
  ASSERT_EQ(S.State(), wsClosed);
  EXPECT_EQ(L.Events, (Log{"state connected>closed", "closed 10054"}));
}

TEST_F(CoreTest, ThrowingSessionClosedHandlerStillLeavesTheSocketReset) {
  int Closed = 0;
  TestSocket S(nullptr);
  S.OnSessionClosed = [&](TObject*, uint16_t) {
    // Throws on the first call only, so the later connection can show that reporting still works.
    if (++Closed == 1) throw ESocketException("from the handler");
  };
  int Peer = ConnectToListener(S);
  // The program called Close itself, so the handler's exception comes back to it directly and does
  // not go through OnBgException. The socket must be reset all the same.
  EXPECT_THROW(S.Close(), ESocketException);
  EXPECT_EQ(S.State(), wsClosed);
  EXPECT_THROW(S.Connect(), ESocketException) << "the port must be given again";
  ::close(Peer);
  // The next connection reports its own end.
  Peer = ConnectToListener(S);
  ::close(Peer);
  EXPECT_TRUE(test::PumpUntil([&] { return Closed == 2; }));
}

// ---------------------------------------------------------------- dispatcher filters

TEST_F(CoreTest, CloseNotificationWhileConnectingIsIgnored) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(Listener.port));
  S.Connect();
  ASSERT_EQ(S.State(), wsConnecting);
  // Queued ahead of the connect notification, so it is handled first.
  PostMessageA(S.Handle(), WM_ASYNCSELECT, S.HSocket(), WSAMAKESELECTREPLY(uint16_t(FD_CLOSE), 0));
  // "sent 0" comes at the end of a normal connect, so it shows that the early close notification
  // did not disturb the connection.
  ASSERT_TRUE(test::PumpUntil([&] { return L.Has("sent 0"); }));
  EXPECT_FALSE(L.Has("closed 0"));
  EXPECT_EQ(S.State(), wsConnected);
  ::close(Listener.AcceptOne());
}

TEST_F(CoreTest, NotificationForAnEarlierHandleIsIgnored) {
  EventLog L;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  SOCKET Old = S.HSocket();
  S.Close();
  ::close(Peer);
  Peer = ConnectToListener(S);
  test::PumpFor(20);
  // If the system had reused the number, the message below would concern the current connection
  // and the test would prove nothing.
  ASSERT_NE(S.HSocket(), Old);
  L.Attach(S);
  // The message carries the handle it is meant for. If the old one were taken for the current
  // connection, the two bits would leave "closed" and "sent" entries in the log.
  PostMessageA(S.Handle(), WM_ASYNCSELECT, Old, WSAMAKESELECTREPLY(uint16_t(FD_CLOSE | FD_WRITE), 0));
  test::PumpFor(50);
  EXPECT_TRUE(L.Events.empty());
  EXPECT_EQ(S.State(), wsConnected);
  ::close(Peer);
}

TEST_F(CoreTest, PausedSocketIgnoresNotificationsThenResumes) {
  EventLog L;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  test::PumpFor(20);
  L.Attach(S);
  S.Pause();
  // This message is dropped during the pause rather than kept: the socket is still connected after
  // Resume. The real data stays unread in the connection and is announced again once it resumes.
  PostMessageA(S.Handle(), WM_ASYNCSELECT, S.HSocket(), WSAMAKESELECTREPLY(uint16_t(FD_CLOSE), 0));
  ASSERT_EQ(::send(Peer, "abc", 3, 0), 3);
  test::PumpFor(100);
  EXPECT_TRUE(L.Events.empty());
  EXPECT_EQ(S.State(), wsConnected);
  S.Resume();
  ASSERT_TRUE(test::PumpUntil([&] { return L.Data == "abc"; }));
  EXPECT_EQ(S.State(), wsConnected);
  ::close(Peer);
}

// ---------------------------------------------------------------- background exceptions

struct BgCase {
  // One combination of what the event handler throws and how OnBgException responds, with the
  // state expected once everything has settled.
  const char* Name;
  bool AssignBg;
  bool KeepOpen;   // the handler clears CanClose
  bool ThrowInBg;  // the handler throws itself
  bool ThrowStd;   // the event handler throws a std::exception
  TSocketState After;
};

class BackgroundException : public CoreTest, public ::testing::WithParamInterface<BgCase> {};

// Each case throws out of OnSessionConnected while the message is being dispatched, where no
// caller of the test's could catch it. The socket then closes unless the handler clears CanClose.
TEST_P(BackgroundException, FromSessionConnected) {
  const BgCase& C = GetParam();
  EventLog L;
  std::vector<std::string> Seen;
  TestSocket S(nullptr);
  L.Attach(S);
  S.OnSessionConnected = [&](TObject*, uint16_t E) {
    L.Add("connected " + std::to_string(E));
    if (C.ThrowStd) throw std::runtime_error("std boom");
    throw ESocketException("boom");
  };
  if (C.AssignBg)
    S.OnBgException = [&](TObject* Sender, Exception& E, bool& CanClose) {
      EXPECT_EQ(Sender, &S);
      Seen.push_back(E.Message());
      if (C.KeepOpen) CanClose = false;
      // Thrown with CanClose still true in the case that uses it, so the connection is closed and
      // this second exception goes no further.
      if (C.ThrowInBg) throw ESocketException("in handler");
    };
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(Listener.port));
  S.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return L.Has("connected 0"); }));
  test::PumpFor(50);
  EXPECT_EQ(S.State(), C.After);
  if (C.AssignBg) {
    // Either kind of exception reaches the handler once, as an Exception that carries the original
    // text.
    EXPECT_EQ(Seen, (Log{C.ThrowStd ? "std boom" : "boom"}));
  }
  Log Expected{"state closed>opened", "state opened>connecting", "state connecting>connected", "connected 0"};
  // The close comes before the connect's "sent 0" could be reported, so that entry appears only
  // where the connection is kept.
  if (C.After == wsClosed) {
    Expected.push_back("state connected>closed");
    Expected.push_back("closed 0");
  } else {
    Expected.push_back("sent 0");  // the connection goes on as usual
  }
  EXPECT_EQ(L.Events, Expected);
  ::close(Listener.AcceptOne());
}

// The last argument names each case after its Name field, so these have to be unique and made of
// letters and digits, as GoogleTest requires of test names.
INSTANTIATE_TEST_SUITE_P(Core, BackgroundException,
                         ::testing::Values(BgCase{"NoHandlerAborts", false, false, false, false, wsClosed},
                                           BgCase{"HandlerSeesItAndAborts", true, false, false, false, wsClosed},
                                           BgCase{"CanCloseFalseKeepsTheConnection", true, true, false, false,
                                                  wsConnected},
                                           BgCase{"ThrowInsideHandlerIsSwallowed", true, false, true, false, wsClosed},
                                           BgCase{"StdExceptionReachesTheHandler", true, false, false, true, wsClosed},
                                           BgCase{"StdExceptionKeptOpen", true, true, false, true, wsConnected}),
                         [](const ::testing::TestParamInfo<BgCase>& I) { return std::string(I.param.Name); });

// ---------------------------------------------------------------- hidden window

TEST_F(CoreTest, WindowSlotWithoutASocketGetsDefaultProcessing) {
  EventLog L;
  TestSocket S(nullptr);
  int Peer = ConnectToListener(S);
  test::PumpFor(20);
  L.Attach(S);
  LONG_PTR Saved = GetWindowLongA(S.Handle(), 0);
  // The slot holds a TObject pointer, hence the cast to TObject* first: going straight from
  // TestSocket* could give another address if that base did not lie at the start of the object.
  ASSERT_EQ(Saved, reinterpret_cast<LONG_PTR>(static_cast<TObject*>(&S)));
  const LPARAM CloseNote = WSAMAKESELECTREPLY(uint16_t(FD_CLOSE), 0);

  // Cleared slot, then an object that is not a socket: neither is called.
  SetWindowLongA(S.Handle(), 0, 0);
  PostMessageA(S.Handle(), WM_ASYNCSELECT, S.HSocket(), CloseNote);
  test::PumpFor(30);
  // A genuine TObject, so the pointer is valid and it takes a check of the class, not just of
  // null, to turn it away.
  TStringList NotASocket;
  SetWindowLongA(S.Handle(), 0, reinterpret_cast<LONG_PTR>(static_cast<TObject*>(&NotASocket)));
  PostMessageA(S.Handle(), WM_ASYNCSELECT, S.HSocket(), CloseNote);
  test::PumpFor(30);
  EXPECT_TRUE(L.Events.empty());
  EXPECT_EQ(S.State(), wsConnected);

  // With the pointer back, the same message closes the socket. That shows the earlier silence came
  // from the slot and not from a message that had no effect.
  SetWindowLongA(S.Handle(), 0, Saved);
  PostMessageA(S.Handle(), WM_ASYNCSELECT, S.HSocket(), CloseNote);
  ASSERT_TRUE(test::PumpUntil([&] { return S.State() == wsClosed; }));
  ::close(Peer);
}

TEST_F(CoreTest, OtherMessagesGetTheDefaultResult) {
  TestSocket S(nullptr);
  TMessage M;
  M.Msg = WM_USER + 77;
  // A value set beforehand, so the comparison fails if WndProc leaves Result untouched.
  M.Result = 1234;
  S.WndProc(M);
  EXPECT_EQ(M.Result, DefWindowProcA(S.Handle(), WM_USER + 77, 0, 0));
}

TEST_F(CoreTest, SocketsOnSeveralThreadsEachGetTheirOwnWindow) {
  std::atomic<int> Connected{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      // Created and pumped on the same thread, because a window's messages go to the queue of the
      // thread that made it.
      TestSocket S(nullptr);
      if (S.Handle() == 0) return;
      S.SetAddr("127.0.0.1");
      S.SetPort(std::to_string(Listener.port));
      S.Connect();
      if (test::PumpUntil([&] { return S.State() == wsConnected; })) ++Connected;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Connected.load(), 4);
  // The connects were completed by the kernel before anyone accepted them, so all four wait in the
  // backlog until the threads are done.
  for (int I = 0; I < 4; ++I) ::close(Listener.AcceptOne());
}

// ---------------------------------------------------------------- live count and unload

TEST_F(CoreTest, DestroyingTheLastSocketUnloadsWinsock) {
  // Earlier tests may have left the library loaded; the handle has to start at 0 for the checks
  // below to mean anything.
  WSocketUnloadWinsock();
  ASSERT_EQ(LiveSocketCount, 0);
  {
    auto A = std::make_unique<TestSocket>(nullptr);
    auto B = std::make_unique<TestSocket>(nullptr);
    EXPECT_EQ(LiveSocketCount, 2);
    EXPECT_EQ(WinsockHandle, 0u) << "construction touches no Winsock function";
    int Peer = ConnectToListener(*A);
    EXPECT_NE(WinsockHandle, 0u);
    A.reset();
    EXPECT_EQ(LiveSocketCount, 1);
    // B has never connected, yet it keeps the library loaded: the count is of socket objects, not
    // of connections.
    EXPECT_NE(WinsockHandle, 0u) << "one socket is left";
    B.reset();
    EXPECT_EQ(LiveSocketCount, 0);
    EXPECT_EQ(WinsockHandle, 0u);
    ::close(Peer);
  }
  // Used again, it loads again.
  TestSocket C(nullptr);
  int Peer = ConnectToListener(C);
  EXPECT_NE(WinsockHandle, 0u);
  ::close(Peer);
}

TEST_F(CoreTest, LiveCountNeverGoesBelowZero) {
  auto S = std::make_unique<TestSocket>(nullptr);
  // With the count at 0 while S still exists, a plain decrement would give -1. It has to stop at 0
  // and the unload has to happen all the same.
  LiveSocketCount = 0;  // as if the count had been lost
  S.reset();
  EXPECT_EQ(LiveSocketCount, 0);
  EXPECT_EQ(WinsockHandle, 0u);
}

TEST_F(CoreTest, ConcurrentConstructionAndDestructionKeepTheCount) {
  WSocketUnloadWinsock();
  std::atomic<int> Opened{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 6; ++T)
    Threads.emplace_back([&] {
      for (int I = 0; I < 25; ++I) {
        TestSocket S(nullptr);
        // A datagram connect finishes inside the call, so the threads need no message pump and can
        // create and destroy sockets quickly, which often takes the count up from zero and back.
        S.SetProto("udp");
        S.SetAddr("127.0.0.1");
        S.SetPort("9");
        // An exception leaving a thread function would end the whole process. Caught here, a
        // failure shows as a total below 6 * 25 = 150.
        try {
          S.Connect();
        } catch (const std::exception&) {
        }
        if (S.State() == wsConnected) ++Opened;
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Opened.load(), 6 * 25);
  EXPECT_EQ(LiveSocketCount, 0);
  EXPECT_EQ(WinsockHandle, 0u);
  EXPECT_EQ(testing_seams::OpenSocketCount(), 0);
}

// ---------------------------------------------------------------- owner and destructor

TEST_F(CoreTest, OwnerDestructionClosesWithoutSessionClosed) {
  auto Owner = std::make_unique<TComponent>(nullptr);
  // The owner deletes this object, so the test must not do so itself.
  auto* S = new TestSocket(Owner.get());
  int Peer = ConnectToListener(*S);
  test::PumpFor(20);
  EventLog L;
  L.Attach(*S);
  Owner.reset();
  // Destruction through the owner changes the state but does not call OnSessionClosed, unlike the
  // destruction of a connected socket without an owner.
  EXPECT_EQ(L.Events, (Log{"state connected>closed"}));
  // The peer sees the end of the connection.
  char C;
  // 0 for an orderly end or -1 for a reset; either tells the peer that the connection is over.
  EXPECT_LE(::recv(Peer, &C, 1, 0), 0);
  ::close(Peer);
}

TEST_F(CoreTest, DestroyingAConnectedSocketWithoutOwnerReportsTheClose) {
  EventLog L;
  auto S = std::make_unique<TestSocket>(nullptr);
  int Peer = ConnectToListener(*S);
  test::PumpFor(20);
  L.Attach(*S);
  // Taken as a base after connecting, so that other sockets open in the process do not matter,
  // only the drop by one.
  int Before = testing_seams::OpenSocketCount();
  S.reset();
  EXPECT_EQ(L.Events, (Log{"state connected>closed", "closed 0"}));
  EXPECT_EQ(testing_seams::OpenSocketCount(), Before - 1);
  ::close(Peer);
}

TEST_F(CoreTest, DestructorSurvivesAFailingClose) {
  auto S = std::make_unique<TestSocket>(nullptr);
  int Peer = ConnectToListener(*S);
  test::PumpFor(20);
  // The handle is gone underneath: the close cannot succeed and must not
  // escape the destructor.
  WSocket_closesocket(S->HSocket());
  S.reset();
  // The failed close must not cut the destructor short: the object still has to leave the count.
  EXPECT_EQ(LiveSocketCount, 0);
  ::close(Peer);
}

// ---------------------------------------------------------------- message pump

TEST_F(CoreTest, ProcessMessageTakesTheQuitForItself) {
  TestSocket S(nullptr);
  EXPECT_FALSE(S.ProcessMessage()) << "nothing waiting";
  PostQuitMessage(0);
  // True says that a message was taken. The quit is noted on the object, and Application does not
  // learn of it.
  EXPECT_TRUE(S.ProcessMessage());
  EXPECT_TRUE(S.QuitSeen());
  EXPECT_FALSE(Application.Terminated());
}

TEST_F(CoreTest, MessagePumpFollowsMultiThreaded) {
  TestSocket S(nullptr);
  S.SetMultiThreaded(true);
  PostQuitMessage(0);
  S.MessagePump();
  EXPECT_TRUE(S.QuitSeen());
  EXPECT_FALSE(Application.Terminated());

  // The flag stays set until cleared, and the second half needs it false to show that Application
  // took the quit this time.
  S.ClearQuitSeen();
  S.SetMultiThreaded(false);
  PostQuitMessage(0);
  S.MessagePump();
  EXPECT_FALSE(S.QuitSeen());
  EXPECT_TRUE(Application.Terminated());
}

TEST_F(CoreTest, MessageLoopRunsAWorkerThreadUntilQuit) {
  std::atomic<bool> SawConnect{false}, SawQuit{false};
  std::thread Worker([&] {
    TestSocket S(nullptr);
    S.SetMultiThreaded(true);
    S.OnSessionConnected = [&](TObject*, uint16_t E) {
      SawConnect = E == 0;
      // Posted whatever E is, because MessageLoop returns only on a quit and Worker.join would
      // otherwise wait forever after a failed connect. The quit goes to the calling thread's own
      // queue, so the main thread is not affected.
      PostQuitMessage(0);
    };
    S.SetAddr("127.0.0.1");
    S.SetPort(std::to_string(Listener.port));
    S.Connect();
    S.MessageLoop();
    SawQuit = S.QuitSeen();
  });
  Worker.join();
  EXPECT_TRUE(SawConnect);
  EXPECT_TRUE(SawQuit);
  ::close(Listener.AcceptOne());
}

// ---------------------------------------------------------------- small parts

TEST_F(CoreTest, ChangeStateToTheSameStateStillReports) {
  EventLog L;
  TestSocket S(nullptr);
  L.Attach(S);
  S.OnError = [](TObject*) {};
  // Send on a closed socket drops the (absent) handle with code 10057.
  EXPECT_EQ(S.Send("x", 1), -1);
  // The state does not change, but the handler is called anyway with the same old and new value.
  EXPECT_EQ(L.Events, (Log{"state closed>closed"}));
  EXPECT_EQ(S.LastError(), WSAENOTCONN);
}

TEST_F(CoreTest, TimerHelpers) {
  TestSocket S(nullptr);
  // B and C are equal, and D is one microsecond later. With true, TimerCmp tests for equality: B
  // matches C but not D. With false, it gives the opposite answer for both pairs.
  WSATIMEVAL A{0, 0}, B{1, 5}, C{1, 5}, D{1, 6};
  EXPECT_FALSE(S.TimerIsSet(A));
  EXPECT_TRUE(S.TimerIsSet(B));
  EXPECT_TRUE(S.TimerIsSet(D));
  EXPECT_TRUE(S.TimerCmp(B, C, true));
  EXPECT_FALSE(S.TimerCmp(B, C, false));
  EXPECT_FALSE(S.TimerCmp(B, D, true));
  EXPECT_TRUE(S.TimerCmp(B, D, false));
  S.TimerClear(B);
  EXPECT_EQ(B.tv_sec, 0);
  EXPECT_EQ(B.tv_usec, 0);
}

TEST_F(CoreTest, ClassInfoIsAbstractUnderTheComponent) {
  const TClassInfo& I = TCustomWSocket::StaticClassInfo();
  EXPECT_EQ(I.ClassName(), "TCustomWSocket");
  EXPECT_EQ(I.Parent(), &TComponent::StaticClassInfo());
  EXPECT_TRUE(I.OwnProperties().empty());
  EXPECT_THROW(I.Create(nullptr), EComponentError);
  TestSocket S(nullptr);
  // TestSocket registers no class information of its own, so it reports that of its base.
  EXPECT_EQ(&S.ClassInfo(), &I);
}

TEST_F(CoreTest, SendLinkSizeZeroOrLessMeansTheDefault) {
  TestSocket S(nullptr);
  S.SetSendLinkSize(100);
  EXPECT_EQ(S.SendLinkSize(), 100);
  S.SetSendLinkSize(0);
  EXPECT_EQ(S.SendLinkSize(), 1514);
  S.SetSendLinkSize(-3);
  EXPECT_EQ(S.SendLinkSize(), 1514);
}

TEST_F(CoreTest, DisplaySinkGetsACopy) {
  TestSocket S(nullptr);
  // Without a sink the text is simply dropped; the call must do no harm.
  S.TriggerDisplay("ignored: no sink");
  std::string Got;
  S.SetDisplaySink([&](TObject* Sender, std::string& Msg) {
    EXPECT_EQ(Sender, &S);
    Got = Msg;
    // The sink gets a reference it may change, so the sender's text is shielded by a copy: Text
    // below still reads "hello".
    Msg = "changed";
  });
  const std::string Text = "hello";
  S.TriggerDisplay(Text);
  EXPECT_EQ(Got, "hello");
  EXPECT_EQ(Text, "hello");
}

}  // namespace
