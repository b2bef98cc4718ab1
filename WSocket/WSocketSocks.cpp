// SOCKS client layer, settings and set-up: the proxy settings, Connect and
// Listen through the proxy, the close hook and the SOCKS events. The
// negotiation itself is in WSocketSocksNegotiation.cpp.

#include <string>

#include "WSocket.h"
#include "WSocketInternal.h"
#include "detail/ScopeGuard.h"
#include "detail/Text.h"

namespace brelvik {

TCustomSocksWSocket::TCustomSocksWSocket(TComponent* AOwner) : TCustomWSocket(AOwner) {
  // The base constructor ran only its own defaults; the SOCKS ones start as
  // the member initialisers give them, which are the same values that
  // AssignDefaultValue restores after a close.
}

const TClassInfo& TCustomSocksWSocket::StaticClassInfo() {
  static const TClassInfo info("TCustomSocksWSocket", &TCustomWSocket::StaticClassInfo());
  return info;
}

void TCustomSocksWSocket::AssignDefaultValue() {
  TCustomWSocket::AssignDefaultValue();
  SetSocksPhase(socksData);
  FSocksPendingCount = 0;
  FSocksServerSet = false;
  if (!FSocks) return;
  // The credentials stay; the endpoint of the proxy lasts one connection.
  FSocks->FSocksServer.clear();
  FSocks->FSocksPort.clear();
  FSocks->FSocksLevel.assign(1, '5');  // "5"; the literal draws a false -Wrestrict from GCC 12 here
  FSocks->FSocksPortSet = false;
}

void TCustomSocksWSocket::SetSocksLevel(const std::string& NewValue) {
  if (!OnlyWhileClosed("Can't change socks level if not closed")) return;
  TSocksLayerState& S = Socks();
  if (NewValue == "4" || NewValue == "5" || NewValue == "4A" || NewValue == "4a") {
    S.FSocksLevel = NewValue == "4a" ? std::string("4A") : NewValue;
    return;
  }
  RaiseException("Invalid socks level. Must be 4, 4A or 5.");
}

// The known flags of the remote address and port stand for the proxy's in
// proxy mode and for the destination's otherwise. Changing the proxy settings
// forgets them, so that neither mode can connect to an endpoint resolved for
// the other (they are otherwise cleared only by a close).
void TCustomSocksWSocket::SetSocksServer(const std::string& sServer) {
  if (!OnlyWhileClosed("Can't change socks server if not closed")) return;
  TSocksLayerState& S = Socks();
  S.FSocksServer = TrimText(sServer);
  FSocksServerSet = !S.FSocksServer.empty();
  Endpoint().FHostKnown = false;
  Endpoint().FPortKnown = false;
}

void TCustomSocksWSocket::SetSocksPort(const std::string& sPort) {
  if (!OnlyWhileClosed("Can't change socks port if not closed")) return;
  TSocksLayerState& S = Socks();
  S.FSocksPort = TrimText(sPort);
  S.FSocksPortSet = !S.FSocksPort.empty();
  Endpoint().FHostKnown = false;
  Endpoint().FPortKnown = false;
}

void TCustomSocksWSocket::Listen() {
  if (FSocksServerSet) {
    RaiseException("listening is not supported thru socks server");
    return;
  }
  TCustomWSocket::Listen();
}

void TCustomSocksWSocket::Connect() {
  if (!FSocksServerSet) {
    TCustomWSocket::Connect();
    return;
  }
  TSocksLayerState& S = Socks();
  const SOCKET handleBefore = FSocketHandle;
  const bool idle = FSocketHandle == INVALID_SOCKET || FState == wsClosed;
  // A refused Connect opens nothing. The address and port it may have
  // resolved for the proxy must not be taken later for a direct
  // connection's, so they are forgotten on every refusal of an idle socket.
  auto forgetProxyEndpoint = [this, idle] {
    if (idle) {
      Endpoint().FHostKnown = false;
      Endpoint().FPortKnown = false;
    }
  };

  if (detail::LowerText(ProtoText()) != "tcp") {
    forgetProxyEndpoint();
    RaiseException("tcp is the only protocol supported thru socks server");
    return;
  }
  // SOCKS 4 and 4A carry IPv4 addresses only: refused before anything is sent.
  const bool level4 = !S.FSocksLevel.empty() && S.FSocksLevel[0] == '4';
  if (level4 && (SocketFamily() == sfIPv6 || WSocketIsIPv6Literal(HostText()))) {
    forgetProxyEndpoint();
    RaiseException("SOCKS " + S.FSocksLevel + " cannot reach an IPv6 destination (use SOCKS 5)");
    return;
  }
  // SOCKS 5 sends an IPv6 literal as an address; a name goes to the proxy to
  // resolve unless a family is chosen, which only the client can honour.
  S.FSocksDestResolved = false;
  if (!level4 && Endpoint().FHostGiven) {
    const std::string dest = TrimText(HostText());
    const bool v6 = dest.find(':') != std::string::npos;
    const bool name = !v6 && !dest.empty() && !IsDecimalDigit(dest[0]);
    if (v6 || (name && SocketFamily() != sfAny)) {
      try {
        S.FSocksDest = WSocketResolveHostAddrs(dest, SocketFamily()).front();
      } catch (Exception& E) {
        forgetProxyEndpoint();
        RaiseException("connect: " + E.Message());
        return;
      }
      S.FSocksDestResolved = true;
    }
  }
  // The proxy's address and port go where the destination's would; the
  // destination's port is always resolved, for the request. The family
  // setting is the destination's: the proxy is reached over either.
  const TSocketFamily destFamily = SocketFamily();
  Endpoint().FSocketFamily = sfAny;
  bool proxyResolved = false;
  try {
    proxyResolved = ResolveEndpoint(S.FSocksServer, S.FSocksPort, false, "connect: ");
  } catch (...) {
    Endpoint().FSocketFamily = destFamily;
    throw;
  }
  Endpoint().FSocketFamily = destFamily;
  if (!proxyResolved) {
    forgetProxyEndpoint();
    return;
  }
  try {
    Endpoint().FPortNumber = WSocketResolvePort(PortText(), ProtoText());
  } catch (Exception& E) {
    forgetProxyEndpoint();
    RaiseException("connect: " + E.Message());
    return;
  }

  // When the inherited Connect opens no socket (its own checks refuse, or
  // the socket cannot be made), the phase must not stay set: a later direct
  // Connect would otherwise negotiate with the destination. A refusal on a
  // socket in use must not disturb its negotiation or its data either.
  const TSocksState phaseBefore = FSocksPhase;
  const int32_t replyCountBefore = S.FSocksReplyCount;
  auto undoIfNothingOpened = [&] {
    if (FSocketHandle == handleBefore) {
      SetSocksPhase(phaseBefore);
      S.FSocksReplyCount = replyCountBefore;
      forgetProxyEndpoint();
    }
  };
  SetSocksPhase(socksNegociateMethods);
  S.FSocksReplyCount = 0;
  const auto undo = detail::OnScopeExit(undoIfNothingOpened);
  TCustomWSocket::Connect();
}

void TCustomSocksWSocket::TriggerSessionClosed(uint16_t Error) {
  if (FSocksPhase == socksAuthenticate) TriggerSocksAuthState(socksAuthFailure);
  TCustomWSocket::TriggerSessionClosed(Error);
}

void TCustomSocksWSocket::TriggerSocksConnected(uint16_t Error) {
  if (OnSocksConnected) OnSocksConnected(this, Error);
}

void TCustomSocksWSocket::TriggerSocksError(int32_t Error, const std::string& Msg) {
  if (OnSocksError) OnSocksError(this, Error, Msg);
}

void TCustomSocksWSocket::TriggerSocksAuthState(TSocksAuthState AuthState) {
  if (OnSocksAuthState) OnSocksAuthState(this, AuthState);
}

}  // namespace brelvik
