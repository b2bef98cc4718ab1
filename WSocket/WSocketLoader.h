// Run-time access to Windows Sockets: the library is loaded and started by
// the first call of any WSocket_* wrapper, each entry point is resolved by
// name once per load and cached in a public procedure variable, and
// WSocketUnloadWinsock (or the destruction of the last socket component)
// undoes it all. Included by WSocket.h; programs need not include it alone.
#pragma once

#include <cstdint>
#include <string>

#include "WinApi.h"
#include "Winsock.h"

namespace brelvik {

extern std::string WinsockDllName;  // "wsock32.dll"
extern HMODULE WinsockHandle;       // 0 while not loaded
extern WSADATA WinsockStartupData;
// Socket components in existence. Changed only through WSocketAddLiveSocket
// and WSocketReleaseLiveSocket, under the loader's lock.
extern int32_t LiveSocketCount;

// Types of the entry points, as Windows Sockets 1.1 gives them.
using TWSAStartup = int (*)(uint16_t, WSADATA*);
using TWSACleanup = int (*)();
using TWSASetLastError = void (*)(int);
using TWSAGetLastError = int (*)();
using TWSACancelAsyncRequest = int (*)(HANDLE);
using TWSAAsyncGetHostByName = HANDLE (*)(HWND, UINT, const char*, char*, int);
using TWSAAsyncGetHostByAddr = HANDLE (*)(HWND, UINT, const char*, int, int, char*, int);
using TWSAAsyncSelect = int (*)(SOCKET, HWND, UINT, long);
using TGetServByName = servent* (*)(const char*, const char*);
using TGetProtoByName = protoent* (*)(const char*);
using TGetHostByName = hostent* (*)(const char*);
using TGetHostName = int (*)(char*, int);
using TOpenSocket = SOCKET (*)(int, int, int);
using TShutdown = int (*)(SOCKET, int);
using TSetSockOpt = int (*)(SOCKET, int, int, const char*, int);
using TGetSockOpt = int (*)(SOCKET, int, int, char*, int*);
using TSendTo = int (*)(SOCKET, const char*, int, int, const sockaddr*, int);
using TSend = int (*)(SOCKET, const char*, int, int);
using TRecv = int (*)(SOCKET, char*, int, int);
using TRecvFrom = int (*)(SOCKET, char*, int, int, sockaddr*, int*);
using Tntohs = uint16_t (*)(uint16_t);
using Tntohl = uint32_t (*)(uint32_t);
using TListen = int (*)(SOCKET, int);
using TIoctlSocket = int (*)(SOCKET, long, uint32_t*);
using TInet_ntoa = char* (*)(in_addr);
using TInet_addr = uint32_t (*)(const char*);
using Thtons = uint16_t (*)(uint16_t);
using Thtonl = uint32_t (*)(uint32_t);
using TGetSockName = int (*)(SOCKET, sockaddr*, int*);
using TGetPeerName = int (*)(SOCKET, sockaddr*, int*);
using TConnect = int (*)(SOCKET, const sockaddr*, int);
using TCloseSocket = int (*)(SOCKET);
using TBind = int (*)(SOCKET, const sockaddr*, int);
using TAccept = SOCKET (*)(SOCKET, sockaddr*, int*);
// Windows Sockets 2: the address-family-neutral entry points.
using TGetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using TFreeAddrInfo = void (*)(addrinfo*);
using TGetNameInfo = int (*)(const sockaddr*, int, char*, uint32_t, char*, uint32_t, int);
using TInet_pton = int (*)(int, const char*, void*);
using TInet_ntop = const char* (*)(int, const void*, char*, size_t);
using TWSAAsyncGetAddrInfo = HANDLE (*)(HWND, UINT, const char*, int, char*, int);

// The cache of resolved entry points, in declaration (and clearing) order.
extern TWSAStartup FWSAStartup;
extern TWSACleanup FWSACleanup;
extern TWSASetLastError FWSASetLastError;
extern TWSAGetLastError FWSAGetLastError;
extern TWSACancelAsyncRequest FWSACancelAsyncRequest;
extern TWSAAsyncGetHostByName FWSAAsyncGetHostByName;
extern TWSAAsyncGetHostByAddr FWSAAsyncGetHostByAddr;
extern TWSAAsyncSelect FWSAAsyncSelect;
extern TGetServByName FGetServByName;
extern TGetProtoByName FGetProtoByName;
extern TGetHostByName FGetHostByName;
extern TGetHostName FGetHostName;
extern TOpenSocket FOpenSocket;
extern TShutdown FShutdown;
extern TSetSockOpt FSetSockOpt;
extern TGetSockOpt FGetSockOpt;
extern TSendTo FSendTo;
extern TSend FSend;
extern TRecv FRecv;
extern TRecvFrom FRecvFrom;
extern Tntohs Fntohs;
extern Tntohl Fntohl;
extern TListen FListen;
extern TIoctlSocket FIoctlSocket;
extern TInet_ntoa FInet_ntoa;
extern TInet_addr FInet_addr;
extern Thtons Fhtons;
extern Thtonl Fhtonl;
extern TGetSockName FGetSockName;
extern TGetPeerName FGetPeerName;
extern TConnect FConnect;
extern TCloseSocket FCloseSocket;
extern TBind FBind;
extern TAccept FAccept;
// Resolved and cleared like the others, after them.
extern TGetAddrInfo FGetAddrInfo;
extern TFreeAddrInfo FFreeAddrInfo;
extern TGetNameInfo FGetNameInfo;
extern TInet_pton FInet_pton;
extern TInet_ntop FInet_ntop;
extern TWSAAsyncGetAddrInfo FWSAAsyncGetAddrInfo;

// Loads and starts the library if needed; returns the entry point's address
// (nullptr for an empty name). Failures raise ESocketException.
void* WSocketGetProc(const std::string& EntryName);
// The record WSAStartup filled; leaves the library unloaded when no socket
// component exists.
WSADATA WinsockInfo();
// Cleans up and unloads the library and empties the cache; nothing when not
// loaded.
void WSocketUnloadWinsock();
// Counting of socket components: the constructor adds one, the destructor
// releases one, and the release of the last one unloads the library (a count
// gone below zero is put back to 0).
void WSocketAddLiveSocket();
void WSocketReleaseLiveSocket();

// The wrappers: each resolves its entry point on first use (loading the
// library if needed), then passes its arguments and result through unchanged.
// Winsock failures come back as the result; read them with
// WSocket_WSAGetLastError.

int WSocket_WSAStartup(uint16_t wVersionRequired, WSADATA* lpWSAData);
int WSocket_WSACleanup();
void WSocket_WSASetLastError(int iError);
int WSocket_WSAGetLastError();
int WSocket_WSACancelAsyncRequest(HANDLE hAsyncTaskHandle);
HANDLE WSocket_WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const char* name, char* buf, int buflen);
HANDLE WSocket_WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const char* addr, int len, int Struct, char* buf,
                                     int buflen);
int WSocket_WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent);
servent* WSocket_getservbyname(const char* name, const char* proto);
protoent* WSocket_getprotobyname(const char* name);
hostent* WSocket_gethostbyname(const char* name);
int WSocket_gethostname(char* name, int len);
SOCKET WSocket_socket(int af, int Struct, int protocol);
int WSocket_shutdown(SOCKET s, int how);
int WSocket_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int WSocket_getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int WSocket_sendto(SOCKET s, const char* Buf, int len, int flags, const sockaddr* addrto, int tolen);
int WSocket_send(SOCKET s, const char* Buf, int len, int flags);
int WSocket_recv(SOCKET s, char* Buf, int len, int flags);
int WSocket_recvfrom(SOCKET s, char* Buf, int len, int flags, sockaddr* from, int* fromlen);
uint16_t WSocket_ntohs(uint16_t netshort);
uint32_t WSocket_ntohl(uint32_t netlong);
int WSocket_listen(SOCKET s, int backlog);
int WSocket_ioctlsocket(SOCKET s, long cmd, uint32_t* arg);
char* WSocket_inet_ntoa(in_addr inaddr);
uint32_t WSocket_inet_addr(const char* cp);
uint16_t WSocket_htons(uint16_t hostshort);
uint32_t WSocket_htonl(uint32_t hostlong);
int WSocket_getsockname(SOCKET s, sockaddr* name, int* namelen);
int WSocket_getpeername(SOCKET s, sockaddr* name, int* namelen);
int WSocket_connect(SOCKET s, const sockaddr* name, int namelen);
int WSocket_closesocket(SOCKET s);
int WSocket_bind(SOCKET s, const sockaddr* addr, int namelen);
SOCKET WSocket_accept(SOCKET s, sockaddr* addr, int* addrlen);
int WSocket_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
void WSocket_freeaddrinfo(addrinfo* ai);
int WSocket_getnameinfo(const sockaddr* sa, int salen, char* host, uint32_t hostlen, char* serv, uint32_t servlen,
                        int flags);
int WSocket_inet_pton(int af, const char* src, void* dst);
const char* WSocket_inet_ntop(int af, const void* src, char* dst, size_t size);
HANDLE WSocket_WSAAsyncGetAddrInfo(HWND hWnd, UINT wMsg, const char* name, int family, char* buf, int buflen);

}  // namespace brelvik
