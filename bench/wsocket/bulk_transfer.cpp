// (i) Bulk transfer from one connected socket to another on one thread. Every
// peer's sending application hands over the same pieces (1514 bytes, then
// 64 KiB) and keeps the same bound on the bytes in flight (handed over and
// not yet received by the receiving application); every receiver reads
// 64 KiB at a time. TCP_NODELAY is set alike on every peer's sockets, on and
// off. The component runs with its default send links.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <vector>

#include "TestPump.h"
#include "asio_pair.h"
#include "bench_common.h"
#include "uv_pair.h"

namespace brelvik::bulk_bench {

namespace {

// The sending rule shared by every peer: sent and got are running byte counts of the sending and
// receiving application. The bound must be at least one piece, otherwise Next returns 0 with
// nothing in flight and the transfer never starts.
struct Window {
  uint64_t total, inflight;
  size_t piece;
  // Length of the next piece, or 0 when it would break the bound.
  size_t Next(uint64_t sent, uint64_t got) const {
    if (sent >= total) return 0;
    // The last piece may be shorter: 1 MiB in 1514-byte pieces is 692 full ones and a final 888
    // bytes.
    size_t n = size_t(std::min<uint64_t>(piece, total - sent));
    // With a bound of 262144 and 65536-byte pieces, four pieces go out at once; the fifth would
    // make 327680 and has to wait until got reaches 65536.
    return sent + n - got <= inflight ? n : 0;
  }
};

// Returns bytes per second and CPU seconds. The first sendMore starts the transfer; after that the
// two handlers, called while the messages are pumped, keep it going by refilling the window.
Run ComponentBulk(const Window& w, bool noDelay, const char* addr = "127.0.0.1") {
  ComponentPair p;
  p.addr = addr;
  if (!p.Open(noDelay)) {
    Fail("component bulk: connection not established");
    return {};
  }
  uint64_t sent = 0, got = 0;
  bool ok = true;
  std::vector<uint8_t> buf(kPiece);
  auto sendMore = [&] {
    while (size_t n = w.Next(sent, got)) {
      // Send has to take the whole piece. A shorter result clears ok, which ends the pump loop
      // below, so sent may advance by n regardless.
      if (p.client.Send(PatternAt(sent), int32_t(n)) != int32_t(n)) ok = false;
      sent += n;
    }
  };
  p.client.OnDataSent = [&](TObject*, uint16_t err) {
    if (err != 0) ok = false;
    sendMore();
  };
  p.accepted.OnDataAvailable = [&](TObject*, uint16_t err) {
    if (err != 0) ok = false;
    int32_t n = p.accepted.Receive(buf.data(), int32_t(buf.size()));
    if (n <= 0) return;
    // The length is checked first, so bytes beyond the total count as a failure even when they
    // would fit the pattern. A read is at most kPiece long, which Matches needs for a contiguous
    // window.
    if (got + uint64_t(n) > w.total || !Matches(got, buf.data(), size_t(n))) ok = false;
    got += uint64_t(n);
    sendMore();
  };
  const double c0 = ThreadCpuSeconds();
  auto t0 = Clock::now();
  sendMore();
  // A timeout needs no handling of its own: got is then short of the total and the check below
  // reports it.
  test::PumpEachUntil([&] { return !ok || got >= w.total; }, 300000);
  auto t1 = Clock::now();
  const double cpu = ThreadCpuSeconds() - c0;
  // The handlers refer to locals declared after p, which are destroyed before it, so they must be
  // detached before the function returns.
  p.client.OnDataSent = nullptr;
  p.accepted.OnDataAvailable = nullptr;
  if (!ok || got != w.total || sent != w.total) {
    Fail("component bulk: data lost, corrupted or out of order");
    return {};
  }
  return {double(w.total) / Seconds(t0, t1), cpu};
}

// Plain epoll, level-triggered: the sender writes pieces until the bound or
// the socket is full (then waits for EPOLLOUT), the receiver reads 64 KiB
// until a short read and lets the sender go on after each read, as the
// other peers' receive handlers do.
Run PlainBulk(const Window& w, bool noDelay, bool ipv6 = false) {
  int c = -1, s = -1;
  if (!test::ConnectedPosixPair(c, s, noDelay, ipv6 ? AF_INET6 : AF_INET)) {
    Fail("plain bulk: socket pair");
    return {};
  }
  SetNoDelay(c, noDelay);
  SetNoDelay(s, noDelay);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  // The sending socket starts with no events requested. It is writable most of the time, and
  // level-triggered EPOLLOUT would wake the loop again and again with nothing to send.
  e.events = 0;
  e.data.fd = c;
  epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
  e.events = EPOLLIN;
  e.data.fd = s;
  epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
  std::vector<uint8_t> buf(kPiece);
  uint64_t sent = 0, got = 0;
  bool ok = true, outArmed = false;
  auto sendMore = [&] {
    // Set only when the socket itself is full. When the bound stops the loop instead, no EPOLLOUT
    // is needed, because the next read calls sendMore.
    bool wantOut = false;
    while (size_t n = w.Next(sent, got)) {
      ssize_t r = ::send(c, PatternAt(sent), n, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EAGAIN) wantOut = true;
        else ok = false;
        break;
      }
      // A partial send counts only what the kernel took: if 40000 of 65536 bytes went out, the
      // next piece starts at byte 40000 of this one.
      sent += uint64_t(r);
      if (size_t(r) < n) {
        wantOut = true;
        break;
      }
    }
    // The registration is changed only when the need changes, which saves a system call on most
    // sends.
    if (wantOut != outArmed) {
      epoll_event m{};
      m.events = wantOut ? uint32_t(EPOLLOUT) : 0u;
      m.data.fd = c;
      epoll_ctl(ep, EPOLL_CTL_MOD, c, &m);
      outArmed = wantOut;
    }
  };
  const double c0 = ThreadCpuSeconds();
  auto t0 = Clock::now();
  sendMore();
  while (ok && got < w.total) {
    epoll_event evs[4];
    // Two seconds without an event count as a stall and fail the run.
    int n = epoll_wait(ep, evs, 4, 2000);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (int i = 0; i < n && ok; ++i) {
      if (evs[i].data.fd == c) {
        sendMore();
        continue;
      }
      for (;;) {
        ssize_t r = ::recv(s, buf.data(), buf.size(), 0);
        if (r < 0) {
          if (errno != EAGAIN) ok = false;
          break;
        }
        // A return of 0 means the peer closed the stream before the total arrived, so it is a
        // failure here.
        if (r == 0 || got + uint64_t(r) > w.total || !Matches(got, buf.data(), size_t(r))) {
          ok = false;
          break;
        }
        got += uint64_t(r);
        sendMore();
        // A short read means the socket was drained, so the recv that would only return EAGAIN is
        // saved. Should more arrive, level-triggered epoll reports it again.
        if (size_t(r) < buf.size()) break;
      }
    }
  }
  auto t1 = Clock::now();
  const double cpu = ThreadCpuSeconds() - c0;
  ::close(ep);
  ::close(c);
  ::close(s);
  if (!ok || got != w.total) {
    Fail("plain bulk: data lost, corrupted or out of order");
    return {};
  }
  return {double(w.total) / Seconds(t0, t1), cpu};
}

#ifdef BRELVIK_HAVE_LIBUV
// The write requests live in reqs and freeReqs points into it, so reqs must not be resized once
// the pointers are taken. libuv needs each request to stay in place until its callback has run.
struct UvBulk : UvBase {
  Window w{};
  uint64_t sent = 0, got = 0;
  std::vector<uv_write_t> reqs;
  std::vector<uv_write_t*> freeReqs;

  // One request per piece; the pool holds as many as the bound allows.
  void SendMore() {
    while (size_t n = w.Next(sent, got)) {
      // The receiver can free room in the window before the write callbacks have returned their
      // requests. Stopping here loses nothing, since each callback calls SendMore again.
      if (freeReqs.empty()) return;
      uv_write_t* req = freeReqs.back();
      freeReqs.pop_back();
      // No copy is made: the buffer points into the pattern, which stays unchanged while the write
      // is pending.
      uv_buf_t b = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(PatternAt(sent))), unsigned(n));
      sent += n;
      req->data = this;
      if (uv_write(req, reinterpret_cast<uv_stream_t*>(&tx), &b, 1, [](uv_write_t* r, int status) {
            auto* self = static_cast<UvBulk*>(r->data);
            if (status != 0) self->ok = false;
            self->freeReqs.push_back(r);
            self->SendMore();
          }) != 0) {
        ok = false;
        return;
      }
    }
  }
};

Run UvBulkRun(const Window& w, bool noDelay) {
  UvBulk u;
  if (!u.Open(noDelay)) {
    Fail("libuv bulk: connection not established");
    return {};
  }
  u.w = w;
  // For a bound of 262144 and 1514-byte pieces this is 173 + 1 = 174 requests; for 65536-byte
  // pieces it is 5.
  u.reqs.resize(w.inflight / std::min<uint64_t>(w.piece, w.inflight) + 1);
  for (auto& r : u.reqs) u.freeReqs.push_back(&r);
  u.rx.data = &u;
  u.ArmWatchdog(300000);
  const double c0 = ThreadCpuSeconds();
  auto t0 = Clock::now();
  uv_read_start(reinterpret_cast<uv_stream_t*>(&u.rx), UvAlloc, [](uv_stream_t* s, ssize_t n, const uv_buf_t* b) {
    auto* self = static_cast<UvBulk*>(s->data);
    // In libuv a count of 0 means that nothing could be read just now; the end of the stream
    // arrives as a negative value.
    if (n == 0) return;
    if (n < 0) {
      self->ok = false;
      uv_stop(&self->loop);
      return;
    }
    if (self->got + uint64_t(n) > self->w.total || !Matches(self->got, b->base, size_t(n))) self->ok = false;
    self->got += uint64_t(n);
    if (self->got >= self->w.total || !self->ok) {
      uv_read_stop(s);
      uv_stop(&self->loop);
      return;
    }
    self->SendMore();
  });
  u.SendMore();
  uv_run(&u.loop, UV_RUN_DEFAULT);
  auto t1 = Clock::now();
  const double cpu = ThreadCpuSeconds() - c0;
  if (!u.ok || u.timedOut || u.got != w.total) {
    Fail("libuv bulk: data lost, corrupted or out of order");
    return {};
  }
  return {double(w.total) / Seconds(t0, t1), cpu};
}
#endif

#ifdef BRELVIK_HAVE_ASIO
// The usual asio write queue: pieces wait in a deque, one async_write of the
// front piece at a time.
struct AsioBulk : AsioBase {
  Window w{};
  uint64_t sent = 0, got = 0;
  // Entries are pointers into the pattern with a length, not copies of the data.
  std::deque<std::pair<const uint8_t*, size_t>> queue;
  bool writing = false;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kPiece);

  void SendMore() {
    while (size_t n = w.Next(sent, got)) {
      queue.emplace_back(PatternAt(sent), n);
      sent += n;
    }
    // Only one async_write may be under way on a socket: it can take several partial writes, and a
    // second one could put its bytes between them.
    if (!writing) WriteFront();
  }
  void WriteFront() {
    if (queue.empty()) return;
    writing = true;
    asio::async_write(tx, asio::buffer(queue.front().first, queue.front().second),
                      [this](const asio::error_code& ec, size_t) {
                        // Cleared before WriteFront, which sets it again if a piece is waiting.
                        // With an empty queue it stays false, so the next SendMore starts the
                        // chain anew.
                        writing = false;
                        if (ec) {
                          ok = false;
                          return;
                        }
                        // The front piece leaves the queue only after it has been written
                        // completely.
                        queue.pop_front();
                        WriteFront();
                      });
  }
  void Read() {
    // Completes with whatever has arrived, up to 64 KiB, and the handler starts the next read
    // itself. The end of the stream is reported as an error, so it fails the run.
    rx.async_read_some(asio::buffer(buf), [this](const asio::error_code& ec, size_t n) {
      if (ec) {
        ok = false;
        Done();
        return;
      }
      if (got + n > w.total || !Matches(got, buf.data(), n)) ok = false;
      got += n;
      if (got >= w.total || !ok) {
        Done();
        return;
      }
      SendMore();
      Read();
    });
  }
};

Run AsioBulkRun(const Window& w, bool noDelay) {
  AsioBulk a;
  if (!a.Open(noDelay)) {
    Fail("asio bulk: connection not established");
    return {};
  }
  a.w = w;
  a.ArmWatchdog(300000);
  const double c0 = ThreadCpuSeconds();
  auto t0 = Clock::now();
  // Both calls only start operations; their handlers run inside io.run() on this thread, so the
  // counters need no lock.
  a.Read();
  a.SendMore();
  a.io.run();
  auto t1 = Clock::now();
  const double cpu = ThreadCpuSeconds() - c0;
  if (!a.ok || a.timedOut || a.got != w.total) {
    Fail("asio bulk: data lost, corrupted or out of order");
    return {};
  }
  return {double(w.total) / Seconds(t0, t1), cpu};
}
#endif

}  // namespace

bool RunBulk(const Options& o) {
  const uint64_t total = o.mib << 20;
  std::printf(
      "(i) bulk transfer of %llu MiB on one thread, at most %llu KiB in flight, 64 KiB reads,\n"
      "    data checked against a pattern; cpu is that thread's (sender and receiver)\n",
      (unsigned long long)o.mib, (unsigned long long)(o.inflight >> 10));
  std::vector<size_t> pieces;
  if (o.piece != "65536") pieces.push_back(1514);
  if (o.piece != "1514") pieces.push_back(kPiece);
  for (bool nd : o.NoDelaySettings()) {
    for (size_t piece : pieces) {
      // Raises the bound to one piece if it is smaller, as Next requires.
      const Window w{total, std::max<uint64_t>(o.inflight, piece), piece};
      Series c, p, u, a, c6, p6;
      // Each round starts with the next peer: whoever runs first after a
      // pause (or after another benchmark's load) does not always meet it.
      std::vector<std::function<void()>> runs;
      // The closures refer to w, nd and the series of this iteration, so they must not outlive it.
      if (o.RunComponent()) runs.push_back([&] { c.Add(ComponentBulk(w, nd)); });
      if (o.RunComponent() && o.ipv6) runs.push_back([&] { c6.Add(ComponentBulk(w, nd, "::1")); });
      if (o.RunPlain()) runs.push_back([&] { p.Add(PlainBulk(w, nd)); });
      if (o.RunPlain() && o.ipv6) runs.push_back([&] { p6.Add(PlainBulk(w, nd, true)); });
#ifdef BRELVIK_HAVE_LIBUV
      if (o.RunLibuv()) runs.push_back([&] { u.Add(UvBulkRun(w, nd)); });
#endif
#ifdef BRELVIK_HAVE_ASIO
      if (o.RunAsio()) runs.push_back([&] { a.Add(AsioBulkRun(w, nd)); });
#endif
      // With six runs, round 0 goes 0 to 5 and round 1 goes 1 to 5, then 0. With no runs the inner
      // loop is skipped, so the remainder by zero is never computed.
      for (int r = 0; r < o.rounds && !Failed(); ++r)
        for (size_t i = 0; i < runs.size() && !Failed(); ++i) runs[(size_t(r) + i) % runs.size()]();
      if (Failed()) return false;
      char title[160];
      std::snprintf(title, sizeof title, "%zu-byte pieces handed over by the application, TCP_NODELAY %s", piece,
                    nd ? "on" : "off");
      // The component must come first, since PrintSeries compares the others with the first entry.
      // Peers that did not run have empty series and are left out.
      PrintSeries(title, "MiB/s", 1 << 20, {{"component", c}, {"plain", p}, {"libuv", u}, {"asio", a}},
                  piece == kPiece ? " (target vs libuv >= 1.0)" : " (target vs plain >= 0.9)");
      PrintRate("component on ::1", c6.rate, 1 << 20, "MiB/s");
      PrintRate("plain on ::1", p6.rate, 1 << 20, "MiB/s");
      PrintRatio("component ::1 / 127.0.0.1 (wall)", c6.rate, c.rate, " (target >= 0.95)");
      PrintRatio("plain     ::1 / 127.0.0.1 (wall)", p6.rate, p.rate, " (the kernel's own)");
      PrintRatio("component/plain on ::1 (wall)", c6.rate, p6.rate, "");
    }
  }
  std::printf("\n");
  return true;
}

}  // namespace brelvik::bulk_bench
