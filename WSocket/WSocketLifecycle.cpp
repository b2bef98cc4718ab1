// How a socket gets a Winsock handle and gives it up: connecting, binding,
// listening, accepting and adopting a handle, pausing, and the orderly and
// abortive closes, with the two waiting operations that pump messages.
#include <string>

#include "WSocket.h"
#include "detail/ScopeGuard.h"

namespace brelvik {

namespace {

// Notification masks.
constexpr long kConnectMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;  // 59
constexpr long kListenMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;                // 43
constexpr long kConnectedMask = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;            // 51

// The waiting operations sleep in the thread's message wait between passes
// (woken by any message or socket readiness) instead of spinning; the bound
// keeps them re-testing their condition when nothing wakes them.
constexpr int kWaitPassMs = 10;

}  // namespace

// ---------------------------------------------------------------- connecting

// Connect and Listen need Port, Addr and Proto assigned; each reports the
// first one missing in its own way and order (Connect raises its message,
// Listen reports WSAEINVAL).
bool TCustomWSocket::EndpointSettingsGiven(bool ForListen) {
  struct Setting {
    bool Given;
    const char* ConnectMessage;
    const char* ListenMessage;
  };
  const Setting Port{Endpoint().FPortGiven, "Connect: No Port Specified", "listen: port not assigned"};
  const Setting Host{Endpoint().FHostGiven, "Connect: No IP Address Specified", "listen: address not assigned"};
  const Setting Proto{Endpoint().FProtoGiven, "Connect: No Protocol Specified", "listen: protocol not assigned"};
  const Setting* const Order[] = {&Port, ForListen ? &Proto : &Host, ForListen ? &Host : &Proto};
  for (const Setting* S : Order) {
    if (S->Given) continue;
    if (ForListen) {
      WSocket_WSASetLastError(WSAEINVAL);
      SocketError(S->ListenMessage);
    } else {
      RaiseException(S->ConnectMessage);
    }
    return false;
  }
  return true;
}

// Turns the texts not yet resolved into numbers: protocol, the remote port
// and address from the given texts (the socket's own, or the proxy's), and
// the local port when asked. A resolution failure is reported with the
// operation's prefix; the result says whether everything resolved.
bool TCustomWSocket::ResolveEndpoint(const std::string& HostText, const std::string& PortText, bool WithLocalPort,
                                     const char* Prefix) {
  try {
    if (!Endpoint().FProtoKnown) {
      Endpoint().FProtoNumber = WSocketResolveProto(ProtoText());
      Endpoint().FSocketType = ProtoNumber() == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
      Endpoint().FProtoKnown = true;
    }
    if (!Endpoint().FPortKnown) {
      Endpoint().FPortNumber = WSocketResolvePort(PortText, ProtoText());
      Endpoint().FSockAddr.Ipv4.sin_port = WSocket_htons(uint16_t(Endpoint().FPortNumber));  // the same place for IPv6
      Endpoint().FPortKnown = true;
    }
    if (WithLocalPort && !Endpoint().FLocalPortKnown) {
      Endpoint().FLocalPortNumber = WSocketResolvePort(LocalPortText(), ProtoText());
      Endpoint().FLocalPortKnown = true;
    }
    if (!Endpoint().FHostKnown) {
      ResolveHostAddress(HostText);
      Endpoint().FHostKnown = true;
    }
  } catch (Exception& E) {
    RaiseException(Prefix + E.Message());
    return false;
  }
  return true;
}

// The state changes Connect and Listen announce before the new socket is in
// use: a handler that throws there stops the operation, and the new socket is
// given back, so that the object is closed as before and a later Connect or
// Listen works (no close events: there was no connection). The change back
// to wsClosed is still announced.
void TCustomWSocket::ChangeStateOfNewSocket(TSocketState NewState) {
  const auto giveBack = detail::OnScopeFailure([this] {
    SOCKET Opened = FSocketHandle;
    FSocketHandle = INVALID_SOCKET;
    WSocket_closesocket(Opened);
    ChangeState(wsClosed);
  });
  ChangeState(NewState);
}

void TCustomWSocket::Connect() {
  if (FSocketHandle != INVALID_SOCKET && FState != wsClosed) {
    RaiseException("Connect: Socket already in use");
    return;
  }
  if (!EndpointSettingsGiven(false)) return;
  if (!ResolveEndpoint(HostText(), PortText(), true, "connect: ")) return;

  DeleteBufferedData();

  FSocketHandle = WSocket_socket(AddrFamily(), SocketType(), ProtoNumber());
  if (FSocketHandle == INVALID_SOCKET) {
    SocketError("Connect (socket)");
    return;
  }
  ChangeStateOfNewSocket(wsOpened);

  if (SocketType() == SOCK_DGRAM) {
    // A datagram socket always gets a local port (0: Winsock chooses).
    BindSocket();
    if (AddrFamily() == AF_INET && Endpoint().FSockAddr.Ipv4.sin_addr.s_addr == 0xFFFFFFFFu) {
      int32_t On = 1;
      if (WSocket_setsockopt(FSocketHandle, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&On),
                             int(sizeof On)) == SOCKET_ERROR) {
        SocketError("setsockopt(SO_BROADCAST)");
        return;
      }
    }
  } else {
    if (Endpoint().FLocalPortNumber != 0) BindSocket();
    SetLingerOption();
    int32_t On = -1;
    if (WSocket_setsockopt(FSocketHandle, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&On),
                           int(sizeof On)) == SOCKET_ERROR) {
      SocketError("setsockopt(SO_KEEPALIVE)");
      return;
    }
    if (WSocket_setsockopt(FSocketHandle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&On),
                           int(sizeof On)) == SOCKET_ERROR) {
      SocketError("setsockopt(SO_REUSEADDR)");
      return;
    }
  }

  if (WSocket_WSAAsyncSelect(FSocketHandle, FHiddenWindow, WM_ASYNCSELECT, kConnectMask) != 0) {
    SocketError("WSAAsyncSelect");
    return;
  }

  if (SocketType() == SOCK_DGRAM) {
    // No exchange on the network: sends go to FSockAddr.
    ChangeState(wsConnected);
    TriggerSessionConnected(0);
    return;
  }

  if (WSocket_connect(FSocketHandle, reinterpret_cast<const sockaddr*>(&Endpoint().FSockAddr), SockAddrLen()) == 0) {
    // Even at once: the outcome is reported by FD_CONNECT.
    ChangeState(wsConnecting);
    return;
  }
  int Code = WSocket_WSAGetLastError();
  if (Code == WSAEWOULDBLOCK) {
    ChangeState(wsConnecting);
    return;
  }
  // Another address of the name may still connect.
  uint16_t Error = uint16_t(Code);
  if (ConnectNextAddress(Error)) {
    if (FState == wsOpened && FSocketHandle != INVALID_SOCKET) ChangeState(wsConnecting);
    return;
  }
  WSocket_WSASetLastError(Error);
  FLastError = Error;
  SocketError("Connect");
}

void TCustomWSocket::BindSocket() {
  SOCKADDR_INET LocalAddr{};  // any interface, of the socket's family
  LocalAddr.si_family = sa_family_t(AddrFamily());
  LocalAddr.Ipv4.sin_port = WSocket_htons(uint16_t(Endpoint().FLocalPortNumber));
  if (WSocket_bind(FSocketHandle, reinterpret_cast<const sockaddr*>(&LocalAddr), SockAddrLen()) != 0) {
    RaiseExceptionFmt("winsock.bind failed, error #%d", {int64_t(WSocket_WSAGetLastError())});
    return;
  }
  SOCKADDR_INET Bound{};
  int Len = SockAddrLen();
  if (WSocket_getsockname(FSocketHandle, reinterpret_cast<sockaddr*>(&Bound), &Len) != 0) {
    RaiseExceptionFmt("winsock.getsockname failed, error #%d", {int64_t(WSocket_WSAGetLastError())});
    return;
  }
  Endpoint().FLocalPortNumber = WSocket_ntohs(Bound.Ipv4.sin_port);
  Endpoint().FLocalPort = std::to_string(Endpoint().FLocalPortNumber);
}

void TCustomWSocket::SetLingerOption() {
  if (LingerOnOff() == wsLingerNoSet) return;
  if (FSocketHandle == INVALID_SOCKET) {
    RaiseException("Cannot set linger option at this time");
    return;
  }
  WSALINGER Linger{uint16_t(LingerOnOff()), uint16_t(LingerTimeout())};
  if (WSocket_setsockopt(FSocketHandle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Linger),
                         int(sizeof Linger)) == SOCKET_ERROR)
    SocketError("setsockopt(SO_LINGER)");
}

// ---------------------------------------------------------------- serving

void TCustomWSocket::Listen() {
  if (!EndpointSettingsGiven(true)) return;
  if (!ResolveEndpoint(HostText(), PortText(), false, "listen: ")) return;

  DeleteBufferedData();

  FSocketHandle = WSocket_socket(AddrFamily(), SocketType(), ProtoNumber());
  if (FSocketHandle == INVALID_SOCKET) {
    SocketError("socket");
    return;
  }
  if (AddrFamily() == AF_INET6 && SocketFamily() != sfIPv6) {
    // Dual stack: IPv4 clients reach an IPv6 listener as ::ffff:a.b.c.d.
    const int32_t Off = 0;
    WSocket_setsockopt(FSocketHandle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&Off), int(sizeof Off));
  }

  if (WSocket_bind(FSocketHandle, reinterpret_cast<const sockaddr*>(&Endpoint().FSockAddr), SockAddrLen()) != 0) {
    // No handle is left behind, whether or not the report raises; the code
    // is kept across the close for the report.
    int Code = WSocket_WSAGetLastError();
    SOCKET Failed = FSocketHandle;
    FSocketHandle = INVALID_SOCKET;
    WSocket_closesocket(Failed);
    WSocket_WSASetLastError(Code);
    SocketError("Bind");
    return;
  }
  ChangeStateOfNewSocket(wsBound);

  if (SocketType() == SOCK_DGRAM) {
    ChangeStateOfNewSocket(wsListening);
    ChangeStateOfNewSocket(wsConnected);
    TriggerSessionConnected(0);
  } else {
    if (WSocket_listen(FSocketHandle, ListenBacklog()) != 0) {
      SocketError("Listen");
      return;
    }
    ChangeStateOfNewSocket(wsListening);
  }

  if (WSocket_WSAAsyncSelect(FSocketHandle, FHiddenWindow, WM_ASYNCSELECT, kListenMask) != 0)
    SocketError("WSAASyncSelect");
}

SOCKET TCustomWSocket::Accept() {
  if (FState != wsListening) {
    WSocket_WSASetLastError(WSAEINVAL);
    SocketError("not a listening socket");
    return INVALID_SOCKET;
  }
  int Len = SockAddrLen();
  Endpoint().FAcceptedHandle = WSocket_accept(FSocketHandle, reinterpret_cast<sockaddr*>(&Endpoint().FSockAddr), &Len);
  if (Endpoint().FAcceptedHandle == INVALID_SOCKET) {
    // Out of descriptors or buffers: a passing shortage, not the listener's
    // end. Its report keeps the listener open also when it escapes the
    // handler (HandleBackGroundException); the next connection to come is
    // announced as usual.
    const int Code = WSocket_WSAGetLastError();
    Endpoint().FAcceptOutOfResources = Code == WSAEMFILE || Code == WSAENOBUFS;
    SocketError("Accept");
    return INVALID_SOCKET;
  }
  Endpoint().FAcceptOutOfResources = false;
  return Endpoint().FAcceptedHandle;
}

void TCustomWSocket::Dup(SOCKET NewHSocket) {
  if (NewHSocket == 0 || NewHSocket == INVALID_SOCKET) {
    WSocket_WSASetLastError(WSAEINVAL);
    SocketError("Dup");
    return;
  }
  if (FState != wsClosed) {
    SOCKET Old = FSocketHandle;
    FSocketHandle = INVALID_SOCKET;
    // A state left open by a failed close may have no handle any more; there
    // is nothing to release then.
    if (Old != INVALID_SOCKET && WSocket_closesocket(Old) != 0) {
      SocketError("Dup (closesocket)");
      return;
    }
    ChangeState(wsClosed);
  }
  FSocketHandle = NewHSocket;
  SetLingerOption();
  if (WSocket_WSAAsyncSelect(FSocketHandle, FHiddenWindow, WM_ASYNCSELECT, kConnectedMask) != 0) {
    // The object took the handle over: release it rather than keep a handle
    // that nothing selects and that Close (the state is still closed)
    // would never free.
    int Code = WSocket_WSAGetLastError();
    SOCKET Adopted = FSocketHandle;
    FSocketHandle = INVALID_SOCKET;
    WSocket_closesocket(Adopted);
    WSocket_WSASetLastError(Code);
    SocketError("WSAAsyncSelect");
    return;
  }
  ChangeState(wsConnected);
}

// ---------------------------------------------------------------- pausing

void TCustomWSocket::Pause() {
  FPauseActive = true;
  WSocket_WSAAsyncSelect(FSocketHandle, FHiddenWindow, 0, 0);
}

void TCustomWSocket::Resume() {
  FPauseActive = false;
  WSocket_WSAAsyncSelect(FSocketHandle, FHiddenWindow, WM_ASYNCSELECT, kConnectedMask);
  // Winsock announces only its own bytes; a filter's are announced here.
  if (FilterActive() && StreamFilter()->Waiting() > 0)
    PostMessageA(FHiddenWindow, WM_ASYNCSELECT, WPARAM(FSocketHandle), WSAMAKESELECTREPLY(uint16_t(FD_READ), 0));
}

// ---------------------------------------------------------------- closing

void TCustomWSocket::Shutdown(int32_t How) {
  if (FSocketHandle != INVALID_SOCKET) WSocket_shutdown(FSocketHandle, How);
}

void TCustomWSocket::DeleteBufferedData() {
  if (FSendQueueSecret) WipeSendLinks();
  FSendQueue.clear();
  FSpareLinks.clear();
}

void TCustomWSocket::Close() { InternalClose(true, 0); }

// Every socket class's destructor calls this first, so the most derived one
// ends the connection while the whole object still exists: the handlers of
// the close (OnDnsLookupDone for a cancelled look-up, OnChangeState,
// OnSessionClosed unless the owner is being destroyed) see a complete
// object with every layer's overrides. The destructors after it find
// nothing left to do. A destructor cannot report: a failing close
// (exception or not) still lets the object go.
void TCustomWSocket::CloseForDestruction() noexcept {
  try {
    CancelDnsLookup();
  } catch (...) {
  }
  if (FState != wsClosed) {
    try {
      Close();
    } catch (...) {
    }
  }
}

void TCustomWSocket::Abort() {
  CancelDnsLookup();
  DeleteBufferedData();
  if (FState == wsConnected && ProtoNumber() == IPPROTO_TCP) {
    Endpoint().FLingerOnOff = wsLingerOff;
    SetLingerOption();
  }
  InternalClose(false, 0);
}

void TCustomWSocket::InternalClose(bool bShut, uint16_t Error) {
  // Queued secrets can no longer go out: they go now.
  if (FSendQueueSecret) DeleteBufferedData();
  if (FSocketHandle == INVALID_SOCKET) {
    if (FState != wsClosed) {
      ChangeState(wsClosed);
      AssignDefaultValue();
    }
    return;
  }
  if (FState == wsClosed) return;

  if (FilterActive()) StreamFilter()->Closing(bShut);
  if (bShut) Shutdown(1);

  // Out of FSocketHandle first, so notifications still queued for it are
  // ignored from here on.
  SOCKET Handle = FSocketHandle;
  FSocketHandle = INVALID_SOCKET;
  for (;;) {
    if (WSocket_closesocket(Handle) == 0) break;
    int Code = WSocket_WSAGetLastError();
    FLastError = Code;
    if (Code == WSAEWOULDBLOCK) {
      // A lingering close still sending: let the thread run and try again.
      MessagePump();
      WaitMessageTimeout(kWaitPassMs);
      continue;
    }
    if (Code == WSANOTINITIALISED) break;
    SocketError("Disconnect (closesocket)");
    return;
  }

  // The reset belongs to this close whatever the handlers do; without it
  // the next connection could not report its own end. Its own failure is
  // no failure of the close.
  const auto reset = detail::OnScopeExit([this] {
    try {
      AssignDefaultValue();
    } catch (...) {
    }
  });
  ChangeState(wsClosed);
  if (!IsBeingDestroyed() && !FClosedEventFired && OnSessionClosed) {
    FClosedEventFired = true;
    TriggerSessionClosed(Error);
  }
}

// ---------------------------------------------------------------- waiting

void TCustomWSocket::Flush() {
  while (FSocketHandle != INVALID_SOCKET && !FQueueDrained) {
    // A send failure other than a lost connection would fail the same way on
    // every pass (an OnError handler keeps it from raising): it ends the wait.
    FSendFailed = false;
    // While paused no FD_WRITE is handled: each pass tries again itself.
    if (FPauseActive) TryToSend();
    else SendQueued();
    if (FSendFailed) return;
    MessagePump();
    if (FSocketHandle != INVALID_SOCKET && !FQueueDrained) WaitMessageTimeout(kWaitPassMs);
  }
}

void TCustomWSocket::WaitForClose() {
  while (FSocketHandle != INVALID_SOCKET && FState != wsClosed) {
    MessagePump();
    uint32_t Waiting = 0;
    if (WSocket_ioctlsocket(FSocketHandle, long(FIONREAD), &Waiting) == SOCKET_ERROR) break;
    if (Waiting > 0) TriggerDataAvailable(0);
    char Probe = 0;
    int32_t Got = DoRecv(&Probe, 0, 0);
    if (Got < 0) {
      FLastError = WSocket_WSAGetLastError();
      if (FLastError != WSAEWOULDBLOCK) break;
    } else {
      // A zero-length read succeeds both when the peer has closed and when
      // bytes are still waiting; only the first ends the wait (the error
      // code is stale after a successful call and decides nothing).
      Waiting = 0;
      if (FSocketHandle == INVALID_SOCKET ||
          WSocket_ioctlsocket(FSocketHandle, long(FIONREAD), &Waiting) == SOCKET_ERROR || Waiting == 0)
        break;
    }
    MessagePump();
    if (FSocketHandle != INVALID_SOCKET && FState != wsClosed) WaitMessageTimeout(kWaitPassMs);
  }
}

}  // namespace brelvik
