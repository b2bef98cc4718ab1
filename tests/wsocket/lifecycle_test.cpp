// Connecting, binding, listening, accepting, adopting handles, pausing,
// closing and aborting, the two waiting operations, and every failure
// report of these operations with and without an OnError handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FdExhaustion.h"
#include "ListenQueue.h"
#include "Loopback.h"
#include "TestPump.h"
#include "TestingSeams.h"
#include "WSocket.h"

using namespace brelvik;

namespace {

// Opens the protected parts that the tests need and counts state changes. It derives from
// TCustomWSocket, so handlers and entry points behave as in the component itself.
class TestSocket : public TCustomWSocket {
 public:
  using TCustomWSocket::TCustomWSocket;
  // Runs before the base destructor, which therefore finds its own window handle again and no
  // handlers left to call while it closes the socket.
  ~TestSocket() override {
    RestoreWindow();
    // The handlers capture locals of a test body that may be gone by now.
    OnChangeState = nullptr;
    OnSessionClosed = nullptr;
    OnSessionConnected = nullptr;
    OnDataAvailable = nullptr;
    OnSessionAvailable = nullptr;
    OnError = nullptr;
  }
  using TCustomWSocket::SetLingerOption;
  // Takes the hidden window away, as when it could not be created.
  void DropWindow() {
    // Must not be called twice in a row: the second call would save 0 over the real handle and the
    // window would be lost.
    FSavedWindow = FHiddenWindow;
    FHiddenWindow = 0;
  }
  // Harmless when nothing was dropped or when called again, since the saved handle is cleared
  // after use.
  void RestoreWindow() {
    if (FSavedWindow != 0) FHiddenWindow = FSavedWindow;
    FSavedWindow = 0;
  }
  // Plants a value in LastError, so that a report which must leave it alone can be told from one
  // that sets it.
  void SetLastErrorValue(int32_t V) { FLastError = V; }
  // Counts the pieces in the queue, not their bytes: one queued string is one link.
  size_t QueueLinks() const { return FSendQueue.size(); }
  bool QueueDrained() const { return FQueueDrained; }
  // Starts at 0, which differs from INVALID_SOCKET, so finding INVALID_SOCKET here proves that
  // Accept returned it.
  SOCKET AcceptResult = 0;
  int StateChanges = 0;

 protected:
  void TriggerChangeState(TSocketState Old, TSocketState New) override {
    // Counted before the base class raises the event, so it works without an OnChangeState handler
    // too.
    ++StateChanges;
    TCustomWSocket::TriggerChangeState(Old, New);
  }

 private:
  HWND FSavedWindow = 0;
};

// Failures Winsock gives only in conditions a test cannot make: the cached
// entry points are swapped for ones that fail on request.
TSetSockOpt gRealSetSockOpt = nullptr;
TGetSockName gRealGetSockName = nullptr;
TListen gRealListen = nullptr;
// The option whose setting is to fail; -1 means none.
int gFailOption = -1;

// Fails for the one chosen option and passes the others on, so a test can stop a connect at
// exactly that option. The error code is set first because the component's report is made from it.
int FailingSetSockOpt(SOCKET S, int Level, int Name, const char* Value, int Len) {
  if (Name == gFailOption) {
    WSocket_WSASetLastError(WSAENOPROTOOPT);
    return SOCKET_ERROR;
  }
  return gRealSetSockOpt(S, Level, Name, Value, Len);
}
int FailingGetSockName(SOCKET, sockaddr*, int*) {
  WSocket_WSASetLastError(WSAEINVAL);
  return SOCKET_ERROR;
}
int FailingListen(SOCKET, int) {
  WSocket_WSASetLastError(WSAEADDRINUSE);
  return SOCKET_ERROR;
}

// The real entry point is looked up before the swap, since the replacement calls it for the
// options that are not to fail. RestoreEntryPoints in TearDown undoes the swap.
void FailOption(int Name) {
  gRealSetSockOpt = reinterpret_cast<TSetSockOpt>(WSocketGetProc("setsockopt"));
  gFailOption = Name;
  FSetSockOpt = FailingSetSockOpt;
}
// Unlike the option hook this one fails at each call, so it has to be set after any setup that
// needs the local port.
void FailGetSockName() {
  gRealGetSockName = reinterpret_cast<TGetSockName>(WSocketGetProc("getsockname"));
  FGetSockName = FailingGetSockName;
}
void FailListen() {
  gRealListen = reinterpret_cast<TListen>(WSocketGetProc("listen"));
  FListen = FailingListen;
}
// Back to the real entry points (or to none, if the library was unloaded).
void RestoreEntryPoints() {
  gFailOption = -1;
  // Each pointer is put back only where the replacement is still in place. With the library
  // unloaded the remembered addresses are no longer valid, so the pointer becomes null instead.
  const bool Loaded = WinsockHandle != 0;
  if (FSetSockOpt == FailingSetSockOpt) FSetSockOpt = Loaded ? gRealSetSockOpt : nullptr;
  if (FGetSockName == FailingGetSockName) FGetSockName = Loaded ? gRealGetSockName : nullptr;
  if (FListen == FailingListen) FListen = Loaded ? gRealListen : nullptr;
}

// Builds the full report as the component words it: SockErr(WSAEINVAL, "Dup") begins with "Error
// 10022 in function Dup", followed by a line break and the description of the code.
std::string SockErr(int Code, const std::string& Func) {
  return "Error " + std::to_string(Code) + " in function " + Func + "\r\n" + WSocketErrorDesc(Code);
}

// Gives a fixed text when nothing is thrown, which tests with an OnError handler expect.
// Exceptions other than ESocketException pass through to the caller.
std::string MessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const ESocketException& E) {
    return E.Message();
  }
  return "(no exception)";
}

uint16_t LocalPortOf(TCustomWSocket& S) {
  sockaddr_in A{};
  int32_t Len = sizeof A;
  S.GetSockName(A, Len);
  return ntohs(A.sin_port);
}

int32_t SockOptInt(SOCKET S, int Name) {
  int32_t V = 0;
  int Len = sizeof V;
  WSocket_getsockopt(S, SOL_SOCKET, Name, reinterpret_cast<char*>(&V), &Len);
  return V;
}

// Its members are public because the functions in the ErrorCases table get the fixture as a
// parameter and are not members of it.
class Lifecycle : public ::testing::Test {
 public:
  void Aim(TCustomWSocket& S, uint16_t Port) {
    S.SetAddr("127.0.0.1");
    S.SetPort(std::to_string(Port));
  }
  // S connected to the POSIX listener; returns the peer's descriptor.
  int ConnectPeer(TCustomWSocket& S) {
    int Fd = test::ConnectToListener(S, Listener);
    EXPECT_GE(Fd, 0);
    // The descriptor now belongs to the fixture, which closes it in TearDown; a test must not
    // close it as well.
    Peers.push_back(Fd);
    // Lets notifications still pending from the connect run now, so that they do not reach
    // handlers the test sets afterwards.
    test::PumpFor(10);
    return Fd;
  }
  // A connection accepted by a component listener: the raw handle, owned by
  // nobody until it is adopted; the client end is kept in Peers.
  SOCKET AcceptedHandle() {
    // The listening socket is made at the first call and reused by later ones, so a test can ask
    // for several handles.
    if (!Server) {
      Server = std::make_unique<TestSocket>(nullptr);
      Server->SetAddr("127.0.0.1");
      Server->SetPort("0");
      Server->Listen();
    }
    SOCKET Got = INVALID_SOCKET;
    Server->OnSessionAvailable = [&](TObject*, uint16_t) { Got = Server->Accept(); };
    int C = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(LocalPortOf(*Server));
    // This connect blocks, yet the same thread can go on to accept: the system completes the
    // connection in the listener's queue before Accept is called.
    EXPECT_EQ(::connect(C, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
    // Callers rely on Peers.back() being the client end of the handle they have just received.
    Peers.push_back(C);
    EXPECT_TRUE(test::PumpUntil([&] { return Got != INVALID_SOCKET; }));
    // The handler refers to the local Got, which ends with this function.
    Server->OnSessionAvailable = nullptr;
    return Got;
  }
  void TearDown() override {
    // Comes first, because Server is destroyed after TearDown and should close its socket through
    // the real entry points.
    RestoreEntryPoints();
    for (int Fd : Peers) ::close(Fd);
  }

  std::unique_ptr<TestSocket> Server;

  test::LoopbackListener Listener;
  std::vector<int> Peers;
};

// ---------------------------------------------------------------- failure reports

struct ErrorCase {
  // Becomes part of the test's name, so it may contain letters, digits and underscores but no
  // blanks.
  const char* Name;
  // May be null when a fresh socket is all the case needs; After may be null as well. Op is always
  // needed, as it makes the one call that has to fail.
  std::function<void(Lifecycle&, TestSocket&)> Setup;
  std::function<void(TestSocket&)> Op;
  // Compared when the failure is raised. With OnError assigned no text is seen, and the case is
  // judged by the call count, LastError and After.
  std::string Message;
  int Code;  // 0: reported directly, LastError left alone; else the Winsock code
  std::function<void(Lifecycle&, TestSocket&, bool WithOnError)> After;
};

// The table is a static of the function and so exists at first use, whether that is the parameter
// range, the naming of the tests or a test body. All three pick a case by the same index.
const std::vector<ErrorCase>& ErrorCases() {
  static const std::vector<ErrorCase> Cases = {
      {"ConnectInUse", [](Lifecycle& F, TestSocket& S) { F.ConnectPeer(S); }, [](TestSocket& S) { S.Connect(); },
       "Connect: Socket already in use", 0, [](Lifecycle&, TestSocket& S, bool) { EXPECT_EQ(S.State(), wsConnected); }},
      {"ConnectNoPort", [](Lifecycle&, TestSocket& S) { S.SetAddr("127.0.0.1"); }, [](TestSocket& S) { S.Connect(); },
       "Connect: No Port Specified", 0, nullptr},
      {"ConnectAfterCloseNeedsThePortAgain",
       [](Lifecycle& F, TestSocket& S) {
         // Close makes the component forget that a port was assigned but keeps the text, so Port()
         // still answers while Connect asks for a port. Code that reconnects has to call SetPort
         // again.
         F.ConnectPeer(S);
         S.Close();
         EXPECT_FALSE(S.Port().empty()) << "the text still reads back";
       },
       [](TestSocket& S) { S.Connect(); }, "Connect: No Port Specified", 0, nullptr},
      {"ConnectNoAddress", [](Lifecycle&, TestSocket& S) { S.SetPort("80"); }, [](TestSocket& S) { S.Connect(); },
       "Connect: No IP Address Specified", 0, nullptr},
      {"ConnectNoProtocol",
       [](Lifecycle& F, TestSocket& S) {
         F.Aim(S, 80);
         S.SetProto("");
       },
       [](TestSocket& S) { S.Connect(); }, "Connect: No Protocol Specified", 0, nullptr},
      {"ConnectResolution",
       [](Lifecycle&, TestSocket& S) {
         S.SetAddr("999.1.1.1");
         S.SetPort("80");
       },
       [](TestSocket& S) { S.Connect(); }, "connect: WSocketResolveHost: '999.1.1.1' Invalid IP address.", 0,
       [](Lifecycle&, TestSocket& S, bool) { EXPECT_EQ(S.HSocket(), INVALID_SOCKET); }},
      {"ConnectSocketCall",
       [](Lifecycle& F, TestSocket& S) {
         F.Aim(S, 80);
         S.SetProto("200");  // no such stream protocol
       },
       [](TestSocket& S) { S.Connect(); }, SockErr(WSAEPROTONOSUPPORT, "Connect (socket)"), WSAEPROTONOSUPPORT,
       [](Lifecycle&, TestSocket& S, bool) {
         EXPECT_EQ(S.State(), wsClosed);
         EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
       }},
      {"ConnectSelect",
       [](Lifecycle& F, TestSocket& S) {
         // Address and port are good here, so the connect gets as far as asking for notifications,
         // which cannot work without a window. The handle has been created by then, hence the
         // state wsOpened in the check below.
         F.Aim(S, F.Listener.port);
         S.DropWindow();
       },
       [](TestSocket& S) { S.Connect(); }, SockErr(WSAEINVAL, "WSAAsyncSelect"), WSAEINVAL,
       [](Lifecycle&, TestSocket& S, bool) {
         EXPECT_EQ(S.State(), wsOpened) << "left open for the application to close";
         S.Close();
         EXPECT_EQ(S.State(), wsClosed);
       }},
      {"ConnectCall",
       [](Lifecycle&, TestSocket& S) {
         // A stream connection to the broadcast address is refused locally.
         S.SetAddr("255.255.255.255");
         S.SetPort("80");
       },
       [](TestSocket& S) { S.Connect(); }, SockErr(WSAENETUNREACH, "Connect"), WSAENETUNREACH, nullptr},
      {"BindLocalPortTaken",
       [](Lifecycle& F, TestSocket& S) {
         // The listener of the fixture already holds this port, so using it as the local port
         // makes the bind fail with 10048, WSAEADDRINUSE. This report has its own wording and
         // leaves LastError alone.
         F.Aim(S, F.Listener.port);
         S.SetLocalPort(std::to_string(F.Listener.port));
       },
       [](TestSocket& S) { S.Connect(); }, "winsock.bind failed, error #10048", 0,
       [](Lifecycle&, TestSocket& S, bool WithOnError) {
         // With OnError the connect goes on from an unbound socket.
         if (WithOnError) {
           EXPECT_EQ(S.State(), wsConnecting);
         }
       }},
      {"ConnectBroadcastOption",
       [](Lifecycle&, TestSocket& S) {
         // SO_BROADCAST is set only for UDP to the broadcast address, so the case needs both for
         // the failing option to be reached.
         S.SetProto("udp");
         S.SetAddr("255.255.255.255");
         S.SetPort("9");
         FailOption(SO_BROADCAST);
       },
       [](TestSocket& S) { S.Connect(); }, SockErr(WSAENOPROTOOPT, "setsockopt(SO_BROADCAST)"), WSAENOPROTOOPT,
       [](Lifecycle&, TestSocket& S, bool) { EXPECT_EQ(S.State(), wsOpened); }},
      {"ConnectKeepAliveOption",
       [](Lifecycle& F, TestSocket& S) {
         // A failure of this option stops the connect at wsOpened in both modes. The linger option
         // further down differs: with OnError assigned the connect goes on.
         F.Aim(S, F.Listener.port);
         FailOption(SO_KEEPALIVE);
       },
       [](TestSocket& S) { S.Connect(); }, SockErr(WSAENOPROTOOPT, "setsockopt(SO_KEEPALIVE)"), WSAENOPROTOOPT,
       [](Lifecycle&, TestSocket& S, bool) { EXPECT_EQ(S.State(), wsOpened); }},
      {"ConnectReuseAddrOption",
       [](Lifecycle& F, TestSocket& S) {
         F.Aim(S, F.Listener.port);
         FailOption(SO_REUSEADDR);
       },
       [](TestSocket& S) { S.Connect(); }, SockErr(WSAENOPROTOOPT, "setsockopt(SO_REUSEADDR)"), WSAENOPROTOOPT,
       [](Lifecycle&, TestSocket& S, bool) { EXPECT_EQ(S.State(), wsOpened); }},
      {"ConnectLingerOption",
       [](Lifecycle& F, TestSocket& S) {
         F.Aim(S, F.Listener.port);
         FailOption(SO_LINGER);
       },
       [](TestSocket& S) { S.Connect(); }, SockErr(WSAENOPROTOOPT, "setsockopt(SO_LINGER)"), WSAENOPROTOOPT,
       [](Lifecycle&, TestSocket& S, bool WithOnError) {
         // A linger failure reported to OnError does not stop the connect.
         EXPECT_EQ(S.State(), WithOnError ? wsConnecting : wsOpened);
       }},
      {"BindGetSockName",
       [](Lifecycle&, TestSocket& S) {
         // Connecting UDP reads the local port back, which is where getsockname fails. With
         // OnError assigned the connect still reaches wsConnected.
         S.SetProto("udp");
         S.SetAddr("127.0.0.1");
         S.SetPort("9");
         FailGetSockName();
       },
       [](TestSocket& S) { S.Connect(); }, "winsock.getsockname failed, error #10022", 0,
       [](Lifecycle&, TestSocket& S, bool WithOnError) { EXPECT_EQ(S.State(), WithOnError ? wsConnected : wsOpened); }},
      {"LingerWithoutSocket", nullptr, [](TestSocket& S) { S.SetLingerOption(); },
       "Cannot set linger option at this time", 0, nullptr},
      {"ListenNoPort", [](Lifecycle&, TestSocket& S) { S.SetAddr("127.0.0.1"); }, [](TestSocket& S) { S.Listen(); },
       SockErr(WSAEINVAL, "listen: port not assigned"), WSAEINVAL, nullptr},
      {"ListenNoProtocol",
       [](Lifecycle&, TestSocket& S) {
         S.SetAddr("127.0.0.1");
         S.SetPort("0");
         S.SetProto("");
       },
       [](TestSocket& S) { S.Listen(); }, SockErr(WSAEINVAL, "listen: protocol not assigned"), WSAEINVAL, nullptr},
      {"ListenNoAddress", [](Lifecycle&, TestSocket& S) { S.SetPort("0"); }, [](TestSocket& S) { S.Listen(); },
       SockErr(WSAEINVAL, "listen: address not assigned"), WSAEINVAL, nullptr},
      {"ListenResolution",
       [](Lifecycle&, TestSocket& S) {
         S.SetAddr("999.1.1.1");
         S.SetPort("0");
       },
       [](TestSocket& S) { S.Listen(); }, "listen: WSocketResolveHost: '999.1.1.1' Invalid IP address.", 0, nullptr},
      {"ListenSocketCall",
       [](Lifecycle&, TestSocket& S) {
         S.SetAddr("127.0.0.1");
         S.SetPort("0");
         S.SetProto("200");
       },
       [](TestSocket& S) { S.Listen(); }, SockErr(WSAEPROTONOSUPPORT, "socket"), WSAEPROTONOSUPPORT, nullptr},
      {"ListenBindPortTaken", [](Lifecycle& F, TestSocket& S) { F.Aim(S, F.Listener.port); },
       [](TestSocket& S) { S.Listen(); }, SockErr(WSAEADDRINUSE, "Bind"), WSAEADDRINUSE,
       [](Lifecycle&, TestSocket& S, bool) {
         // By the time the bind fails a handle has been created, so these checks show that it was
         // released again and that the state never moved from wsClosed.
         EXPECT_EQ(S.HSocket(), INVALID_SOCKET) << "no handle is left behind";
         EXPECT_EQ(testing_seams::OpenSocketCount(), 0);
         EXPECT_EQ(S.State(), wsClosed);
         EXPECT_EQ(S.StateChanges, 0) << "no event follows";
       }},
      {"ListenCall",
       [](Lifecycle&, TestSocket& S) {
         // Address, port and bind are all in order and only the listen call itself fails, so the
         // socket is left at wsBound.
         S.SetAddr("127.0.0.1");
         S.SetPort("0");
         FailListen();
       },
       [](TestSocket& S) { S.Listen(); }, SockErr(WSAEADDRINUSE, "Listen"), WSAEADDRINUSE,
       [](Lifecycle&, TestSocket& S, bool) { EXPECT_EQ(S.State(), wsBound); }},
      {"ListenSelect",
       [](Lifecycle&, TestSocket& S) {
         // Without a window only the request for notifications fails. The socket has begun to
         // listen by then, and the state says so.
         S.SetAddr("127.0.0.1");
         S.SetPort("0");
         S.DropWindow();
       },
       [](TestSocket& S) { S.Listen(); }, SockErr(WSAEINVAL, "WSAASyncSelect"), WSAEINVAL,
       [](Lifecycle&, TestSocket& S, bool) { EXPECT_EQ(S.State(), wsListening); }},
      {"AcceptNotListening", nullptr, [](TestSocket& S) { S.AcceptResult = S.Accept(); },
       SockErr(WSAEINVAL, "not a listening socket"), WSAEINVAL,
       [](Lifecycle&, TestSocket& S, bool WithOnError) {
         // When Accept raises, the assignment in Op is never carried out and AcceptResult keeps
         // its initial 0, so the result is checked only with OnError.
         if (WithOnError) {
           EXPECT_EQ(S.AcceptResult, INVALID_SOCKET);
         }
       }},
      {"AcceptNothingWaiting",
       [](Lifecycle&, TestSocket& S) {
         S.SetAddr("127.0.0.1");
         S.SetPort("0");
         S.Listen();
       },
       [](TestSocket& S) { S.AcceptResult = S.Accept(); }, SockErr(WSAEWOULDBLOCK, "Accept"), WSAEWOULDBLOCK,
       [](Lifecycle&, TestSocket& S, bool WithOnError) {
         if (WithOnError) {
           EXPECT_EQ(S.AcceptResult, INVALID_SOCKET);
         }
         EXPECT_EQ(S.State(), wsListening);
       }},
      {"DupZero", nullptr, [](TestSocket& S) { S.Dup(0); }, SockErr(WSAEINVAL, "Dup"), WSAEINVAL, nullptr},
      {"DupInvalid", nullptr, [](TestSocket& S) { S.Dup(INVALID_SOCKET); }, SockErr(WSAEINVAL, "Dup"), WSAEINVAL,
       nullptr},
      {"DupOldHandleGone",
       [](Lifecycle& F, TestSocket& S) {
         // Closing the handle behind the component's back makes its own closesocket fail with
         // WSAENOTSOCK when Dup tries to give up the old connection.
         F.ConnectPeer(S);
         WSocket_closesocket(S.HSocket());
       },
       [](TestSocket& S) {
         // Not adopted: the caller still owns it, also when Dup raises.
         SOCKET Fresh = WSocket_socket(AF_INET, SOCK_STREAM, 0);
         struct CloseAtExit {
           SOCKET H;
           ~CloseAtExit() { WSocket_closesocket(H); }
         } Guard{Fresh};
         S.Dup(Fresh);
       },
       SockErr(WSAENOTSOCK, "Dup (closesocket)"), WSAENOTSOCK, nullptr},
      {"DupSelect", [](Lifecycle&, TestSocket& S) { S.DropWindow(); },
       [](TestSocket& S) { S.Dup(WSocket_socket(AF_INET, SOCK_STREAM, 0)); }, SockErr(WSAEINVAL, "WSAAsyncSelect"),
       WSAEINVAL,
       [](Lifecycle&, TestSocket& S, bool) {
         // The handle was handed over: it is released, not leaked.
         EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
         EXPECT_EQ(S.State(), wsClosed);
         EXPECT_EQ(testing_seams::OpenSocketCount(), 0);
       }},
      {"CloseFails",
       [](Lifecycle& F, TestSocket& S) {
         F.ConnectPeer(S);
         WSocket_closesocket(S.HSocket());
       },
       [](TestSocket& S) { S.Close(); }, SockErr(WSAENOTSOCK, "Disconnect (closesocket)"), WSAENOTSOCK,
       [](Lifecycle&, TestSocket& S, bool) {
         EXPECT_EQ(S.State(), wsConnected) << "the state is left as it was";
         // The handle is given up although closing it failed. The second Close therefore does not
         // try it again and just brings the state to wsClosed.
         EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
         S.Close();
         EXPECT_EQ(S.State(), wsClosed);
       }},
  };
  return Cases;
}

// The parameter is the index of a case and whether an OnError handler is assigned.
class FailureReport : public Lifecycle, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(FailureReport, TextAndLastError) {
  const ErrorCase& C = ErrorCases()[std::get<0>(GetParam())];
  const bool WithOnError = std::get<1>(GetParam());
  TestSocket S(nullptr);
  if (C.Setup) C.Setup(*this, S);
  // Set after Setup, whose own connects may change LastError. 4242 is none of the codes in the
  // table, so finding it again means that the failure did not touch LastError.
  S.SetLastErrorValue(4242);
  int OnErrorCalls = 0;
  if (WithOnError) {
    // Assigned after Setup too, so only reports made by Op are counted.
    S.OnError = [&](TObject* Sender) {
      EXPECT_EQ(Sender, &S);
      ++OnErrorCalls;
    };
    EXPECT_EQ(MessageOf([&] { C.Op(S); }), "(no exception)");
    // Exactly one report: an operation that stops at a failure, and equally one that carries on
    // after it, must not report it twice.
    EXPECT_EQ(OnErrorCalls, 1);
  } else {
    EXPECT_EQ(MessageOf([&] { C.Op(S); }), C.Message);
  }
  EXPECT_EQ(S.LastError(), C.Code == 0 ? 4242 : C.Code);
  if (C.After) C.After(*this, S, WithOnError);
}

// Runs each case once for raising and once for OnError, under names such as ConnectNoPort_Raises
// and ConnectNoPort_WithOnError.
INSTANTIATE_TEST_SUITE_P(Lifecycle, FailureReport,
                         ::testing::Combine(::testing::Range<size_t>(0, ErrorCases().size()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& I) {
                           return std::string(ErrorCases()[std::get<0>(I.param)].Name) +
                                  (std::get<1>(I.param) ? "_WithOnError" : "_Raises");
                         });

// ---------------------------------------------------------------- serving

// A component server: every connection is accepted into a socket of its own,
// which echoes what it receives.
struct EchoServer {
  // Accepted handles go from Server to a new socket in Clients, which sends back what it reads.
  // The handlers capture this, so an EchoServer must not be moved. Sockets of ended connections
  // stay in Clients until the end, so its size is the number of connections ever accepted.
  TCustomWSocket Server{nullptr};
  std::vector<std::unique_ptr<TCustomWSocket>> Clients;
  int Closed = 0;

  EchoServer() {
    Server.SetAddr("127.0.0.1");
    Server.SetPort("0");
    Server.OnSessionAvailable = [this](TObject*, uint16_t Error) {
      EXPECT_EQ(Error, 0);
      SOCKET H = Server.Accept();
      ASSERT_NE(H, INVALID_SOCKET);
      auto C = std::make_unique<TCustomWSocket>(nullptr);
      // The handlers keep the plain pointer: moving the unique_ptr into the vector leaves the
      // socket itself at the same address.
      TCustomWSocket* Raw = C.get();
      Raw->OnDataAvailable = [Raw](TObject*, uint16_t) {
        std::string Got = Raw->ReceiveStr();
        // A read can come back empty, and then there is nothing to echo.
        if (!Got.empty()) Raw->SendStr(Got);
      };
      Raw->OnSessionClosed = [this](TObject*, uint16_t) { ++Closed; };
      // The handlers are in place before the handle is adopted, so data that came early is not
      // missed.
      Raw->Dup(H);
      EXPECT_EQ(Raw->State(), wsConnected);
      Clients.push_back(std::move(C));
    };
    Server.Listen();
  }
  uint16_t Port() { return LocalPortOf(Server); }
};

TEST_F(Lifecycle, OneServerAcceptsAndAdoptsFiftyClients) {
  EchoServer Srv;
  ASSERT_EQ(Srv.Server.State(), wsListening);
  const uint16_t Port = Srv.Port();
  std::vector<std::unique_ptr<TCustomWSocket>> Clients;
  // Has its full size from the start, because the handlers write to it by index as answers arrive.
  std::vector<std::string> Echoed(50);
  for (int I = 0; I < 50; ++I) {
    auto C = std::make_unique<TCustomWSocket>(nullptr);
    TCustomWSocket* Raw = C.get();
    Raw->OnSessionConnected = [Raw, I](TObject*, uint16_t E) {
      // A failed connect sends nothing; its echo then stays empty and the wait below runs into its
      // limit.
      if (E == 0) Raw->SendStr("client " + std::to_string(I));
    };
    Raw->OnDataAvailable = [Raw, &Echoed, I](TObject*, uint16_t) { Echoed[size_t(I)] += Raw->ReceiveStr(); };
    Aim(*Raw, Port);
    Raw->Connect();
    Clients.push_back(std::move(C));
    // One at a time (clients that all connect at once have a test of their own).
    ASSERT_TRUE(test::PumpUntil([&] { return Srv.Clients.size() == size_t(I + 1); })) << I;
  }
  ASSERT_TRUE(test::PumpUntil([&] {
    for (int I = 0; I < 50; ++I)
      if (Echoed[size_t(I)] != "client " + std::to_string(I)) return false;
    return true;
  }));
  EXPECT_EQ(Srv.Server.State(), wsListening) << "accepting changes the listener's state in no way";
  for (auto& C : Clients) C->Close();
  // Closing the clients is what ends the server's sockets, so the count reaches 50 only when each
  // of them has noticed its peer's end.
  ASSERT_TRUE(test::PumpUntil([&] { return Srv.Closed == 50; }));
  for (auto& C : Srv.Clients) EXPECT_EQ(C->State(), wsClosed);
}

// ---------------------------------------------------------------- the listener's queue

// The longest queue the system gives a listener (it caps every backlog).
uint32_t SystemListenMax() {
  uint32_t Max = SOMAXCONN;
  std::ifstream F("/proc/sys/net/core/somaxconn");
  // Takes the smaller of the two limits: a system value of 64 gives 64, while a larger one is held
  // at SOMAXCONN. If the file cannot be opened, Max keeps SOMAXCONN.
  if (F >> Max) Max = std::min<uint32_t>(Max, SOMAXCONN);
  return Max;
}

TEST_F(Lifecycle, ListenBacklogIsTheQueueListenGives) {
  TestSocket S(nullptr);
  EXPECT_EQ(S.ListenBacklog(), SOMAXCONN);
  Aim(S, 0);
  S.Listen();
  const auto Default = test::ListenQueueOf(LocalPortOf(S));
  if (!Default) GTEST_SKIP() << "the kernel's socket diagnostics cannot be asked here";
  EXPECT_EQ(Default->Backlog, SystemListenMax());
  S.Close();

  S.SetListenBacklog(5);  // the classic queue
  // Repeated because Close forgot the port.
  Aim(S, 0);
  S.Listen();
  const auto Classic = test::ListenQueueOf(LocalPortOf(S));
  // No skip here: the first query has shown that the diagnostics answer, so an empty result would
  // be a failure.
  ASSERT_TRUE(Classic);
  EXPECT_EQ(Classic->Backlog, 5u);
  S.Close();
  EXPECT_EQ(S.ListenBacklog(), 5) << "a close keeps it";
  for (int32_t Meaningless : {0, -1, INT32_MIN}) {
    // Goes back to 5 in each pass, so that the change to SOMAXCONN is seen for each meaningless
    // value on its own.
    S.SetListenBacklog(5);
    S.SetListenBacklog(Meaningless);
    EXPECT_EQ(S.ListenBacklog(), SOMAXCONN) << Meaningless;
  }
}

TEST_F(Lifecycle, ListenBacklogChangesOnlyWhileClosed) {
  TestSocket S(nullptr);
  Aim(S, 0);
  S.Listen();
  EXPECT_EQ(MessageOf([&] { S.SetListenBacklog(5); }), "Cannot change ListenBacklog if not closed");
  EXPECT_EQ(S.ListenBacklog(), SOMAXCONN);
  EXPECT_NO_THROW(S.SetListenBacklog(SOMAXCONN)) << "the value it has";
  // 0 stands for the default, which is what the socket already has, so nothing would change and
  // nothing is reported although it is listening.
  EXPECT_NO_THROW(S.SetListenBacklog(0)) << "the value it has, as the default";
  int Errors = 0;
  S.OnError = [&](TObject*) { ++Errors; };
  // With OnError assigned the refusal is reported there instead of raised, and the value stays as
  // it was.
  S.SetListenBacklog(7);
  EXPECT_EQ(Errors, 1);
  EXPECT_EQ(S.ListenBacklog(), SOMAXCONN);
  EXPECT_EQ(S.State(), wsListening);
}

// Clients that all connect at the same moment, as to a busy server: with the
// default queue every one is served at once; none is dropped, none reset.
TEST_F(Lifecycle, HundredClientsConnectingAtOnceAreAllServed) {
  EchoServer Srv;
  const sockaddr_in To = test::LoopbackAddress(Srv.Port());
  constexpr int kClients = 100;
  struct Client {
    int Fd = -1;
    bool Sent = false;
    std::string Got;
    // 0 while all is well, -1 when the stream ended before the echo was complete, otherwise an
    // errno value.
    int Error = 0;
  };
  std::vector<Client> Clients(kClients);
  for (int I = 0; I < kClients; ++I) {
    Client& C = Clients[size_t(I)];
    // Non-blocking, because one thread plays both the server and all its clients: a client that
    // waited would keep the server from being pumped.
    C.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(C.Fd, 0);
    Peers.push_back(C.Fd);
    // EINPROGRESS is the normal answer of a non-blocking connect. How it ended is read later, once
    // the descriptor becomes writable.
    const int Rc = ::connect(C.Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To);
    ASSERT_TRUE(Rc == 0 || errno == EINPROGRESS) << errno;
  }
  auto Want = [](size_t I) { return "client " + std::to_string(I) + "\n"; };
  // The clients' side runs between the server's passes.
  auto AllServed = [&] {
    bool Done = true;
    for (size_t I = 0; I < Clients.size(); ++I) {
      Client& C = Clients[I];
      // A client is finished when it has its whole echo or has failed. Failures count as finished
      // here so that the wait can end; they are judged after it.
      if (C.Error != 0 || C.Got == Want(I)) continue;
      Done = false;
      // Each client goes through two stages: until it has sent it waits to become writable, which
      // marks the end of its connect, and afterwards it waits for data.
      pollfd P{C.Fd, short(C.Sent ? POLLIN : POLLOUT), 0};
      // A timeout of 0 only looks and never waits, so the pump gets back to the server at once.
      if (::poll(&P, 1, 0) <= 0) continue;
      if (!C.Sent) {
        // A descriptor also becomes writable when its connect failed, so SO_ERROR has to be read
        // before anything is sent.
        int Err = 0;
        socklen_t L = sizeof Err;
        ::getsockopt(C.Fd, SOL_SOCKET, SO_ERROR, &Err, &L);
        if (Err != 0) {
          C.Error = Err;
          continue;
        }
        C.Sent = ::send(C.Fd, Want(I).data(), Want(I).size(), MSG_NOSIGNAL) == ssize_t(Want(I).size());
        continue;
      }
      char Buf[64];
      const ssize_t N = ::recv(C.Fd, Buf, sizeof Buf, 0);
      // The echo may arrive in pieces, so it is collected until it equals the line that was sent.
      if (N > 0) C.Got.append(Buf, size_t(N));
      else if (N == 0) C.Error = -1;  // ended without the echo
      else if (errno != EAGAIN) C.Error = errno;
    }
    return Done;
  };
  // The time limit is generous because the hundred clients share one thread with the server.
  EXPECT_TRUE(test::PumpUntil(AllServed, 20000));
  int Reset = 0, Unserved = 0;
  for (size_t I = 0; I < Clients.size(); ++I) {
    if (Clients[I].Error == ECONNRESET) ++Reset;
    if (Clients[I].Got != Want(I)) ++Unserved;
  }
  EXPECT_EQ(Reset, 0);
  EXPECT_EQ(Unserved, 0);
  EXPECT_EQ(Srv.Clients.size(), size_t(kClients));
}

// A server restarted at once on its port: the connection it closed first
// waits in TIME_WAIT, which does not keep the port from a new listener; a
// listener still alive on it does.
TEST_F(Lifecycle, ListenAgainAtOnceOnThePortOfAServerThatClosedFirst) {
  TestSocket Srv(nullptr);
  Aim(Srv, 0);
  Srv.Listen();
  // Read while the socket is listening; the same number is used for the restarted server.
  const uint16_t Port = LocalPortOf(Srv);
  const sockaddr_in To = test::LoopbackAddress(Port);
  const int Client = ::socket(AF_INET, SOCK_STREAM, 0);
  Peers.push_back(Client);
  ASSERT_EQ(::connect(Client, reinterpret_cast<const sockaddr*>(&To), sizeof To), 0);
  SOCKET H = INVALID_SOCKET;
  Srv.OnSessionAvailable = [&](TObject*, uint16_t) { H = Srv.Accept(); };
  ASSERT_TRUE(test::PumpUntil([&] { return H != INVALID_SOCKET; }));
  {
    TestSocket Session(nullptr);
    // TIME_WAIT falls to the side that closes first, and only after an orderly end. With the
    // default lingering, Close would send a reset and the situation under test would not arise.
    Session.SetLingerOnOff(wsLingerOff);  // an orderly end, sent by the server first
    Session.Dup(H);
    Session.Close();
  }
  char C;
  // A result of 0 means that the server's end has arrived. The client's own shutdown after it
  // completes the exchange and leaves the server's side in TIME_WAIT.
  ASSERT_EQ(::recv(Client, &C, 1, 0), 0) << "the server's end of the stream";
  ::shutdown(Client, SHUT_WR);
  test::PumpFor(20);
  Srv.Close();

  TestSocket Again(nullptr);
  Aim(Again, Port);
  EXPECT_EQ(MessageOf([&] { Again.Listen(); }), "(no exception)");
  ASSERT_EQ(Again.State(), wsListening);

  TestSocket Second(nullptr);
  Aim(Second, Port);
  // Again is listening on the port by now, so what was allowed beside a connection in TIME_WAIT is
  // refused beside a living listener.
  EXPECT_EQ(MessageOf([&] { Second.Listen(); }), SockErr(WSAEADDRINUSE, "Bind"));
  EXPECT_EQ(Second.State(), wsClosed);

  // The restarted server takes connections.
  bool Available = false;
  Again.OnSessionAvailable = [&](TObject*, uint16_t) {
    Available = true;
    // Only the arrival matters here, so the accepted handle is closed at once and not adopted.
    WSocket_closesocket(Again.Accept());
  };
  const int Next = ::socket(AF_INET, SOCK_STREAM, 0);
  Peers.push_back(Next);
  ASSERT_EQ(::connect(Next, reinterpret_cast<const sockaddr*>(&To), sizeof To), 0);
  EXPECT_TRUE(test::PumpUntil([&] { return Available; }));
}

// How a connection ended for its POSIX peer: "orderly" when it got the end of
// the stream and nothing more, "reset" when a reset followed or came alone.
// Loopback delivers both inside the closing call; the pump lets out
// whatever the component still has to do.
std::string PeerSees(int Fd) {
  test::PumpFor(20);
  // The state is taken before anything is read, so it is what the closing call left behind.
  tcp_info I{};
  socklen_t L = sizeof I;
  if (::getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &I, &L) != 0) return "no state";
  char C;
  const ssize_t N = ::recv(Fd, &C, 1, MSG_DONTWAIT);
  // 0 from recv is the end of the stream, and a reset error adds no text. An end followed by a
  // reset thus reads "end, reset", and a reset alone just "reset".
  const std::string Read = N == 0 ? "end, " : N < 0 && errno == ECONNRESET ? "" : "data or nothing, ";
  // In CLOSE_WAIT the peer's end has been received and this side is still open, the mark of an
  // orderly end. A reset takes the connection straight to CLOSE.
  if (I.tcpi_state == TCP_CLOSE_WAIT) return Read + "orderly";
  if (I.tcpi_state == TCP_CLOSE) return Read + "reset";
  return Read + "state " + std::to_string(I.tcpi_state);
}

// Accepted sockets get their lingering from the listener before the
// component adopts them; whatever setting the adopting socket (or nobody)
// gives them, the peer sees the end that setting makes.
TEST_F(Lifecycle, PeerOfAnAcceptedConnectionSeesTheEndItsLingerSettingMakes) {
  struct Case {
    const char* Name;
    // Gets the accepted handle while nobody owns it and has to see that it is closed, through S or
    // directly.
    std::function<void(TestSocket&, SOCKET)> End;
    const char* Seen;
  } Cases[] = {
      {"Close, lingering on with no time (the default): the end of the stream, then a reset",
       [](TestSocket& S, SOCKET H) {
         S.Dup(H);
         S.Close();
       },
       "end, reset"},
      {"Abort: lingering off, an orderly end",
       [](TestSocket& S, SOCKET H) {
         S.Dup(H);
         S.Abort();
       },
       "end, orderly"},
      {"Close, lingering off",
       [](TestSocket& S, SOCKET H) {
         S.SetLingerOnOff(wsLingerOff);
         S.Dup(H);
         S.Close();
       },
       "end, orderly"},
      {"Close, the socket's own setting (never set: off)",
       [](TestSocket& S, SOCKET H) {
         S.SetLingerOnOff(wsLingerNoSet);
         S.Dup(H);
         S.Close();
       },
       "end, orderly"},
      {"closesocket of a handle nobody adopted", [](TestSocket&, SOCKET H) { WSocket_closesocket(H); }, "end, orderly"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    SOCKET H = AcceptedHandle();
    ASSERT_NE(H, INVALID_SOCKET);
    // The client end belonging to H, valid until AcceptedHandle is called again.
    const int Peer = Peers.back();
    // Both fields start at 1, so the 0 checked below must have been written by the call.
    WSALINGER L{1, 1};
    int Len = sizeof L;
    ASSERT_EQ(WSocket_getsockopt(H, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&L), &Len), 0);
    EXPECT_EQ(L.l_onoff, 0) << "an accepted socket has the listener's setting";
    // A fresh socket for each case, so a linger setting made in one does not carry over to the
    // next.
    TestSocket S(nullptr);
    C.End(S, H);
    EXPECT_EQ(PeerSees(Peer), C.Seen);
  }
}

// Connections still waiting when the listener closes are reset, also one the
// stand-in had already taken from the host's queue to learn it was there.
TEST_F(Lifecycle, ConnectionsWaitingWhenTheListenerClosesAreReset) {
  TestSocket Srv(nullptr);
  Srv.SetAddr("127.0.0.1");
  Srv.SetPort("0");
  Srv.Listen();
  sockaddr_in To = test::LoopbackAddress(LocalPortOf(Srv));
  int C[3];
  // All three are connected before the pump runs, so they wait in the listener's queue in this
  // order.
  for (int& Fd : C) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
    Peers.push_back(Fd);
  }
  SOCKET First = INVALID_SOCKET;
  int Available = 0;
  Srv.OnSessionAvailable = [&](TObject*, uint16_t) {
    // Takes only the first. The second is announced but left waiting, and the third stays behind
    // it.
    if (++Available == 1) First = Srv.Accept();
  };
  ASSERT_TRUE(test::PumpUntil([&] { return Available == 2; })) << "the next waiting one is announced";
  ASSERT_NE(First, INVALID_SOCKET);
  Srv.Close();
  EXPECT_EQ(PeerSees(C[1]), "reset");
  EXPECT_EQ(PeerSees(C[2]), "reset");
  // An accepted handle no longer depends on the listener. It outlived the close, and its own end
  // is orderly.
  WSocket_closesocket(First);
  EXPECT_EQ(PeerSees(C[0]), "end, orderly");
}

TEST_F(Lifecycle, DupIntoAConnectedSocketClosesTheOldConnectionQuietly) {
  TestSocket S(nullptr);
  int OldPeer = ConnectPeer(S);
  // Made after ConnectPeer, so Peers.back() is the other end of the adopted connection when data
  // is sent at the end of the test.
  SOCKET Adopted = AcceptedHandle();
  std::vector<std::string> Log;
  S.OnChangeState = [&](TObject*, TSocketState O, TSocketState N) {
    Log.push_back(std::to_string(O) + ">" + std::to_string(N));
  };
  S.OnSessionClosed = [&](TObject*, uint16_t) { Log.push_back("closed"); };
  S.OnSessionConnected = [&](TObject*, uint16_t) { Log.push_back("connected"); };
  S.Dup(Adopted);
  // The states show as numbers: 4 is wsConnected and 7 is wsClosed. Neither "closed" nor
  // "connected" is logged, so the exchange is visible through OnChangeState alone.
  EXPECT_EQ(Log, (std::vector<std::string>{"4>7", "7>4"}));
  EXPECT_EQ(S.HSocket(), Adopted);
  // The old connection is gone for its peer.
  char C;
  // Either an end of stream or a reset will do, since both mean that the old connection is over.
  EXPECT_LE(::recv(OldPeer, &C, 1, 0), 0);
  // The adopted one works: its notifications now come to S.
  std::string Got;
  S.OnDataAvailable = [&](TObject*, uint16_t) { Got += S.ReceiveStr(); };
  ASSERT_EQ(::send(Peers.back(), "dup", 3, 0), 3);
  EXPECT_TRUE(test::PumpUntil([&] { return Got == "dup"; }));
}

TEST_F(Lifecycle, DupIntoAClosedSocketOnlyConnects) {
  TestSocket S(nullptr);
  std::vector<std::string> Log;
  S.OnChangeState = [&](TObject*, TSocketState O, TSocketState N) {
    Log.push_back(std::to_string(O) + ">" + std::to_string(N));
  };
  // Only puts the text in the queue. As a closed socket has no old connection to end, the log
  // below has one step, and the text is still queued after Dup.
  S.PutStringInSendBuffer("kept");
  S.Dup(AcceptedHandle());
  EXPECT_EQ(Log, (std::vector<std::string>{"7>4"}));
  EXPECT_EQ(S.QueueLinks(), 1u) << "the send queue is not emptied";
}

TEST_F(Lifecycle, HandlerThrowingOnOpenedLeavesTheSocketClosedAndConnectable) {
  for (const char* Proto : {"tcp", "udp"}) {
    SCOPED_TRACE(Proto);
    TestSocket S(nullptr);
    // Listener and other open sockets are in this count as well, so the checks below compare with
    // it and not with 0.
    const int OpenBefore = testing_seams::OpenSocketCount();
    std::vector<std::string> Log;
    bool Throw = true;
    S.OnChangeState = [&](TObject*, TSocketState O, TSocketState N) {
      Log.push_back(std::to_string(O) + ">" + std::to_string(N));
      // Throws while the handle is new and before the connect has started. Log then shows 7>1 for
      // the opening and 1>7 for the way back.
      if (Throw && N == wsOpened) throw Exception("not now");
    };
    Aim(S, Listener.port);
    S.SetProto(Proto);
    EXPECT_THROW(S.Connect(), Exception);
    EXPECT_EQ(S.State(), wsClosed);
    EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
    EXPECT_EQ(testing_seams::OpenSocketCount(), OpenBefore) << "the new handle is released";
    EXPECT_EQ(Log, (std::vector<std::string>{"7>1", "1>7"}));
    // The settings stay: the next Connect goes ahead.
    Throw = false;
    // Address, port and protocol are not set again. This differs from a Close after a connection,
    // which makes Connect ask for a new port.
    S.Connect();
    EXPECT_NE(S.State(), wsClosed);
    // Only TCP has a peer to accept; a UDP connect is complete without one.
    if (std::string(Proto) == "tcp") {
      Peers.push_back(Listener.AcceptOne());
      EXPECT_TRUE(test::PumpUntil([&] { return S.State() == wsConnected; }));
    }
    S.Close();
  }
}

// Listen announces wsBound first (then wsListening, and wsConnected for UDP):
// a handler that throws at any of them gets the new handle released, so the
// next Listen does not leave it behind.
TEST_F(Lifecycle, HandlerThrowingDuringListenLeavesTheSocketClosedAndListenable) {
  struct Case {
    const char* Proto;
    TSocketState ThrowAt;
  };
  // TCP stops at wsListening, so wsConnected is tried for UDP alone.
  for (const Case& C : {Case{"tcp", wsBound}, Case{"tcp", wsListening}, Case{"udp", wsBound}, Case{"udp", wsListening},
                        Case{"udp", wsConnected}}) {
    SCOPED_TRACE(std::string(C.Proto) + " at " + std::to_string(C.ThrowAt));
    TestSocket S(nullptr);
    const int OpenBefore = testing_seams::OpenSocketCount();
    std::vector<std::string> Log;
    bool Throw = true;
    S.OnChangeState = [&](TObject*, TSocketState O, TSocketState N) {
      Log.push_back(std::to_string(O) + ">" + std::to_string(N));
      if (Throw && N == C.ThrowAt) throw Exception("not now");
    };
    S.SetAddr("127.0.0.1");
    S.SetPort("0");
    S.SetProto(C.Proto);
    EXPECT_THROW(S.Listen(), Exception);
    EXPECT_EQ(S.State(), wsClosed);
    EXPECT_EQ(S.HSocket(), INVALID_SOCKET);
    EXPECT_EQ(testing_seams::OpenSocketCount(), OpenBefore) << "the new handle is released";
    ASSERT_FALSE(Log.empty());
    // Only the last step is compared, because the number of steps before it depends on where the
    // handler throws.
    EXPECT_EQ(Log.back(), std::to_string(C.ThrowAt) + ">7");
    Throw = false;
    S.Listen();
    EXPECT_EQ(S.State(), std::string(C.Proto) == "tcp" ? wsListening : wsConnected);
    // One more than before: the handles of the failed attempt are gone and only the new one is
    // open.
    EXPECT_EQ(testing_seams::OpenSocketCount(), OpenBefore + 1);
    S.Close();
    EXPECT_EQ(testing_seams::OpenSocketCount(), OpenBefore);
  }
}

TEST_F(Lifecycle, CloseOnAClosedSocketDoesNothing) {
  TestSocket S(nullptr);
  S.SetPort("1234");
  int Events = 0;
  S.OnChangeState = [&](TObject*, TSocketState, TSocketState) { ++Events; };
  S.OnSessionClosed = [&](TObject*, uint16_t) { ++Events; };
  S.Close();
  S.Abort();
  EXPECT_EQ(Events, 0);
  EXPECT_EQ(S.State(), wsClosed);
  S.SetAddr("127.0.0.1");
  // The port set at the top still counts. Close and Abort on a closed socket must not reach the
  // step that forgets it, or Connect would report that no port was specified.
  EXPECT_EQ(MessageOf([&] { S.Connect(); }), "(no exception)") << "nothing was reset";
}

TEST_F(Lifecycle, AbortTurnsLingeringOffThenTheDefaultReturns) {
  TestSocket S(nullptr);
  int Peer = ConnectPeer(S);
  WSALINGER L{};
  int Len = sizeof L;
  ASSERT_EQ(WSocket_getsockopt(S.HSocket(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&L), &Len), 0);
  EXPECT_EQ(L.l_onoff, 1) << "connect applies the default: on, 0 s";
  EXPECT_EQ(L.l_linger, 0);

  // Starts at a value that is neither the one expected during the close nor the one expected after
  // it.
  TSocketLingerOnOff DuringClose = wsLingerNoSet;
  std::vector<std::string> Log;
  S.OnChangeState = [&](TObject*, TSocketState O, TSocketState N) {
    // Looks at the setting from inside the close, the one moment at which Abort's change to
    // wsLingerOff can be seen.
    if (N == wsClosed) DuringClose = S.LingerOnOff();
    Log.push_back(std::to_string(O) + ">" + std::to_string(N));
  };
  S.OnSessionClosed = [&](TObject*, uint16_t E) { Log.push_back("closed " + std::to_string(E)); };
  S.PutStringInSendBuffer("never sent");
  ASSERT_EQ(S.QueueLinks(), 1u);
  S.Abort();
  // The state changes before OnSessionClosed is raised, so a handler of that event already finds
  // the socket closed.
  EXPECT_EQ(Log, (std::vector<std::string>{"4>7", "closed 0"}));
  EXPECT_EQ(DuringClose, wsLingerOff);
  EXPECT_EQ(S.LingerOnOff(), wsLingerOn);
  EXPECT_EQ(S.QueueLinks(), 0u) << "queued output is dropped";
  // Lingering off: an orderly end for the peer, nothing of the queue.
  char C;
  // 0 is a plain end of the stream: neither the queued text nor a reset reached the peer.
  EXPECT_EQ(::recv(Peer, &C, 1, 0), 0);
}

TEST_F(Lifecycle, AbortOfAListeningSocketKeepsItsLingerSetting) {
  TestSocket S(nullptr);
  S.SetAddr("127.0.0.1");
  S.SetPort("0");
  S.SetLingerOnOff(wsLingerNoSet);
  S.Listen();
  // Starts at the value that Abort gives a connected socket, so the check would notice if a
  // listening one were treated the same way.
  TSocketLingerOnOff DuringClose = wsLingerOff;
  S.OnChangeState = [&](TObject*, TSocketState, TSocketState N) {
    if (N == wsClosed) DuringClose = S.LingerOnOff();
  };
  S.Abort();
  EXPECT_EQ(DuringClose, wsLingerNoSet);
  EXPECT_EQ(S.State(), wsClosed);
}

TEST_F(Lifecycle, LingerNoSetLeavesTheSocketsOwnSetting) {
  TestSocket S(nullptr);
  S.SetLingerOnOff(wsLingerNoSet);
  ConnectPeer(S);
  // Preset to values the socket does not have, so that the 0 below comes from the call.
  WSALINGER L{1, 1};
  int Len = sizeof L;
  ASSERT_EQ(WSocket_getsockopt(S.HSocket(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&L), &Len), 0);
  EXPECT_EQ(L.l_onoff, 0);
  // Leaving out the linger option must not leave out the other options that a connect sets.
  EXPECT_NE(SockOptInt(S.HSocket(), SO_KEEPALIVE), 0);
  EXPECT_NE(SockOptInt(S.HSocket(), SO_REUSEADDR), 0);
}

TEST_F(Lifecycle, CloseLeavesQueuedOutputUntilTheNextConnect) {
  TestSocket S(nullptr);
  ConnectPeer(S);  // the peer never reads
  // More than the kernel buffers of both ends hold.
  std::string Big(32 * 1024 * 1024, 'q');
  // Send reports the full length although the system cannot take it all; the rest waits in the
  // component's queue.
  ASSERT_EQ(S.Send(Big.data(), int32_t(Big.size())), int32_t(Big.size()));
  ASSERT_GT(S.QueueLinks(), 0u);
  S.Close();
  EXPECT_GT(S.QueueLinks(), 0u);
  ConnectPeer(S);
  // It is the new connect that empties the queue, so output left over from one connection does not
  // go out on the next.
  EXPECT_EQ(S.QueueLinks(), 0u);
}

TEST_F(Lifecycle, UdpBroadcastIsEnabledOnlyForTheBroadcastAddress) {
  TestSocket Plain(nullptr);
  Plain.SetProto("udp");
  Aim(Plain, 9);
  Plain.Connect();
  ASSERT_EQ(Plain.State(), wsConnected);
  EXPECT_EQ(SockOptInt(Plain.HSocket(), SO_BROADCAST), 0);

  TestSocket Broadcast(nullptr);
  Broadcast.SetProto("udp");
  Broadcast.SetAddr("255.255.255.255");
  Broadcast.SetPort("9");
  Broadcast.Connect();
  ASSERT_EQ(Broadcast.State(), wsConnected);
  EXPECT_NE(SockOptInt(Broadcast.HSocket(), SO_BROADCAST), 0);
}

TEST_F(Lifecycle, TcpLocalPortIsBoundAndReadBack) {
  const uint16_t Wanted = test::UnusedLoopbackPort();
  TestSocket S(nullptr);
  // Set before the connect, which binds the socket to this port on its way out.
  S.SetLocalPort(std::to_string(Wanted));
  ConnectPeer(S);
  EXPECT_EQ(S.LocalPort(), std::to_string(Wanted));
  EXPECT_EQ(LocalPortOf(S), Wanted);
}

TEST_F(Lifecycle, ShutdownStopsSendingButKeepsTheSocket) {
  TestSocket S(nullptr);
  S.Shutdown(1);  // no socket: nothing happens
  int Peer = ConnectPeer(S);
  // 1 closes the sending direction only. The peer reads the end of the stream while the socket
  // stays in wsConnected.
  S.Shutdown(1);
  char C;
  EXPECT_EQ(::recv(Peer, &C, 1, 0), 0);
  EXPECT_EQ(S.State(), wsConnected);
}

// ---------------------------------------------------------------- pause and resume

TEST_F(Lifecycle, ResumedListeningSocketNoLongerAnnouncesConnections) {
  TestSocket S(nullptr);
  S.SetAddr("127.0.0.1");
  S.SetPort("0");
  int Available = 0;
  S.OnSessionAvailable = [&](TObject*, uint16_t) { ++Available; };
  S.Listen();
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  To.sin_port = htons(LocalPortOf(S));
  // Paused before the first client comes, so that its arrival falls wholly into the pause.
  S.Pause();
  int A = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(A, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
  test::PumpFor(100);
  EXPECT_EQ(Available, 0) << "paused";
  S.Resume();
  // A second client after Resume shows that new arrivals are not announced either, not just the
  // one that came during the pause.
  int B = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(B, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
  test::PumpFor(100);
  EXPECT_EQ(Available, 0) << "the resumed selection has no accept event";
  ::close(A);
  ::close(B);
}

// ---------------------------------------------------------------- waiting

TEST_F(Lifecycle, FlushWithNothingQueuedReturnsWithoutPumping) {
  TestSocket S(nullptr);
  ConnectPeer(S);
  int Dispatched = 0;
  HWND W = AllocateHWnd([&](TMessage&) { ++Dispatched; });
  // A message waiting for a window of the test's own: if Flush pumped at all, Dispatched would no
  // longer be 0.
  PostMessageA(W, WM_USER + 5, 0, 0);
  S.PutStringInSendBuffer("stays queued");
  // Putting a string in the queue leaves the drained flag set. Flush goes by that flag, so it
  // returns although one link is queued.
  ASSERT_TRUE(S.QueueDrained());
  S.Flush();
  EXPECT_EQ(Dispatched, 0);
  EXPECT_EQ(S.QueueLinks(), 1u);
  // Shows that the message was really waiting and that the 0 above was not due to a lost one.
  test::PumpFor(10);
  EXPECT_EQ(Dispatched, 1);
  DeallocateHWnd(W);
}

TEST_F(Lifecycle, FlushSendsTheWholeQueueBeforeClose) {
  TestSocket S(nullptr);
  // Lingering off: the close lets the stack finish sending what Flush handed it.
  S.SetLingerOnOff(wsLingerOff);
  int Peer = ConnectPeer(S);
  const size_t Total = 4 * 1024 * 1024;
  std::atomic<size_t> Received{0};
  // Reads in a thread of its own, because Flush keeps this one busy until the queue is empty and 4
  // MB do not leave without someone reading.
  std::thread Reader([&] {
    char Buf[65536];
    for (;;) {
      ssize_t N = ::recv(Peer, Buf, sizeof Buf, 0);
      if (N <= 0) break;
      Received += size_t(N);
    }
  });
  std::string Big(Total, 'f');
  ASSERT_EQ(S.Send(Big.data(), int32_t(Big.size())), int32_t(Total));
  S.Flush();
  // Has to hold before Close, which does not send what is still in the component's queue.
  EXPECT_TRUE(S.QueueDrained());
  S.Close();
  // The reader ends when it sees the end of the stream, so the total is final only after the join.
  Reader.join();
  EXPECT_EQ(Received.load(), Total);
}

TEST_F(Lifecycle, LingeringCloseWaitsUntilTheStackHasSentItAll) {
  TestSocket S(nullptr);
  // A real time replaces the default of 0, under which Close would reset the connection instead of
  // waiting.
  S.SetLingerTimeout(30);
  int Peer = ConnectPeer(S);
  std::atomic<bool> Closing{false};
  std::atomic<size_t> Received{0};
  std::atomic<bool> CleanEnd{false};
  std::thread Reader([&] {
    while (!Closing) ::usleep(1000);
    char Buf[65536];
    for (;;) {
      ssize_t N = ::recv(Peer, Buf, sizeof Buf, 0);
      if (N <= 0) {
        CleanEnd = N == 0;
        break;
      }
      Received += size_t(N);
    }
  });
  // The peer reads nothing yet: the stack keeps part of this unsent.
  std::string Big(4 * 1024 * 1024, 'l');
  S.Send(Big.data(), int32_t(Big.size()));
  // Set before Close because Close does not return until the stack has sent its data, and that
  // needs the reader to have started.
  Closing = true;
  S.Close();
  Reader.join();
  EXPECT_EQ(S.LastError(), WSAEWOULDBLOCK) << "the close had to wait";
  EXPECT_EQ(S.State(), wsClosed);
  EXPECT_TRUE(CleanEnd.load()) << "an orderly end, not a reset";
  // The total is not compared: what the system had not yet taken stays in the component's queue,
  // and Close does not send that part.
  EXPECT_GT(Received.load(), 0u);
}

TEST_F(Lifecycle, WaitForCloseDeliversDataAndReturnsWhenThePeerCloses) {
  TestSocket S(nullptr);
  int Peer = ConnectPeer(S);
  std::string Got;
  S.OnDataAvailable = [&](TObject*, uint16_t) { Got += S.ReceiveStr(); };
  // The peer acts from another thread since WaitForClose holds this one. The pause between sending
  // and closing lets the data arrive as an event of its own.
  std::thread Closer([Peer] {
    ::send(Peer, "bye", 3, 0);
    ::usleep(50 * 1000);
    ::shutdown(Peer, SHUT_RDWR);
  });
  S.WaitForClose();
  Closer.join();
  EXPECT_EQ(Got, "bye");
  // WaitForClose may return before the close has been fully handled, so pumping goes on until the
  // state says so.
  test::PumpUntil([&] { return S.State() == wsClosed; });
  EXPECT_EQ(S.State(), wsClosed);
}

TEST_F(Lifecycle, WaitForCloseOnAClosedSocketReturnsAtOnce) {
  TestSocket S(nullptr);
  S.WaitForClose();
  EXPECT_EQ(S.State(), wsClosed);
}

}  // namespace

// A thread whose message queue was made while every descriptor was in use:
// the failure is reported clearly, and the thread's sockets work once
// descriptors are free again.
TEST(LifecycleExhausted, SocketMadeWhileDescriptorsRanOutConnectsOnceTheyAreFree) {
  if (!test::FdExhaustion::Usable) GTEST_SKIP() << "the sanitizer runtime needs descriptors itself";
  // Made before the descriptors run out, so it can accept once they are free.
  test::LoopbackListener L;
  std::string Failure;
  bool Connected = false;
  int Peer = -1;
  // A new thread has no message queue yet, so its first one is made during the shortage, which is
  // the situation wanted here.
  std::thread Owner([&] {
    // Declared outside the block, since the same socket has to survive the shortage and connect
    // after it.
    std::unique_ptr<TCustomWSocket> Late;
    {
      test::FdExhaustion Ex;
      ASSERT_TRUE(Ex.Exhausted());
      Late = std::make_unique<TCustomWSocket>(nullptr);  // its window makes this thread's queue
      Late->SetAddr("127.0.0.1");
      Late->SetPort(std::to_string(L.port));
      Late->SetProto("6");  // reading the protocols file would need a descriptor too
      try {
        Late->Connect();
      } catch (const ESocketException& E) {
        Failure = E.what();
      }
      EXPECT_EQ(Late->State(), wsClosed) << Late->LastError();
    }
    Late->OnSessionConnected = [&](TObject*, uint16_t Error) { Connected = Error == 0; };
    try {
      // Uses the address, port and protocol from before, as the failed attempt left them in force.
      Late->Connect();
    } catch (const ESocketException& E) {
      ADD_FAILURE() << E.what();
      return;
    }
    Peer = L.AcceptOne();
    EXPECT_TRUE(test::PumpUntil([&] { return Connected; }));
    Late->Close();
  });
  // Failure, Connected and Peer are written by the thread and may be read only after this.
  Owner.join();
  if (Peer >= 0) ::close(Peer);
  // Compares the beginning only, since the description of the code follows. 10024 is WSAEMFILE,
  // too many open sockets.
  EXPECT_EQ(Failure.rfind("Error 10024 in function Connect (socket)\r\n", 0), 0u) << Failure;
  EXPECT_TRUE(Connected);
}

namespace {

// A listener whose process runs out of descriptors, run in a child process
// of its own (its limit lowered, every descriptor used): the failed Accept
// is reported once per connection, the listener stays open, the client that
// could not be served is told at once, and the next client is served once
// descriptors are free again. Returns what went wrong, empty when nothing.
std::string ServeThroughDescriptorExhaustion(bool WithOnError) {
  // Faults are gathered as text because this runs in a child process, which can hand back only its
  // output and its exit code. Check goes on after a fault, so one run shows them all.
  std::string Wrong;
  auto Check = [&Wrong](bool Ok, const std::string& What) {
    if (!Ok) Wrong += What + "; ";
  };
  TWSocket Srv(nullptr);
  Srv.SetAddr("127.0.0.1");
  Srv.SetPort("0");
  std::vector<std::unique_ptr<TWSocket>> Sessions;
  int Available = 0, Errors = 0, BgReports = 0;
  std::string BgText;
  bool BgCanClose = true;
  Srv.OnSessionAvailable = [&](TObject*, uint16_t) {
    ++Available;
    const SOCKET H = Srv.Accept();  // raises, unless OnError is assigned
    // Reached with an invalid handle only when OnError is assigned. Otherwise Accept has raised,
    // and the exception left the handler for OnBgException.
    if (H == INVALID_SOCKET) return;
    auto S = std::make_unique<TWSocket>(nullptr);
    TWSocket* P = S.get();
    P->OnDataAvailable = [P](TObject*, uint16_t) { P->SendStr(P->ReceiveStr()); };
    P->Dup(H);
    Sessions.push_back(std::move(S));
  };
  if (WithOnError) Srv.OnError = [&](TObject*) { ++Errors; };
  Srv.OnBgException = [&](TObject*, Exception& E, bool& CanClose) {
    ++BgReports;
    BgText = E.Message();
    // Keeps the value the component offered, without changing it. False means that it does not
    // propose to close the listener over this.
    BgCanClose = CanClose;
  };
  Srv.Listen();
  const sockaddr_in To = test::LoopbackAddress(LocalPortOf(Srv));
  // The clients' descriptors are made while there are some.
  const int Refused = ::socket(AF_INET, SOCK_STREAM, 0);
  const int Later = ::socket(AF_INET, SOCK_STREAM, 0);
  {
    test::FdExhaustion Ex;
    Check(Ex.Exhausted(), "descriptors left");
    // The system completes the connection in the listener's queue, which takes no descriptor; the
    // shortage is felt only at Accept.
    Check(::connect(Refused, reinterpret_cast<const sockaddr*>(&To), sizeof To) == 0, "no connection");
    Check(test::PumpUntil([&] { return Available == 1; }), "not announced");
    // Gives a repeated announcement time to appear. A listener that kept announcing the connection
    // it cannot accept would raise Available above 1.
    test::PumpFor(100);
    Check(Available == 1, "announced " + std::to_string(Available) + " times");
    Check(Srv.State() == wsListening, "the listener was closed");
    if (WithOnError) {
      Check(Errors == 1 && BgReports == 0, "OnError " + std::to_string(Errors));
      Check(Srv.LastError() == WSAEMFILE, "LastError " + std::to_string(Srv.LastError()));
    } else {
      Check(BgReports == 1, "OnBgException " + std::to_string(BgReports));
      Check(BgText.rfind("Error 10024 in function Accept\r\n", 0) == 0, "report '" + BgText + "'");
      Check(!BgCanClose, "CanClose offered true");
    }
    char C;
    // Does not wait: an end of the stream or a reset means that the client has been told, while
    // EAGAIN would mean that it is still left hanging.
    const ssize_t N = ::recv(Refused, &C, 1, MSG_DONTWAIT);
    Check(N == 0 || (N < 0 && errno == ECONNRESET), "the refused client still waits");
  }
  // Descriptors are free again: the next client is served.
  Check(::connect(Later, reinterpret_cast<const sockaddr*>(&To), sizeof To) == 0, "no later connection");
  Check(::send(Later, "ping", 4, MSG_NOSIGNAL) == 4, "no send");
  std::string Echo;
  // The server runs inside the pump, so the client must look without blocking between its passes
  // and collect the echo piece by piece.
  test::PumpUntil([&] {
    char B[8];
    const ssize_t N = ::recv(Later, B, sizeof B, MSG_DONTWAIT);
    if (N > 0) Echo.append(B, size_t(N));
    return Echo.size() >= 4;
  });
  Check(Echo == "ping", "later client got '" + Echo + "'");
  // Only the later client has a session; the refused connection must not turn up again once
  // descriptors are free.
  Check(Sessions.size() == 1, std::to_string(Sessions.size()) + " sessions");
  ::close(Refused);
  ::close(Later);
  return Wrong;
}

}  // namespace

// The parameter says whether the listener has an OnError handler.
class ListenerOutOfDescriptors : public ::testing::TestWithParam<bool> {};

TEST_P(ListenerOutOfDescriptors, ReportsKeepsListeningAndServesOnceDescriptorsAreFree) {
  if (!test::FdExhaustion::Usable) GTEST_SKIP() << "the sanitizer runtime needs descriptors itself";
  // A child process of its own: the lowered limit and the used-up
  // descriptors touch nothing else of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool WithOnError = GetParam();
  // Passes only if the child exits with 0 and writes "served". On a fault it writes the collected
  // text instead, which then appears in the failure message. Leaving through _Exit skips the
  // cleanup of the test program in the child.
  EXPECT_EXIT(
      {
        const std::string Wrong = ServeThroughDescriptorExhaustion(WithOnError);
        std::fprintf(stderr, "%s", Wrong.empty() ? "served\n" : Wrong.c_str());
        std::fflush(stderr);
        std::_Exit(Wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "served");
}

INSTANTIATE_TEST_SUITE_P(Reports, ListenerOutOfDescriptors, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "OnError" : "Raises"; });
