// Error conventions of the Windows Sockets stand-in: the per-thread last
// error and the mapping of host errno values to WSAE... codes (these are the
// classic BSD numbers plus 10000, which differ from Linux's errno numbers).
#include <cerrno>

#include "detail/WinsockInternal.h"

namespace brelvik {
namespace {
// Per thread, so a failure on one thread never replaces the code another is about to read.
// Successful calls do not generally clear it.
thread_local int tWsaError = 0;
}

namespace detail {

// Also used for errors that were not in errno, such as a socket's SO_ERROR value, which is why 0
// maps to 0.
int WsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    // A descriptor the host does not know is reported as "not a socket", not as WSAEBADF.
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;       // EWOULDBLOCK is the same value
    case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect under way
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    // The peer no longer takes data. The send call tells this apart from a shutdown made on this
    // side before it gets here.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    // Any errno without a counterpart still becomes an error, never 0.
    default: return WSAEINVAL;
  }
}

void SetWsaErrorFromErrno(int err) { tWsaError = WsaErrorFromErrno(err); }
void SetWsaError(int code) { tWsaError = code; }

// Successful WSAStartup calls not yet matched by WSACleanup, counted for the whole process.
std::atomic<int> gStartupCount{0};

// Sets WSANOTINITIALISED itself when it returns false, so callers just return their failure value
// and must not set another code.
bool WinsockStarted() {
  // Relaxed order is enough because only the count is read; no other data is published through it.
  if (gStartupCount.load(std::memory_order_relaxed) > 0) return true;
  tWsaError = WSANOTINITIALISED;
  return false;
}

}  // namespace detail

void WSASetLastError(int iError) { tWsaError = iError; }
int WSAGetLastError() { return tWsaError; }

}  // namespace brelvik
