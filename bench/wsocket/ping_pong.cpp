// (ii) Ping-pong of a 64-byte message between two connected sockets on one
// thread, round trips per second, the component beside plain epoll, libuv
// and asio. Every peer reads into a 64 KiB buffer, as a program that does not
// know how much comes next does, and collects the message from there (a read
// of exactly the bytes still missing costs libuv, which reads again when a
// read fills its buffer, a failing read per message).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "TestPump.h"
#include "asio_pair.h"
#include "bench_common.h"
#include "uv_pair.h"

namespace brelvik::bulk_bench {

namespace {

constexpr int32_t kMsg = 64;
constexpr size_t kReadBuf = 64 * 1024;

// Appends a read to the message being collected; false when it overruns it.
bool Collect(uint8_t* msg, int32_t& have, const void* data, size_t n) {
  if (size_t(have) + n > size_t(kMsg)) return false;
  std::memcpy(msg + have, data, n);
  have += int32_t(n);
  return true;
}

Run ComponentPingPong(uint64_t trips, bool noDelay, const char* addr = "127.0.0.1") {
  ComponentPair p;
  p.addr = addr;
  if (!p.Open(noDelay)) {
    Fail("component ping-pong: connection not established");
    return {};
  }
  uint64_t done = 0;
  bool ok = true;
  uint8_t cbuf[kMsg], sbuf[kMsg];
  std::vector<uint8_t> rbuf(kReadBuf);
  int32_t chave = 0, shave = 0;
  p.accepted.OnDataAvailable = [&](TObject*, uint16_t) {
    int32_t n = p.accepted.Receive(rbuf.data(), int32_t(rbuf.size()));
    if (n <= 0) return;
    if (!Collect(sbuf, shave, rbuf.data(), size_t(n))) ok = false;
    if (shave == kMsg) {
      shave = 0;
      if (p.accepted.Send(sbuf, kMsg) != kMsg) ok = false;
    }
  };
  p.client.OnDataAvailable = [&](TObject*, uint16_t) {
    int32_t n = p.client.Receive(rbuf.data(), int32_t(rbuf.size()));
    if (n <= 0) return;
    if (!Collect(cbuf, chave, rbuf.data(), size_t(n))) ok = false;
    if (chave < kMsg) return;
    chave = 0;
    if (!Matches(done * kMsg, cbuf, kMsg)) ok = false;
    ++done;
    if (done < trips && p.client.Send(PatternAt(done * kMsg), kMsg) != kMsg) ok = false;
  };
  const double c0 = ThreadCpuSeconds();
  auto t0 = Clock::now();
  if (p.client.Send(PatternAt(0), kMsg) != kMsg) ok = false;
  test::PumpEachUntil([&] { return !ok || done >= trips; }, 120000);
  auto t1 = Clock::now();
  const double cpu = ThreadCpuSeconds() - c0;
  p.client.OnDataAvailable = nullptr;
  p.accepted.OnDataAvailable = nullptr;
  if (!ok || done != trips) {
    Fail("component ping-pong: message lost, corrupted or out of order");
    return {};
  }
  return {double(trips) / Seconds(t0, t1), cpu};
}

Run PlainPingPong(uint64_t trips, bool noDelay, bool ipv6 = false) {
  int c = -1, s = -1;
  if (!test::ConnectedPosixPair(c, s, noDelay, ipv6 ? AF_INET6 : AF_INET)) {
    Fail("plain ping-pong: socket pair");
    return {};
  }
  SetNoDelay(c, noDelay);
  SetNoDelay(s, noDelay);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {c, s}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  uint8_t cbuf[kMsg], sbuf[kMsg];
  std::vector<uint8_t> rbuf(kReadBuf);
  int32_t chave = 0, shave = 0;
  uint64_t done = 0;
  bool ok = true;
  const double c0 = ThreadCpuSeconds();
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
      int32_t& have = fd == s ? shave : chave;
      ssize_t r = ::recv(fd, rbuf.data(), rbuf.size(), 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0 || !Collect(buf, have, rbuf.data(), size_t(r))) {
        ok = false;
        break;
      }
      if (have < kMsg) continue;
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
  const double cpu = ThreadCpuSeconds() - c0;
  ::close(ep);
  ::close(c);
  ::close(s);
  if (!ok || done != trips) {
    Fail("plain ping-pong: message lost, corrupted or out of order");
    return {};
  }
  return {double(trips) / Seconds(t0, t1), cpu};
}

#ifdef BRELVIK_HAVE_LIBUV
struct UvPingPong : UvBase {
  uint64_t trips = 0, done = 0;
  uint8_t cbuf[kMsg], sbuf[kMsg], echo[kMsg];
  int32_t chave = 0, shave = 0;
  uv_write_t cw, sw;

  void ClientSend() {
    uv_buf_t b = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(PatternAt(done * kMsg))), kMsg);
    if (uv_write(&cw, reinterpret_cast<uv_stream_t*>(&tx), &b, 1, [](uv_write_t* w, int st) {
          if (st != 0) static_cast<UvPingPong*>(w->data)->ok = false;
        }) != 0)
      ok = false;
  }
};

Run UvPingPongRun(uint64_t trips, bool noDelay) {
  UvPingPong u;
  if (!u.Open(noDelay)) {
    Fail("libuv ping-pong: connection not established");
    return {};
  }
  u.trips = trips;
  u.cw.data = u.sw.data = &u;
  u.rx.data = u.tx.data = &u;
  u.ArmWatchdog(120000);
  auto onRead = [](uv_stream_t* s, ssize_t n, const uv_buf_t* rb) {
    auto* self = static_cast<UvPingPong*>(s->data);
    if (n == 0) return;
    if (n < 0) {
      self->ok = false;
      uv_stop(&self->loop);
      return;
    }
    bool server = s == reinterpret_cast<uv_stream_t*>(&self->rx);
    int32_t& have = server ? self->shave : self->chave;
    if (!Collect(server ? self->sbuf : self->cbuf, have, rb->base, size_t(n))) self->ok = false;
    if (have < kMsg) return;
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
  const double c0 = ThreadCpuSeconds();
  auto t0 = Clock::now();
  uv_read_start(reinterpret_cast<uv_stream_t*>(&u.rx), UvAlloc, onRead);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&u.tx), UvAlloc, onRead);
  u.ClientSend();
  uv_run(&u.loop, UV_RUN_DEFAULT);
  auto t1 = Clock::now();
  const double cpu = ThreadCpuSeconds() - c0;
  if (!u.ok || u.timedOut || u.done != trips) {
    Fail("libuv ping-pong: message lost, corrupted or out of order");
    return {};
  }
  return {double(trips) / Seconds(t0, t1), cpu};
}
#endif

#ifdef BRELVIK_HAVE_ASIO
struct AsioPingPong : AsioBase {
  uint64_t trips = 0, done = 0;
  uint8_t cbuf[kMsg], sbuf[kMsg], echo[kMsg];
  int32_t chave = 0, shave = 0;
  std::vector<uint8_t> srbuf = std::vector<uint8_t>(kReadBuf), crbuf = std::vector<uint8_t>(kReadBuf);

  void ClientSend() {
    asio::async_write(tx, asio::buffer(PatternAt(done * kMsg), kMsg), [this](const asio::error_code& ec, size_t) {
      if (ec) ok = false;
    });
  }
  void ServerRead() {
    rx.async_read_some(asio::buffer(srbuf), [this](const asio::error_code& ec, size_t n) {
      if (ec || !Collect(sbuf, shave, srbuf.data(), n)) {
        ok = false;
        Done();
        return;
      }
      if (shave == kMsg) {
        shave = 0;
        // The echo leaves from its own buffer: sbuf is read into again at once.
        std::memcpy(echo, sbuf, kMsg);
        asio::async_write(rx, asio::buffer(echo, kMsg), [this](const asio::error_code& e, size_t) {
          if (e) ok = false;
        });
      }
      ServerRead();
    });
  }
  void ClientRead() {
    tx.async_read_some(asio::buffer(crbuf), [this](const asio::error_code& ec, size_t n) {
      if (ec || !Collect(cbuf, chave, crbuf.data(), n)) {
        ok = false;
        Done();
        return;
      }
      if (chave < kMsg) return ClientRead();
      chave = 0;
      if (!Matches(done * kMsg, cbuf, kMsg)) ok = false;
      ++done;
      if (done >= trips || !ok) return Done();
      ClientSend();
      ClientRead();
    });
  }
};

Run AsioPingPongRun(uint64_t trips, bool noDelay) {
  AsioPingPong a;
  if (!a.Open(noDelay)) {
    Fail("asio ping-pong: connection not established");
    return {};
  }
  a.trips = trips;
  a.ArmWatchdog(120000);
  const double c0 = ThreadCpuSeconds();
  auto t0 = Clock::now();
  a.ServerRead();
  a.ClientRead();
  a.ClientSend();
  a.io.run();
  auto t1 = Clock::now();
  const double cpu = ThreadCpuSeconds() - c0;
  if (!a.ok || a.timedOut || a.done != trips) {
    Fail("asio ping-pong: message lost, corrupted or out of order");
    return {};
  }
  return {double(trips) / Seconds(t0, t1), cpu};
}
#endif

}  // namespace

bool RunPingPong(const Options& o) {
  std::printf("(ii) ping-pong of a %d-byte message on one thread, %llu round trips\n", kMsg,
              (unsigned long long)o.trips);
  for (bool nd : o.NoDelaySettings()) {
    Series c, p, u, a, c6, p6;
    // Each round starts with the next peer, as in the bulk part.
    std::vector<std::function<void()>> runs;
    if (o.RunComponent()) runs.push_back([&] { c.Add(ComponentPingPong(o.trips, nd)); });
    if (o.RunComponent() && o.ipv6) runs.push_back([&] { c6.Add(ComponentPingPong(o.trips, nd, "::1")); });
    if (o.RunPlain()) runs.push_back([&] { p.Add(PlainPingPong(o.trips, nd)); });
    if (o.RunPlain() && o.ipv6) runs.push_back([&] { p6.Add(PlainPingPong(o.trips, nd, true)); });
#ifdef BRELVIK_HAVE_LIBUV
    if (o.RunLibuv()) runs.push_back([&] { u.Add(UvPingPongRun(o.trips, nd)); });
#endif
#ifdef BRELVIK_HAVE_ASIO
    if (o.RunAsio()) runs.push_back([&] { a.Add(AsioPingPongRun(o.trips, nd)); });
#endif
    for (int r = 0; r < o.rounds && !Failed(); ++r)
      for (size_t i = 0; i < runs.size() && !Failed(); ++i) runs[(size_t(r) + i) % runs.size()]();
    if (Failed()) return false;
    PrintSeries(nd ? "TCP_NODELAY on" : "TCP_NODELAY off", "rt/s", 1,
                {{"component", c}, {"plain", p}, {"libuv", u}, {"asio", a}},
                " (targets: vs libuv >= 1.1, vs plain >= 0.8)");
    PrintRate("component on ::1", c6.rate, 1, "rt/s");
    PrintRate("plain on ::1", p6.rate, 1, "rt/s");
    PrintRatio("component ::1 / 127.0.0.1 (wall)", c6.rate, c.rate, " (target >= 0.95)");
    PrintRatio("plain     ::1 / 127.0.0.1 (wall)", p6.rate, p.rate, " (the kernel's own)");
    PrintRatio("component/plain on ::1 (wall)", c6.rate, p6.rate, "");
  }
  std::printf("\n");
  return true;
}

}  // namespace brelvik::bulk_bench
