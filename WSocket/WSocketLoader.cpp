// Run-time loading of Windows Sockets: the library is loaded and started by
// the first call of any wrapper, each entry point is resolved once per load,
// and everything is undone by WSocketUnloadWinsock.
#include <atomic>
#include <mutex>

#include "WSocket.h"
#include "WSocketInternal.h"

namespace brelvik {

std::string WinsockDllName = "wsock32.dll";
HMODULE WinsockHandle = 0;
WSADATA WinsockStartupData{};
int32_t LiveSocketCount = 0;

TWSAStartup FWSAStartup = nullptr;
TWSACleanup FWSACleanup = nullptr;
TWSASetLastError FWSASetLastError = nullptr;
TWSAGetLastError FWSAGetLastError = nullptr;
TWSACancelAsyncRequest FWSACancelAsyncRequest = nullptr;
TWSAAsyncGetHostByName FWSAAsyncGetHostByName = nullptr;
TWSAAsyncGetHostByAddr FWSAAsyncGetHostByAddr = nullptr;
TWSAAsyncSelect FWSAAsyncSelect = nullptr;
TGetServByName FGetServByName = nullptr;
TGetProtoByName FGetProtoByName = nullptr;
TGetHostByName FGetHostByName = nullptr;
TGetHostName FGetHostName = nullptr;
TOpenSocket FOpenSocket = nullptr;
TShutdown FShutdown = nullptr;
TSetSockOpt FSetSockOpt = nullptr;
TGetSockOpt FGetSockOpt = nullptr;
TSendTo FSendTo = nullptr;
TSend FSend = nullptr;
TRecv FRecv = nullptr;
TRecvFrom FRecvFrom = nullptr;
Tntohs Fntohs = nullptr;
Tntohl Fntohl = nullptr;
TListen FListen = nullptr;
TIoctlSocket FIoctlSocket = nullptr;
TInet_ntoa FInet_ntoa = nullptr;
TInet_addr FInet_addr = nullptr;
Thtons Fhtons = nullptr;
Thtonl Fhtonl = nullptr;
TGetSockName FGetSockName = nullptr;
TGetPeerName FGetPeerName = nullptr;
TConnect FConnect = nullptr;
TCloseSocket FCloseSocket = nullptr;
TBind FBind = nullptr;
TAccept FAccept = nullptr;
TGetAddrInfo FGetAddrInfo = nullptr;
TFreeAddrInfo FFreeAddrInfo = nullptr;
TGetNameInfo FGetNameInfo = nullptr;
TInet_pton FInet_pton = nullptr;
TInet_ntop FInet_ntop = nullptr;
TWSAAsyncGetAddrInfo FWSAAsyncGetAddrInfo = nullptr;

namespace {

// Sockets may be created and destroyed on several threads; the load, the
// start-up and the unload they drive are serialised here. Recursive, because
// the start-up call resolves its own entry point through WSocketGetProc.
std::recursive_mutex& LoaderLock() {
  static std::recursive_mutex m;
  return m;
}

// Every wrapper call reads its procedure variable, from any thread, without
// taking the lock; so each access of the library's own is atomic, and the
// variables are written only under the lock (resolution and unload). A
// program that assigns one itself does so before other threads use it.
template <class F>
F LoadEntry(F& Var) {
  return std::atomic_ref<F>(Var).load(std::memory_order_acquire);
}

template <class F>
void StoreEntry(F& Var, F Value) {
  std::atomic_ref<F>(Var).store(Value, std::memory_order_release);
}

template <class... F>
void ClearEntries(F&... Vars) {
  (StoreEntry(Vars, F(nullptr)), ...);
}

// Every socket call passes here: the resolved entry is used inline, the
// first resolution is made out of line.
template <class F>
[[gnu::noinline]] F ResolveFirst(F& Var, const char* Name) {
  std::lock_guard<std::recursive_mutex> g(LoaderLock());
  F f = LoadEntry(Var);  // another thread may have resolved it meanwhile
  if (!f) {
    f = reinterpret_cast<F>(WSocketGetProc(Name));
    StoreEntry(Var, f);
  }
  return f;
}

template <class F>
inline F Resolve(F& Var, const char* Name) {
  if (F f = LoadEntry(Var)) [[likely]]
    return f;
  return ResolveFirst(Var, Name);
}

// Unloads at process end if a socket or WinsockInfo left the library loaded.
struct Finalization {
  ~Finalization() {
    try {
      WSocketUnloadWinsock();
    } catch (...) {
    }
  }
} gFinalization;

}  // namespace

void* WSocketGetProc(const std::string& EntryName) {
  std::lock_guard<std::recursive_mutex> g(LoaderLock());
  if (WinsockHandle == 0) {
    WinsockHandle = LoadLibraryA(WinsockDllName.c_str());
    if (WinsockHandle == 0)
      throw ESocketException("Unable to load " + WinsockDllName + " Error #" + std::to_string(GetLastError()));
    int err = WSocket_WSAStartup(0x0101, &WinsockStartupData);
    if (err != 0) throw ESocketException("%s: WSAStartup error #%d", {WinsockDllName, int64_t(err)});
  }
  if (EntryName.empty()) return nullptr;
  void* p = GetProcAddress(WinsockHandle, EntryName.c_str());
  if (!p)
    throw ESocketException("Procedure " + EntryName + " not found in wsock32.dll Error #" +
                           std::to_string(GetLastError()));
  return p;
}

WSADATA WinsockInfo() {
  std::lock_guard<std::recursive_mutex> g(LoaderLock());
  WSocketGetProc("");
  WSADATA copy = WinsockStartupData;
  if (LiveSocketCount <= 0) WSocketUnloadWinsock();
  return copy;
}

// Sockets may be created and destroyed on several threads at once: the count
// and the unload it drives change under the loader's lock, so the last
// destruction and a concurrent construction or first call cannot interleave
// between the decrement and the unload.
void WSocketAddLiveSocket() {
  std::lock_guard<std::recursive_mutex> g(LoaderLock());
  ++LiveSocketCount;
}

void WSocketReleaseLiveSocket() {
  std::lock_guard<std::recursive_mutex> g(LoaderLock());
  --LiveSocketCount;
  if (LiveSocketCount <= 0) {
    try {
      WSocketUnloadWinsock();
    } catch (...) {
    }
    LiveSocketCount = 0;
  }
}

void WSocketUnloadWinsock() {
  std::lock_guard<std::recursive_mutex> g(LoaderLock());
  if (WinsockHandle == 0) return;
  try {
    WSocket_WSACleanup();
  } catch (const std::exception&) {
    // A clean-up entry point that cannot be resolved does not stop the unload.
  }
  FreeLibrary(WinsockHandle);
  WinsockHandle = 0;
  // In declaration order.
  ClearEntries(FWSAStartup, FWSACleanup, FWSASetLastError, FWSAGetLastError, FWSACancelAsyncRequest,
               FWSAAsyncGetHostByName, FWSAAsyncGetHostByAddr, FWSAAsyncSelect, FGetServByName, FGetProtoByName,
               FGetHostByName, FGetHostName, FOpenSocket, FShutdown, FSetSockOpt, FGetSockOpt, FSendTo, FSend, FRecv,
               FRecvFrom, Fntohs, Fntohl, FListen, FIoctlSocket, FInet_ntoa, FInet_addr, Fhtons, Fhtonl, FGetSockName,
               FGetPeerName, FConnect, FCloseSocket, FBind, FAccept);
  ClearEntries(FGetAddrInfo, FFreeAddrInfo, FGetNameInfo, FInet_pton, FInet_ntop, FWSAAsyncGetAddrInfo);
}

int WSocket_WSAStartup(uint16_t v, WSADATA* d) { return Resolve(FWSAStartup, "WSAStartup")(v, d); }
int WSocket_WSACleanup() { return Resolve(FWSACleanup, "WSACleanup")(); }
void WSocket_WSASetLastError(int e) { Resolve(FWSASetLastError, "WSASetLastError")(e); }
int WSocket_WSAGetLastError() { return Resolve(FWSAGetLastError, "WSAGetLastError")(); }
int WSocket_WSACancelAsyncRequest(HANDLE h) { return Resolve(FWSACancelAsyncRequest, "WSACancelAsyncRequest")(h); }
HANDLE WSocket_WSAAsyncGetHostByName(HWND w, UINT m, const char* name, char* buf, int len) {
  return Resolve(FWSAAsyncGetHostByName, "WSAAsyncGetHostByName")(w, m, name, buf, len);
}
HANDLE WSocket_WSAAsyncGetHostByAddr(HWND w, UINT m, const char* addr, int len, int type, char* buf, int buflen) {
  return Resolve(FWSAAsyncGetHostByAddr, "WSAAsyncGetHostByAddr")(w, m, addr, len, type, buf, buflen);
}
int WSocket_WSAAsyncSelect(SOCKET s, HWND w, UINT m, long ev) {
  return Resolve(FWSAAsyncSelect, "WSAAsyncSelect")(s, w, m, ev);
}
servent* WSocket_getservbyname(const char* n, const char* p) { return Resolve(FGetServByName, "getservbyname")(n, p); }
protoent* WSocket_getprotobyname(const char* n) { return Resolve(FGetProtoByName, "getprotobyname")(n); }
hostent* WSocket_gethostbyname(const char* n) { return Resolve(FGetHostByName, "gethostbyname")(n); }
int WSocket_gethostname(char* n, int l) { return Resolve(FGetHostName, "gethostname")(n, l); }
SOCKET WSocket_socket(int af, int type, int proto) { return Resolve(FOpenSocket, "socket")(af, type, proto); }
int WSocket_shutdown(SOCKET s, int how) { return Resolve(FShutdown, "shutdown")(s, how); }
int WSocket_setsockopt(SOCKET s, int level, int name, const char* v, int l) {
  return Resolve(FSetSockOpt, "setsockopt")(s, level, name, v, l);
}
int WSocket_getsockopt(SOCKET s, int level, int name, char* v, int* l) {
  return Resolve(FGetSockOpt, "getsockopt")(s, level, name, v, l);
}
int WSocket_sendto(SOCKET s, const char* b, int len, int flags, const sockaddr* to, int tolen) {
  return Resolve(FSendTo, "sendto")(s, b, len, flags, to, tolen);
}
int WSocket_send(SOCKET s, const char* b, int len, int flags) { return Resolve(FSend, "send")(s, b, len, flags); }
int WSocket_recv(SOCKET s, char* b, int len, int flags) { return Resolve(FRecv, "recv")(s, b, len, flags); }
int WSocket_recvfrom(SOCKET s, char* b, int len, int flags, sockaddr* from, int* fromlen) {
  return Resolve(FRecvFrom, "recvfrom")(s, b, len, flags, from, fromlen);
}
uint16_t WSocket_ntohs(uint16_t v) { return Resolve(Fntohs, "ntohs")(v); }
uint32_t WSocket_ntohl(uint32_t v) { return Resolve(Fntohl, "ntohl")(v); }
int WSocket_listen(SOCKET s, int backlog) { return Resolve(FListen, "listen")(s, backlog); }
int WSocket_ioctlsocket(SOCKET s, long cmd, uint32_t* arg) { return Resolve(FIoctlSocket, "ioctlsocket")(s, cmd, arg); }
char* WSocket_inet_ntoa(in_addr a) { return Resolve(FInet_ntoa, "inet_ntoa")(a); }
uint32_t WSocket_inet_addr(const char* cp) { return Resolve(FInet_addr, "inet_addr")(cp); }
uint16_t WSocket_htons(uint16_t v) { return Resolve(Fhtons, "htons")(v); }
uint32_t WSocket_htonl(uint32_t v) { return Resolve(Fhtonl, "htonl")(v); }
int WSocket_getsockname(SOCKET s, sockaddr* n, int* l) { return Resolve(FGetSockName, "getsockname")(s, n, l); }
int WSocket_getpeername(SOCKET s, sockaddr* n, int* l) { return Resolve(FGetPeerName, "getpeername")(s, n, l); }
int WSocket_connect(SOCKET s, const sockaddr* n, int l) { return Resolve(FConnect, "connect")(s, n, l); }
int WSocket_closesocket(SOCKET s) { return Resolve(FCloseSocket, "closesocket")(s); }
int WSocket_bind(SOCKET s, const sockaddr* a, int l) { return Resolve(FBind, "bind")(s, a, l); }
SOCKET WSocket_accept(SOCKET s, sockaddr* a, int* l) { return Resolve(FAccept, "accept")(s, a, l); }
int WSocket_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  return Resolve(FGetAddrInfo, "getaddrinfo")(node, service, hints, res);
}
void WSocket_freeaddrinfo(addrinfo* ai) { Resolve(FFreeAddrInfo, "freeaddrinfo")(ai); }
int WSocket_getnameinfo(const sockaddr* sa, int salen, char* host, uint32_t hostlen, char* serv, uint32_t servlen,
                        int flags) {
  return Resolve(FGetNameInfo, "getnameinfo")(sa, salen, host, hostlen, serv, servlen, flags);
}
int WSocket_inet_pton(int af, const char* src, void* dst) { return Resolve(FInet_pton, "inet_pton")(af, src, dst); }
const char* WSocket_inet_ntop(int af, const void* src, char* dst, size_t size) {
  return Resolve(FInet_ntop, "inet_ntop")(af, src, dst, size);
}
HANDLE WSocket_WSAAsyncGetAddrInfo(HWND w, UINT m, const char* name, int family, char* buf, int len) {
  return Resolve(FWSAAsyncGetAddrInfo, "WSAAsyncGetAddrInfo")(w, m, name, family, buf, len);
}

bool IsDecimalDigit(char Ch) { return Ch >= '0' && Ch <= '9'; }

int32_t ParseDecimal(const std::string& S) {
  size_t i = 0;
  while (i < S.size() && S[i] == ' ') ++i;
  // 32-bit arithmetic that wraps silently, done unsigned to stay defined.
  uint32_t result = 0;
  while (i < S.size() && IsDecimalDigit(S[i])) {
    result = result * 10u + uint32_t(S[i] - '0');
    ++i;
  }
  return int32_t(result);
}

}  // namespace brelvik
