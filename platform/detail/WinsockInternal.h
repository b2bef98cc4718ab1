// Shared internals of the Windows Sockets stand-in.
#pragma once

#include <atomic>

#include "../Winsock.h"

namespace brelvik::detail {

// The WSAE... code for a host errno value.
int WsaErrorFromErrno(int err);
// Sets the calling thread's Winsock error from a host errno value.
void SetWsaErrorFromErrno(int err);
// Sets the calling thread's Winsock error.
void SetWsaError(int code);

// True between a successful WSAStartup and its matching WSACleanup; otherwise
// sets 10093 and returns false.
bool WinsockStarted();
// Process-wide start count.
extern std::atomic<int> gStartupCount;

// Closes every socket and drops every pending look-up (final WSACleanup).
void CloseAllSockets();
void CancelAllLookups();

}  // namespace brelvik::detail
