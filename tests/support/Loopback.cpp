/*
 * Builds TCP connections on the loopback interface from plain POSIX calls, so a test can hold one
 * or both ends outside the component. Each connection starts at a listener bound to port 0, whose
 * kernel-chosen port is read back and given to the connecting side. One thread can connect first
 * and accept afterwards, because the kernel completes the handshake and queues the connection.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "TestPump.h"
#include "WSocket.h"

namespace brelvik::test {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

LoopbackListener::LoopbackListener(int Family, int Backlog) {
  fd = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage a{};
  // Goes into bind as the address size for the family, then getsockname overwrites it with the
  // size it filled in.
  socklen_t l;
  if (Family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    l = sizeof a6;
  } else {
    reinterpret_cast<sockaddr_in&>(a) = LoopbackAddress(0);
    l = sizeof(sockaddr_in);
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), l);
  ::listen(fd, Backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  // Both forms keep the port at the same place.
  port = ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd >= 0) ::close(fd);
}

int LoopbackListener::AcceptOne(int timeoutMs) const {
  // 1500 ms becomes 1 s and 500000 us. A zero timeval means no limit, so 0 ms would wait forever.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

uint16_t UnusedLoopbackPort() {
  LoopbackListener l;
  return l.port;
}

bool ConnectedPosixPair(int& client, int& server, bool noDelay, int Family) {
  // Both stay -1 until both ends are ready, so a false return never leaves a descriptor in them.
  client = server = -1;
  LoopbackListener l(Family);
  if (l.fd < 0 || l.port == 0) return false;
  const int c = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const bool named = ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (c < 0 || !named || ::connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    if (c >= 0) ::close(c);
    return false;
  }
  const int s = l.AcceptOne();
  if (s < 0) {
    ::close(c);
    return false;
  }
  int one = 1;
  // Non-blocking mode comes last, so the connect above could simply wait for its result.
  for (int fd : {c, s}) {
    if (noDelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  client = c;
  server = s;
  return true;
}

int ConnectToListener(TCustomWSocket& sock, const LoopbackListener& listener, int timeoutMs) {
  sock.SetAddr("127.0.0.1");
  sock.SetPort(std::to_string(listener.port));
  sock.Connect();
  // The state changes as messages are handled, hence the pump before accepting. On a timeout the
  // component is left as it stands.
  if (!PumpUntil([&] { return sock.State() == wsConnected; }, timeoutMs)) return -1;
  return listener.AcceptOne(timeoutMs);
}

}  // namespace brelvik::test
