// The socket object itself: construction and destruction, the hidden window
// that receives the Winsock notifications and its window procedure, the
// select dispatcher, state changes, the trigger operations, error reporting,
// the message pump of the waiting operations and the timer helpers.
#include <mutex>
#include <string>

#include "WSocket.h"

namespace brelvik {

namespace {

constexpr const char* kSocketWindowClass = "XSocketWindowClass";

// Event bits selected by the lifecycle operations; only these are dispatched.
constexpr uint16_t kConnectBit = uint16_t(FD_CONNECT);
constexpr uint16_t kReadBit = uint16_t(FD_READ);
constexpr uint16_t kWriteBit = uint16_t(FD_WRITE);
constexpr uint16_t kAcceptBit = uint16_t(FD_ACCEPT);
constexpr uint16_t kCloseBit = uint16_t(FD_CLOSE);

// Registration of the window class is checked and done under one lock: two
// threads constructing their first socket at once must not both register
// and have the loser left without a window.
std::mutex& WindowClassLock() {
  static std::mutex m;
  return m;
}

// The socket behind a window's slot; only a socket object may be called
// through it. Window handles are never reused and a socket window's slot
// holds its socket until it is cleared for good, so a (window, slot) pair
// once checked needs no second run-time type check. Pairs are kept by
// window handle, which is handed out in sequence: the windows of a
// server's connections, taking turns, mostly keep theirs. A socket's own
// window starts out known (see CreateSocketWindow).
struct SeenSlot {
  HWND Wnd = 0;
  TObject* Obj = nullptr;
  TCustomWSocket* Socket = nullptr;
};
constexpr unsigned kSeenSlots = 64;
thread_local SeenSlot tSeenSlots[kSeenSlots];

SeenSlot& SeenSlotOf(HWND hWnd) { return tSeenSlots[unsigned(hWnd % kSeenSlots)]; }

TCustomWSocket* SocketInSlot(HWND hWnd, TObject* Obj) {
  SeenSlot& e = SeenSlotOf(hWnd);
  if (e.Wnd == hWnd && e.Obj == Obj) return e.Socket;
  auto* Socket = dynamic_cast<TCustomWSocket*>(Obj);
  e = SeenSlot{hWnd, Obj, Socket};
  return Socket;
}

LRESULT HiddenWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto* Obj = reinterpret_cast<TObject*>(GetWindowLongA(hWnd, 0));
  // The slot is cleared before the window goes away.
  auto* Socket = Obj ? SocketInSlot(hWnd, Obj) : nullptr;
  if (!Socket) return DefWindowProcA(hWnd, Msg, wParam, lParam);
  TMessage MsgRec;
  MsgRec.Msg = Msg;
  MsgRec.WParam = wParam;
  MsgRec.LParam = lParam;
  MsgRec.Result = 0;
  try {
    Socket->WndProc(MsgRec);
  } catch (...) {
    // The base WndProc guards its handlers itself; an override that lets
    // something through must still not unwind into the message loop.
    return 0;
  }
  return MsgRec.Result;
}

HWND CreateSocketWindow(TCustomWSocket* Socket) {
  TObject* Obj = static_cast<TObject*>(Socket);
  HINSTANCE Instance = ModuleInstance();
  {
    std::lock_guard<std::mutex> g(WindowClassLock());
    WNDCLASSA Existing{};
    if (!GetClassInfoA(Instance, kSocketWindowClass, &Existing)) {
      WNDCLASSA Cls{};
      Cls.style = 0;
      Cls.lpfnWndProc = HiddenWindowProc;
      Cls.cbClsExtra = 0;
      Cls.cbWndExtra = int(sizeof(void*));  // the object pointer, index 0
      Cls.hInstance = Instance;
      Cls.lpszClassName = kSocketWindowClass;
      // A socket without a window is reported later, when selecting fails.
      if (RegisterClassA(&Cls) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return 0;
    }
  }
  HWND Wnd = CreateWindowExA(WS_EX_TOOLWINDOW, kSocketWindowClass, "", WS_POPUP, 0, 0, 0, 0, 0, 0, Instance, nullptr);
  if (Wnd != 0 && Obj != nullptr) {
    SetWindowLongA(Wnd, 0, reinterpret_cast<LONG_PTR>(Obj));
    // Its first message needs no type check: the slot holds this socket.
    SeenSlotOf(Wnd) = SeenSlot{Wnd, Obj, Socket};
  }
  return Wnd;
}

}  // namespace

// ---------------------------------------------------------------- construction

TCustomWSocket::TCustomWSocket(TComponent* AOwner) : TComponent(AOwner) {
  FHiddenWindow = CreateSocketWindow(this);
  FSendQueue.clear();
  AssignDefaultValue();
  WSocketAddLiveSocket();
}

TCustomWSocket::~TCustomWSocket() {
  // Normally done already by the most derived class's destructor.
  CloseForDestruction();
  if (TWSocketStreamFilter* Filter = StreamFilter()) {
    Filter->SocketDestroyed();
    FEndpoint->FStreamFilter = nullptr;
  }
  if (FSocketHandle != INVALID_SOCKET) {
    // A handle the close could not release (or one adopted while closed)
    // is not left behind.
    SOCKET Left = FSocketHandle;
    FSocketHandle = INVALID_SOCKET;
    try {
      WSocket_closesocket(Left);
    } catch (...) {
    }
  }
  WSocketReleaseLiveSocket();
  DeleteBufferedData();
  if (FEndpoint) FEndpoint->FLookup.reset();
  if (FHiddenWindow != 0) {
    // Messages still reaching the window, including those of its own
    // destruction, find no object and get default processing.
    SetWindowLongA(FHiddenWindow, 0, 0);
    DestroyWindow(FHiddenWindow);
    FHiddenWindow = 0;
  }
}

const std::string& TCustomWSocket::NoText() {
  static const std::string Empty;
  return Empty;
}

const std::string& TCustomWSocket::ProtoText() const {
  static const std::string Tcp = "tcp";
  return FEndpoint ? FEndpoint->FProtoText : Tcp;
}

const std::string& TCustomWSocket::LocalPortText() const {
  static const std::string Any = "0";
  return FEndpoint ? FEndpoint->FLocalPort : Any;
}

const TClassInfo& TCustomWSocket::StaticClassInfo() {
  // No published properties of its own and no factory: the class is abstract
  // for the streaming system; TWSocket publishes the properties.
  static const TClassInfo info("TCustomWSocket", &TComponent::StaticClassInfo());
  return info;
}

void TCustomWSocket::AssignDefaultValue() {
  if (FEndpoint) {
    FEndpoint->FAddrFamily = AF_INET;
    FEndpoint->FProtoNumber = 6;
    FEndpoint->FSocketType = SOCK_STREAM;
    FEndpoint->FLingerOnOff = wsLingerOn;
    FEndpoint->FPortGiven = false;
    FEndpoint->FHostGiven = false;
    FEndpoint->FHostKnown = false;
    FEndpoint->FPortKnown = false;
    FEndpoint->FProtoKnown = false;
    FEndpoint->FLocalPortKnown = false;
    FEndpoint->FProtoGiven = true;
    FEndpoint->FSockAddr = TEndpointState::IPv4Any();
    FEndpoint->FConnectAddrs.reset();
    FEndpoint->FProtoText = "tcp";
    FEndpoint->FLocalPort = "0";
    FEndpoint->FFlushTimeout = 60;
    FEndpoint->FLingerTimeout = 0;
  }
  FSocketHandle = INVALID_SOCKET;
  FState = wsClosed;
  FQueueDrained = true;
  FSendBlocked = false;
  FPauseActive = false;
  FReadCount = 0;
  FClosedEventFired = false;
}

void TCustomWSocket::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
}

void TCustomWSocket::SetSendLinkSize(int32_t v) { Endpoint().FSendLinkSize = v <= 0 ? kDefaultLinkSize : v; }

void TCustomWSocket::SetListenBacklog(int32_t v) {
  const int32_t Backlog = v <= 0 ? SOMAXCONN : v;
  // Setting the value it has is harmless even on an open socket.
  if (Backlog == ListenBacklog()) return;
  if (!OnlyWhileClosed("Cannot change ListenBacklog if not closed")) return;
  Endpoint().FListenBacklog = Backlog;
}

// ---------------------------------------------------------------- state

void TCustomWSocket::ChangeState(TSocketState NewState) {
  TSocketState OldState = FState;
  FState = NewState;
  TriggerChangeState(OldState, NewState);
}

// ---------------------------------------------------------------- triggers

void TCustomWSocket::TriggerSessionAvailable(uint16_t Error) {
  if (OnSessionAvailable) OnSessionAvailable(this, Error);
}

void TCustomWSocket::TriggerSessionConnected(uint16_t Error) {
  // A filter that runs a handshake first reports the connection after it.
  if (StreamFilter() && StreamFilter()->SessionConnected(Error)) return;
  if (OnSessionConnected) OnSessionConnected(this, Error);
}

void TCustomWSocket::TriggerSessionClosed(uint16_t Error) {
  if (OnSessionClosed) OnSessionClosed(this, Error);
}

bool TCustomWSocket::TriggerDataAvailable(uint16_t Error) {
  if (!OnDataAvailable) return false;
  // A filter's record still incomplete, or its handshake, is nothing to offer.
  if (FilterActive() && !StreamFilter()->OfferData()) return true;
  OnDataAvailable(this, Error);
  return true;
}

void TCustomWSocket::TriggerDataSent(uint16_t Error) {
  if (OnDataSent) OnDataSent(this, Error);
}

void TCustomWSocket::TriggerDNSLookupDone(uint16_t Error) {
  if (OnDnsLookupDone) OnDnsLookupDone(this, Error);
}

void TCustomWSocket::TriggerChangeState(TSocketState OldState, TSocketState NewState) {
  if (OnChangeState) OnChangeState(this, OldState, NewState);
}

void TCustomWSocket::TriggerError() {
  if (OnError) OnError(this);
}

// A debug sink for derived classes; the socket itself writes nothing to it.
void TCustomWSocket::TriggerDisplay(const std::string& Msg) {
  if (!FEndpoint || !FEndpoint->FDisplaySink) return;
  std::string Copy = Msg;
  FEndpoint->FDisplaySink(this, Copy);
}

// ---------------------------------------------------------------- errors

void TCustomWSocket::RaiseException(const std::string& Msg) {
  if (OnError) {
    TriggerError();
    return;
  }
  throw ESocketException(Msg);
}

void TCustomWSocket::RaiseExceptionFmt(const std::string& Fmt, std::initializer_list<TFormatArg> Args) {
  if (OnError) {
    TriggerError();
    return;
  }
  throw ESocketException(Fmt, Args);
}

void TCustomWSocket::SocketError(const std::string& Sockfunc) {
  int Code = WSocket_WSAGetLastError();
  std::string Text = "Error " + std::to_string(Code) + " in function " + Sockfunc + "\r\n" + WSocketErrorDesc(Code);
  if (Code == WSAECONNRESET || Code == WSAENOTCONN) {
    // The connection is gone: drop the handle, without the close events.
    if (FSocketHandle != INVALID_SOCKET) WSocket_closesocket(FSocketHandle);
    FSocketHandle = INVALID_SOCKET;
    ChangeState(wsClosed);
  }
  FLastError = Code;
  RaiseException(Text);
}

void TCustomWSocket::HandleBackGroundException(Exception& E) {
  // A listener whose Accept found no descriptor or buffer free is kept
  // unless OnBgException says otherwise: closing it would refuse every
  // later client, although accepting works again once some are free.
  bool CanClose = !(FEndpoint && FEndpoint->FAcceptOutOfResources && FState == wsListening);
  if (FEndpoint) FEndpoint->FAcceptOutOfResources = false;
  if (OnBgException) {
    try {
      OnBgException(this, E, CanClose);
    } catch (...) {
    }
  }
  if (CanClose) {
    try {
      Abort();
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- window

void TCustomWSocket::WndProc(TMessage& MsgRec) {
  // Nothing may unwind into the message loop: whatever a handler throws is
  // handed to HandleBackGroundException, which by default aborts.
  try {
    try {
      switch (MsgRec.Msg) {
        case WM_ASYNCSELECT:
          WMASyncSelect(MsgRec);
          MsgRec.Result = 0;
          break;
        case WM_ASYNCGETHOSTBYNAME:
          WMAsyncGetHostByName(MsgRec);
          MsgRec.Result = 0;
          break;
        case WM_ASYNCGETHOSTBYADDR:
          WMAsyncGetHostByAddr(MsgRec);
          MsgRec.Result = 0;
          break;
        default: MsgRec.Result = DefWindowProcA(FHiddenWindow, MsgRec.Msg, MsgRec.WParam, MsgRec.LParam); break;
      }
    } catch (Exception& E) {
      HandleBackGroundException(E);
    } catch (const std::exception& e) {
      Exception E(e.what());
      HandleBackGroundException(E);
    } catch (...) {
      Exception E("Unknown exception in a socket event handler");
      HandleBackGroundException(E);
    }
  } catch (...) {
    // An overridden HandleBackGroundException that throws itself.
  }
}

void TCustomWSocket::WMASyncSelect(TMessage& msg) {
  const SOCKET Handle = SOCKET(msg.WParam);
  // A notification for an earlier socket of this object, or one queued
  // before Pause, is dropped.
  if (Handle != FSocketHandle || FPauseActive) return;
  // says something of this notification's Accept only
  if (FEndpoint) FEndpoint->FAcceptOutOfResources = false;
  const uint16_t Events = WSAGETSELECTEVENT(msg.LParam);
  uint16_t Error = WSAGETSELECTERROR(msg.LParam);
  // Handlers may close the socket, or close it and open a new one; the rest
  // of the notification then belongs to a connection that no longer exists
  // (and has already reported its end), so it is not carried over.
  SOCKET Current0 = Handle;
  auto Current = [this, &Current0] { return FSocketHandle == Current0; };

  if (Events & kConnectBit) {
    // A name's next address is tried before a failure is reported; when none
    // connects, the last attempt's socket and error are reported.
    if (Error != 0 && FState == wsConnecting && ConnectNextAddress(Error)) return;
    Current0 = FSocketHandle;
    ChangeState(wsConnected);
    TriggerSessionConnected(Error);
    if (Error != 0 && FState != wsClosed && Current()) Close();
  }
  if ((Events & kReadBit) && Current()) ASyncReceive(Error);
  if ((Events & kWriteBit) && Current()) {
    FSendBlocked = false;
    TryToSend();
    if (FQueueDrained && Current()) TriggerDataSent(Error);
  }
  if ((Events & kAcceptBit) && Current()) TriggerSessionAvailable(Error);
  if ((Events & kCloseBit) && Current() && FState != wsConnecting) {
    // Data that came before the close is offered first, also past the
    // nesting bound of the receive loops (a close comes once).
    ReceiveLoop(0);
    if (!Current()) return;
    if (OnSessionClosed && !FClosedEventFired) {
      FClosedEventFired = true;
      TriggerSessionClosed(Error);
    }
    if (FState != wsClosed && Current()) Close();
  }
}

// ---------------------------------------------------------------- message pump

bool TCustomWSocket::OnlyWhileClosed(const char* Message) {
  if (FState == wsClosed) return true;
  RaiseException(Message);
  return false;
}

void TCustomWSocket::MessagePump() {
  if (FMultiThreaded) ProcessMessages();
  else Application.ProcessMessages();
}

bool TCustomWSocket::ProcessMessage() {
  MSG Msg;
  if (!DispatchNextMessage(Msg)) return false;
  if (Msg.message == WM_QUIT) FQuitSeen = true;
  return true;
}

void TCustomWSocket::ProcessMessages() {
  while (ProcessMessage()) {
  }
}

void TCustomWSocket::MessageLoop() {
  MSG Msg;
  while (GetMessageA(&Msg, 0, 0, 0) > 0) {
    TranslateMessage(&Msg);
    DispatchMessageA(&Msg);
  }
  FQuitSeen = true;
}

// ---------------------------------------------------------------- timers

bool TCustomWSocket::TimerIsSet(WSATIMEVAL& tvp) { return tvp.tv_sec != 0 || tvp.tv_usec != 0; }

void TCustomWSocket::TimerClear(WSATIMEVAL& tvp) {
  tvp.tv_sec = 0;
  tvp.tv_usec = 0;
}

bool TCustomWSocket::TimerCmp(WSATIMEVAL& tvp, WSATIMEVAL& uvp, bool IsEqual) {
  bool Equal = tvp.tv_sec == uvp.tv_sec && tvp.tv_usec == uvp.tv_usec;
  return IsEqual ? Equal : !Equal;
}

}  // namespace brelvik
