// Cost of going through a SOCKS 5 proxy: sequential connections (connect,
// negotiate, close) and bulk transfer through a local microsocks, beside the
// same work done directly, in the same run. Loopback only, numeric addresses.
//
//   socks_bench [connections] [megabytes]     (defaults 1000 and 256)
//
// microsocks is started on a free loopback port and stopped at the end; when
// it is not installed the benchmark says so and exits 0.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TestPump.h"
#include "WSocket.h"

// Measures a TSocksWSocket in connection cycles and bulk transfers, each done directly and then
// through the proxy. main starts the proxy, polls it with Accepts, and only then creates
// Destination, whose single thread serves one connection at a time, so a client has to close
// before the next one gets an answer. Connections and Bulk each build their own Client, whose
// callbacks set flags and counters that test::PumpUntil predicates watch. PlainBulk repeats the
// transfer with blocking calls to separate the proxy's cost from the component's. Failures come
// back as a short done count or a false ok flag and end up in the exit status.
extern char** environ;

using namespace brelvik;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5), start goes 0, 3, 6: the first two passes try /a and /b, and 6 ends the
  // loop. The last entry has no colon after it, so npos is turned into the string's size.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Readiness probe: it connects and closes at once without sending a SOCKS greeting, so success
// proves only that something is listening on the port.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The destination: a connection's first byte says what to do.
//   (nothing, end of stream)  the connection benchmark: just close
//   'D' + 8-byte count        send that many bytes, then wait for the end
//   'U' + 8-byte count        read that many bytes, then answer 'K'
class Destination {
 public:
  // The thread starts in the constructor body, when the listener and the stop flag are already
  // initialized.
  Destination() {
    FThread = std::thread([this] { Run(); });
  }
  // The flag must be set before the join, or Run would never return. The join in turn comes before
  // the members are destroyed, so the thread never uses a dead listener.
  ~Destination() {
    FStop = true;
    FThread.join();
  }
  uint16_t Port() const { return FListener.port; }

 private:
  // Waits (bounded by the stop flag) until fd is ready for events.
  bool Ready(int fd, short events) {
    while (!FStop) {
      pollfd p{fd, events, 0};
      // The 50 ms slices let the thread notice FStop soon even when no event arrives. A poll error
      // returns false, which callers treat as the end of the connection.
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }
  bool ReadExactly(int c, char* p, size_t n) {
    while (n > 0) {
      if (!Ready(c, POLLIN)) return false;
      // The accepted socket is itself blocking, so MSG_DONTWAIT is what keeps a call from hanging
      // where FStop could not reach it. EAGAIN just goes back to Ready.
      ssize_t k = ::recv(c, p, n, MSG_DONTWAIT);
      if (k < 0 && errno == EAGAIN) continue;
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  void Serve(int c) {
    char cmd[9];
    // The connection benchmark ends here: the client closes without sending, recv returns 0 and
    // ReadExactly gives false.
    if (!ReadExactly(c, cmd, 1)) return;
    if (!ReadExactly(c, cmd + 1, 8)) return;
    uint64_t count = 0;
    // The count travels in host byte order, which works because both ends run in this process.
    std::memcpy(&count, cmd + 1, 8);
    // Allocated only after a full command has arrived, so the connection benchmark doesn't pay for
    // 256 KB per connection.
    std::vector<char> buf(256 * 1024, 'x');
    if (cmd[0] == 'D') {
      while (count > 0) {
        if (!Ready(c, POLLOUT)) return;
        // One send may take less than asked, so count drops by what was really accepted. The min
        // keeps the last block from overshooting, since the client requires exactly this many
        // bytes.
        ssize_t k = ::send(c, buf.data(), std::min<uint64_t>(count, buf.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EAGAIN) continue;
        if (k <= 0) return;
        count -= uint64_t(k);
      }
      ReadExactly(c, buf.data(), 1);  // until the client closes
    } else if (cmd[0] == 'U') {
      while (count > 0) {
        if (!Ready(c, POLLIN)) return;
        ssize_t k = ::recv(c, buf.data(), std::min<uint64_t>(count, buf.size()), MSG_DONTWAIT);
        if (k < 0 && errno == EAGAIN) continue;
        if (k <= 0) return;
        count -= uint64_t(k);
      }
      ::send(c, "K", 1, MSG_NOSIGNAL);
      // Holds the connection open until the client closes, so the client does not see a close
      // before it has dealt with the 'K'.
      ReadExactly(c, buf.data(), 1);
    }
  }
  void Run() {
    while (!FStop) {
      // A false result means either stop or a poll error; going back to the loop condition tells
      // them apart.
      if (!Ready(FListener.fd, POLLIN)) continue;
      int c = ::accept4(FListener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  test::LoopbackListener FListener{AF_INET, 128};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The callbacks capture this, so a Client must stay at the address where it was constructed.
class Client {
 public:
  TSocksWSocket s{nullptr};
  bool connected = false;
  bool closed = false;
  uint16_t error = 0;
  uint64_t received = 0;
  std::vector<char> buf = std::vector<char>(256 * 1024);

  Client() {
    s.SetSendLinkSize(256 * 1024);
    s.OnSessionConnected = [this](TObject*, uint16_t e) {
      // Set for a failed connection too, so connected alone doesn't mean success; Open also tests
      // error.
      connected = true;
      error = e;
    };
    s.OnSessionClosed = [this](TObject*, uint16_t) { closed = true; };
    s.OnDataAvailable = [this](TObject*, uint16_t) {
      // The data is dropped and only counted. Results of zero or below leave the count alone.
      int32_t n = s.Receive(buf.data(), int32_t(buf.size()));
      if (n > 0) received += uint64_t(n);
    };
  }
  // Connects to the destination, through the proxy when proxyPort is not 0.
  bool Open(uint16_t destPort, uint16_t proxyPort) {
    // Connections reuses one Client, so flags left from the previous cycle would satisfy the wait
    // below before the new connection was made.
    connected = closed = false;
    error = 0;
    received = 0;
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(destPort));
    // The proxy settings are only ever set here, not cleared, so a Client has to keep to one
    // proxyPort for its whole life, as Connections and Bulk do.
    if (proxyPort != 0) {
      s.SetSocksServer("127.0.0.1");
      s.SetSocksPort(std::to_string(proxyPort));
    }
    s.Connect();
    // Closing also ends the wait, so a refused connection fails without using up the 5 seconds.
    return test::PumpUntil([&] { return connected || closed || s.State() == wsClosed; }, 5000) && connected &&
           error == 0;
  }
};

struct ConnResult {
  int done = 0;
  double negotiateMs = 0;  // Connect to OnSessionConnected, summed
  double totalMs = 0;      // connect, negotiate and close, whole loop
};

// Stops at the first failure, leaving done below count, which main turns into exit status 1.
ConnResult Connections(int count, uint16_t destPort, uint16_t proxyPort) {
  ConnResult r;
  Client c;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    bool ok = c.Open(destPort, proxyPort);
    // Taken before Close, so negotiateMs leaves out the cost of closing while totalMs includes it.
    const auto t1 = Clock::now();
    c.s.Close();
    if (!ok) break;
    r.negotiateMs += Ms(t1 - t0);
    ++r.done;
  }
  r.totalMs = Ms(Clock::now() - start);
  return r;
}

// Megabytes per second of a download ('D') or upload ('U') of bytes.
double Bulk(char mode, uint64_t bytes, uint16_t destPort, uint16_t proxyPort, bool& ok) {
  Client c;
  ok = false;
  if (!c.Open(destPort, proxyPort)) return 0;
  char cmd[9];
  cmd[0] = mode;
  std::memcpy(cmd + 1, &bytes, 8);
  // The clock starts after Open, so connecting and negotiating don't count towards the transfer
  // rate.
  const auto t0 = Clock::now();
  c.s.Send(cmd, 9);
  if (mode == 'D') {
    ok = test::PumpUntil([&] { return c.received >= bytes || c.s.State() == wsClosed; }, 120000) && c.received == bytes;
  } else {
    std::vector<char> chunk(1 << 20, 'u');
    uint64_t sent = 0;
    ok = test::PumpUntil(
             [&] {
               // Keep a few megabytes queued, no more.
               if (sent < bytes && c.s.State() == wsConnected) {
                 uint64_t n = std::min<uint64_t>(chunk.size(), bytes - sent);
                 c.s.Send(chunk.data(), int32_t(n));
                 sent += n;
               }
               // An upload ends with the destination's one-byte answer, so the time covers
               // delivery of all the data and not just handing it to Send.
               return c.received >= 1 || c.s.State() == wsClosed;
             },
             120000) &&
         c.received == 1;
  }
  const double secs = Ms(Clock::now() - t0) / 1000.0;
  c.s.Close();
  // For example, 256 MB in 0.5 s gives 512. A failed transfer still returns a figure, so callers
  // must look at ok.
  return secs > 0 ? double(bytes) / (1024.0 * 1024.0) / secs : 0;
}

// The same transfer with a plain blocking POSIX client doing the SOCKS 5
// handshake by hand: the proxy's own ceiling, for comparison.
double PlainBulk(char mode, uint64_t bytes, uint16_t destPort, uint16_t proxyPort, bool& ok) {
  ok = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds without progress makes recv or send return -1, which the helpers report as failure
  // instead of hanging the benchmark.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxyPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto readN = [fd](char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  };
  auto writeN = [fd](const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  };
  char r[16];
  // SOCKS version 5, offering one method: 0, no authentication.
  const char hello[3] = {5, 1, 0};
  // CONNECT to an IPv4 address (type 1), with the port high byte first: 8080 is sent as 31, 144,
  // since 31 * 256 + 144 = 8080.
  const char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, char(destPort >> 8), char(destPort & 0xFF)};
  // The steps run in protocol order and stop at the first failure. By the time r[1] is tested it
  // holds the second reply's status, where 0 means connected.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !writeN(hello, 3) || !readN(r, 2) ||
      !writeN(req, 10) || !readN(r, 10) || r[1] != 0) {
    ::close(fd);
    return 0;
  }
  char cmd[9];
  cmd[0] = mode;
  std::memcpy(cmd + 1, &bytes, 8);
  std::vector<char> buf(256 * 1024, 'u');
  const auto t0 = Clock::now();
  ok = writeN(cmd, 9);
  uint64_t left = bytes;
  while (ok && left > 0) {
    const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
    if (mode == 'D') {
      ssize_t k = ::recv(fd, buf.data(), n, 0);
      if (k <= 0) ok = false;
      else left -= uint64_t(k);
    } else {
      ok = writeN(buf.data(), n);
      left -= n;
    }
  }
  if (ok && mode == 'U') ok = readN(r, 1) && r[0] == 'K';
  const double secs = Ms(Clock::now() - t0) / 1000.0;
  ::close(fd);
  return secs > 0 ? double(bytes) / (1024.0 * 1024.0) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const uint64_t megabytes = argc > 2 ? uint64_t(std::max(1, std::atoi(argv[2]))) : 256;
  // Shifting by 20 multiplies by 1048576, the same unit the rates divide by.
  const uint64_t bulk = megabytes << 20;

  const std::string microsocks = FindProgram("microsocks");
  if (microsocks.empty()) {
    std::printf("socks_bench: microsocks is not installed; nothing measured\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);

  const uint16_t proxyPort = test::UnusedLoopbackPort();
  const std::string portText = std::to_string(proxyPort);
  std::vector<std::string> args = {microsocks, "-i", "127.0.0.1", "-p", portText};
  std::vector<char*> argvSpawn;
  // These pointers refer into args, so args must not change or go away before posix_spawn has run.
  for (auto& a : args) argvSpawn.push_back(a.data());
  argvSpawn.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, microsocks.c_str(), &fa, nullptr, argvSpawn.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::printf("socks_bench: cannot start %s: %s\n", microsocks.c_str(), std::strerror(rc));
    return 1;
  }
  // Waiting after the signal reaps the child. Each return after a successful spawn has to call
  // this first, or the proxy would outlive the benchmark.
  auto stopProxy = [pid] {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  };
  bool up = false;
  // posix_spawn returns before the proxy is listening, so this tries up to 250 times, 20 ms apart,
  // about 5 seconds in all.
  for (int i = 0; i < 250 && !up; ++i) {
    up = Accepts(proxyPort);
    if (!up) ::usleep(20000);
  }
  if (!up) {
    std::printf("socks_bench: microsocks did not come up on 127.0.0.1:%u\n", proxyPort);
    stopProxy();
    return 1;
  }

  int status = 0;
  {
    // The inner block ends the destination's thread before the proxy is stopped.
    Destination dest;
    std::printf("socks_bench: microsocks at 127.0.0.1:%u (pid %d), destination at 127.0.0.1:%u\n", proxyPort, int(pid),
                dest.Port());

    const ConnResult direct = Connections(connections, dest.Port(), 0);
    const ConnResult proxied = Connections(connections, dest.Port(), proxyPort);
    std::printf("\n%d sequential connections (connect, negotiate, close)\n", connections);
    auto line = [](const char* name, const ConnResult& r) {
      // Averages cover completed connections, and zero done avoids a division by zero. With 1000
      // done, 50 ms negotiating and 80 ms in total, the line shows 50.0 us, 80.0 us and 12500
      // conn/s.
      const double per = r.done ? r.negotiateMs / r.done : 0;
      const double cycle = r.done ? r.totalMs / r.done : 0;
      std::printf("  %-8s %5d done  %8.1f us to OnSessionConnected  %8.1f us per whole cycle  %8.0f conn/s\n", name,
                  r.done, per * 1000, cycle * 1000, r.totalMs > 0 ? r.done / (r.totalMs / 1000) : 0);
    };
    line("direct", direct);
    line("socks5", proxied);
    if (direct.done && proxied.done)
      std::printf("  ratio socks5/direct: %.2fx to OnSessionConnected, %.2fx per cycle\n",
                  (proxied.negotiateMs / proxied.done) / (direct.negotiateMs / direct.done),
                  (proxied.totalMs / proxied.done) / (direct.totalMs / direct.done));
    if (direct.done != connections || proxied.done != connections) status = 1;

    std::printf("\nbulk transfer of %llu MB on one connection\n", (unsigned long long)megabytes);
    for (char mode : {'D', 'U'}) {
      bool okDirect = false, okProxied = false, okPlain = false;
      const double d = Bulk(mode, bulk, dest.Port(), 0, okDirect);
      const double p = Bulk(mode, bulk, dest.Port(), proxyPort, okProxied);
      // Uses the same proxy and destination as p, so p / q shows what the component itself costs:
      // near 1 means the proxy is the limit.
      const double q = PlainBulk(mode, bulk, dest.Port(), proxyPort, okPlain);
      const char* what = mode == 'D' ? "receive" : "send";
      std::printf("  %-7s direct %8.1f MB/s%s   socks5 %8.1f MB/s%s   ratio socks5/direct %.2f\n", what, d,
                  okDirect ? "" : " (FAILED)", p, okProxied ? "" : " (FAILED)", d > 0 ? p / d : 0);
      std::printf("  %-7s plain blocking POSIX client through the same proxy %8.1f MB/s%s   component/plain %.2f\n", "",
                  q, okPlain ? "" : " (FAILED)", q > 0 ? p / q : 0);
      if (!okDirect || !okProxied || !okPlain) status = 1;
    }
  }
  stopProxy();
  return status;
}
