// Windows Sockets 1.1 over POSIX sockets, registered with the module loader as
// "wsock32.dll", with the address-family-neutral entry points of Windows
// Sockets 2 (IPv6 sockets, getaddrinfo, inet_pton / inet_ntop). The host's own records and constants are reused where
// POSIX has them (sockaddr_in, in_addr, hostent, AF_INET, SOL_SOCKET, FIONREAD, MSG_PEEK...); only what is Winsock's
// alone is defined here. Functions whose names POSIX also uses (socket, connect, send, ...) live in namespace wsock32
// so that a translation unit can include this header together with the POSIX ones.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "WinApi.h"

namespace brelvik {

using SOCKET = uint32_t;

inline constexpr SOCKET INVALID_SOCKET = 0xFFFFFFFFu;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr uint32_t WINSOCK_INADDR_NONE = 0xFFFFFFFFu;
inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;
inline constexpr int MAXGETHOSTSTRUCT = 1024;

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

// Winsock's 4-byte linger record (the host's struct linger has two ints).
struct WSALINGER {
  uint16_t l_onoff;
  uint16_t l_linger;
};

// Winsock's timeval: two signed 32-bit fields.
struct WSATIMEVAL {
  int32_t tv_sec;
  int32_t tv_usec;
};

// Winsock 2's record for either family of socket address (its si_family
// tells which member holds it).
union SOCKADDR_INET {
  sockaddr_in Ipv4;
  sockaddr_in6 Ipv6;
  sa_family_t si_family;
};

// Select events.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

inline constexpr uint16_t WSAGETSELECTEVENT(LPARAM l) { return uint16_t(uint32_t(l) & 0xFFFF); }
inline constexpr uint16_t WSAGETSELECTERROR(LPARAM l) { return uint16_t(uint32_t(l) >> 16); }
inline constexpr uint16_t WSAGETASYNCBUFLEN(LPARAM l) { return uint16_t(uint32_t(l) & 0xFFFF); }
inline constexpr uint16_t WSAGETASYNCERROR(LPARAM l) { return uint16_t(uint32_t(l) >> 16); }
inline constexpr LPARAM WSAMAKESELECTREPLY(uint16_t event, uint16_t error) {
  return LPARAM((uint32_t(error) << 16) | event);
}

// Error codes.
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
inline constexpr int WSATYPE_NOT_FOUND = 10109;

using HANDLE = uintptr_t;  // task handle of an asynchronous database request, 0 = none

// The Winsock-only functions.
int WSAStartup(uint16_t wVersionRequested, WSADATA* lpWSAData);
int WSACleanup();
void WSASetLastError(int iError);
int WSAGetLastError();
int WSACancelAsyncRequest(HANDLE hAsyncTaskHandle);
HANDLE WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const char* name, char* buf, int buflen);
HANDLE WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const char* addr, int len, int type, char* buf, int buflen);
int WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, uint32_t* argp);
// The family-neutral counterpart of WSAAsyncGetHostByName: looks NAME up for
// FAMILY (AF_UNSPEC, AF_INET or AF_INET6) and posts to the window as that call
// does (wParam the task handle, lParam the length and the error), having
// written an addrinfo chain into BUF whose every pointer points inside BUF:
// stream addresses only, one entry per address, in the system's order.
// WSACancelAsyncRequest cancels it like the other look-ups.
HANDLE WSAAsyncGetAddrInfo(HWND hWnd, UINT wMsg, const char* name, int family, char* buf, int buflen);

// The entry points whose names the host also uses. Call them qualified, e.g.
// wsock32::connect(...); htons and friends may be macros in the host headers,
// so write (wsock32::htons)(x).
namespace wsock32 {
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int shutdown(SOCKET s, int how);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int gethostname(char* name, int namelen);
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int len, int type);
servent* getservbyname(const char* name, const char* proto);
protoent* getprotobyname(const char* name);
uint32_t(inet_addr)(const char* cp);
char*(inet_ntoa)(in_addr in);
uint16_t(htons)(uint16_t hostshort);
uint16_t(ntohs)(uint16_t netshort);
uint32_t(htonl)(uint32_t hostlong);
uint32_t(ntohl)(uint32_t netlong);
// Windows Sockets 2: look-ups for either family. getaddrinfo returns 0 or a
// WSA error code (11001 host not found, 11002 try again, 11003 no recovery,
// 10047 family not supported, 10109 service not found, 10022 bad flags) and
// sets the same code as the thread's last error; the results come in the
// system's order (with the test hosts file: in file order).
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
void freeaddrinfo(addrinfo* ai);
int getnameinfo(const sockaddr* sa, int salen, char* host, uint32_t hostlen, char* serv, uint32_t servlen, int flags);
// 1 for a valid text, 0 for an invalid one, -1 (error 10047) for another family.
int(inet_pton)(int af, const char* src, void* dst);
// The text form, or null with the error set (10047 family, 10014 buffer too small).
const char*(inet_ntop)(int af, const void* src, char* dst, size_t size);
}  // namespace wsock32

// Settings of the stand-in.
namespace winsock_settings {
// When set (or when the environment variable BRELVIK_HOSTS_FILE names a file),
// host names and addresses are looked up only in that hosts-format file and the
// host's resolver is never asked. An empty path switches back to the host's resolver.
void SetHostsFile(const std::string& path);
std::string HostsFile();
}  // namespace winsock_settings

}  // namespace brelvik
