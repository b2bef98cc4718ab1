// A TCP relay on loopback that holds every chunk for a fixed time in each
// direction: a link with latency where no queueing discipline can add one.
// Chunks keep their order and their own arrival times, so pipelined traffic
// stays pipelined (the delay is added once per direction, not per chunk).
//
//   delay_relay LISTEN_PORT TARGET_PORT DELAY_MS
//
// Listens on 127.0.0.1:LISTEN_PORT (0: a free port the kernel picks),
// connects each client to 127.0.0.1:TARGET_PORT, prints "ready PORT" once
// listening, and runs until
// killed. Each direction buffers at most 4 MiB; a full buffer stops reading
// from that side until the writer catches up. At the end of each connection
// it prints the bytes forwarded each way and how each side ended, so a
// stalled peer can be told apart from a relay that lost data.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxQueued = 4 * 1024 * 1024;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: end of stream
};

// One direction: a reader that stamps chunks, a writer that sends each when due.
class Direction {
 public:
  Direction(int from, int to, std::chrono::milliseconds delay) : FFrom(from), FTo(to), FDelay(delay) {}
  void Run() {
    std::thread writer([this] { Write(); });
    Read();
    writer.join();
  }
  size_t Forwarded() const { return FForwarded; }
  const char* Ending() const { return FBroken ? "write failed" : "closed"; }

 private:
  void Read() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(FFrom, buf, sizeof buf, 0);
      std::unique_lock<std::mutex> lock(FMutex);
      if (n <= 0) {
        FQueue.push_back({Clock::now() + FDelay, {}});
        FChanged.notify_all();
        return;
      }
      FCanRead.wait(lock, [this] { return FQueued < kMaxQueued || FBroken; });
      if (FBroken) return;
      FQueue.push_back({Clock::now() + FDelay, std::string(buf, size_t(n))});
      FQueued += size_t(n);
      FChanged.notify_all();
    }
  }
  void Write() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock<std::mutex> lock(FMutex);
        FChanged.wait(lock, [this] { return !FQueue.empty(); });
        c = std::move(FQueue.front());
        FQueue.pop_front();
        FQueued -= c.bytes.size();
        FCanRead.notify_all();
      }
      std::this_thread::sleep_until(c.due);
      if (c.bytes.empty()) {
        ::shutdown(FTo, SHUT_WR);
        return;
      }
      for (size_t off = 0; off < c.bytes.size();) {
        ssize_t k = ::send(FTo, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
        if (k <= 0) {
          std::lock_guard<std::mutex> lock(FMutex);
          FBroken = true;
          FCanRead.notify_all();
          ::shutdown(FFrom, SHUT_RD);
          return;
        }
        off += size_t(k);
      }
      FForwarded += c.bytes.size();
    }
  }

  int FFrom, FTo;
  std::chrono::milliseconds FDelay;
  std::mutex FMutex;
  std::condition_variable FChanged, FCanRead;
  std::deque<Chunk> FQueue;
  size_t FQueued = 0;
  size_t FForwarded = 0;
  bool FBroken = false;
};

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::mutex gOutput;

void Serve(int client, uint16_t target, std::chrono::milliseconds delay, int id) {
  int server = Connect(target);
  if (server < 0) {
    ::close(client);
    return;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto t0 = Clock::now();
  Direction up(client, server, delay), down(server, client, delay);
  std::thread t([&] { up.Run(); });
  down.Run();
  t.join();
  {
    std::lock_guard<std::mutex> lock(gOutput);
    std::printf("connection %d: %zu bytes up (%s), %zu bytes down (%s), %.0f ms\n", id, up.Forwarded(), up.Ending(),
                down.Forwarded(), down.Ending(), std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::fflush(stdout);
  }
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const uint16_t listenPort = uint16_t(std::atoi(argv[1])), target = uint16_t(std::atoi(argv[2]));
  const std::chrono::milliseconds delay(std::atoi(argv[3]));
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listenPort);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) {
    std::perror("delay_relay: listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("ready %u\n", unsigned(ntohs(a.sin_port)));
  std::fflush(stdout);
  for (int id = 1;; ++id) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(Serve, c, target, delay, id).detach();
  }
}
