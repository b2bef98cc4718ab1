// (iii) 10,000 concurrent connections accepted and served by one thread
// (echo 100 bytes on each, then close), driven by conn_client in a separate
// process; time, CPU and memory per connection of the server, each server
// measured in a fresh process (this program with --serve-conns). Every
// server gives each connection the same application state: a receive
// buffer of its own (1514 bytes by default; 0 shares one buffer).
// (iv) the same servers and client with every client connecting at once
// (1,000 by default): time until all are served, and clients reset. Every
// server listens with the same backlog (the system's largest by default).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestPump.h"
#include "asio_pair.h"
#include "bench_common.h"
#include "uv_pair.h"

extern char** environ;

namespace brelvik::bulk_bench {

namespace {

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

std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The client process; a burst opens every connection at once.
pid_t SpawnClient(uint16_t port, uint32_t count, uint32_t bytes, uint32_t window, bool burst) {
  std::string exe = SelfDir() + "/conn_client";
  std::string a1 = std::to_string(port), a2 = std::to_string(count), a3 = std::to_string(bytes),
              a4 = std::to_string(window), a5 = burst ? "burst" : "window";
  char* argv[] = {exe.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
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
  double cpuSeconds = 0;
  uint32_t accepted = 0, closed = 0;
  uint64_t echoed = 0;
  bool ok = false;
  // What the client saw: time until every connection was served (or had
  // failed), connections reset, other failures; -1 when it did not say.
  double clientSeconds = -1;
  uint32_t resets = 0, failures = 0;
};

// How a server is run: the connections, bytes echoed on each, the client's
// window (or a burst), each connection's receive buffer, the listen backlog.
struct ConnSetup {
  uint32_t count = 0, bytes = 100, window = 4, bufSize = 1514;
  int32_t backlog = SOMAXCONN;
  bool burst = false;
};

void PrintConnResult(const char* name, const ConnResult& r) {
  std::printf("RESULT %s %d %.6f %.6f %ld %ld %ld %u %u %llu %.6f\n", name, r.ok ? 1 : 0, r.echoSeconds, r.totalSeconds,
              r.rssBefore, r.rssAllOpen, r.hwm, r.accepted, r.closed, (unsigned long long)r.echoed, r.cpuSeconds);
  std::fflush(stdout);
}

// Echo server of components: each accepted connection is Dup'ed into a new
// component that sends back whatever it receives; closed ones are freed from
// the pump loop, outside their own handlers.
// One buffer for every read when connections have none of their own.
alignas(64) char gSharedReadBuf[kPiece];

struct ComponentConn;

struct ComponentServer {
  ConnResult res;
  std::vector<ComponentConn*> dead;
  uint32_t open = 0;
};

// One connection's state in one allocation, as libuv's server below keeps
// its handle and the connection's buffer: the component, then the receive
// buffer (gConnBuf bytes; none when the connections share one). The server
// is the component's Tag, as it is the libuv handle's data. Made when the
// connection is accepted and freed once it has closed (from the pump loop:
// a component is not freed inside its own handler), as libuv's server frees
// its handle in the close callback and asio's its session. Its handlers
// capture only a pointer to it, as a libuv handle's data pointer or an asio
// session's this does.
uint32_t gConnBuf = 0;
struct ComponentConn {
  Sock sock{nullptr};
  char* Buf() { return gConnBuf ? reinterpret_cast<char*>(this + 1) : gSharedReadBuf; }
  int32_t Size() const { return gConnBuf ? int32_t(gConnBuf) : int32_t(sizeof gSharedReadBuf); }
  ComponentServer& Server() { return *reinterpret_cast<ComponentServer*>(sock.Tag()); }
  static ComponentConn* Make() { return ::new (::operator new(sizeof(ComponentConn) + gConnBuf)) ComponentConn; }
  static void Free(ComponentConn* c) {
    c->~ComponentConn();
    ::operator delete(c);
  }
};

ConnResult ComponentConnServer(const ConnSetup& setup) {
  const uint32_t count = setup.count, bytes = setup.bytes, bufSize = setup.bufSize;
  ComponentServer srv;
  ConnResult& res = srv.res;
  Sock listener(nullptr);
  std::vector<ComponentConn*>& dead = srv.dead;
  uint32_t& open = srv.open;
  gConnBuf = bufSize;
  listener.SetAddr("127.0.0.1");
  listener.SetPort("0");
  listener.SetProto("tcp");
  listener.SetListenBacklog(setup.backlog);
  listener.OnSessionAvailable = [&](TObject*, uint16_t err) {
    if (err != 0) return;
    SOCKET h = listener.Accept();
    if (h == INVALID_SOCKET) return;
    ComponentConn* c = ComponentConn::Make();
    Sock* p = &c->sock;
    p->SetTag(reinterpret_cast<intptr_t>(&srv));
    p->OnDataAvailable = [c](TObject*, uint16_t) {
      int32_t n = c->sock.Receive(c->Buf(), c->Size());
      if (n > 0 && c->sock.Send(c->Buf(), n) == n) c->Server().res.echoed += uint64_t(n);
    };
    p->OnSessionClosed = [c](TObject*, uint16_t) {
      ComponentServer& s = c->Server();
      ++s.res.closed;
      --s.open;
      s.dead.push_back(c);
    };
    p->Dup(h);
    ++res.accepted;
    ++open;
  };
  listener.Listen();
  uint16_t port = uint16_t(std::atoi(listener.GetXPort().c_str()));
  test::PumpEachUntil([] { return false; }, 20);
  res.rssBefore = StatusKb("VmRSS");
  ResetPeak();
  const double c0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  pid_t pid = SpawnClient(port, count, bytes, setup.window, setup.burst);
  if (pid < 0) return res;
  bool clientDone = false, clientOk = false;
  auto reap = [&] {
    for (ComponentConn* c : dead) ComponentConn::Free(c);
    dead.clear();
  };
  uint64_t want = uint64_t(count) * bytes;
  int checks = 0;
  // The client is looked at every 256 passes, and after an idle wait (a
  // client that gave up leaves nothing to dispatch).
  Clock::time_point lastPass = Clock::now();
  auto stop = [&](bool allClosed) {
    const Clock::time_point now = Clock::now();
    const bool idle = now - lastPass > std::chrono::milliseconds(50);
    lastPass = now;
    if ((++checks % 256 == 0 || idle) && !clientDone) clientDone = ClientExited(pid, clientOk);
    if (clientDone && !clientOk) return true;
    return allClosed ? res.closed >= count : res.echoed >= want;
  };
  test::PumpEachUntil([&] { return stop(false); }, 180000, reap);
  res.echoSeconds = Seconds(t0, Clock::now());
  res.rssAllOpen = StatusKb("VmRSS");
  if (open != count) std::fprintf(stderr, "component server: %u connections open when all had echoed\n", open);
  test::PumpEachUntil([&] { return stop(true); }, 180000, reap);
  res.totalSeconds = Seconds(t0, Clock::now());
  res.cpuSeconds = ProcessCpuSeconds() - c0;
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

struct UvConn {
  uv_tcp_t tcp;
  char buf[];  // the connection's receive buffer (bufSize bytes)
};
uint32_t gUvConnBuf = 0;

void UvConnAlloc(uv_handle_t* h, size_t, uv_buf_t* b) {
  if (gUvConnBuf == 0) return UvAlloc(h, 0, b);
  *b = uv_buf_init(reinterpret_cast<UvConn*>(h)->buf, gUvConnBuf);
}

struct UvEchoWrite {
  uv_write_t req;
  char data[];
};

double UvNowSeconds(const UvConnServer& s) { return Seconds(s.t0, Clock::now()); }

ConnResult UvConnServerRun(const ConnSetup& setup) {
  const uint32_t count = setup.count, bytes = setup.bytes, bufSize = setup.bufSize;
  UvConnServer s;
  gUvConnBuf = bufSize;
  s.count = count;
  s.want = uint64_t(count) * bytes;
  uv_loop_init(&s.loop);
  uv_tcp_init(&s.loop, &s.listener);
  s.listener.data = &s;
  sockaddr_in a = test::LoopbackAddress(0);
  uv_tcp_bind(&s.listener, reinterpret_cast<sockaddr*>(&a), 0);
  // The same backlog as the component's Listen.
  uv_listen(reinterpret_cast<uv_stream_t*>(&s.listener), setup.backlog, [](uv_stream_t* l, int status) {
    auto* srv = static_cast<UvConnServer*>(l->data);
    if (status != 0) return;
    auto* c = static_cast<uv_tcp_t*>(std::malloc(sizeof(UvConn) + gUvConnBuf));
    uv_tcp_init(&srv->loop, c);
    c->data = srv;
    if (uv_accept(l, reinterpret_cast<uv_stream_t*>(c)) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(c), [](uv_handle_t* h) { std::free(h); });
      return;
    }
    ++srv->res.accepted;
    ++srv->open;
    uv_read_start(reinterpret_cast<uv_stream_t*>(c), UvConnAlloc, [](uv_stream_t* st, ssize_t n, const uv_buf_t* b) {
      auto* srv2 = static_cast<UvConnServer*>(st->data);
      if (n > 0) {
        // The echo leaves from a request of its own holding a copy, as the
        // component's send queue holds one.
        auto* w = static_cast<UvEchoWrite*>(std::malloc(sizeof(UvEchoWrite) + size_t(n)));
        std::memcpy(w->data, b->base, size_t(n));
        uv_buf_t wb = uv_buf_init(w->data, unsigned(n));
        if (uv_write(&w->req, st, &wb, 1, [](uv_write_t* req, int) { std::free(req); }) != 0) std::free(w);
        else srv2->res.echoed += uint64_t(n);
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
  uv_timer_start(
      &s.poll,
      [](uv_timer_t* t) {
        auto* srv = static_cast<UvConnServer*>(t->data);
        if (!srv->clientDone) srv->clientDone = ClientExited(srv->pid, srv->clientOk);
        if ((srv->clientDone && !srv->clientOk) || UvNowSeconds(*srv) > 180) uv_stop(&srv->loop);
      },
      10, 10);
  uv_run(&s.loop, UV_RUN_NOWAIT);
  s.res.rssBefore = StatusKb("VmRSS");
  ResetPeak();
  const double c0 = ProcessCpuSeconds();
  s.t0 = Clock::now();
  s.pid = SpawnClient(port, count, bytes, setup.window, setup.burst);
  if (s.pid < 0) return s.res;
  uv_run(&s.loop, UV_RUN_DEFAULT);
  s.res.totalSeconds = UvNowSeconds(s);
  s.res.cpuSeconds = ProcessCpuSeconds() - c0;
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

#ifdef BRELVIK_HAVE_ASIO
// The asio echo server in its usual form: each session reads into its own
// buffer, writes what it read back, and reads again once that is written.
struct AsioConnServer {
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer poll{io};
  ConnResult res;
  uint32_t count = 0, open = 0, bufSize = 0;
  uint64_t want = 0;
  pid_t pid = -1;
  bool clientDone = false, clientOk = false, allEchoed = false;
  Clock::time_point t0;

  struct Session {
    AsioConnServer* srv;
    asio::ip::tcp::socket sock;
    std::unique_ptr<char[]> buf;
    Session(AsioConnServer* s, asio::ip::tcp::socket&& so)
        : srv(s), sock(std::move(so)), buf(s->bufSize ? std::make_unique<char[]>(s->bufSize) : nullptr) {}
    char* Buf() { return buf ? buf.get() : gSharedReadBuf; }
    size_t Size() const { return buf ? srv->bufSize : sizeof gSharedReadBuf; }
    std::vector<char> copy;  // what is being echoed, when the read buffer is shared
    void Read() {
      if (!buf) {
        // A shared buffer is read into only when the socket is readable, in
        // the handler itself (asio completes reads at the reactor, long
        // before their handlers run); the echo leaves from a copy, as
        // libuv's does.
        sock.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& ec) {
          if (ec) return End();
          asio::error_code rc;
          const size_t n = sock.read_some(asio::buffer(Buf(), Size()), rc);
          if (rc == asio::error::would_block) return Read();
          if (rc) return End();
          copy.assign(Buf(), Buf() + n);
          Write(asio::buffer(copy));
        });
        return;
      }
      sock.async_read_some(asio::buffer(Buf(), Size()), [this](const asio::error_code& ec, size_t n) {
        if (ec) return End();
        Write(asio::buffer(Buf(), n));
      });
    }
    void Write(asio::const_buffer out) {
      asio::async_write(sock, out, [this](const asio::error_code& e, size_t m) {
        if (e) return End();
        srv->Echoed(m);
        Read();
      });
    }
    void End() {
      AsioConnServer* s = srv;
      delete this;
      ++s->res.closed;
      --s->open;
      if (s->res.closed >= s->count) s->Stop();
    }
  };

  void Echoed(size_t n) {
    res.echoed += n;
    if (!allEchoed && res.echoed >= want) {
      allEchoed = true;
      res.echoSeconds = Seconds(t0, Clock::now());
      res.rssAllOpen = StatusKb("VmRSS");
      if (open != count) std::fprintf(stderr, "asio server: %u connections open when all had echoed\n", open);
    }
  }
  void Accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket so) {
      if (!ec) {
        ++res.accepted;
        ++open;
        (new Session(this, std::move(so)))->Read();
      }
      Accept();
    });
  }
  // Checks on the client every 10 ms, and gives up after 180 s.
  void Poll() {
    poll.expires_after(std::chrono::milliseconds(10));
    poll.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      if (!clientDone) clientDone = ClientExited(pid, clientOk);
      if ((clientDone && !clientOk) || Seconds(t0, Clock::now()) > 180) return Stop();
      Poll();
    });
  }
  void Stop() { io.stop(); }
};

ConnResult AsioConnServerRun(const ConnSetup& setup) {
  const uint32_t count = setup.count, bytes = setup.bytes, bufSize = setup.bufSize;
  auto s = std::make_unique<AsioConnServer>();
  s->count = count;
  s->bufSize = bufSize;
  s->want = uint64_t(count) * bytes;
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  s->acceptor.open(ep.protocol());
  s->acceptor.set_option(asio::socket_base::reuse_address(true));
  s->acceptor.bind(ep);
  // The same backlog as the component's Listen.
  s->acceptor.listen(setup.backlog);
  s->acceptor.non_blocking(true);
  uint16_t port = s->acceptor.local_endpoint().port();
  s->Accept();
  s->io.poll();
  s->res.rssBefore = StatusKb("VmRSS");
  ResetPeak();
  const double c0 = ProcessCpuSeconds();
  s->t0 = Clock::now();
  s->pid = SpawnClient(port, count, bytes, setup.window, setup.burst);
  if (s->pid < 0) return s->res;
  s->Poll();
  s->io.run();
  s->res.totalSeconds = Seconds(s->t0, Clock::now());
  s->res.cpuSeconds = ProcessCpuSeconds() - c0;
  s->res.hwm = StatusKb("VmHWM");
  bool okClient = s->clientDone ? s->clientOk : ReapClient(s->pid);
  s->res.ok = okClient && s->res.accepted == count && s->res.closed == count && s->res.echoed == s->want;
  return s->res;
}
#endif

// Runs one server in a fresh process (this program with --serve-conns), so
// that its memory figures start from a clean heap.
bool RunConnServer(const char* which, const ConnSetup& setup, ConnResult& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::string exe = SelfDir() + "/bulk_bench";
  std::string c = std::to_string(setup.count), b = std::to_string(setup.bytes), w = std::to_string(setup.window),
              bs = std::to_string(setup.bufSize), bl = std::to_string(setup.backlog),
              bu = setup.burst ? "burst" : "window";
  std::string mode = "--serve-conns";
  std::string name = which;
  char* argv[] = {exe.data(), mode.data(), name.data(), c.data(),  b.data(),
                  w.data(),   bs.data(),   bl.data(),   bu.data(), nullptr};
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
    if (std::sscanf(line.c_str(), "RESULT %63s %d %lf %lf %ld %ld %ld %u %u %llu %lf", tag, &ok, &out.echoSeconds,
                    &out.totalSeconds, &out.rssBefore, &out.rssAllOpen, &out.hwm, &out.accepted, &out.closed, &echoed,
                    &out.cpuSeconds) == 11) {
      out.ok = ok != 0;
      out.echoed = echoed;
      found = true;
    } else if (std::sscanf(line.c_str(), "CLIENTRESULT %lf %u %u", &out.clientSeconds, &out.resets, &out.failures) ==
               3) {
    } else if (!line.empty()) {
      std::printf("    %s\n", line.c_str());
    }
  }
  return found && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int ServeConns(int argc, char** argv) {
  if (argc < 9) return 2;
  std::string which = argv[2];
  ConnSetup setup;
  setup.count = uint32_t(std::strtoul(argv[3], nullptr, 10));
  setup.bytes = uint32_t(std::strtoul(argv[4], nullptr, 10));
  setup.window = uint32_t(std::strtoul(argv[5], nullptr, 10));
  setup.bufSize = uint32_t(std::strtoul(argv[6], nullptr, 10));
  setup.backlog = int32_t(std::strtol(argv[7], nullptr, 10));
  setup.burst = std::string(argv[8]) == "burst";
  RaiseFileLimit();
  ConnResult r;
  try {
    if (which == "component") r = ComponentConnServer(setup);
#ifdef BRELVIK_HAVE_LIBUV
    else if (which == "libuv") r = UvConnServerRun(setup);
#endif
#ifdef BRELVIK_HAVE_ASIO
    else if (which == "asio") r = AsioConnServerRun(setup);
#endif
    else return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s server: exception: %s\n", which.c_str(), e.what());
  }
  PrintConnResult(which.c_str(), r);
  return r.ok ? 0 : 1;
}

bool RunConnections(const Options& o) {
  std::printf(
      "(iii) %u concurrent connections served by one thread: echo 100 bytes on each, then close\n"
      "      clients from conn_client in another process (at most %u awaiting their echo);\n"
      "      each server runs in a fresh process, memory from its /proc/self/status, cpu from its rusage;\n"
      "      application state per connection: a receive buffer of %u bytes%s\n",
      o.conns, o.window, o.connBuffer, o.connBuffer ? "" : " (one shared buffer)");
  std::vector<const char*> names;
  if (o.RunComponent()) names.push_back("component");
#ifdef BRELVIK_HAVE_LIBUV
  if (o.RunLibuv()) names.push_back("libuv");
#endif
#ifdef BRELVIK_HAVE_ASIO
  if (o.RunAsio()) names.push_back("asio");
#endif
  // Per server, per round: total time, cpu and memory per connection (peak).
  std::vector<std::vector<double>> secs(names.size()), cpu(names.size()), mem(names.size());
  for (int round = 0; round < o.rounds && !Failed(); ++round) {
    for (size_t k = 0; k < names.size(); ++k) {
      ConnResult r;
      ConnSetup setup;
      setup.count = o.conns;
      setup.window = o.window;
      setup.bufSize = o.connBuffer;
      setup.backlog = o.backlog;
      if (!RunConnServer(names[k], setup, r) || !r.ok) {
        Fail(std::string(names[k]) + " connection server: connections lost, echo wrong or incomplete");
        return false;
      }
      // VmHWM is brought up to date only at some kernel events, so the sample
      // taken with every connection open counts as a peak too.
      long peak = std::max(r.hwm, r.rssAllOpen);
      secs[k].push_back(r.totalSeconds);
      cpu[k].push_back(r.cpuSeconds);
      mem[k].push_back(double(peak - r.rssBefore) * 1024.0 / o.conns);
    }
  }
  for (size_t k = 0; k < names.size(); ++k) {
    std::printf(
        "    %-10s all closed %.3f s (%.0f conn/s), server cpu %.3f s, memory per connection %.0f bytes"
        "  (rounds: cpu",
        names[k], Median(secs[k]), o.conns / Median(secs[k]), Median(cpu[k]), Median(mem[k]));
    for (double x : cpu[k]) std::printf(" %.3f", x);
    std::printf("; bytes");
    for (double x : mem[k]) std::printf(" %.0f", x);
    std::printf(")\n");
  }
  if (!names.empty() && std::string(names[0]) == "component") {
    for (size_t k = 1; k < names.size(); ++k)
      std::printf(
          "    component/%-6s memory %.2fx (target vs libuv <= %s), server cpu %.2fx (target <= 1.0), time %.2fx\n",
          names[k], RoundRatio(mem[0], mem[k]), o.connBuffer ? "1.2" : "2.0", RoundRatio(cpu[0], cpu[k]),
          RoundRatio(secs[0], secs[k]));
  }
  return !Failed();
}

bool RunBurst(const Options& o) {
  std::printf(
      "(iv) %u clients connecting at once to an echo server on one thread: echo 100 bytes on each, then close\n"
      "      clients from conn_client in another process, every connect made before its first wait;\n"
      "      every server listens with a backlog of %d and gives each connection a receive buffer of %u bytes;\n"
      "      time until all are served, as the client sees it; clients reset, and other failures\n",
      o.burst, o.backlog, o.connBuffer);
  std::vector<const char*> names;
  if (o.RunComponent()) names.push_back("component");
#ifdef BRELVIK_HAVE_LIBUV
  if (o.RunLibuv()) names.push_back("libuv");
#endif
#ifdef BRELVIK_HAVE_ASIO
  if (o.RunAsio()) names.push_back("asio");
#endif
  std::vector<std::vector<double>> secs(names.size());
  std::vector<uint32_t> resets(names.size()), failures(names.size()), unserved(names.size());
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t k = 0; k < names.size(); ++k) {
      ConnResult r;
      ConnSetup setup;
      setup.count = setup.window = o.burst;
      setup.bufSize = o.connBuffer;
      setup.backlog = o.backlog;
      setup.burst = true;
      // A run whose clients were reset or failed still says how long it took.
      if (!RunConnServer(names[k], setup, r) && r.clientSeconds < 0) {
        Fail(std::string(names[k]) + " burst server: no result");
        return false;
      }
      secs[k].push_back(r.clientSeconds);
      resets[k] += r.resets;
      failures[k] += r.failures;
      if (!r.ok) ++unserved[k];
    }
  }
  for (size_t k = 0; k < names.size(); ++k) {
    std::printf(
        "    %-10s all served %.3f s (%.0f conn/s), clients reset %u, other failures %u, runs not all served %u"
        "  (rounds:",
        names[k], Median(secs[k]), o.burst / Median(secs[k]), resets[k], failures[k], unserved[k]);
    for (double x : secs[k]) std::printf(" %.3f", x);
    std::printf(")\n");
  }
  if (!names.empty() && std::string(names[0]) == "component") {
    for (size_t k = 1; k < names.size(); ++k)
      std::printf("    component/%-6s time until all served %.2fx (target <= 1.2), clients reset %u (target 0)\n",
                  names[k], RoundRatio(secs[0], secs[k]), resets[0]);
  }
  for (size_t k = 0; k < names.size(); ++k)
    if (unserved[k] > 0) Fail(std::string(names[k]) + " burst server: not every client was served");
  return !Failed();
}

}  // namespace brelvik::bulk_bench
