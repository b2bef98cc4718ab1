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

struct HostData {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<in_addr> addrs;
};

std::mutex gSettingsMu;
std::string gHostsFile;
bool gHostsFileFromEnv = false;
#if BRELVIK_TESTING_SEAMS
std::atomic<int> gLookupDelayMs{0};
#endif

std::string HostsFilePath() {
  std::lock_guard<std::mutex> g(gSettingsMu);
  if (!gHostsFileFromEnv) {
    gHostsFileFromEnv = true;
    if (const char* e = std::getenv("BRELVIK_HOSTS_FILE"); e && *e && gHostsFile.empty()) gHostsFile = e;
  }
  return gHostsFile;
}

struct HostsLine {
  in_addr addr;
  std::string name;
  std::vector<std::string> aliases;
};

std::vector<HostsLine> ReadHostsFile(const std::string& path) {
  std::vector<HostsLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream ss(line);
    std::string addr, name;
    if (!(ss >> addr >> name)) continue;
    HostsLine h;
    if (inet_pton(AF_INET, addr.c_str(), &h.addr) != 1) continue;  // IPv4 only
    h.name = name;
    for (std::string a; ss >> a;) h.aliases.push_back(a);
    lines.push_back(std::move(h));
  }
  return lines;
}

int FromHerrno(int h) {
  switch (h) {
    case HOST_NOT_FOUND: return WSAHOST_NOT_FOUND;
    case TRY_AGAIN: return WSATRY_AGAIN;
    case NO_RECOVERY: return WSANO_RECOVERY;
    case NO_DATA: return WSANO_DATA;
    default: return WSANO_RECOVERY;
  }
}

void CopyHostent(const hostent* he, HostData& out) {
  out.name = he->h_name ? he->h_name : "";
  for (char** a = he->h_aliases; a && *a; ++a) out.aliases.push_back(*a);
  if (he->h_addrtype == AF_INET && he->h_length == 4)
    for (char** p = he->h_addr_list; p && *p; ++p) {
      in_addr ia;
      std::memcpy(&ia, *p, 4);
      out.addrs.push_back(ia);
    }
}

// Name to addresses; returns 0 or a WSA code.
int ResolveName(const std::string& name, HostData& out) {
  if (name.empty()) return WSAHOST_NOT_FOUND;
  std::string path = HostsFilePath();
  if (!path.empty()) {
    in_addr numeric;
    if (inet_aton(name.c_str(), &numeric)) {
      out.name = name;
      out.addrs.push_back(numeric);
      return 0;
    }
    for (const auto& h : ReadHostsFile(path)) {
      bool hit = detail::SameText(h.name, name) ||
                 std::any_of(h.aliases.begin(), h.aliases.end(),
                             [&](const std::string& a) { return detail::SameText(a, name); });
      if (!hit) continue;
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
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res) return FromHerrno(herr ? herr : HOST_NOT_FOUND);
    CopyHostent(res, out);
    return out.addrs.empty() ? WSANO_DATA : 0;
  }
}

int ResolveAddr(in_addr addr, HostData& out) {
  std::string path = HostsFilePath();
  if (!path.empty()) {
    for (const auto& h : ReadHostsFile(path))
      if (h.addr.s_addr == addr.s_addr) {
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

// A host entry laid out in a caller's buffer: the hostent record at its
// start, the alias and address pointer arrays (at the next pointer-aligned
// place), the 4-byte addresses, then the strings. The caller's buffer may
// be at any address, so the record and the arrays are written with memcpy;
// readers copy the record out the same way.
size_t PointerArrayOffset(const char* buf) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(buf) + sizeof(hostent);
  const uintptr_t align = alignof(char*);
  return sizeof(hostent) + size_t((align - end % align) % align);
}

// Bytes needed to lay out a host entry at buf.
size_t PackedSize(const HostData& d, const char* buf) {
  size_t n = PointerArrayOffset(buf);
  n += (d.aliases.size() + 1 + d.addrs.size() + 1) * sizeof(char*);
  n += d.addrs.size() * 4;
  n += d.name.size() + 1;
  for (const auto& a : d.aliases) n += a.size() + 1;
  return n;
}

// Lays out a host entry whose pointers all point inside buf.
void Pack(const HostData& d, char* buf) {
  char* const aliasv = buf + PointerArrayOffset(buf);
  char* const addrv = aliasv + (d.aliases.size() + 1) * sizeof(char*);
  char* p = addrv + (d.addrs.size() + 1) * sizeof(char*);
  auto putPointer = [](char* array, size_t i, char* value) {
    std::memcpy(array + i * sizeof(char*), &value, sizeof value);
  };
  for (size_t i = 0; i < d.addrs.size(); ++i, p += 4) {
    std::memcpy(p, &d.addrs[i], 4);
    putPointer(addrv, i, p);
  }
  putPointer(addrv, d.addrs.size(), nullptr);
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
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_aliases = reinterpret_cast<char**>(aliasv);
  he.h_addr_list = reinterpret_cast<char**>(addrv);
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
  tRecords.host.assign(PackedSize(d, nullptr) + alignof(hostent), 0);
  Pack(d, tRecords.host.data());
  return reinterpret_cast<hostent*>(tRecords.host.data());
}

// ---------------------------------------------------------------- asynchronous look-ups

struct Task {
  HANDLE handle;
  HWND hwnd;
  UINT msg;
  bool byName;
  std::string name;
  in_addr addr;
  char* buf;
  int buflen;
};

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
  static Lookups* l = new Lookups;
  return *l;
}

constexpr int kMaxWorkers = 4;
constexpr size_t kRememberFinished = 4096;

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
      t = it->second;
    }
#if BRELVIK_TESTING_SEAMS
    if (int d = gLookupDelayMs.load(); d > 0) Sleep(DWORD(d));
#endif
    HostData data;
    int err = t.byName ? ResolveName(t.name, data) : ResolveAddr(t.addr, data);
    std::lock_guard<std::mutex> g(l.mu);
    if (l.pending.erase(t.handle) == 0) continue;  // cancelled while it ran
    uint16_t len = 0;
    if (err == 0) {
      size_t need = PackedSize(data, t.buf);
      if (need > size_t(t.buflen)) {
        err = WSAENOBUFS;
        len = uint16_t(std::min<size_t>(need, 0xFFFF));
      } else {
        Pack(data, t.buf);
        len = uint16_t(need);
      }
    }
    l.finished.insert(t.handle);
    l.finishedOrder.push_back(t.handle);
    if (l.finishedOrder.size() > kRememberFinished) {
      l.finished.erase(l.finishedOrder.front());
      l.finishedOrder.pop_front();
    }
    PostMessageA(t.hwnd, t.msg, WPARAM(t.handle), LPARAM((uint32_t(err) << 16) | len));
  }
}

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
  if (l.next == 0) l.next = 1;
  l.pending.emplace(t.handle, t);
  l.queue.push_back(t.handle);
  if (l.workers < kMaxWorkers && l.queue.size() > 0) {
    ++l.workers;
    std::thread(Worker).detach();
  }
  l.cv.notify_one();
  return t.handle;
}

}  // namespace

namespace detail {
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
  return StartLookup(Task{0, hWnd, wMsg, true, name, in_addr{}, buf, buflen});
}

HANDLE WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const char* addr, int len, int type, char* buf, int buflen) {
  if (!detail::WinsockStarted()) return 0;
  if (!addr || len < 4) {
    detail::SetWsaError(WSAEFAULT);
    return 0;
  }
  if (type != AF_INET || len != 4) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return 0;
  }
  in_addr a;
  std::memcpy(&a, addr, 4);
  return StartLookup(Task{0, hWnd, wMsg, false, {}, a, buf, buflen});
}

int WSACancelAsyncRequest(HANDLE h) {
  if (!detail::WinsockStarted()) return SOCKET_ERROR;
  auto& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  if (l.pending.erase(h) > 0) return 0;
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
  if (::gethostname(tmp, sizeof tmp - 1) < 0) {
    detail::SetWsaErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  size_t n = std::strlen(tmp);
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
  return Store(d);
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
  if (!detail::WinsockStarted()) return nullptr;
  if (!addr || len < 4) {
    detail::SetWsaError(WSAEFAULT);
    return nullptr;
  }
  if (type != AF_INET || len != 4) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  in_addr a;
  std::memcpy(&a, addr, 4);
  HostData d;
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

uint32_t(inet_addr)(const char* cp) {
  if (!cp) return WINSOCK_INADDR_NONE;
  in_addr a;
  if (!inet_aton(cp, &a)) return WINSOCK_INADDR_NONE;
  return a.s_addr;
}

char*(inet_ntoa)(in_addr in) {
  const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
  std::snprintf(tRecords.ntoa, sizeof tRecords.ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return tRecords.ntoa;
}

}  // namespace wsock32
}  // namespace brelvik
