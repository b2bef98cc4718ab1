// Database calls of the Windows Sockets stand-in: host, service and protocol
// look-ups (blocking and asynchronous), the host name and the address text
// conversions.
//
// Host names go to the host's resolver (so /etc/hosts applies), unless a test
// hosts file is set: then only that file is read and no resolver is asked.
// Asynchronous look-ups run on a few worker threads; completion writes the
// host entry into the caller's buffer and posts the message under the same
// lock that a cancel takes, so after a successful cancel nothing is written.
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detail/Text.h"
#include "detail/WinsockInternal.h"
#include "testing/TestingSeams.h"

namespace brelvik {
namespace {

// One host entry: its addresses are all of one family (4 or 16 bytes each).
struct HostData {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<in_addr> addrs;
  // Selects which vector counts: PackedSize and Pack read addrs6 for AF_INET6 and addrs otherwise,
  // so a resolver that fills addrs6 has to set this too.
  int family = AF_INET;
  std::vector<in6_addr> addrs6;  // when family is AF_INET6
};

// Guards the two settings below, which lookup workers and calling threads both reach through
// HostsFilePath.
std::mutex gSettingsMu;
std::string gHostsFile;
// True once the environment has been consulted or SetHostsFile has been called, even if no path
// came of it; after that the variable is not read again.
bool gHostsFileFromEnv = false;
#if BRELVIK_TESTING_SEAMS
// Read by Worker before it resolves, with the lookup lock released, so a test can cancel a look-up
// that is already running.
std::atomic<int> gLookupDelayMs{0};
#endif

// Returns a copy taken under the lock, so a concurrent SetHostsFile can't change the string under
// the caller. An empty result means that the system resolver is to be used.
std::string HostsFilePath() {
  std::lock_guard<std::mutex> g(gSettingsMu);
  if (!gHostsFileFromEnv) {
    gHostsFileFromEnv = true;
    if (const char* e = std::getenv("BRELVIK_HOSTS_FILE"); e && *e && gHostsFile.empty()) gHostsFile = e;
  }
  return gHostsFile;
}

// One usable line of a hosts file. The family says whether addr or addr6 with its scope was
// filled; the other stays zero.
struct HostsLine {
  int family = AF_INET;
  in_addr addr{};
  in6_addr addr6{};
  uint32_t scope = 0;
  std::string name;
  std::vector<std::string> aliases;
};

// An IPv6 text with an optional zone ("fe80::1%2", "fe80::1%eth0").
bool ParseInet6(const std::string& text, in6_addr& addr, uint32_t& scope) {
  // Read as a C string, up to a zero byte, as the IPv4 texts are; the zone
  // too, so that an address and its zone never come from different words.
  std::string host = text.c_str();
  // Set before any return, so a text without a zone gives 0. After a false return the scope may
  // already hold a parsed zone, so callers use the outputs only on true.
  scope = 0;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    const std::string zone = host.substr(pct + 1);
    host.resize(pct);
    if (zone.empty()) return false;
    if (zone.find_first_not_of("0123456789") == std::string::npos) {
      // Ten digits are enough for any 32-bit value, and the limit keeps strtoul from meeting
      // arbitrarily long input. For example, "4294967295" passes, while "4294967296" has ten
      // digits too and is left to the range check below.
      if (zone.size() > 10) return false;
      unsigned long v = std::strtoul(zone.c_str(), nullptr, 10);
      if (v > 0xFFFFFFFFul) return false;
      scope = uint32_t(v);
    } else {
      // A zone that isn't all digits is taken as an interface name. Index 0 is how if_nametoindex
      // reports an unknown interface, so it is refused rather than stored as "no zone".
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return false;
    }
  }
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// Parses the file anew on each call, so edits show up in the next look-up. A file that can't be
// opened yields no lines, which the resolvers then report as host not found rather than asking the
// system.
std::vector<HostsLine> ReadHostsFile(const std::string& path) {
  std::vector<HostsLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream ss(line);
    std::string addr, name;
    // Blank lines and lines with an address but no name end here, so each stored line has a name.
    if (!(ss >> addr >> name)) continue;
    HostsLine h;
    if (inet_pton(AF_INET, addr.c_str(), &h.addr) != 1) {
      // IPv4 is tried first, and a word without a colon is not tried as IPv6. A line whose address
      // fits neither form is dropped without affecting the rest.
      if (addr.find(':') == std::string::npos || !ParseInet6(addr, h.addr6, h.scope)) continue;
      h.family = AF_INET6;
    }
    h.name = name;
    for (std::string a; ss >> a;) h.aliases.push_back(a);
    lines.push_back(std::move(h));
  }
  return lines;
}

// Maps the resolver's h_errno values. Values outside the four cases, such as the negative
// NETDB_INTERNAL, become WSANO_RECOVERY.
int FromHerrno(int h) {
  switch (h) {
    case HOST_NOT_FOUND: return WSAHOST_NOT_FOUND;
    case TRY_AGAIN: return WSATRY_AGAIN;
    case NO_RECOVERY: return WSANO_RECOVERY;
    case NO_DATA: return WSANO_DATA;
    default: return WSANO_RECOVERY;
  }
}

// Copies everything out of he, whose pointers lead into the resolver's scratch buffer and die with
// it. A record that isn't IPv4 leaves addrs empty, which ResolveName turns into WSANO_DATA.
void CopyHostent(const hostent* he, HostData& out) {
  out.name = he->h_name ? he->h_name : "";
  for (char** a = he->h_aliases; a && *a; ++a) out.aliases.push_back(*a);
  if (he->h_addrtype == AF_INET && he->h_length == 4)
    for (char** p = he->h_addr_list; p && *p; ++p) {
      in_addr ia;
      // The address list holds char pointers, so the bytes are copied instead of being read
      // through an in_addr pointer.
      std::memcpy(&ia, *p, 4);
      out.addrs.push_back(ia);
    }
}

// Matches the name against the line's main name and its aliases, so an alias finds the same line
// as the name does.
bool HostsLineNames(const HostsLine& h, const std::string& name) {
  return detail::SameText(h.name, name) || std::any_of(h.aliases.begin(), h.aliases.end(),
                                                       [&](const std::string& a) { return detail::SameText(a, name); });
}

// Name to addresses; returns 0 or a WSA code.
int ResolveName(const std::string& name, HostData& out) {
  if (name.empty()) return WSAHOST_NOT_FOUND;
  std::string path = HostsFilePath();
  if (!path.empty()) {
    in_addr numeric;
    // With a hosts file set, numeric texts are still answered without a matching line; the text
    // itself becomes the entry's name.
    if (inet_aton(name.c_str(), &numeric)) {
      out.name = name;
      out.addrs.push_back(numeric);
      return 0;
    }
    for (const auto& h : ReadHostsFile(path)) {
      if (h.family != AF_INET) continue;  // a host entry of this call holds IPv4 addresses only
      if (!HostsLineNames(h, name)) continue;
      if (out.addrs.empty()) {
        out.name = h.name;
        out.aliases = h.aliases;
      }
      out.addrs.push_back(h.addr);
    }
    return out.addrs.empty() ? WSAHOST_NOT_FOUND : 0;
  }
  std::vector<char> buf(2048);
  for (;;) {
    hostent he{}, *res = nullptr;
    int herr = 0;
    int rc = gethostbyname2_r(name.c_str(), AF_INET, &he, buf.data(), buf.size(), &res, &herr);
    // ERANGE means the scratch buffer was too small. It doubles from 2048 bytes up to 1 MiB, nine
    // doublings at most; at that size ERANGE falls through to the error return below, so the loop
    // ends.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The _r call can return 0 and still leave res null when nothing was found, so both are
    // tested. A zero herr would carry no reason and is taken as host not found.
    if (rc != 0 || !res) return FromHerrno(herr ? herr : HOST_NOT_FOUND);
    CopyHostent(res, out);
    return out.addrs.empty() ? WSANO_DATA : 0;
  }
}

int ResolveAddr(in_addr addr, HostData& out) {
  std::string path = HostsFilePath();
  if (!path.empty()) {
    // The first line with this address wins, and the entry holds just the address asked for, even
    // if the same name appears on other lines.
    for (const auto& h : ReadHostsFile(path))
      if (h.family == AF_INET && h.addr.s_addr == addr.s_addr) {
        out.name = h.name;
        out.aliases = h.aliases;
        out.addrs.push_back(addr);
        return 0;
      }
    return WSAHOST_NOT_FOUND;
  }
  std::vector<char> buf(2048);
  for (;;) {
    hostent he{}, *res = nullptr;
    int herr = 0;
    // Retries with a growing buffer in the same way as ResolveName.
    int rc = gethostbyaddr_r(&addr, 4, AF_INET, &he, buf.data(), buf.size(), &res, &herr);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res) return FromHerrno(herr ? herr : HOST_NOT_FOUND);
    CopyHostent(res, out);
    return 0;
  }
}

int ResolveAddr6(const in6_addr& addr, HostData& out) {
  // Set before any return, because Pack would otherwise look for the result in addrs and lay out
  // an entry with no address.
  out.family = AF_INET6;
  std::string path = HostsFilePath();
  if (!path.empty()) {
    for (const auto& h : ReadHostsFile(path))
      if (h.family == AF_INET6 && std::memcmp(&h.addr6, &addr, sizeof addr) == 0) {
        out.name = h.name;
        out.aliases = h.aliases;
        out.addrs6.push_back(addr);
        return 0;
      }
    return WSAHOST_NOT_FOUND;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = addr;
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name an error. Without it getnameinfo would hand back
  // the numeric text, which would then pass for a host name.
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return rc == EAI_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND;
  out.name = host;
  out.addrs6.push_back(addr);
  return 0;
}

// ---------------------------------------------------------------- family-neutral look-ups

// The WSA code of a getaddrinfo failure.
int FromEai(int e) {
  switch (e) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_NODATA: return WSANO_DATA;
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_MEMORY: return WSAENOBUFS;
    default: return WSANO_RECOVERY;
  }
}

// Zero-initialised, so the port stays 0 until wsock32::getaddrinfo fills it in on its own copy.
SOCKADDR_INET Inet4(in_addr a) {
  SOCKADDR_INET r{};
  r.Ipv4.sin_family = AF_INET;
  r.Ipv4.sin_addr = a;
  return r;
}

SOCKADDR_INET Inet6(const in6_addr& a, uint32_t scope) {
  SOCKADDR_INET r{};
  r.Ipv6.sin6_family = AF_INET6;
  r.Ipv6.sin6_addr = a;
  r.Ipv6.sin6_scope_id = scope;
  return r;
}

// Ports are ignored, but the IPv6 zone counts: fe80::1%1 and fe80::1%2 are different addresses and
// both stay in a result list.
bool SameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
  if (a.si_family != b.si_family) return false;
  if (a.si_family == AF_INET) return a.Ipv4.sin_addr.s_addr == b.Ipv4.sin_addr.s_addr;
  return std::memcmp(&a.Ipv6.sin6_addr, &b.Ipv6.sin6_addr, sizeof(in6_addr)) == 0 &&
         a.Ipv6.sin6_scope_id == b.Ipv6.sin6_scope_id;
}

// A numeric host of either family, as getaddrinfo takes it; false for a name.
bool NumericHost(const std::string& name, int family, SOCKADDR_INET& out) {
  in_addr a4;
  // A family of AF_INET6 skips the IPv4 form, and AF_INET skips the IPv6 form below. inet_aton
  // also takes short forms, so "127.1" is numeric here and means 127.0.0.1.
  if (family != AF_INET6 && inet_aton(name.c_str(), &a4)) {
    out = Inet4(a4);
    return true;
  }
  in6_addr a6;
  uint32_t scope;
  // The colon test keeps ordinary names from being parsed as IPv6.
  if (family != AF_INET && name.find(':') != std::string::npos && ParseInet6(name, a6, scope)) {
    out = Inet6(a6, scope);
    return true;
  }
  return false;
}

// Addresses of NAME for FAMILY (AF_UNSPEC for both), each once, in the
// system's order: the resolver's (its address sorting applies), or the
// test hosts file's order. Returns 0 or a WSA code.
int ResolveAny(const std::string& name, int family, bool numericOnly, std::vector<SOCKADDR_INET>& out,
               std::string* canon) {
  if (name.empty()) return WSAHOST_NOT_FOUND;
  SOCKADDR_INET numeric;
  // Numeric texts are settled before the hosts file or the resolver is consulted, and the text as
  // given serves as the canonical name.
  if (NumericHost(name, family, numeric)) {
    out.push_back(numeric);
    if (canon) *canon = name;
    return 0;
  }
  if (numericOnly) return WSAHOST_NOT_FOUND;
  std::string path = HostsFilePath();
  if (!path.empty()) {
    for (const auto& h : ReadHostsFile(path)) {
      if ((family != AF_UNSPEC && h.family != family) || !HostsLineNames(h, name)) continue;
      SOCKADDR_INET a = h.family == AF_INET ? Inet4(h.addr) : Inet6(h.addr6, h.scope);
      if (std::none_of(out.begin(), out.end(), [&](const SOCKADDR_INET& o) { return SameAddress(o, a); })) {
        // The test on out has to come before the push: only the first accepted line may set the
        // canonical name.
        if (out.empty() && canon) *canon = h.name;
        out.push_back(a);
      }
    }
    return out.empty() ? WSAHOST_NOT_FOUND : 0;
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Fixing one socket type asks for one record per address; with none given, getaddrinfo repeats
  // each address for several socket types.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = canon ? AI_CANONNAME : 0;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) return FromEai(rc);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKADDR_INET a{};
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in))
      a = Inet4(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a = Inet6(s6->sin6_addr, s6->sin6_scope_id);
    } else continue;
    // The linear search keeps the resolver's order, which sorting to remove duplicates would lose.
    if (std::none_of(out.begin(), out.end(), [&](const SOCKADDR_INET& o) { return SameAddress(o, a); }))
      out.push_back(a);
  }
  // getaddrinfo puts the canonical name on the first record only. When it gives none, *canon keeps
  // the caller's value.
  if (canon && res && res->ai_canonname) *canon = res->ai_canonname;
  ::freeaddrinfo(res);
  return out.empty() ? WSANO_DATA : 0;
}

size_t SockAddrLen(const SOCKADDR_INET& a) {
  return a.si_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// An addrinfo chain laid out in a caller's buffer (of any alignment, so every
// record is written with memcpy): per address an addrinfo record at a
// pointer-aligned place followed by its socket address, then the canonical
// name of the first.
constexpr size_t kPtrAlign = alignof(addrinfo);

// Rounds offset up so that base + offset, not offset alone, is aligned. With an alignment of 8, a
// base ending in hex 3 and offset 0, the remainder is 3 and the result 5. The outer modulo adds 0
// instead of 8 when the place is already aligned.
size_t AlignUp(const char* base, size_t offset) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(base) + offset;
  return offset + size_t((kPtrAlign - at % kPtrAlign) % kPtrAlign);
}

// The size depends on where buf lies, so it has to be computed for the very buffer that will be
// packed. On 64-bit Linux, with buf aligned, an IPv4 and an IPv6 address and the name "db" take
// 48+16=64, then 64+48+28=140, then 3 more for the name and its zero byte: 143.
size_t PackedAddrInfoSize(const std::vector<SOCKADDR_INET>& addrs, const std::string& canon, const char* buf) {
  size_t n = 0;
  for (const auto& a : addrs) n = AlignUp(buf, n) + sizeof(addrinfo) + SockAddrLen(a);
  return n + canon.size() + 1;
}

// Does no bounds check of its own: the caller must first have compared PackedAddrInfoSize for this
// same buffer with the space available.
void PackAddrInfo(const std::vector<SOCKADDR_INET>& addrs, const std::string& canon, char* buf) {
  const size_t canonAt = PackedAddrInfoSize(addrs, canon, buf) - canon.size() - 1;
  std::memcpy(buf + canonAt, canon.c_str(), canon.size() + 1);
  size_t n = 0;
  // Offsets are collected in a first pass because each record's ai_next needs the place of the
  // record after it. The steps must match those in PackedAddrInfoSize, or the records would run
  // into the name.
  std::vector<size_t> at;
  for (const auto& a : addrs) {
    n = AlignUp(buf, n);
    at.push_back(n);
    n += sizeof(addrinfo) + SockAddrLen(a);
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    addrinfo ai{};
    ai.ai_family = addrs[i].si_family;
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_protocol = IPPROTO_TCP;
    ai.ai_addrlen = socklen_t(SockAddrLen(addrs[i]));
    ai.ai_addr = reinterpret_cast<sockaddr*>(buf + at[i] + sizeof(addrinfo));
    ai.ai_canonname = i == 0 ? buf + canonAt : nullptr;
    ai.ai_next = i + 1 < addrs.size() ? reinterpret_cast<addrinfo*>(buf + at[i + 1]) : nullptr;
    // Copies only as many bytes of the union as the family uses, which is what the size
    // calculation reserved.
    std::memcpy(buf + at[i] + sizeof(addrinfo), &addrs[i], SockAddrLen(addrs[i]));
    std::memcpy(buf + at[i], &ai, sizeof ai);
  }
}

// A host entry laid out in a caller's buffer: the hostent record at its
// start, the alias and address pointer arrays (at the next pointer-aligned
// place), the 4-byte addresses, then the strings. The caller's buffer may
// be at any address, so the record and the arrays are written with memcpy;
// readers copy the record out the same way.
size_t PointerArrayOffset(const char* buf) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(buf) + sizeof(hostent);
  const uintptr_t align = alignof(char*);
  // Padding that brings the arrays to a pointer boundary. With 8-byte pointers, a 32-byte hostent
  // and a buffer address ending in hex 1, the record also ends at a remainder of 1, so 7 bytes are
  // added and the arrays start at offset 39.
  return sizeof(hostent) + size_t((align - end % align) % align);
}

// Bytes needed to lay out a host entry at buf.
size_t PackedSize(const HostData& d, const char* buf) {
  size_t n = PointerArrayOffset(buf);
  const size_t count = d.family == AF_INET6 ? d.addrs6.size() : d.addrs.size();
  // The two extra slots are the null pointers that end the alias and address arrays. In an aligned
  // buffer with 8-byte pointers, name "db", alias "d1" and one IPv4 address need 32 + 4*8 + 4 + 3
  // + 3 = 74 bytes.
  n += (d.aliases.size() + 1 + count + 1) * sizeof(char*);
  n += d.family == AF_INET6 ? count * 16 : count * 4;
  n += d.name.size() + 1;
  for (const auto& a : d.aliases) n += a.size() + 1;
  return n;
}

// Lays out a host entry whose pointers all point inside buf.
void Pack(const HostData& d, char* buf) {
  char* const aliasv = buf + PointerArrayOffset(buf);
  const bool v6 = d.family == AF_INET6;
  const size_t count = v6 ? d.addrs6.size() : d.addrs.size();
  const size_t addrLen = v6 ? 16 : 4;
  char* const addrv = aliasv + (d.aliases.size() + 1) * sizeof(char*);
  // p is the write position for everything after the arrays: first the addresses, then the strings
  // through putStr, which moves it on.
  char* p = addrv + (count + 1) * sizeof(char*);
  // Stores a pointer bytewise, since the array's place is known only as a char pointer.
  auto putPointer = [](char* array, size_t i, char* value) {
    std::memcpy(array + i * sizeof(char*), &value, sizeof value);
  };
  for (size_t i = 0; i < count; ++i, p += addrLen) {
    if (v6) std::memcpy(p, &d.addrs6[i], 16);
    else std::memcpy(p, &d.addrs[i], 4);
    putPointer(addrv, i, p);
  }
  putPointer(addrv, count, nullptr);
  auto putStr = [&p](const std::string& s) {
    char* at = p;
    std::memcpy(p, s.c_str(), s.size() + 1);
    p += s.size() + 1;
    return at;
  };
  hostent he{};
  he.h_name = putStr(d.name);
  for (size_t i = 0; i < d.aliases.size(); ++i) putPointer(aliasv, i, putStr(d.aliases[i]));
  putPointer(aliasv, d.aliases.size(), nullptr);
  he.h_addrtype = d.family;
  he.h_length = int(addrLen);
  he.h_aliases = reinterpret_cast<char**>(aliasv);
  he.h_addr_list = reinterpret_cast<char**>(addrv);
  // The record goes in last, once the name and both arrays have their final places.
  std::memcpy(buf, &he, sizeof he);
}

// The blocking calls' results live here until the thread's next such call.
struct ThreadRecords {
  std::vector<char> host;
  servent serv{};
  char servBuf[4096];
  protoent proto{};
  char protoBuf[4096];
  char ntoa[16];
};
thread_local ThreadRecords tRecords;

hostent* Store(const HostData& d) {
  // The size is worked out for address 0 because the real buffer doesn't exist yet. The extra
  // alignof(hostent) bytes cover any padding the actual address may need. The assign may
  // reallocate, which ends the life of the thread's previous host entry.
  tRecords.host.assign(PackedSize(d, nullptr) + alignof(hostent), 0);
  Pack(d, tRecords.host.data());
  return reinterpret_cast<hostent*>(tRecords.host.data());
}

// ---------------------------------------------------------------- asynchronous look-ups

enum class TaskKind : uint8_t { ByName, ByAddr, ByAddr6, AddrInfo };

// Callers fill this by position up to buflen, so the order of those fields matters. The name is an
// owned copy, but buf remains the caller's memory and must stay valid until the message arrives or
// the cancel succeeds.
struct Task {
  HANDLE handle;
  HWND hwnd;
  UINT msg;
  TaskKind kind;
  std::string name;
  in_addr addr;
  char* buf;
  int buflen;
  in6_addr addr6{};
  int family = AF_UNSPEC;  // of an AddrInfo look-up
};

// All fields are guarded by mu. The queue holds bare handles, and pending decides whether one is
// still wanted: a cancel erases only the pending entry, and the worker discards the stale handle
// when it reaches it.
struct Lookups {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<HANDLE> queue;
  std::unordered_map<HANDLE, Task> pending;  // started, not finished, not cancelled
  std::unordered_set<HANDLE> finished;       // recent completions, for 10037
  std::deque<HANDLE> finishedOrder;
  int workers = 0;
  HANDLE next = 1;
};

Lookups& L() {
  // Never destroyed, because the detached workers may still be waiting on its mutex and condition
  // variable while static objects are torn down at exit.
  static Lookups* l = new Lookups;
  return *l;
}

constexpr int kMaxWorkers = 4;
// Bounds the memory for finished handles. When one more completes, the oldest is forgotten, and
// cancelling it then gives WSAEINVAL instead of WSAEALREADY.
constexpr size_t kRememberFinished = 4096;

// Takes a handle under the lock, resolves with the lock released so that other calls aren't held
// up by a slow resolver, then locks again to deliver. The loop has no exit; workers last as long
// as the process.
void Worker() {
  auto& l = L();
  for (;;) {
    Task t;
    {
      std::unique_lock<std::mutex> g(l.mu);
      l.cv.wait(g, [&] { return !l.queue.empty(); });
      HANDLE h = l.queue.front();
      l.queue.pop_front();
      auto it = l.pending.find(h);
      if (it == l.pending.end()) continue;  // cancelled before it ran
      // A copy, since a cancel may erase the map entry while the look-up runs unlocked.
      t = it->second;
    }
#if BRELVIK_TESTING_SEAMS
    if (int d = gLookupDelayMs.load(); d > 0) Sleep(DWORD(d));
#endif
    HostData data;
    std::vector<SOCKADDR_INET> found;
    std::string canon;
    int err = 0;
    switch (t.kind) {
      case TaskKind::ByName: err = ResolveName(t.name, data); break;
      case TaskKind::ByAddr: err = ResolveAddr(t.addr, data); break;
      case TaskKind::ByAddr6: err = ResolveAddr6(t.addr6, data); break;
      case TaskKind::AddrInfo: err = ResolveAny(t.name, t.family, false, found, &canon); break;
    }
    std::lock_guard<std::mutex> g(l.mu);
    // Erasing is the claim to deliver. If a cancel got there first the result is dropped and buf
    // is not touched; if this erase succeeds, a later cancel finds the handle in finished.
    if (l.pending.erase(t.handle) == 0) continue;  // cancelled while it ran
    uint16_t len = 0;
    if (err == 0) {
      const bool chain = t.kind == TaskKind::AddrInfo;
      size_t need = chain ? PackedAddrInfoSize(found, canon, t.buf) : PackedSize(data, t.buf);
      if (need > size_t(t.buflen)) {
        err = WSAENOBUFS;
        // On a short buffer nothing is written and the length reports the size needed, capped at
        // 65535 to fit its 16 bits, so the caller can retry with a larger one.
        len = uint16_t(std::min<size_t>(need, 0xFFFF));
      } else {
        if (chain) PackAddrInfo(found, canon, t.buf);
        else Pack(data, t.buf);
        len = uint16_t(need);
      }
    }
    l.finished.insert(t.handle);
    l.finishedOrder.push_back(t.handle);
    if (l.finishedOrder.size() > kRememberFinished) {
      l.finished.erase(l.finishedOrder.front());
      l.finishedOrder.pop_front();
    }
    // The error goes in the high 16 bits and the length in the low 16. A 74-byte entry in a buffer
    // that is too small posts (WSAENOBUFS << 16) | 74; a failed look-up posts a length of 0.
    PostMessageA(t.hwnd, t.msg, WPARAM(t.handle), LPARAM((uint32_t(err) << 16) | len));
  }
}

// Checks the arguments, then registers and queues the task in one locked step. Failures here
// return 0 and post no message; resolver errors come later, in the message.
HANDLE StartLookup(Task t) {
  if (!detail::WinsockStarted()) return 0;
  if (!t.buf || t.buflen <= 0) {
    detail::SetWsaError(WSAEFAULT);
    return 0;
  }
  if (!IsWindow(t.hwnd)) {
    detail::SetWsaError(WSAEINVAL);
    return 0;
  }
  auto& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  t.handle = l.next++;
  // Handle 0 is skipped on wrap-around because the callers use 0 to signal failure.
  if (l.next == 0) l.next = 1;
  l.pending.emplace(t.handle, t);
  l.queue.push_back(t.handle);
  // Workers are started on demand, one for each new look-up until there are four. A new thread
  // needs no notification: it blocks on the mutex until this function returns and then finds the
  // queue filled.
  if (l.workers < kMaxWorkers && l.queue.size() > 0) {
    ++l.workers;
    std::thread(Worker).detach();
  }
  l.cv.notify_one();
  return t.handle;
}

}  // namespace

namespace detail {
// Waits on the lock for a worker that is just delivering. Look-ups still resolving lose their
// pending entry and so discard their results, without a message.
void CancelAllLookups() {
  auto& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  l.pending.clear();
  l.queue.clear();
}
}  // namespace detail

namespace winsock_settings {
void SetHostsFile(const std::string& path) {
  std::lock_guard<std::mutex> g(gSettingsMu);
  // An empty path therefore switches back to the system resolver and doesn't bring the
  // environment's file back.
  gHostsFileFromEnv = true;  // an explicit setting wins over the environment
  gHostsFile = path;
}
std::string HostsFile() { return HostsFilePath(); }
}  // namespace winsock_settings

#if BRELVIK_TESTING_SEAMS
namespace testing_seams {
void SetLookupDelay(int milliseconds) { gLookupDelayMs.store(milliseconds); }
}  // namespace testing_seams
#endif

HANDLE WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const char* name, char* buf, int buflen) {
  if (!name) {
    if (detail::WinsockStarted()) detail::SetWsaError(WSAEFAULT);
    return 0;
  }
  return StartLookup(Task{0, hWnd, wMsg, TaskKind::ByName, name, in_addr{}, buf, buflen});
}

HANDLE WSAAsyncGetAddrInfo(HWND hWnd, UINT wMsg, const char* name, int family, char* buf, int buflen) {
  if (!detail::WinsockStarted()) return 0;
  if (!name) {
    detail::SetWsaError(WSAEFAULT);
    return 0;
  }
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return 0;
  }
  // The positional list stops at buflen, leaving the family to be set by name afterwards.
  Task t{0, hWnd, wMsg, TaskKind::AddrInfo, name, in_addr{}, buf, buflen};
  t.family = family;
  return StartLookup(t);
}

HANDLE WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const char* addr, int len, int type, char* buf, int buflen) {
  if (!detail::WinsockStarted()) return 0;
  // A length below 4 counts as a bad buffer, while a longer one that doesn't suit the type, such
  // as 16 with AF_INET, gives WSAEAFNOSUPPORT.
  if (!addr || len < 4) {
    detail::SetWsaError(WSAEFAULT);
    return 0;
  }
  if (type == AF_INET6 && len == 16) {
    Task t{0, hWnd, wMsg, TaskKind::ByAddr6, {}, in_addr{}, buf, buflen};
    std::memcpy(&t.addr6, addr, 16);
    return StartLookup(t);
  }
  if (type != AF_INET || len != 4) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return 0;
  }
  in_addr a;
  std::memcpy(&a, addr, 4);
  return StartLookup(Task{0, hWnd, wMsg, TaskKind::ByAddr, {}, a, buf, buflen});
}

int WSACancelAsyncRequest(HANDLE h) {
  if (!detail::WinsockStarted()) return SOCKET_ERROR;
  auto& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  if (l.pending.erase(h) > 0) return 0;
  // Tells a look-up that has already completed from a handle that is unknown, was cancelled
  // earlier or has dropped out of the remembered ones.
  detail::SetWsaError(l.finished.count(h) ? WSAEALREADY : WSAEINVAL);
  return SOCKET_ERROR;
}

namespace wsock32 {

int gethostname(char* name, int namelen) {
  if (!detail::WinsockStarted()) return SOCKET_ERROR;
  if (!name || namelen <= 0) {
    detail::SetWsaError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  char tmp[256] = {};
  // One byte less than the array is offered, so the zeroed last byte ends the string even if the
  // system cuts the name short.
  if (::gethostname(tmp, sizeof tmp - 1) < 0) {
    detail::SetWsaErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  size_t n = std::strlen(tmp);
  // The name is never truncated: "box1" needs a namelen of at least 5, and with less the caller's
  // buffer is left alone.
  if (n + 1 > size_t(namelen)) {
    detail::SetWsaError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::memcpy(name, tmp, n + 1);
  return 0;
}

hostent* gethostbyname(const char* name) {
  if (!detail::WinsockStarted()) return nullptr;
  if (!name) {
    detail::SetWsaError(WSAEFAULT);
    return nullptr;
  }
  HostData d;
  if (int err = ResolveName(name, d); err != 0) {
    detail::SetWsaError(err);
    return nullptr;
  }
  // The entry belongs to the calling thread's storage and must not be freed; the thread's next
  // host look-up replaces it.
  return Store(d);
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
  if (!detail::WinsockStarted()) return nullptr;
  if (!addr || len < 4) {
    detail::SetWsaError(WSAEFAULT);
    return nullptr;
  }
  HostData d;
  if (type == AF_INET6 && len == 16) {
    in6_addr a6;
    std::memcpy(&a6, addr, 16);
    if (int err = ResolveAddr6(a6, d); err != 0) {
      detail::SetWsaError(err);
      return nullptr;
    }
    return Store(d);
  }
  if (type != AF_INET || len != 4) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  in_addr a;
  std::memcpy(&a, addr, 4);
  if (int err = ResolveAddr(a, d); err != 0) {
    detail::SetWsaError(err);
    return nullptr;
  }
  return Store(d);
}

servent* getservbyname(const char* name, const char* proto) {
  if (!detail::WinsockStarted()) return nullptr;
  if (!name) {
    detail::SetWsaError(WSAEFAULT);
    return nullptr;
  }
  servent* res = nullptr;
  // A null proto matches any protocol. The record and its strings lie in this thread's storage and
  // last until its next call of this function.
  if (getservbyname_r(name, proto, &tRecords.serv, tRecords.servBuf, sizeof tRecords.servBuf, &res) != 0 || !res) {
    detail::SetWsaError(WSANO_DATA);
    return nullptr;
  }
  return res;
}

protoent* getprotobyname(const char* name) {
  if (!detail::WinsockStarted()) return nullptr;
  if (!name) {
    detail::SetWsaError(WSAEFAULT);
    return nullptr;
  }
  protoent* res = nullptr;
  if (getprotobyname_r(name, &tRecords.proto, tRecords.protoBuf, sizeof tRecords.protoBuf, &res) != 0 || !res) {
    detail::SetWsaError(WSANO_DATA);
    return nullptr;
  }
  return res;
}

// The result is in network byte order. The parentheses around the name keep a function-like macro
// of that name from being expanded here.
uint32_t(inet_addr)(const char* cp) {
  if (!cp) return WINSOCK_INADDR_NONE;
  in_addr a;
  if (!inet_aton(cp, &a)) return WINSOCK_INADDR_NONE;
  return a.s_addr;
}

char*(inet_ntoa)(in_addr in) {
  // s_addr is in network order, so reading its bytes in memory order gives the dotted parts on any
  // host byte order.
  const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
  std::snprintf(tRecords.ntoa, sizeof tRecords.ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return tRecords.ntoa;
}

// ---------------------------------------------------------------- Windows Sockets 2 look-ups

namespace {
// One result of getaddrinfo: the record, its socket address and its
// canonical name in one allocation, freed by freeaddrinfo.
struct AddrInfoNode {
  addrinfo ai;
  SOCKADDR_INET addr;
  char* canon;
};

// A null or empty service gives port 0 without an error. Digits are taken as the port itself,
// other texts go to the services database, with "udp" for SOCK_DGRAM and "tcp" for anything else,
// including an unset type.
int ServicePort(const char* service, int socktype, uint16_t& port) {
  port = 0;
  if (!service || !*service) return 0;
  const std::string s = service;
  if (s.find_first_not_of("0123456789") == std::string::npos) {
    // The length test comes first so that stoul can't overflow and throw. "65535" is accepted,
    // "65536" is refused.
    if (s.size() > 5 || std::stoul(s) > 65535) return WSATYPE_NOT_FOUND;
    port = uint16_t(std::stoul(s));
    return 0;
  }
  servent se{}, *res = nullptr;
  char buf[4096];
  const char* proto = socktype == SOCK_DGRAM ? "udp" : "tcp";
  if (getservbyname_r(service, proto, &se, buf, sizeof buf, &res) != 0 || !res) return WSATYPE_NOT_FOUND;
  port = uint16_t(ntohs(uint16_t(res->s_port)));
  return 0;
}
}  // namespace

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  auto fail = [](int code) {
    detail::SetWsaError(code);
    return code;
  };
  if (!detail::WinsockStarted()) return WSANOTINITIALISED;
  if (!res) return fail(WSAEFAULT);
  *res = nullptr;
  // Output is already null at this point, so a caller that frees the chain after a failure passes
  // null.
  if (!node && !service) return fail(WSAHOST_NOT_FOUND);
  const int family = hints ? hints->ai_family : AF_UNSPEC;
  const int flags = hints ? hints->ai_flags : 0;
  int socktype = hints ? hints->ai_socktype : 0;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return fail(WSAEAFNOSUPPORT);
  if (socktype != 0 && socktype != SOCK_STREAM && socktype != SOCK_DGRAM) return fail(WSAESOCKTNOSUPPORT);
  if (flags & ~(AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG | AI_V4MAPPED | AI_ALL))
    return fail(WSAEINVAL);
  uint16_t port = 0;
  // Has to precede ServicePort, which would look a name such as "http" up in the services
  // database.
  if (service && (flags & AI_NUMERICSERV) && std::string(service).find_first_not_of("0123456789") != std::string::npos)
    return fail(WSAHOST_NOT_FOUND);
  if (int e = ServicePort(service, socktype, port); e != 0) return fail(e);

  std::vector<SOCKADDR_INET> addrs;
  std::string canon;
  if (!node) {
    // No host: the wildcard address for a server, else the loopback one.
    const bool passive = (flags & AI_PASSIVE) != 0;
    // IPv6 comes first when both families are wanted.
    if (family != AF_INET) addrs.push_back(Inet6(passive ? in6addr_any : in6addr_loopback, 0));
    if (family != AF_INET6) {
      in_addr a;
      a.s_addr = passive ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
      addrs.push_back(Inet4(a));
    }
  } else if (int e = ResolveAny(node, family, (flags & AI_NUMERICHOST) != 0, addrs,
                                (flags & AI_CANONNAME) ? &canon : nullptr);
             e != 0) {
    return fail(e);
  }

  const int socktypes[2] = {SOCK_STREAM, SOCK_DGRAM};
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const SOCKADDR_INET& a : addrs)
    for (int st : socktypes) {
      // With no socket type given, each address yields a stream and a datagram record. A null node
      // with no family and no type thus gives four: IPv6 stream and datagram, then IPv4 stream and
      // datagram.
      if (socktype != 0 && st != socktype) continue;
      auto* n = new AddrInfoNode{};
      n->addr = a;
      if (a.si_family == AF_INET) n->addr.Ipv4.sin_port = htons(port);
      else n->addr.Ipv6.sin6_port = htons(port);
      n->ai.ai_flags = flags;
      n->ai.ai_family = a.si_family;
      n->ai.ai_socktype = st;
      n->ai.ai_protocol = st == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
      n->ai.ai_addrlen = socklen_t(SockAddrLen(a));
      n->ai.ai_addr = reinterpret_cast<sockaddr*>(&n->addr);
      // head is still null only for the first node, as the node is linked after this test; the
      // canonical name therefore appears once per chain.
      if (!head && (flags & AI_CANONNAME)) {
        n->canon = strdup(canon.c_str());
        n->ai.ai_canonname = n->canon;
      }
      *tail = &n->ai;
      // tail always points at the link to fill next, so records are appended in order without a
      // special case for the first.
      tail = &n->ai.ai_next;
    }
  *res = head;
  return 0;
}

void freeaddrinfo(addrinfo* ai) {
  while (ai) {
    addrinfo* next = ai->ai_next;
    // Every record of our chains is the first member of its node.
    auto* n = reinterpret_cast<AddrInfoNode*>(ai);
    // Allocated by strdup, hence free and not delete; it is null on nodes without a canonical
    // name, which free accepts. The next pointer was saved above because the record goes away with
    // its node.
    std::free(n->canon);
    delete n;
    ai = next;
  }
}

int getnameinfo(const sockaddr* sa, int salen, char* host, uint32_t hostlen, char* serv, uint32_t servlen, int flags) {
  if (!detail::WinsockStarted()) return WSANOTINITIALISED;
  auto fail = [](int code) {
    detail::SetWsaError(code);
    return code;
  };
  if (!sa) return fail(WSAEFAULT);
  // The length needed depends on the family: a known family with too short an address is
  // WSAEFAULT, an unknown family WSAEAFNOSUPPORT.
  if (sa->sa_family == AF_INET ? salen < int(sizeof(sockaddr_in))
                               : sa->sa_family != AF_INET6 || salen < int(sizeof(sockaddr_in6)))
    return fail(sa->sa_family == AF_INET || sa->sa_family == AF_INET6 ? WSAEFAULT : WSAEAFNOSUPPORT);
  if (host && hostlen > 0) {
    std::string text;
    if (!(flags & NI_NUMERICHOST)) {
      HostData d;
      int err;
      if (sa->sa_family == AF_INET) err = ResolveAddr(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, d);
      else err = ResolveAddr6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, d);
      if (err == 0) text = d.name;
      else if (flags & NI_NAMEREQD) return fail(err);
    }
    // Reached for NI_NUMERICHOST and also when no name was found without NI_NAMEREQD, so a failed
    // look-up falls back to the numeric text.
    if (text.empty()) {
      char buf[INET6_ADDRSTRLEN + 16];
      if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
      } else {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
        // Twelve bytes hold the percent sign, up to ten digits of a 32-bit zone and the zero byte.
        // Address fe80::1 with zone 2 becomes "fe80::1%2", which needs a hostlen of 10.
        if (s6->sin6_scope_id != 0) std::snprintf(buf + std::strlen(buf), 12, "%%%u", unsigned(s6->sin6_scope_id));
      }
      text = buf;
    }
    if (text.size() + 1 > hostlen) return fail(WSAEFAULT);
    std::memcpy(host, text.c_str(), text.size() + 1);
  }
  if (serv && servlen > 0) {
    const uint16_t port = ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                                         : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    // The number is the default answer and stays in place when the services database has no entry
    // for the port.
    std::string text = std::to_string(port);
    if (!(flags & NI_NUMERICSERV)) {
      servent se{}, *r = nullptr;
      char buf[4096];
      if (getservbyport_r(htons(port), (flags & NI_DGRAM) ? "udp" : "tcp", &se, buf, sizeof buf, &r) == 0 && r)
        text = r->s_name;
    }
    if (text.size() + 1 > servlen) return fail(WSAEFAULT);
    std::memcpy(serv, text.c_str(), text.size() + 1);
  }
  return 0;
}

int(inet_pton)(int af, const char* src, void* dst) {
  if (af != AF_INET && af != AF_INET6) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return -1;
  }
  if (!src || !dst) {
    detail::SetWsaError(WSAEFAULT);
    return -1;
  }
  // Reduces the system's result to 1 for a parsed address and 0 for a malformed text; -1 is kept
  // for the argument errors above.
  return ::inet_pton(af, src, dst) == 1 ? 1 : 0;
}

const char*(inet_ntop)(int af, const void* src, char* dst, size_t size) {
  if (af != AF_INET && af != AF_INET6) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (!src || !dst) {
    detail::SetWsaError(WSAEFAULT);
    return nullptr;
  }
  // The size is capped before it is narrowed to socklen_t. With a 32-bit socklen_t, a size of 4
  // GiB would otherwise turn into 0 and fail.
  if (!::inet_ntop(af, src, dst, socklen_t(std::min<size_t>(size, 0x7FFFFFFF)))) {
    detail::SetWsaError(WSAEFAULT);
    return nullptr;
  }
  return dst;
}

}  // namespace wsock32
}  // namespace brelvik
