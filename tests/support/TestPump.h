// Helpers shared by the tests: pumping the thread's messages until something
// happens (bounded in time), and small POSIX loopback peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "Framework.h"
#include "WinApi.h"

namespace brelvik::test {

// Dispatches the calling thread's messages until cond() holds or timeoutMs
// has passed; sleeps in the message wait between passes. Returns cond().
inline bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Application.ProcessMessages();
    if (cond()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return cond();
    WaitMessageTimeout(int(left < 50 ? left : 50));
  }
}

// Dispatches for a while (to show that nothing more arrives).
inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

// A POSIX listening socket on 127.0.0.1 with a kernel-chosen port.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    if (fd >= 0) ::close(fd);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  // Blocking accept with a time limit; -1 when nothing came.
  int AcceptOne(int timeoutMs = 5000) const {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline uint16_t UnusedLoopbackPort() {
  LoopbackListener l;
  return l.port;
}

}  // namespace brelvik::test
