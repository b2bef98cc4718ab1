// Endpoint texts of a socket (Addr, Port, Proto, LocalPort), the views of the
// live endpoints, and the blocking routines that turn host, service and
// protocol texts into numbers through the Winsock database calls.
//
// The texts are only stored here; Connect and Listen resolve them when they
// need the numbers, so every setter clears the text's "known" flag.
#include <cstring>
#include <memory>
#include <string>

#include "WSocket.h"
#include "WSocketInternal.h"

namespace brelvik {

namespace {

// Room of the zero-terminated copies handed to the database calls.
constexpr size_t kMaxHostText = 256;  // host names and dotted addresses
constexpr size_t kMaxShortText = 31;  // service and protocol names

// The text as a C string would see it: up to the first zero byte.
std::string AsCString(const std::string& S) { return std::string(S.c_str()); }

}  // namespace

std::string TrimText(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= 32) --e;
  return S.substr(b, e - b);
}

// ---------------------------------------------------------------- host entries

void AddHostAddresses(const hostent* HostEntry, TStringList& List) {
  if (!HostEntry) return;
  hostent he;
  std::memcpy(&he, HostEntry, sizeof he);
  const bool V6 = he.h_addrtype == AF_INET6 && he.h_length == 16;
  if (!(V6 || (he.h_addrtype == AF_INET && he.h_length == 4)) || !he.h_addr_list) return;
  const char* slots = reinterpret_cast<const char*>(he.h_addr_list);
  for (size_t i = 0;; ++i) {
    const char* addr = nullptr;
    std::memcpy(&addr, slots + i * sizeof(char*), sizeof addr);
    if (!addr) break;
    if (V6) {
      SOCKADDR_INET a{};
      a.Ipv6.sin6_family = AF_INET6;
      std::memcpy(&a.Ipv6.sin6_addr, addr, 16);
      List.Add(WSocketAddrText(a));
      continue;
    }
    in_addr a;
    std::memcpy(&a, addr, sizeof a);
    List.Add(WSocket_inet_ntoa(a));
  }
}

// ---------------------------------------------------------------- setters

void TCustomWSocket::SetAddr(const std::string& InetAddr) {
  // Setting the stored value again is harmless even on an open socket.
  if (Endpoint().FHostGiven && InetAddr == HostText()) return;
  if (!OnlyWhileClosed("Cannot change Addr if not closed")) return;
  std::string& Text = Endpoint().FHostText;
  Text = TrimText(InetAddr);
  if (Text.empty()) {
    Endpoint().FHostGiven = false;
  } else {
    Endpoint().FHostKnown = false;
    Endpoint().FHostGiven = true;
  }
}

void TCustomWSocket::SetRemotePort(const std::string& sPort) {
  if (Endpoint().FPortGiven && sPort == PortText()) return;
  if (!OnlyWhileClosed("Cannot change Port if not closed")) return;
  std::string& Text = Endpoint().FPortText;
  Text = TrimText(sPort);
  if (Text.empty()) {
    Endpoint().FPortGiven = false;
  } else {
    Endpoint().FPortKnown = false;
    Endpoint().FPortGiven = true;
  }
}

void TCustomWSocket::SetProto(const std::string& sProto) {
  if (Endpoint().FProtoGiven && sProto == ProtoText()) return;
  if (!OnlyWhileClosed("Cannot change Proto if not closed")) return;
  std::string& Text = Endpoint().FProtoText;
  Text = TrimText(sProto);
  if (Text.empty()) {
    Endpoint().FProtoGiven = false;
  } else {
    Endpoint().FProtoKnown = false;
    Endpoint().FProtoGiven = true;
  }
}

void TCustomWSocket::SetLocalPort(const std::string& sLocalPort) {
  if (!OnlyWhileClosed("Cannot change LocalPort if not closed")) return;
  // Stored as given: an empty or blank text is reported when it is resolved.
  Endpoint().FLocalPort = sLocalPort;
  Endpoint().FLocalPortKnown = false;
}

// ---------------------------------------------------------------- resolution

in_addr WSocketResolveHost(const std::string& InAddr) {
  if (InAddr.empty() || InAddr.size() > kMaxHostText)
    throw ESocketException("WSocketResolveHost: '" + InAddr + "' Invalid Hostname.");
  const std::string host = AsCString(TrimText(InAddr));
  in_addr result{};
  // A leading digit decides: the text is a dotted address, never a name.
  if (!host.empty() && IsDecimalDigit(host[0])) {
    uint32_t ip = WSocket_inet_addr(host.c_str());
    if (ip == WINSOCK_INADDR_NONE && host != "255.255.255.255")
      throw ESocketException("WSocketResolveHost: '" + InAddr + "' Invalid IP address.");
    result.s_addr = ip;  // all bits set for the broadcast address
    return result;
  }
  hostent* he = WSocket_gethostbyname(host.c_str());
  // An entry without any address cannot answer either.
  if (!he || !he->h_addr_list || !he->h_addr_list[0])
    throw ESocketException("WSocketResolveHost: Cannot convert host address '%s'", {InAddr});
  std::memcpy(&result, he->h_addr_list[0], sizeof result);
  return result;
}

uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto) {
  if (Port.empty() || Port.size() > kMaxShortText) throw ESocketException("WSocketResolvePort: Invalid Port.");
  // Numbers need no database: trailing non-digits are ignored, the value wraps.
  if (IsDecimalDigit(Port[0])) return uint16_t(ParseDecimal(Port));
  // The protocol is only read on the name path; a text that cannot fit the
  // database call's buffer is refused rather than cut into another name.
  if (Proto.size() > kMaxShortText) throw ESocketException("WSocketResolvePort: Invalid Protocol.");
  const std::string port = AsCString(TrimText(Port));
  const std::string proto = AsCString(TrimText(Proto));
  servent* se = WSocket_getservbyname(port.c_str(), proto.empty() ? nullptr : proto.c_str());
  if (!se) throw ESocketException("WSocketResolvePort: Cannot convert port '%s'", {Port});
  return WSocket_ntohs(uint16_t(se->s_port));
}

int32_t WSocketResolveProto(const std::string& aProto) {
  const std::string proto = TrimText(aProto);
  // A text of blanks only is no protocol at all, the same as an empty one.
  if (proto.empty() || aProto.size() > kMaxShortText) throw ESocketException("WSocketResolveProto: Invalid Protocol.");
  if (IsDecimalDigit(proto[0])) return ParseDecimal(proto);
  const std::string name = AsCString(proto);
  protoent* pe = WSocket_getprotobyname(name.c_str());
  if (!pe) throw ESocketException("WSocketResolveProto: Cannot convert protocol '%s'", {proto});
  // Winsock's protocol field is a signed 16-bit number.
  return int32_t(int16_t(pe->p_proto));
}

hostent* WSocketGetHostByName(const std::string& Name) {
  // A longer text is no host name; cutting it would look up another one.
  if (Name.size() > kMaxHostText) {
    WSocket_WSASetLastError(WSAENAMETOOLONG);
    return nullptr;
  }
  return WSocket_gethostbyname(AsCString(Name).c_str());
}

hostent* WSocketGetHostByAddr(const std::string& Addr) {
  if (Addr.size() > kMaxHostText) {
    WSocket_WSASetLastError(WSAENAMETOOLONG);
    return nullptr;
  }
  // Not checked on purpose: a text that is no address looks up 255.255.255.255.
  uint32_t ip = WSocket_inet_addr(AsCString(Addr).c_str());
  return brelvik::wsock32::gethostbyaddr(reinterpret_cast<const char*>(&ip), 4, AF_INET);
}

std::string WSocketResolveIp(const std::string& IpAddr) {
  hostent* he = WSocketGetHostByAddr(IpAddr);
  if (!he || !he->h_name) return std::string();
  return he->h_name;
}

std::string LocalHostName() {
  char name[64] = {};
  if (WSocket_gethostname(name, int(sizeof name)) != 0) throw ESocketException("Winsock.GetHostName failed");
  return std::string(name, strnlen(name, sizeof name));
}

namespace {

// One list for the process, refilled by every call; callers never free it.
std::unique_ptr<TStringList> LocalIPStrings;

}  // namespace

void CreateLocalIPStrings() {
  if (!LocalIPStrings) LocalIPStrings = std::make_unique<TStringList>();
}

void FreeLocalIPStrings() { LocalIPStrings.reset(); }

bool LocalIPStringsExist() { return LocalIPStrings != nullptr; }

TStringList& LocalIPList() {
  // A program that links the unit without loading the package has no
  // initialization to create the list, and neither has one after the
  // finalization: the first call makes it then.
  CreateLocalIPStrings();
  LocalIPStrings->Clear();
  hostent* he = WSocketGetHostByName(LocalHostName());
  if (he) AddHostAddresses(he, *LocalIPStrings);
  return *LocalIPStrings;
}

// ---------------------------------------------------------------- live endpoints

std::string TCustomWSocket::GetXPort() {
  std::string result = "error";
  if (FState == wsBound || FState == wsConnected || FState == wsListening) {
    SOCKADDR_INET sin{};  // either family: the port is at the same place
    int len = int(sizeof sin);
    if (WSocket_getsockname(FSocketHandle, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
      result = std::to_string(WSocket_ntohs(sin.Ipv4.sin_port));
  }
  return result;
}

std::string TCustomWSocket::GetPeerAddr() {
  std::string result = "error";
  if (FState == wsConnected) {
    SOCKADDR_INET sin{};
    int len = int(sizeof sin);
    if (WSocket_getpeername(FSocketHandle, reinterpret_cast<sockaddr*>(&sin), &len) == 0) result = WSocketAddrText(sin);
    else SocketError("GetPeerName");
  }
  return result;
}

std::string TCustomWSocket::GetPeerPort() {
  std::string result = "error";
  if (FState == wsConnected) {
    SOCKADDR_INET sin{};
    int len = int(sizeof sin);
    if (brelvik::wsock32::getpeername(FSocketHandle, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
      result = std::to_string((brelvik::wsock32::ntohs)(sin.Ipv4.sin_port));
    else SocketError("GetPeerPort");
  }
  return result;
}

int32_t TCustomWSocket::GetPeerName(sockaddr_in& Name, int32_t NameLen) {
  if (FState != wsConnected) return -1;
  int len = NameLen;
  return WSocket_getpeername(FSocketHandle, reinterpret_cast<sockaddr*>(&Name), &len);
}

int32_t TCustomWSocket::GetSockName(sockaddr_in& saddr, int32_t& saddrlen) {
  int len = saddrlen;
  int32_t result = WSocket_getsockname(FSocketHandle, reinterpret_cast<sockaddr*>(&saddr), &len);
  saddrlen = len;
  return result;
}

}  // namespace brelvik
