// The socket component on one thread and loopback, side by side with plain
// epoll over non-blocking sockets and with libuv doing the same work:
//  (i)   bulk transfer (1 GiB by default) from one connected component to
//        another: sends of 64 KiB from OnDataSent (default links of 1514 bytes,
//        then SendLinkSize 65536), reads of 64 KiB in OnDataAvailable; plain
//        epoll and libuv send the same pieces (1514 bytes, then 64 KiB);
//  (ii)  ping-pong of a 64-byte message, round trips per second;
//  (iii) 10,000 concurrent connections accepted and served by one thread
//        (echo 100 bytes on each, then close), driven by conn_client in a
//        separate process; time and memory per connection of the server,
//        each server measured in a fresh process.
// Every byte is checked against a deterministic pattern (order and content);
// the exit status is non-zero when a check fails. All loops are bounded.
//
// Usage: bulk_bench [--mib N (1024)] [--rounds N (3)] [--trips N (100000)]
//                   [--conns N (10000)] [--window N (4)] [--part bulk|pingpong|conns|all]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef BRELVIK_HAVE_LIBUV
#include <uv.h>
#endif

#include "WSocket.h"

extern char** environ;

using namespace brelvik;

namespace {

// The component class under test: the published class when its layers are
// all present, the base class otherwise.
using Sock = TWSocket;
constexpr const char* kSockName = "TWSocket";

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool gFailed = false;
void Fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  gFailed = true;
}

// ------------------------------------------------------------ data pattern

// Byte k of every stream is gPattern[k % kPeriod]; the period is prime, so
// it lines up with no piece size, and the copy past the period keeps any
// window of up to 64 KiB contiguous.
constexpr size_t kPeriod = 65521;
constexpr size_t kPiece = 65536;
std::vector<uint8_t> gPattern;

void MakePattern() {
  gPattern.resize(kPeriod + kPiece);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kPeriod; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    gPattern[i] = uint8_t(x >> 24);
  }
  for (size_t i = kPeriod; i < gPattern.size(); ++i) gPattern[i] = gPattern[i - kPeriod];
}

const uint8_t* PatternAt(uint64_t off) { return gPattern.data() + off % kPeriod; }
bool Matches(uint64_t off, const void* p, size_t n) { return std::memcmp(p, PatternAt(off), n) == 0; }

// ------------------------------------------------------------ helpers

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A connected pair of non-blocking POSIX sockets.
bool PlainPair(int& c, int& s) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  if (s < 0) return false;
  for (int fd : {c, s}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// Dispatches the thread's messages until cond() holds or timeoutMs passes;
// `after` runs after every dispatched message (outside any handler).
template <class Cond, class After>
bool Pump(Cond cond, int timeoutMs, After after) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  MSG msg;
  while (!cond()) {
    if (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      after();
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return cond();
    WaitMessageTimeout(int(std::min<long long>(left, 100)));
  }
  return true;
}
template <class Cond>
bool Pump(Cond cond, int timeoutMs) {
  return Pump(cond, timeoutMs, [] {});
}

// Listener, accepted side (Dup) and client of the component, connected.
struct ComponentPair {
  Sock listener{nullptr};
  Sock accepted{nullptr};
  Sock client{nullptr};

  bool Open() {
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    listener.SetProto("tcp");
    listener.OnSessionAvailable = [this](TObject*, uint16_t err) {
      if (err != 0) return;
      SOCKET h = listener.Accept();
      if (h != INVALID_SOCKET) accepted.Dup(h);
    };
    listener.Listen();
    client.SetAddr("127.0.0.1");
    client.SetPort(listener.GetXPort());
    client.SetProto("tcp");
    client.Connect();
    bool ok = Pump([&] { return accepted.State() == wsConnected && client.State() == wsConnected; }, 5000);
    listener.OnSessionAvailable = nullptr;
    listener.Close();
    // Let the notifications of the new connection (FD_WRITE on both sides) pass.
    Pump([] { return false; }, 20);
    return ok;
  }
};

// ------------------------------------------------------------ (i) bulk

double ComponentBulk(uint64_t total, int32_t linkSize) {
  ComponentPair p;
  if (linkSize > 0) p.client.SetSendLinkSize(linkSize);
  if (!p.Open()) {
    Fail("component bulk: connection not established");
    return 0;
  }
  uint64_t sent = 0, got = 0;
  bool ok = true;
  std::vector<uint8_t> buf(kPiece);
  auto sendMore = [&] {
    if (sent >= total) return;
    int32_t n = int32_t(std::min<uint64_t>(kPiece, total - sent));
    const uint8_t* data = PatternAt(sent);
    sent += uint64_t(n);
    if (p.client.Send(data, n) != n) ok = false;
  };
  p.client.OnDataSent = [&](TObject*, uint16_t err) {
    if (err != 0) ok = false;
    sendMore();
  };
  p.accepted.OnDataAvailable = [&](TObject*, uint16_t err) {
    if (err != 0) ok = false;
    int32_t n = p.accepted.Receive(buf.data(), int32_t(buf.size()));
    if (n <= 0) return;
    if (got + uint64_t(n) > total || !Matches(got, buf.data(), size_t(n))) ok = false;
    got += uint64_t(n);
  };
  auto t0 = Clock::now();
  sendMore();
  Pump([&] { return !ok || got >= total; }, 300000);
  auto t1 = Clock::now();
  p.client.OnDataSent = nullptr;
  p.accepted.OnDataAvailable = nullptr;
  if (!ok || got != total || sent != total) {
    Fail("component bulk: data lost, corrupted or out of order");
    return 0;
  }
  return double(total) / Seconds(t0, t1);
}

// Plain epoll, level-triggered: the sender writes pieces until the socket
// is full, the receiver reads 64 KiB until a short read.
double PlainBulk(uint64_t total, size_t piece) {
  int c = -1, s = -1;
  if (!PlainPair(c, s)) {
    Fail("plain bulk: socket pair");
    return 0;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLOUT;
  e.data.fd = c;
  epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
  e.events = EPOLLIN;
  e.data.fd = s;
  epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
  std::vector<uint8_t> buf(kPiece);
  uint64_t sent = 0, got = 0;
  bool ok = true;
  auto t0 = Clock::now();
  while (ok && got < total) {
    epoll_event evs[4];
    int n = epoll_wait(ep, evs, 4, 2000);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (int i = 0; i < n && ok; ++i) {
      if (evs[i].data.fd == c) {
        while (sent < total) {
          size_t len = size_t(std::min<uint64_t>(piece, total - sent));
          ssize_t r = ::send(c, PatternAt(sent), len, MSG_NOSIGNAL);
          if (r < 0) {
            if (errno != EAGAIN) ok = false;
            break;
          }
          sent += uint64_t(r);
          if (size_t(r) < len) break;
        }
        if (sent >= total) epoll_ctl(ep, EPOLL_CTL_DEL, c, nullptr);
      } else {
        for (;;) {
          ssize_t r = ::recv(s, buf.data(), buf.size(), 0);
          if (r < 0) {
            if (errno != EAGAIN) ok = false;
            break;
          }
          if (r == 0 || got + uint64_t(r) > total || !Matches(got, buf.data(), size_t(r))) {
            ok = false;
            break;
          }
          got += uint64_t(r);
          if (size_t(r) < buf.size()) break;
        }
      }
    }
  }
  auto t1 = Clock::now();
  ::close(ep);
  ::close(c);
  ::close(s);
  if (!ok || got != total) {
    Fail("plain bulk: data lost, corrupted or out of order");
    return 0;
  }
  return double(total) / Seconds(t0, t1);
}

#ifdef BRELVIK_HAVE_LIBUV
// ------------------------------------------------------------ libuv helpers

struct UvBase {
  uv_loop_t loop;
  uv_tcp_t server, rx, tx;
  uv_connect_t connectReq;
  uv_timer_t watchdog;
  bool connected = false, accepted = false, timedOut = false, ok = true;

  UvBase() { uv_loop_init(&loop); }
  ~UvBase() {
    auto closeIf = [](uv_handle_t* h) {
      if (!uv_is_closing(h)) uv_close(h, nullptr);
    };
    closeIf(reinterpret_cast<uv_handle_t*>(&server));
    closeIf(reinterpret_cast<uv_handle_t*>(&rx));
    closeIf(reinterpret_cast<uv_handle_t*>(&tx));
    closeIf(reinterpret_cast<uv_handle_t*>(&watchdog));
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }

  // Connects tx to rx through a listener on 127.0.0.1, port chosen by the kernel.
  bool Open() {
    uv_tcp_init(&loop, &server);
    uv_tcp_init(&loop, &rx);
    uv_tcp_init(&loop, &tx);
    uv_timer_init(&loop, &watchdog);
    server.data = rx.data = tx.data = watchdog.data = connectReq.data = this;
    sockaddr_in a = Loopback(0);
    if (uv_tcp_bind(&server, reinterpret_cast<sockaddr*>(&a), 0) != 0) return false;
    if (uv_listen(reinterpret_cast<uv_stream_t*>(&server), 16, [](uv_stream_t* srv, int status) {
          auto* self = static_cast<UvBase*>(srv->data);
          if (status == 0 && uv_accept(srv, reinterpret_cast<uv_stream_t*>(&self->rx)) == 0) self->accepted = true;
        }) != 0)
      return false;
    int len = sizeof a;
    uv_tcp_getsockname(&server, reinterpret_cast<sockaddr*>(&a), &len);
    if (uv_tcp_connect(&connectReq, &tx, reinterpret_cast<sockaddr*>(&a), [](uv_connect_t* req, int status) {
          if (status == 0) static_cast<UvBase*>(req->data)->connected = true;
        }) != 0)
      return false;
    for (int i = 0; i < 1000 && !(connected && accepted); ++i) uv_run(&loop, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t*>(&server), nullptr);
    return connected && accepted;
  }

  // Ends the run after timeoutMs even if the transfer stalls.
  void ArmWatchdog(int timeoutMs) {
    uv_timer_start(&watchdog, [](uv_timer_t* t) {
      auto* self = static_cast<UvBase*>(t->data);
      self->timedOut = true;
      uv_stop(&self->loop);
    }, uint64_t(timeoutMs), 0);
    uv_unref(reinterpret_cast<uv_handle_t*>(&watchdog));
  }
};

// One receive buffer for every libuv read, as a one-thread server would have.
alignas(64) char gUvReadBuf[kPiece];
void UvAlloc(uv_handle_t*, size_t, uv_buf_t* b) { *b = uv_buf_init(gUvReadBuf, sizeof gUvReadBuf); }

struct UvBulk : UvBase {
  uint64_t total = 0, sent = 0, got = 0;
  size_t piece = 0;
  std::vector<uv_write_t> reqs;
  std::vector<uv_write_t*> freeReqs;

  // Keeps at most the pool of requests (64 KiB, at least two pieces) in flight.
  void SendMore() {
    while (sent < total && !freeReqs.empty()) {
      uv_write_t* w = freeReqs.back();
      freeReqs.pop_back();
      size_t len = size_t(std::min<uint64_t>(piece, total - sent));
      uv_buf_t b = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(PatternAt(sent))), unsigned(len));
      sent += len;
      w->data = this;
      if (uv_write(w, reinterpret_cast<uv_stream_t*>(&tx), &b, 1, [](uv_write_t* req, int status) {
            auto* self = static_cast<UvBulk*>(req->data);
            if (status != 0) self->ok = false;
            self->freeReqs.push_back(req);
            self->SendMore();
          }) != 0) {
        ok = false;
        return;
      }
    }
  }
};

double UvBulkRun(uint64_t total, size_t piece) {
  UvBulk u;
  if (!u.Open()) {
    Fail("libuv bulk: connection not established");
    return 0;
  }
  u.total = total;
  u.piece = piece;
  size_t pool = std::max<size_t>(2, kPiece / piece);
  u.reqs.resize(pool);
  for (auto& r : u.reqs) u.freeReqs.push_back(&r);
  u.rx.data = &u;
  u.ArmWatchdog(300000);
  auto t0 = Clock::now();
  uv_read_start(reinterpret_cast<uv_stream_t*>(&u.rx), UvAlloc, [](uv_stream_t* s, ssize_t n, const uv_buf_t* b) {
    auto* self = static_cast<UvBulk*>(s->data);
    if (n < 0) {
      self->ok = false;
      uv_stop(&self->loop);
      return;
    }
    if (self->got + uint64_t(n) > self->total || !Matches(self->got, b->base, size_t(n))) self->ok = false;
    self->got += uint64_t(n);
    if (self->got >= self->total || !self->ok) {
      uv_read_stop(s);
      uv_stop(&self->loop);
    }
  });
  u.SendMore();
  uv_run(&u.loop, UV_RUN_DEFAULT);
  auto t1 = Clock::now();
  if (!u.ok || u.timedOut || u.got != total) {
    Fail("libuv bulk: data lost, corrupted or out of order");
    return 0;
  }
  return double(total) / Seconds(t0, t1);
}
#endif

// ------------------------------------------------------------ (ii) ping-pong

constexpr int32_t kMsg = 64;

double ComponentPingPong(uint64_t trips) {
  ComponentPair p;
  if (!p.Open()) {
    Fail("component ping-pong: connection not established");
    return 0;
  }
  uint64_t done = 0;
  bool ok = true;
  uint8_t cbuf[kMsg], sbuf[kMsg];
  int32_t chave = 0, shave = 0;
  p.accepted.OnDataAvailable = [&](TObject*, uint16_t) {
    int32_t n = p.accepted.Receive(sbuf + shave, kMsg - shave);
    if (n <= 0) return;
    shave += n;
    if (shave == kMsg) {
      shave = 0;
      if (p.accepted.Send(sbuf, kMsg) != kMsg) ok = false;
    }
  };
  p.client.OnDataAvailable = [&](TObject*, uint16_t) {
    int32_t n = p.client.Receive(cbuf + chave, kMsg - chave);
    if (n <= 0) return;
    chave += n;
    if (chave < kMsg) return;
    chave = 0;
    if (!Matches(done * kMsg, cbuf, kMsg)) ok = false;
    ++done;
    if (done < trips && p.client.Send(PatternAt(done * kMsg), kMsg) != kMsg) ok = false;
  };
  auto t0 = Clock::now();
  if (p.client.Send(PatternAt(0), kMsg) != kMsg) ok = false;
  Pump([&] { return !ok || done >= trips; }, 120000);
  auto t1 = Clock::now();
  p.client.OnDataAvailable = nullptr;
  p.accepted.OnDataAvailable = nullptr;
  if (!ok || done != trips) {
    Fail("component ping-pong: message lost, corrupted or out of order");
    return 0;
  }
  return double(trips) / Seconds(t0, t1);
}

double PlainPingPong(uint64_t trips) {
  int c = -1, s = -1;
  if (!PlainPair(c, s)) {
    Fail("plain ping-pong: socket pair");
    return 0;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {c, s}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  uint8_t cbuf[kMsg], sbuf[kMsg];
  size_t chave = 0, shave = 0;
  uint64_t done = 0;
  bool ok = true;
  auto t0 = Clock::now();
  if (::send(c, PatternAt(0), kMsg, MSG_NOSIGNAL) != kMsg) ok = false;
  while (ok && done < trips) {
    epoll_event evs[4];
    int n = epoll_wait(ep, evs, 4, 2000);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (int i = 0; i < n && ok; ++i) {
      int fd = evs[i].data.fd;
      uint8_t* buf = fd == s ? sbuf : cbuf;
      size_t& have = fd == s ? shave : chave;
      ssize_t r = ::recv(fd, buf + have, kMsg - have, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {
        ok = false;
        break;
      }
      have += size_t(r);
      if (have < size_t(kMsg)) continue;
      have = 0;
      if (fd == s) {
        if (::send(s, sbuf, kMsg, MSG_NOSIGNAL) != kMsg) ok = false;
        continue;
      }
      if (!Matches(done * kMsg, cbuf, kMsg)) ok = false;
      ++done;
      if (done < trips && ::send(c, PatternAt(done * kMsg), kMsg, MSG_NOSIGNAL) != kMsg) ok = false;
    }
  }
  auto t1 = Clock::now();
  ::close(ep);
  ::close(c);
  ::close(s);
  if (!ok || done != trips) {
    Fail("plain ping-pong: message lost, corrupted or out of order");
    return 0;
  }
  return double(trips) / Seconds(t0, t1);
}

#ifdef BRELVIK_HAVE_LIBUV
struct UvPingPong : UvBase {
  uint64_t trips = 0, done = 0;
  uint8_t cbuf[kMsg], sbuf[kMsg], echo[kMsg];
  size_t chave = 0, shave = 0;
  uv_write_t cw, sw;

  void ClientSend() {
    uv_buf_t b = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(PatternAt(done * kMsg))), kMsg);
    if (uv_write(&cw, reinterpret_cast<uv_stream_t*>(&tx), &b, 1, [](uv_write_t* w, int st) {
          if (st != 0) static_cast<UvPingPong*>(w->data)->ok = false;
        }) != 0)
      ok = false;
  }
};

// Reads into the connection's own message buffer, at most the rest of one message.
void UvPingAlloc(uv_handle_t* h, size_t, uv_buf_t* b) {
  auto* self = static_cast<UvPingPong*>(h->data);
  bool server = h == reinterpret_cast<uv_handle_t*>(&self->rx);
  uint8_t* buf = server ? self->sbuf : self->cbuf;
  size_t have = server ? self->shave : self->chave;
  *b = uv_buf_init(reinterpret_cast<char*>(buf + have), unsigned(kMsg - have));
}

double UvPingPongRun(uint64_t trips) {
  UvPingPong u;
  if (!u.Open()) {
    Fail("libuv ping-pong: connection not established");
    return 0;
  }
  u.trips = trips;
  u.cw.data = u.sw.data = &u;
  u.rx.data = u.tx.data = &u;
  u.ArmWatchdog(120000);
  auto onRead = [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
    auto* self = static_cast<UvPingPong*>(s->data);
    if (n == 0) return;
    if (n < 0) {
      self->ok = false;
      uv_stop(&self->loop);
      return;
    }
    bool server = s == reinterpret_cast<uv_stream_t*>(&self->rx);
    size_t& have = server ? self->shave : self->chave;
    have += size_t(n);
    if (have < size_t(kMsg)) return;
    have = 0;
    if (server) {
      // The echo leaves from its own buffer: sbuf is read into again at once.
      std::memcpy(self->echo, self->sbuf, kMsg);
      uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(self->echo), kMsg);
      if (uv_write(&self->sw, s, &b, 1, [](uv_write_t* w, int st) {
            if (st != 0) static_cast<UvPingPong*>(w->data)->ok = false;
          }) != 0)
        self->ok = false;
      return;
    }
    if (!Matches(self->done * kMsg, self->cbuf, kMsg)) self->ok = false;
    ++self->done;
    if (self->done >= self->trips || !self->ok) {
      uv_stop(&self->loop);
      return;
    }
    self->ClientSend();
  };
  auto t0 = Clock::now();
  uv_read_start(reinterpret_cast<uv_stream_t*>(&u.rx), UvPingAlloc, onRead);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&u.tx), UvPingAlloc, onRead);
  u.ClientSend();
  uv_run(&u.loop, UV_RUN_DEFAULT);
  auto t1 = Clock::now();
  if (!u.ok || u.timedOut || u.done != trips) {
    Fail("libuv ping-pong: message lost, corrupted or out of order");
    return 0;
  }
  return double(trips) / Seconds(t0, t1);
}
#endif

// ------------------------------------------------------------ (iii) many connections

long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':')
      return std::strtol(line.c_str() + klen + 1, nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the present VmRSS, so that the peak of what follows is seen.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

pid_t SpawnClient(uint16_t port, uint32_t count, uint32_t bytes, uint32_t window) {
  std::string exe = SelfDir() + "/conn_client";
  std::string a1 = std::to_string(port), a2 = std::to_string(count), a3 = std::to_string(bytes),
              a4 = std::to_string(window);
  char* argv[] = {exe.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  std::fflush(stdout);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Waits for the client (at most 30 s, then kills it); true when it succeeded.
bool ReapClient(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (r < 0) return false;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

bool ClientExited(pid_t pid, bool& success) {
  int st = 0;
  if (waitpid(pid, &st, WNOHANG) != pid) return false;
  success = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return true;
}

struct ConnResult {
  double echoSeconds = 0, totalSeconds = 0;
  long rssBefore = 0, rssAllOpen = 0, hwm = 0;
  uint32_t accepted = 0, closed = 0;
  uint64_t echoed = 0;
  bool ok = false;
};

void PrintConnResult(const char* name, const ConnResult& r) {
  std::printf("RESULT %s %d %.6f %.6f %ld %ld %ld %u %u %llu\n", name, r.ok ? 1 : 0, r.echoSeconds, r.totalSeconds,
              r.rssBefore, r.rssAllOpen, r.hwm, r.accepted, r.closed, (unsigned long long)r.echoed);
  std::fflush(stdout);
}

// Echo server of components: each accepted connection is Dup'ed into a new
// component that sends back whatever it receives; closed ones are freed from
// the pump loop, outside their own handlers.
ConnResult ComponentConnServer(uint32_t count, uint32_t bytes, uint32_t window) {
  ConnResult res;
  Sock listener(nullptr);
  std::unordered_map<Sock*, std::unique_ptr<Sock>> live;
  std::vector<Sock*> dead;
  uint32_t open = 0;
  listener.SetAddr("127.0.0.1");
  listener.SetPort("0");
  listener.SetProto("tcp");
  listener.OnSessionAvailable = [&](TObject*, uint16_t err) {
    if (err != 0) return;
    SOCKET h = listener.Accept();
    if (h == INVALID_SOCKET) return;
    auto c = std::make_unique<Sock>(nullptr);
    Sock* p = c.get();
    p->OnDataAvailable = [p, &res](TObject*, uint16_t) {
      char b[512];
      int32_t n = p->Receive(b, sizeof b);
      if (n > 0 && p->Send(b, n) == n) res.echoed += uint64_t(n);
    };
    p->OnSessionClosed = [p, &res, &dead, &open](TObject*, uint16_t) {
      ++res.closed;
      --open;
      dead.push_back(p);
    };
    p->Dup(h);
    live.emplace(p, std::move(c));
    ++res.accepted;
    ++open;
  };
  listener.Listen();
  uint16_t port = uint16_t(std::atoi(listener.GetXPort().c_str()));
  Pump([] { return false; }, 20);
  res.rssBefore = StatusKb("VmRSS");
  ResetPeak();
  auto t0 = Clock::now();
  pid_t pid = SpawnClient(port, count, bytes, window);
  if (pid < 0) return res;
  bool clientDone = false, clientOk = false;
  auto reap = [&] {
    for (Sock* p : dead) live.erase(p);
    dead.clear();
  };
  uint64_t want = uint64_t(count) * bytes;
  int checks = 0;
  auto stop = [&](bool allClosed) {
    if (++checks % 256 == 0 && !clientDone) clientDone = ClientExited(pid, clientOk);
    if (clientDone && !clientOk) return true;
    return allClosed ? res.closed >= count : res.echoed >= want;
  };
  Pump([&] { return stop(false); }, 180000, reap);
  res.echoSeconds = Seconds(t0, Clock::now());
  res.rssAllOpen = StatusKb("VmRSS");
  if (open != count) std::fprintf(stderr, "component server: %u connections open when all had echoed\n", open);
  Pump([&] { return stop(true); }, 180000, reap);
  res.totalSeconds = Seconds(t0, Clock::now());
  res.hwm = StatusKb("VmHWM");
  reap();
  listener.Close();
  bool okClient = clientDone ? clientOk : ReapClient(pid);
  res.ok = okClient && res.accepted == count && res.closed == count && res.echoed == want;
  return res;
}

#ifdef BRELVIK_HAVE_LIBUV
struct UvConnServer {
  uv_loop_t loop;
  uv_tcp_t listener;
  uv_timer_t poll;
  ConnResult res;
  uint32_t count = 0, open = 0;
  uint64_t want = 0;
  pid_t pid = -1;
  bool clientDone = false, clientOk = false, allEchoed = false;
  Clock::time_point t0;
};

struct UvEchoWrite {
  uv_write_t req;
  char data[512];
};

double UvNowSeconds(const UvConnServer& s) { return Seconds(s.t0, Clock::now()); }

ConnResult UvConnServerRun(uint32_t count, uint32_t bytes, uint32_t window) {
  UvConnServer s;
  s.count = count;
  s.want = uint64_t(count) * bytes;
  uv_loop_init(&s.loop);
  uv_tcp_init(&s.loop, &s.listener);
  s.listener.data = &s;
  sockaddr_in a = Loopback(0);
  uv_tcp_bind(&s.listener, reinterpret_cast<sockaddr*>(&a), 0);
  // The same backlog as the component's Listen.
  uv_listen(reinterpret_cast<uv_stream_t*>(&s.listener), 5, [](uv_stream_t* l, int status) {
    auto* srv = static_cast<UvConnServer*>(l->data);
    if (status != 0) return;
    auto* c = static_cast<uv_tcp_t*>(std::malloc(sizeof(uv_tcp_t)));
    uv_tcp_init(&srv->loop, c);
    c->data = srv;
    if (uv_accept(l, reinterpret_cast<uv_stream_t*>(c)) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(c), [](uv_handle_t* h) { std::free(h); });
      return;
    }
    ++srv->res.accepted;
    ++srv->open;
    uv_read_start(reinterpret_cast<uv_stream_t*>(c), UvAlloc, [](uv_stream_t* st, ssize_t n, const uv_buf_t* b) {
      auto* srv2 = static_cast<UvConnServer*>(st->data);
      if (n > 0) {
        // Echo in pieces of at most 512 bytes, each from its own request.
        for (ssize_t off = 0; off < n; off += 512) {
          size_t len = size_t(std::min<ssize_t>(512, n - off));
          auto* w = static_cast<UvEchoWrite*>(std::malloc(sizeof(UvEchoWrite)));
          std::memcpy(w->data, b->base + off, len);
          uv_buf_t wb = uv_buf_init(w->data, unsigned(len));
          if (uv_write(&w->req, st, &wb, 1, [](uv_write_t* req, int) { std::free(req); }) != 0) std::free(w);
          else srv2->res.echoed += len;
        }
        if (!srv2->allEchoed && srv2->res.echoed >= srv2->want) {
          srv2->allEchoed = true;
          srv2->res.echoSeconds = UvNowSeconds(*srv2);
          srv2->res.rssAllOpen = StatusKb("VmRSS");
          if (srv2->open != srv2->count)
            std::fprintf(stderr, "libuv server: %u connections open when all had echoed\n", srv2->open);
        }
        return;
      }
      if (n < 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(st), [](uv_handle_t* h) {
          auto* srv3 = static_cast<UvConnServer*>(h->data);
          ++srv3->res.closed;
          --srv3->open;
          std::free(h);
          if (srv3->res.closed >= srv3->count) uv_stop(&srv3->loop);
        });
      }
    });
  });
  int len = sizeof a;
  uv_tcp_getsockname(&s.listener, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  // Checks on the client every 10 ms, and gives up after 180 s.
  uv_timer_init(&s.loop, &s.poll);
  s.poll.data = &s;
  uv_timer_start(&s.poll, [](uv_timer_t* t) {
    auto* srv = static_cast<UvConnServer*>(t->data);
    if (!srv->clientDone) srv->clientDone = ClientExited(srv->pid, srv->clientOk);
    if ((srv->clientDone && !srv->clientOk) || UvNowSeconds(*srv) > 180) uv_stop(&srv->loop);
  }, 10, 10);
  uv_run(&s.loop, UV_RUN_NOWAIT);
  s.res.rssBefore = StatusKb("VmRSS");
  ResetPeak();
  s.t0 = Clock::now();
  s.pid = SpawnClient(port, count, bytes, window);
  if (s.pid < 0) return s.res;
  uv_run(&s.loop, UV_RUN_DEFAULT);
  s.res.totalSeconds = UvNowSeconds(s);
  s.res.hwm = StatusKb("VmHWM");
  bool okClient = s.clientDone ? s.clientOk : ReapClient(s.pid);
  s.res.ok = okClient && s.res.accepted == count && s.res.closed == count && s.res.echoed == s.want;
  uv_close(reinterpret_cast<uv_handle_t*>(&s.listener), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&s.poll), nullptr);
  uv_run(&s.loop, UV_RUN_DEFAULT);
  uv_loop_close(&s.loop);
  return s.res;
}
#endif

// Runs one server in a fresh process (this program with --serve-conns), so
// that its memory figures start from a clean heap.
bool RunConnServer(const char* which, uint32_t count, uint32_t bytes, uint32_t window, ConnResult& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::string exe = SelfDir() + "/bulk_bench";
  std::string c = std::to_string(count), b = std::to_string(bytes), w = std::to_string(window);
  std::string mode = "--serve-conns";
  std::string name = which;
  char* argv[] = {exe.data(), mode.data(), name.data(), c.data(), b.data(), w.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::fflush(stdout);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    char tag[64];
    int ok = 0;
    unsigned long long echoed = 0;
    if (std::sscanf(line.c_str(), "RESULT %63s %d %lf %lf %ld %ld %ld %u %u %llu", tag, &ok, &out.echoSeconds,
                    &out.totalSeconds, &out.rssBefore, &out.rssAllOpen, &out.hwm, &out.accepted, &out.closed,
                    &echoed) == 10) {
      out.ok = ok != 0;
      out.echoed = echoed;
      found = true;
    } else if (!line.empty()) {
      std::printf("    %s\n", line.c_str());
    }
  }
  return found && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

int ServeConns(int argc, char** argv) {
  if (argc < 6) return 2;
  std::string which = argv[2];
  uint32_t count = uint32_t(std::strtoul(argv[3], nullptr, 10));
  uint32_t bytes = uint32_t(std::strtoul(argv[4], nullptr, 10));
  uint32_t window = uint32_t(std::strtoul(argv[5], nullptr, 10));
  RaiseFileLimit();
  ConnResult r;
  try {
    if (which == "component") r = ComponentConnServer(count, bytes, window);
#ifdef BRELVIK_HAVE_LIBUV
    else if (which == "libuv") r = UvConnServerRun(count, bytes, window);
#endif
    else return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s server: exception: %s\n", which.c_str(), e.what());
  }
  PrintConnResult(which.c_str(), r);
  return r.ok ? 0 : 1;
}

// ------------------------------------------------------------ main

struct Options {
  uint64_t mib = 1024;
  int rounds = 3;
  uint64_t trips = 100000;
  uint32_t conns = 10000;
  uint32_t window = 4;
  std::string part = "all";
  std::string peer = "all";   // component, plain, libuv: run only that peer (for strace -c)
  std::string piece = "all";  // 1514 or 65536: run only that piece size of (i)
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    if (a == "--mib" && n > 0 && n <= (1ull << 20)) o.mib = n;
    else if (a == "--rounds" && n > 0 && n <= 20) o.rounds = int(n);
    else if (a == "--trips" && n > 0) o.trips = n;
    else if (a == "--conns" && n > 0 && n <= 18000) o.conns = uint32_t(n);
    else if (a == "--window" && n > 0 && n <= 1000) o.window = uint32_t(n);
    else if (a == "--part" && (v == "bulk" || v == "pingpong" || v == "conns" || v == "all")) o.part = v;
    else if (a == "--peer" && (v == "component" || v == "plain" || v == "libuv" || v == "all")) o.peer = v;
    else if (a == "--piece" && (v == "1514" || v == "65536" || v == "all")) o.piece = v;
    else return false;
  }
  return true;
}

void PrintRate(const char* name, const std::vector<double>& v, double scale, const char* unit) {
  if (v.empty()) return;
  std::printf("    %-34s %10.1f %s   (rounds:", name, Median(v) / scale, unit);
  for (double x : v) std::printf(" %.1f", x / scale);
  std::printf(")\n");
}

void PrintRatio(const char* name, const std::vector<double>& a, const std::vector<double>& b, const char* target) {
  if (a.empty() || b.empty()) return;
  std::printf("    %s = %.3f%s\n", name, Median(a) / Median(b), target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve-conns") return ServeConns(argc, argv);
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bulk_bench [--mib N] [--rounds N] [--trips N] [--conns N] [--window N]\n"
                 "                  [--part bulk|pingpong|conns|all] [--peer component|plain|libuv|all]\n"
                 "                  [--piece 1514|65536|all]\n");
    return 2;
  }
  RaiseFileLimit();
  MakePattern();
  const bool runC = o.peer == "all" || o.peer == "component";
  const bool runP = o.peer == "all" || o.peer == "plain";
#ifdef BRELVIK_HAVE_LIBUV
  const bool runU = o.peer == "all" || o.peer == "libuv";
#endif
  std::printf("bulk_bench: the socket component (%s) against plain epoll and libuv, one thread, loopback\n",
              kSockName);
#ifndef BRELVIK_HAVE_LIBUV
  std::printf("  libuv is missing: built without the libuv comparison\n");
#endif
  std::printf("  figures are medians of %d interleaved rounds\n\n", o.rounds);

  const uint64_t total = o.mib << 20;
  try {
    if (o.part == "all" || o.part == "bulk") {
      std::printf("(i) bulk transfer of %llu MiB, 64 KiB reads, data checked against a pattern\n",
                  (unsigned long long)o.mib);
      const bool small = o.piece != "65536", large = o.piece != "1514";
      std::vector<double> c1514, p1514, u1514, c64k, p64k, u64k;
      for (int r = 0; r < o.rounds && !gFailed; ++r) {
        if (small && runC) c1514.push_back(ComponentBulk(total, 0));
        if (small && runP) p1514.push_back(PlainBulk(total, 1514));
#ifdef BRELVIK_HAVE_LIBUV
        if (small && runU) u1514.push_back(UvBulkRun(total, 1514));
#endif
        if (large && runC) c64k.push_back(ComponentBulk(total, 65536));
        if (large && runP) p64k.push_back(PlainBulk(total, kPiece));
#ifdef BRELVIK_HAVE_LIBUV
        if (large && runU) u64k.push_back(UvBulkRun(total, kPiece));
#endif
      }
      if (gFailed) return 1;
      const double MiB = 1 << 20;
      if (small) {
        std::printf("  1514-byte pieces (component: default links, Send 64 KiB from OnDataSent)\n");
        PrintRate("component", c1514, MiB, "MiB/s");
        PrintRate("plain epoll, send() per 1514 B", p1514, MiB, "MiB/s");
        PrintRate("libuv, uv_write of 1514 B", u1514, MiB, "MiB/s");
        PrintRatio("component/plain", c1514, p1514, " (target >= 0.8)");
        PrintRatio("component/libuv", c1514, u1514, " (target >= 1.0)");
      }
      if (large) {
        std::printf("  64 KiB pieces (component: SendLinkSize 65536)\n");
        PrintRate("component", c64k, MiB, "MiB/s");
        PrintRate("plain epoll, send() per 64 KiB", p64k, MiB, "MiB/s");
        PrintRate("libuv, uv_write of 64 KiB", u64k, MiB, "MiB/s");
        PrintRatio("component/plain", c64k, p64k, " (target >= 0.8)");
        PrintRatio("component/libuv", c64k, u64k, " (target >= 1.0)");
      }
      std::printf("\n");
    }

    if (o.part == "all" || o.part == "pingpong") {
      std::printf("(ii) ping-pong of a %d-byte message, %llu round trips\n", kMsg, (unsigned long long)o.trips);
      std::vector<double> c, p, u;
      for (int r = 0; r < o.rounds && !gFailed; ++r) {
        if (runC) c.push_back(ComponentPingPong(o.trips));
        if (runP) p.push_back(PlainPingPong(o.trips));
#ifdef BRELVIK_HAVE_LIBUV
        if (runU) u.push_back(UvPingPongRun(o.trips));
#endif
      }
      if (gFailed) return 1;
      PrintRate("component", c, 1, "rt/s");
      PrintRate("plain epoll", p, 1, "rt/s");
      PrintRate("libuv", u, 1, "rt/s");
      PrintRatio("component/plain", c, p, "");
      PrintRatio("component/libuv", c, u, " (target >= 0.9)");
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    Fail(std::string("exception: ") + e.what());
    return 1;
  }

  if (o.part == "all" || o.part == "conns") {
    std::printf("(iii) %u concurrent connections served by one thread: echo 100 bytes on each, then close\n"
                "      clients from conn_client in another process (at most %u awaiting their echo);\n"
                "      each server runs in a fresh process, memory from its /proc/self/status\n",
                o.conns, o.window);
    struct Named {
      const char* name;
      ConnResult r;
    };
    std::vector<Named> runs;
    if (runC) runs.push_back({"component", {}});
#ifdef BRELVIK_HAVE_LIBUV
    if (runU) runs.push_back({"libuv", {}});
#endif
    for (auto& n : runs) {
      if (!RunConnServer(n.name, o.conns, 100, o.window, n.r) || !n.r.ok) {
        Fail(std::string(n.name) + " connection server: connections lost, echo wrong or incomplete");
        continue;
      }
      const ConnResult& r = n.r;
      // VmHWM is brought up to date only at some kernel events, so the sample
      // taken with every connection open counts as a peak too.
      long peak = std::max(r.hwm, r.rssAllOpen);
      double perConnPeak = double(peak - r.rssBefore) * 1024.0 / o.conns;
      double perConnOpen = double(r.rssAllOpen - r.rssBefore) * 1024.0 / o.conns;
      std::printf("    %-10s all echoed %.3f s, all closed %.3f s (%.0f conn/s); RSS %ld -> %ld kB with all open, "
                  "peak %ld kB\n"
                  "               memory per connection: %.0f bytes at peak (VmHWM), %.0f bytes with all open (VmRSS)\n",
                  n.name, r.echoSeconds, r.totalSeconds, o.conns / r.totalSeconds, r.rssBefore, r.rssAllOpen, peak,
                  perConnPeak, perConnOpen);
    }
#ifdef BRELVIK_HAVE_LIBUV
    if (runs.size() == 2 && runs[0].r.ok && runs[1].r.ok) {
      auto grown = [](const ConnResult& r) { return double(std::max(r.hwm, r.rssAllOpen) - r.rssBefore); };
      double cm = grown(runs[0].r), um = grown(runs[1].r);
      std::printf("    component/libuv: memory per connection %.2fx (target <= 2), time %.2fx\n", um > 0 ? cm / um : 0.0,
                  runs[0].r.totalSeconds / runs[1].r.totalSeconds);
    }
#endif
  }
  if (gFailed) return 1;
  std::printf("\nall transfers complete and in order\n");
  return 0;
}
