// Start-up and clean-up of the Windows Sockets stand-in and its export table
// as the loader's module "wsock32.dll".
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "detail/Modules.h"
#include "detail/WinsockInternal.h"
#include "testing/TestingSeams.h"

namespace brelvik {

#if BRELVIK_TESTING_SEAMS
namespace {
// While nonzero, every WSAStartup fails with this code before looking at its arguments.
std::atomic<int> gStartupError{0};
}

namespace testing_seams {
void SetStartupError(int code) { gStartupError.store(code); }
}  // namespace testing_seams
#endif

int WSAStartup(uint16_t wVersionRequested, WSADATA* lpWSAData) {
#if BRELVIK_TESTING_SEAMS
  if (int e = gStartupError.load(); e != 0) return e;
#endif
  uint8_t major = uint8_t(wVersionRequested & 0xFF), minor = uint8_t(wVersionRequested >> 8);
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (!lpWSAData) return WSAEFAULT;
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wVersion = 0x0101;
  lpWSAData->wHighVersion = 0x0101;
  std::strncpy(lpWSAData->szDescription, "Windows Sockets 1.1 over POSIX sockets", WSADESCRIPTION_LEN);
  std::strncpy(lpWSAData->szSystemStatus, "Running", WSASYS_STATUS_LEN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  lpWSAData->iMaxSockets = uint16_t(std::min<rlim_t>(rl.rlim_cur, 0xFFFF));
  lpWSAData->iMaxUdpDg = 65467;
  lpWSAData->lpVendorInfo = nullptr;
  detail::gStartupCount.fetch_add(1);
  return 0;
}

int WSACleanup() {
  // An unmatched clean-up fails here with WSANOTINITIALISED, before the count is lowered. Earlier
  // calls of a nested start-up only lower it.
  if (!detail::WinsockStarted()) return SOCKET_ERROR;
  // The last clean-up of the process closes what is still open.
  if (detail::gStartupCount.fetch_sub(1) == 1) {
    detail::CancelAllLookups();
    detail::CloseAllSockets();
  }
  return 0;
}

namespace detail {

// Drops the function's signature so that all entries fit one table; whoever fetches an entry must
// cast it back to its real type before calling.
template <class F>
FARPROC P(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

void RegisterWinsockModule() {
  using namespace wsock32;
  static const loader::Export exports[] = {
      {"WSAStartup", P(&brelvik::WSAStartup)},
      {"WSACleanup", P(&brelvik::WSACleanup)},
      {"WSASetLastError", P(&brelvik::WSASetLastError)},
      {"WSAGetLastError", P(&brelvik::WSAGetLastError)},
      {"WSACancelAsyncRequest", P(&brelvik::WSACancelAsyncRequest)},
      {"WSAAsyncGetHostByName", P(&brelvik::WSAAsyncGetHostByName)},
      {"WSAAsyncGetHostByAddr", P(&brelvik::WSAAsyncGetHostByAddr)},
      {"WSAAsyncSelect", P(&brelvik::WSAAsyncSelect)},
      {"getservbyname", P(&wsock32::getservbyname)},
      {"getprotobyname", P(&wsock32::getprotobyname)},
      {"gethostbyname", P(&wsock32::gethostbyname)},
      {"gethostname", P(&wsock32::gethostname)},
      {"socket", P(&wsock32::socket)},
      {"shutdown", P(&wsock32::shutdown)},
      {"setsockopt", P(&wsock32::setsockopt)},
      {"getsockopt", P(&wsock32::getsockopt)},
      {"sendto", P(&wsock32::sendto)},
      {"send", P(&wsock32::send)},
      {"recv", P(&wsock32::recv)},
      {"recvfrom", P(&wsock32::recvfrom)},
      {"ntohs", P(&(wsock32::ntohs))},
      {"ntohl", P(&(wsock32::ntohl))},
      {"listen", P(&wsock32::listen)},
      {"ioctlsocket", P(&brelvik::ioctlsocket)},
      {"inet_ntoa", P(&(wsock32::inet_ntoa))},
      {"inet_addr", P(&(wsock32::inet_addr))},
      {"htons", P(&(wsock32::htons))},
      {"htonl", P(&(wsock32::htonl))},
      {"getsockname", P(&wsock32::getsockname)},
      {"getpeername", P(&wsock32::getpeername)},
      {"connect", P(&wsock32::connect)},
      {"closesocket", P(&brelvik::closesocket)},
      {"bind", P(&wsock32::bind)},
      {"accept", P(&wsock32::accept)},
      {"gethostbyaddr", P(&wsock32::gethostbyaddr)},
      // Windows Sockets 2: either address family.
      {"getaddrinfo", P(&wsock32::getaddrinfo)},
      {"freeaddrinfo", P(&wsock32::freeaddrinfo)},
      {"getnameinfo", P(&wsock32::getnameinfo)},
      {"inet_pton", P(&(wsock32::inet_pton))},
      {"inet_ntop", P(&(wsock32::inet_ntop))},
      {"WSAAsyncGetAddrInfo", P(&brelvik::WSAAsyncGetAddrInfo)},
  };
  loader::RegisterModule("wsock32.dll", exports, sizeof exports / sizeof exports[0]);
}

}  // namespace detail
}  // namespace brelvik
