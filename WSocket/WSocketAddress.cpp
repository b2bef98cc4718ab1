// Addresses of either family: IPv6 literals and their text forms, the
// family-neutral resolution of a host text, and the fallback of Connect over
// the addresses of a name.
//
// The IPv4 rules stay those of WSocketResolveHost: a text that starts with a
// digit and has no colon is a dotted address, and with sfIPv4 a name is
// looked up as before. Everything else goes through getaddrinfo, in the
// system's order.
#include <cstring>
#include <string>
#include <vector>

#include "WSocket.h"
#include "WSocketInternal.h"

namespace brelvik {

namespace {

constexpr size_t kMaxHostText = 256;

// "[x]" -> "x"; anything else unchanged.
std::string WithoutBrackets(const std::string& S) {
  if (S.size() >= 2 && S.front() == '[' && S.back() == ']') return S.substr(1, S.size() - 2);
  return S;
}

bool ParseIPv6(const std::string& Text, SOCKADDR_INET& Out) {
  const std::string Host = WithoutBrackets(Text);
  if (Host.find(':') == std::string::npos || Host.find_first_of("[] ") != std::string::npos) return false;
  // getaddrinfo with a numeric host takes the zone too ("%2", "%lo").
  addrinfo Hints{};
  Hints.ai_family = AF_INET6;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_NUMERICHOST;
  addrinfo* Res = nullptr;
  if (WSocket_getaddrinfo(Host.c_str(), nullptr, &Hints, &Res) != 0 || !Res) return false;
  bool Ok = Res->ai_family == AF_INET6 && Res->ai_addrlen >= sizeof(sockaddr_in6);
  if (Ok) {
    Out = SOCKADDR_INET{};
    std::memcpy(&Out.Ipv6, Res->ai_addr, sizeof(sockaddr_in6));
    Out.Ipv6.sin6_port = 0;
  }
  WSocket_freeaddrinfo(Res);
  return Ok;
}

bool IsV4Mapped(const in6_addr& A) {
  static const uint8_t Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(A.s6_addr, Prefix, sizeof Prefix) == 0;
}

}  // namespace

bool WSocketIsIPv6Literal(const std::string& Host) {
  SOCKADDR_INET A;
  return ParseIPv6(TrimText(Host), A);
}

std::string WSocketAddrText(const SOCKADDR_INET& Addr) {
  if (Addr.si_family == AF_INET) return WSocket_inet_ntoa(Addr.Ipv4.sin_addr);
  if (Addr.si_family != AF_INET6) return std::string();
  const in6_addr& A = Addr.Ipv6.sin6_addr;
  if (IsV4Mapped(A)) {
    in_addr V4;
    std::memcpy(&V4, A.s6_addr + 12, 4);
    return WSocket_inet_ntoa(V4);
  }
  char Buf[64] = {};
  if (!WSocket_inet_ntop(AF_INET6, &A, Buf, sizeof Buf)) return std::string();
  std::string Text = Buf;
  if (Addr.Ipv6.sin6_scope_id != 0) Text += "%" + std::to_string(Addr.Ipv6.sin6_scope_id);
  return Text;
}

std::string WSocketAddrText(const sockaddr* Addr, int32_t AddrLen) {
  if (!Addr) return std::string();
  SOCKADDR_INET A{};
  if (Addr->sa_family == AF_INET && AddrLen >= int32_t(sizeof(sockaddr_in)))
    std::memcpy(&A.Ipv4, Addr, sizeof(sockaddr_in));
  else if (Addr->sa_family == AF_INET6 && AddrLen >= int32_t(sizeof(sockaddr_in6)))
    std::memcpy(&A.Ipv6, Addr, sizeof(sockaddr_in6));
  else return std::string();
  return WSocketAddrText(A);
}

std::string WSocketHostPortText(const std::string& Host, const std::string& Port) {
  const std::string H = WithoutBrackets(TrimText(Host));
  const bool V6 = H.find(':') != std::string::npos;
  if (Port.empty()) return V6 ? "[" + H + "]" : H;
  return (V6 ? "[" + H + "]" : H) + ":" + Port;
}

bool WSocketSplitHostPort(const std::string& Text, std::string& Host, std::string& Port) {
  Host.clear();
  Port.clear();
  if (Text.empty()) return false;
  if (Text.front() == '[') {
    const size_t Close = Text.find(']');
    if (Close == std::string::npos || Close == 1) return false;
    Host = Text.substr(1, Close - 1);
    if (Close + 1 == Text.size()) return WSocketIsIPv6Literal(Host);
    if (Text[Close + 1] != ':' || Close + 2 == Text.size()) return false;
    Port = Text.substr(Close + 2);
    return WSocketIsIPv6Literal(Host);
  }
  const size_t First = Text.find(':');
  if (First == std::string::npos) {
    Host = Text;
    return true;
  }
  if (Text.find(':', First + 1) != std::string::npos) {
    // More than one colon: only a bare IPv6 literal, which has no port.
    Host = Text;
    return WSocketIsIPv6Literal(Text);
  }
  if (First == 0 || First + 1 == Text.size()) return false;
  Host = Text.substr(0, First);
  Port = Text.substr(First + 1);
  return true;
}

std::vector<SOCKADDR_INET> WSocketResolveHostAddrs(const std::string& Host, TSocketFamily Family) {
  if (Host.empty() || Host.size() > kMaxHostText)
    throw ESocketException("WSocketResolveHost: '" + Host + "' Invalid Hostname.");
  const std::string Text = std::string(TrimText(Host).c_str());
  std::vector<SOCKADDR_INET> Result;
  SOCKADDR_INET A{};
  if (Text.find(':') != std::string::npos) {
    if (!ParseIPv6(Text, A)) throw ESocketException("WSocketResolveHost: '" + Host + "' Invalid IP address.");
    if (Family == sfIPv4) throw ESocketException("WSocketResolveHost: '" + Host + "' is not an IPv4 address.");
    Result.push_back(A);
    return Result;
  }
  if ((!Text.empty() && IsDecimalDigit(Text[0])) || Family == sfIPv4) {
    // The IPv4 rules, messages included.
    A.Ipv4.sin_family = AF_INET;
    A.Ipv4.sin_addr = WSocketResolveHost(Host);
    if (Family == sfIPv6) throw ESocketException("WSocketResolveHost: '" + Host + "' is not an IPv6 address.");
    Result.push_back(A);
    return Result;
  }
  addrinfo Hints{};
  Hints.ai_family = Family == sfIPv6 ? AF_INET6 : AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Res = nullptr;
  if (WSocket_getaddrinfo(Text.c_str(), nullptr, &Hints, &Res) != 0)
    throw ESocketException("WSocketResolveHost: Cannot convert host address '%s'", {Host});
  for (addrinfo* ai = Res; ai; ai = ai->ai_next) {
    SOCKADDR_INET R{};
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in))
      std::memcpy(&R.Ipv4, ai->ai_addr, sizeof(sockaddr_in));
    else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6))
      std::memcpy(&R.Ipv6, ai->ai_addr, sizeof(sockaddr_in6));
    else continue;
    R.Ipv4.sin_port = 0;  // the same place in both records
    Result.push_back(R);
  }
  WSocket_freeaddrinfo(Res);
  if (Result.empty()) throw ESocketException("WSocketResolveHost: Cannot convert host address '%s'", {Host});
  return Result;
}

// ---------------------------------------------------------------- the socket's side

void TCustomWSocket::SetSocketFamily(TSocketFamily Value) {
  if (!OnlyWhileClosed("Cannot change SocketFamily if not closed")) return;
  Endpoint().FSocketFamily = Value;
  Endpoint().FHostKnown = false;
}

void TCustomWSocket::ResolveHostAddress(const std::string& HostText) {
  TEndpointState& E = Endpoint();
  SOCKADDR_INET& SockAddr = E.FSockAddr;
  const uint16_t PortNet = SockAddr.Ipv4.sin_port;  // at the same place in both records
  E.FConnectAddrs.reset();
  const std::string Text = TrimText(HostText);
  // The IPv4 path of before, untouched: dotted addresses, and names when
  // only IPv4 is wanted.
  if (Text.find(':') == std::string::npos && SocketFamily() != sfIPv6 &&
      ((!Text.empty() && IsDecimalDigit(Text[0])) || SocketFamily() == sfIPv4)) {
    const in_addr A = WSocketResolveHost(HostText);
    SockAddr = SOCKADDR_INET{};
    SockAddr.Ipv4.sin_family = AF_INET;
    SockAddr.Ipv4.sin_addr = A;
    SockAddr.Ipv4.sin_port = PortNet;
    Endpoint().FAddrFamily = AF_INET;
    return;
  }
  std::vector<SOCKADDR_INET> Addrs = WSocketResolveHostAddrs(HostText, SocketFamily());
  SockAddr = Addrs.front();
  SockAddr.Ipv4.sin_port = PortNet;
  Endpoint().FAddrFamily = SockAddr.si_family;
  if (Addrs.size() > 1) {
    // Bounded: a name with a long list of addresses is tried this far.
    if (Addrs.size() > size_t(kMaxConnectAddresses)) Addrs.resize(size_t(kMaxConnectAddresses));
    E.FConnectAddrs = std::make_unique<TConnectAddrs>();
    E.FConnectAddrs->Addrs = std::move(Addrs);
    E.FConnectAddrs->Next = 1;
  }
}

void TCustomWSocket::TriggerConnectAttemptFailed(const std::string& Addr, uint16_t Error) {
  if (OnConnectAttemptFailed) OnConnectAttemptFailed(this, Addr, Error);
}

int TCustomWSocket::OpenNextStream() {
  const SOCKET Opened = WSocket_socket(AddrFamily(), SocketType(), ProtoNumber());
  if (Opened == INVALID_SOCKET) return WSocket_WSAGetLastError();
  // The failed attempt's socket goes only now, so a connection that cannot
  // even open a socket for its next address still has one to close.
  const SOCKET Old = FSocketHandle;
  FSocketHandle = Opened;
  if (Old != INVALID_SOCKET) WSocket_closesocket(Old);
  const int32_t On = -1;
  if (LingerOnOff() != wsLingerNoSet) {
    WSALINGER Linger{uint16_t(LingerOnOff()), uint16_t(LingerTimeout())};
    if (WSocket_setsockopt(FSocketHandle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Linger),
                           int(sizeof Linger)) == SOCKET_ERROR)
      return WSocket_WSAGetLastError();
  }
  for (int Option : {SO_KEEPALIVE, SO_REUSEADDR})
    if (WSocket_setsockopt(FSocketHandle, SOL_SOCKET, Option, reinterpret_cast<const char*>(&On), int(sizeof On)) ==
        SOCKET_ERROR)
      return WSocket_WSAGetLastError();
  if (Endpoint().FLocalPortNumber != 0) {
    SOCKADDR_INET Local{};
    Local.si_family = sa_family_t(AddrFamily());
    Local.Ipv4.sin_port = WSocket_htons(uint16_t(Endpoint().FLocalPortNumber));
    if (WSocket_bind(FSocketHandle, reinterpret_cast<const sockaddr*>(&Local), SockAddrLen()) != 0)
      return WSocket_WSAGetLastError();
  }
  constexpr long kConnectMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  if (WSocket_WSAAsyncSelect(FSocketHandle, FHiddenWindow, WM_ASYNCSELECT, kConnectMask) != 0)
    return WSocket_WSAGetLastError();
  if (WSocket_connect(FSocketHandle, reinterpret_cast<const sockaddr*>(&Endpoint().FSockAddr), SockAddrLen()) == 0)
    return 0;
  const int Code = WSocket_WSAGetLastError();
  return Code == WSAEWOULDBLOCK ? 0 : Code;
}

bool TCustomWSocket::ConnectNextAddress(uint16_t& Error) {
  for (TConnectAddrs* Next = ConnectAddrs(); Next && Next->Next < Next->Addrs.size() && SocketType() == SOCK_STREAM;
       Next = ConnectAddrs()) {
    const SOCKET Before = FSocketHandle;
    TriggerConnectAttemptFailed(WSocketAddrText(Endpoint().FSockAddr), Error);
    // The handler may have closed the socket or started something else.
    if (FSocketHandle != Before || FState == wsClosed || !ConnectAddrs()) return true;
    SOCKADDR_INET& SockAddr = Endpoint().FSockAddr;
    const uint16_t PortNet = SockAddr.Ipv4.sin_port;
    SockAddr = Next->Addrs[Next->Next++];
    SockAddr.Ipv4.sin_port = PortNet;
    Endpoint().FAddrFamily = SockAddr.si_family;
    const int Code = OpenNextStream();
    if (Code == 0) return true;
    Error = uint16_t(Code);
  }
  return false;
}

// ---------------------------------------------------------------- either family's records

std::string TCustomWSocket::GetXAddr() {
  if (FState != wsBound && FState != wsConnected && FState != wsListening) return "error";
  SOCKADDR_INET A{};
  int Len = int(sizeof A);
  if (WSocket_getsockname(FSocketHandle, reinterpret_cast<sockaddr*>(&A), &Len) != 0) return "error";
  return WSocketAddrText(A);
}

int32_t TCustomWSocket::ReceiveFrom(void* Buffer, int32_t BufferSize, sockaddr_storage& From, int32_t& FromLen) {
  int Len = FromLen;
  int32_t n = WSocket_recvfrom(FSocketHandle, static_cast<char*>(Buffer), BufferSize, 0,
                               reinterpret_cast<sockaddr*>(&From), &Len);
  FromLen = Len;
  if (n < 0) FLastError = WSocket_WSAGetLastError();
  else FReadCount += n;
  return n;
}

int32_t TCustomWSocket::SendTo(const sockaddr_storage& Dest, int32_t DestLen, const void* Data, int32_t Len) {
  return WSocket_sendto(FSocketHandle, static_cast<const char*>(Data), Len, SendFlagBits(),
                        reinterpret_cast<const sockaddr*>(&Dest), DestLen);
}

int32_t TCustomWSocket::GetPeerName(sockaddr_storage& Name, int32_t NameLen) {
  if (FState != wsConnected) return -1;
  int Len = NameLen;
  return WSocket_getpeername(FSocketHandle, reinterpret_cast<sockaddr*>(&Name), &Len);
}

int32_t TCustomWSocket::GetSockName(sockaddr_storage& saddr, int32_t& saddrlen) {
  int Len = saddrlen;
  int32_t Result = WSocket_getsockname(FSocketHandle, reinterpret_cast<sockaddr*>(&saddr), &Len);
  saddrlen = Len;
  return Result;
}

}  // namespace brelvik
