// Receiving: the base socket keeps no receive buffer. Bytes stay in Winsock
// until a handler reads them; every read goes through the virtual DoRecv /
// DoRecvFrom, so that a layer holding bytes of its own serves them first.
#include <climits>
#include <cstdint>
#include <string>

#include "WSocket.h"
#include "detail/ScopeGuard.h"

namespace brelvik {

namespace {

// A handler that dispatches messages before it reads gets the socket's next
// read notification inside its own call, and with it another receive loop.
// Loops nest at most this deep (enough for a ReadLine inside a handler);
// a notification beyond it makes the innermost loop take one more pass
// instead, so the stack stays bounded however the data is read.
constexpr int32_t kMaxReceiveNesting = 8;

}  // namespace

void TCustomWSocket::ASyncReceive(uint16_t Error) {
  if (FReceiveDepth >= kMaxReceiveNesting) {
    FReceiveAgain = true;
    return;
  }
  ReceiveLoop(Error);
}

void TCustomWSocket::ReceiveLoop(uint16_t Error) {
  ++FReceiveDepth;
  const auto depth = detail::OnScopeExit([this] { --FReceiveDepth; });
  char scratch[1024];
  // Bytes Winsock held after the previous pass. A further pass is made only
  // while that count keeps falling, that is while the passes take data:
  //  - a handler that does not read leaves the count unchanged and the loop
  //    ends after its second call, instead of never returning to the message
  //    loop. It is not re-posted: it called no recv, so Winsock announces
  //    nothing until the application reads (a read re-enables FD_READ and
  //    Winsock then reports what is still waiting), and the bytes are never
  //    lost, only left where the application chose to leave them;
  //  - a peer sending faster than the handler reads also ends the loop. The
  //    handler's own recv has re-enabled FD_READ, so Winsock posts the next
  //    notification and other sockets get their turn in between.
  // Each further pass thus consumes at least one byte net, so the passes of
  // one notification never outnumber the bytes waiting after the first, and
  // data that arrived just before a close is still offered in full.
  // (A datagram socket reports the size of its next datagram; equal sizes
  // end the loop early, and Winsock's own re-post delivers the rest.)
  // A notification held back by the nesting bound during a pass (see
  // ASyncReceive) asks for one more pass whatever the count did.
  uint32_t previous = UINT32_MAX;
  for (;;) {
    FLastError = 0;
    FReceiveAgain = false;
    try {
      if (FilterActive() && !StreamFilter()->ReadNotice()) return;
      if (!TriggerDataAvailable(Error)) {
        // Nobody takes the data: read and drop it, so that Winsock reports
        // the next bytes and the close.
        if (DoRecv(scratch, int32_t(sizeof scratch), 0) < 0) {
          FLastError = WSocket_WSAGetLastError();
          if (FLastError == WSAEWOULDBLOCK) {
            FLastError = 0;
            return;
          }
        }
      }
      if (FLastError != 0) return;
      // A handler that paused the socket gets no further calls until Resume,
      // which announces what is still waiting.
      if (FPauseActive) return;
      uint32_t count = 0;
      if (WSocket_ioctlsocket(FSocketHandle, long(FIONREAD), &count) == SOCKET_ERROR) {
        FLastError = WSocket_WSAGetLastError();
        return;
      }
      if (FilterActive()) count += uint32_t(StreamFilter()->Waiting());
      if (count == 0 || (count >= previous && !FReceiveAgain)) {
        if (count > 0 && FilterActive()) StreamFilter()->ReceiveLoopEnded();
        return;
      }
      previous = count;
    } catch (...) {
      // An exception from the handler ends this notification; unread bytes
      // stay in Winsock.
      return;
    }
  }
}

int32_t TCustomWSocket::DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) {
  if (FilterActive()) return StreamFilter()->Read(Buffer, BufferSize, Flags);
  return WSocket_recv(FSocketHandle, static_cast<char*>(Buffer), BufferSize, Flags);
}

int32_t TCustomWSocket::Receive(void* Buffer, int32_t BufferSize) {
  int32_t n = DoRecv(Buffer, BufferSize, 0);
  if (n < 0) FLastError = WSocket_WSAGetLastError();
  else FReadCount += n;
  return n;
}

std::string TCustomWSocket::ReceiveStr() {
  std::string result;
  int32_t n = GetRcvdCount();
  if (n <= 0) return result;
  result.resize(size_t(n));
  int32_t got = DoRecv(result.data(), n, 0);
  if (got <= 0) return std::string();
  result.resize(size_t(got));
  return result;
}

int32_t TCustomWSocket::DoRecvFrom(SOCKET FHandle, void* Buffer, int32_t BufferSize, int32_t Flags, sockaddr_in& From,
                                   int32_t& FromLen) {
  int len = FromLen;
  int n = WSocket_recvfrom(FHandle, static_cast<char*>(Buffer), BufferSize, Flags, reinterpret_cast<sockaddr*>(&From),
                           &len);
  FromLen = len;
  return n;
}

int32_t TCustomWSocket::ReceiveFrom(void* Buffer, int32_t BufferSize, sockaddr_in& From, int32_t& FromLen) {
  int32_t n = DoRecvFrom(FSocketHandle, Buffer, BufferSize, 0, From, FromLen);
  if (n < 0) FLastError = WSocket_WSAGetLastError();
  else FReadCount += n;
  return n;
}

int32_t TCustomWSocket::PeekData(void* Buffer, int32_t BufferSize) {
  int32_t n = DoRecv(Buffer, BufferSize, MSG_PEEK);
  if (n < 0) FLastError = WSocket_WSAGetLastError();
  return n;
}

int32_t TCustomWSocket::GetRcvdCount() {
  if (FilterActive()) return StreamFilter()->Pending();
  uint32_t count = 0;
  if (WSocket_ioctlsocket(FSocketHandle, long(FIONREAD), &count) == SOCKET_ERROR) {
    SocketError("ioctlSocket");
    return -1;
  }
  return int32_t(count);
}

}  // namespace brelvik
