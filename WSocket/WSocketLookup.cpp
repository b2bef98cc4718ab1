// Asynchronous host look-ups: Winsock resolves on its own and posts the
// completion (task handle, error) to the socket's hidden window, having
// written the host entry into FHostEntryBuffer first. A socket runs at most
// one look-up; a completion whose handle is not the current one belongs to a
// cancelled or replaced look-up and is dropped.
#include <cstring>
#include <string>

#include "WSocket.h"
#include "WSocketInternal.h"

namespace brelvik {

namespace {

// Longest name or dotted address accepted, as for the blocking routines.
constexpr size_t kMaxLookupText = 256;

bool IsIPv6LiteralAsIs(const std::string& Text) {
  return Text.find(':') != std::string::npos && TrimText(Text) == Text && WSocketIsIPv6Literal(Text);
}

// Appends the address of every record of an addrinfo chain that Winsock laid
// out in Buffer (of any alignment: the records are copied out), each once.
// A pointer that leads outside the buffer ends the walk.
void AddAddrInfoAddresses(const char* Buffer, size_t Size, TStringList& List) {
  const char* At = Buffer;
  for (int Guard = 0; At && Guard < 1024; ++Guard) {
    if (At < Buffer || At + sizeof(addrinfo) > Buffer + Size) return;
    addrinfo ai;
    std::memcpy(&ai, At, sizeof ai);
    const char* Addr = reinterpret_cast<const char*>(ai.ai_addr);
    if (!Addr || Addr < Buffer || ai.ai_addrlen > sizeof(SOCKADDR_INET) || Addr + ai.ai_addrlen > Buffer + Size) return;
    SOCKADDR_INET A{};
    std::memcpy(&A, Addr, ai.ai_addrlen);
    const std::string Text = WSocketAddrText(A);
    if (!Text.empty() && List.IndexOf(Text) < 0) List.Add(Text);
    At = reinterpret_cast<const char*>(ai.ai_next);
  }
}

}  // namespace

// Common start of both look-ups. Refused arguments leave an outstanding
// look-up and the results alone; otherwise the replaced look-up is cancelled
// without an event (a completion of it already queued no longer matches
// FLookupRequest) and the results are emptied.
bool TCustomWSocket::BeginLookup(const std::string& Text, const char* TooLongMessage) {
  if (Text.empty() || Text.size() > kMaxLookupText) {
    RaiseException(Text.empty() ? "DNS lookup: invalid host name." : TooLongMessage);
    TriggerDNSLookupDone(WSAEINVAL);
    return false;
  }
  TLookupState& L = Lookup();
  if (L.FLookupRequest != 0) {
    WSocket_WSACancelAsyncRequest(L.FLookupRequest);
    L.FLookupRequest = 0;
  }
  L.FDnsResult.clear();
  L.FDnsResultList.Clear();
  return true;
}

void TCustomWSocket::DnsLookup(const std::string& HostName) {
  if (!BeginLookup(HostName, "DNS lookup: host name too long.")) return;

  // A dotted address needs no look-up: answer in its canonical form at once.
  uint32_t ip = WSocket_inet_addr(HostName.c_str());
  if (ip != WINSOCK_INADDR_NONE) {
    in_addr a;
    a.s_addr = ip;
    Lookup().FDnsResult = WSocket_inet_ntoa(a);
    TriggerDNSLookupDone(0);
    return;
  }
  // So does an IPv6 literal (with or without brackets), taken as it stands
  // like the dotted form (untrimmed).
  if (IsIPv6LiteralAsIs(HostName)) {
    Lookup().FDnsResult = WSocketAddrText(WSocketResolveHostAddrs(HostName, sfAny).front());
    TriggerDNSLookupDone(0);
    return;
  }

  // IPv4 only asks as before; otherwise both families (or IPv6) come back,
  // in the system's order.
  TLookupState& L = Lookup();
  L.FAddrInfoLookup = SocketFamily() != sfIPv4;
  if (L.FAddrInfoLookup) {
    if (!L.FAddrInfoBuffer) L.FAddrInfoBuffer = std::make_unique<char[]>(kAddrInfoBufferSize);
    L.FLookupRequest = WSocket_WSAAsyncGetAddrInfo(FHiddenWindow, WM_ASYNCGETHOSTBYNAME, HostName.c_str(),
                                                   SocketFamily() == sfIPv6 ? AF_INET6 : AF_UNSPEC,
                                                   L.FAddrInfoBuffer.get(), kAddrInfoBufferSize);
    if (L.FLookupRequest == 0)
      RaiseExceptionFmt("%s: can't start DNS lookup, error #%d", {HostName, int64_t(WSocket_WSAGetLastError())});
    return;
  }
  char* Entry = HostEntryBuffer();
  L.FLookupRequest = WSocket_WSAAsyncGetHostByName(FHiddenWindow, WM_ASYNCGETHOSTBYNAME, HostName.c_str(), Entry,
                                                   kHostEntryBufferSize);
  if (L.FLookupRequest == 0)
    RaiseExceptionFmt("%s: can't start DNS lookup, error #%d", {HostName, int64_t(WSocket_WSAGetLastError())});
}

void TCustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
  if (!BeginLookup(HostAddr, "DNS lookup: host address too long.")) return;

  char* Entry = HostEntryBuffer();
  if (IsIPv6LiteralAsIs(HostAddr)) {
    const SOCKADDR_INET A = WSocketResolveHostAddrs(HostAddr, sfIPv6).front();
    Lookup().FLookupRequest = WSocket_WSAAsyncGetHostByAddr(FHiddenWindow, WM_ASYNCGETHOSTBYADDR,
                                                            reinterpret_cast<const char*>(&A.Ipv6.sin6_addr), 16,
                                                            AF_INET6, Entry, kHostEntryBufferSize);
    if (Lookup().FLookupRequest == 0)
      RaiseExceptionFmt("%s: can't start DNS lookup, error #%d", {HostAddr, int64_t(WSocket_WSAGetLastError())});
    return;
  }
  // Not checked on purpose: a text that is no address looks up 255.255.255.255.
  uint32_t ip = WSocket_inet_addr(HostAddr.c_str());
  Lookup().FLookupRequest =
      WSocket_WSAAsyncGetHostByAddr(FHiddenWindow, WM_ASYNCGETHOSTBYADDR, reinterpret_cast<const char*>(&ip), 4,
                                    AF_INET, Entry, kHostEntryBufferSize);
  if (Lookup().FLookupRequest == 0)
    RaiseExceptionFmt("%s: can't start DNS lookup, error #%d", {HostAddr, int64_t(WSocket_WSAGetLastError())});
}

void TCustomWSocket::CancelDnsLookup() {
  if (LookupRequest() == 0) return;
  HANDLE& Request = Lookup().FLookupRequest;
  if (WSocket_WSACancelAsyncRequest(Request) != 0) {
    Request = 0;
    SocketError("WSACancelAsyncRequest");
    return;
  }
  Request = 0;
  if (!IsBeingDestroyed()) TriggerDNSLookupDone(WSAEINTR);
}

void TCustomWSocket::WMAsyncGetHostByName(TMessage& msg) {
  // Task handles are never 0, so nothing matches while no look-up runs.
  if (LookupRequest() == 0 || HANDLE(msg.WParam) != LookupRequest()) return;
  TLookupState& L = Lookup();
  L.FLookupRequest = 0;
  uint16_t Error = WSAGETASYNCERROR(msg.LParam);
  if (Error == 0 && L.FAddrInfoLookup) {
    AddAddrInfoAddresses(L.FAddrInfoBuffer.get(), kAddrInfoBufferSize, L.FDnsResultList);
    if (L.FDnsResultList.Count() == 0) Error = WSANO_DATA;
    else L.FDnsResult = L.FDnsResultList.Strings(0);
  } else if (Error == 0) {
    AddHostAddresses(reinterpret_cast<const hostent*>(HostEntryBuffer()), L.FDnsResultList);
    // An entry without any address is no answer: report it as "no data".
    if (L.FDnsResultList.Count() == 0) Error = WSANO_DATA;
    else L.FDnsResult = L.FDnsResultList.Strings(0);
  }
  TriggerDNSLookupDone(Error);
}

void TCustomWSocket::WMAsyncGetHostByAddr(TMessage& msg) {
  if (LookupRequest() == 0 || HANDLE(msg.WParam) != LookupRequest()) return;
  TLookupState& L = Lookup();
  L.FLookupRequest = 0;
  uint16_t Error = WSAGETASYNCERROR(msg.LParam);
  if (Error == 0) {
    // The buffer need not be aligned for a hostent: copy the record out.
    hostent he;
    std::memcpy(&he, HostEntryBuffer(), sizeof he);
    if (he.h_name) {
      L.FDnsResult = he.h_name;
      L.FDnsResultList.Clear();
      L.FDnsResultList.Add(L.FDnsResult);
    } else {
      Error = WSANO_DATA;  // an entry without a name answers nothing (and must not be read)
    }
  }
  TriggerDNSLookupDone(Error);
}

}  // namespace brelvik
