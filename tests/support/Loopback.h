// Loopback peers for the tests and benchmarks: a POSIX listener with a
// kernel-chosen port, a connected pair of POSIX sockets, and a component
// connected to a POSIX peer.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace brelvik {
class TCustomWSocket;
}

namespace brelvik::test {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(uint16_t port);

// A POSIX listening socket on 127.0.0.1 (on ::1 for AF_INET6) with a
// kernel-chosen port; Backlog as listen's.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackListener(int Family = AF_INET, int Backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  // Blocking accept with a time limit; -1 when nothing came.
  int AcceptOne(int timeoutMs = 5000) const;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
uint16_t UnusedLoopbackPort();

// A connected pair of non-blocking POSIX sockets on loopback (::1 for
// AF_INET6), Nagle off when noDelay. False (and nothing left open) when the
// pair cannot be made.
bool ConnectedPosixPair(int& client, int& server, bool noDelay = false, int Family = AF_INET);

// Connects the component to the listener, pumps until it is connected and
// returns the accepted peer's descriptor (blocking), or -1.
int ConnectToListener(TCustomWSocket& sock, const LoopbackListener& listener, int timeoutMs = 5000);

}  // namespace brelvik::test
