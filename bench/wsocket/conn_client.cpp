// Client side of the many-connections benchmark, run as a separate process by
// bulk_bench: opens COUNT connections to 127.0.0.1:PORT, sends BYTES bytes on
// each as soon as it is connected, reads the echo and checks it, keeps every
// connection open until all have echoed, then closes them all.
//
// At most WINDOW connections wait for their echo at any time. A connection
// that has echoed has certainly been accepted, so the server's accept queue
// never holds more than WINDOW connections: with a small listen backlog a
// burst would otherwise lose SYNs and measure the retransmission timer.
//
// With MODE "burst" every connection is opened at once, before the first
// wait (WINDOW is then COUNT), and a connection that is reset, refused or
// ended before its echo is counted and given up instead of ending the run;
// the run ends when every connection has echoed or failed.
//
// Usage: conn_client PORT [COUNT (10000)] [BYTES (100)] [WINDOW (4)] [MODE]
// Prints one line "conn_client: ..." with its phase times and one line
// "CLIENTRESULT seconds-until-all-served resets other-failures"; exit status
// 0 when every echo came back complete and unchanged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum class St : uint8_t { Connecting, Echoing, Done };

struct Conn {
  int fd = -1;
  St state = St::Connecting;
  uint32_t got = 0;
};

uint8_t PayloadByte(uint32_t conn, uint32_t i) { return uint8_t((conn * 31u + i * 7u) ^ (conn >> 8)); }

int Die(const char* what) {
  std::fprintf(stderr, "conn_client: FAILED: %s (%s)\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: conn_client PORT [COUNT] [BYTES] [WINDOW] [burst]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const uint32_t count = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 10000;
  const uint32_t bytes = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 100;
  const bool burst = argc > 5 && std::strcmp(argv[5], "burst") == 0;
  const uint32_t window = burst ? count : argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 4;
  if (port <= 0 || port > 65535 || count == 0 || bytes == 0 || bytes > 4096 || window == 0) {
    std::fprintf(stderr, "conn_client: bad arguments\n");
    return 2;
  }

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < count + 16) {
    std::fprintf(stderr, "conn_client: open-file limit %llu is below %u connections\n", (unsigned long long)rl.rlim_cur,
                 count);
    return 2;
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(count);
  std::vector<uint8_t> payload(bytes), echo(4096);
  uint32_t opened = 0, done = 0, waiting = 0, resets = 0, failures = 0;
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::seconds(120);
  auto report = [&] {
    std::printf("CLIENTRESULT %.6f %u %u\n", std::chrono::duration<double>(Clock::now() - t0).count(), resets,
                failures);
    std::fflush(stdout);
  };
  // A burst connection that failed: counted, and given up (its end is done).
  auto giveUp = [&](Conn& c, int err) {
    ++(err == ECONNRESET ? resets : failures);
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    c.state = St::Done;
    --waiting;
    ++done;
  };

  while (done < count) {
    while (opened < count && waiting < window) {
      uint32_t i = opened++;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return Die("socket");
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return Die("connect");
      conns[i].fd = fd;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      e.data.u32 = i;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) return Die("epoll_ctl");
      ++waiting;
    }
    epoll_event evs[256];
    // A burst that overflows a short listen queue waits for SYN
    // retransmissions (1 s, 3 s, 7 s, 15 s ...).
    int n = epoll_wait(ep, evs, 256, burst ? 20000 : 5000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || Clock::now() > deadline) {
      std::fprintf(stderr, "conn_client: FAILED: no progress (%u of %u echoed)\n", done, count);
      failures += count - done;  // never served
      report();
      return 1;
    }
    for (int k = 0; k < n; ++k) {
      uint32_t i = evs[k].data.u32;
      Conn& c = conns[i];
      uint32_t ev = evs[k].events;
      if (c.state == St::Connecting && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 && burst) {
          giveUp(c, err);
          continue;
        }
        if (err != 0) {
          errno = err;
          return Die("connect completion");
        }
        for (uint32_t j = 0; j < bytes; ++j) payload[j] = PayloadByte(i, j);
        if (::send(c.fd, payload.data(), bytes, MSG_NOSIGNAL) != ssize_t(bytes)) {
          if (!burst) return Die("send");
          giveUp(c, errno == EPIPE ? ECONNRESET : errno);
          continue;
        }
        c.state = St::Echoing;
      }
      if (c.state == St::Echoing && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          ssize_t r = ::recv(c.fd, echo.data(), echo.size(), 0);
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (r <= 0 && burst) {
            giveUp(c, r < 0 ? errno : 0);
            break;
          }
          if (r < 0) return Die("recv");
          if (r == 0) {
            std::fprintf(stderr, "conn_client: FAILED: connection %u closed after %u of %u bytes\n", i, c.got, bytes);
            return 1;
          }
          if (c.got + uint32_t(r) > bytes) {
            std::fprintf(stderr, "conn_client: FAILED: connection %u echoed too much\n", i);
            return 1;
          }
          for (ssize_t j = 0; j < r; ++j) {
            if (echo[size_t(j)] != PayloadByte(i, c.got + uint32_t(j))) {
              std::fprintf(stderr, "conn_client: FAILED: connection %u echoed a wrong byte at %u\n", i,
                           c.got + uint32_t(j));
              return 1;
            }
          }
          c.got += uint32_t(r);
        }
        if (c.state == St::Echoing && c.got == bytes) {
          c.state = St::Done;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          --waiting;
          ++done;
        }
      }
    }
  }
  auto t1 = Clock::now();
  report();
  for (Conn& c : conns) ::close(c.fd);
  auto t2 = Clock::now();
  ::close(ep);
  std::printf("conn_client: %u connections, %u bytes echoed on each (window %u): connect+echo %.3f s, close %.3f s\n",
              count, bytes, window, std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  std::fflush(stdout);
  return resets + failures == 0 ? 0 : 1;
}
