// (i) Bulk transfer from one connected component to another: sends of 64 KiB
// from OnDataSent (default links of 1514 bytes, then SendLinkSize 65536),
// reads of 64 KiB in OnDataAvailable; plain epoll and libuv send the same
// pieces (1514 bytes, then 64 KiB).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "TestPump.h"
#include "bench_common.h"
#include "uv_pair.h"

namespace brelvik::bulk_bench {

namespace {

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
  test::PumpEachUntil([&] { return !ok || got >= total; }, 300000);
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
  if (!test::ConnectedPosixPair(c, s)) {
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

}  // namespace

bool RunBulk(const Options& o) {
  const uint64_t total = o.mib << 20;
  std::printf("(i) bulk transfer of %llu MiB, 64 KiB reads, data checked against a pattern\n",
              (unsigned long long)o.mib);
  const bool small = o.piece != "65536", large = o.piece != "1514";
  std::vector<double> c1514, p1514, u1514, c64k, p64k, u64k;
  for (int r = 0; r < o.rounds && !Failed(); ++r) {
    if (small && o.RunComponent()) c1514.push_back(ComponentBulk(total, 0));
    if (small && o.RunPlain()) p1514.push_back(PlainBulk(total, 1514));
#ifdef BRELVIK_HAVE_LIBUV
    if (small && o.RunLibuv()) u1514.push_back(UvBulkRun(total, 1514));
#endif
    if (large && o.RunComponent()) c64k.push_back(ComponentBulk(total, 65536));
    if (large && o.RunPlain()) p64k.push_back(PlainBulk(total, kPiece));
#ifdef BRELVIK_HAVE_LIBUV
    if (large && o.RunLibuv()) u64k.push_back(UvBulkRun(total, kPiece));
#endif
  }
  if (Failed()) return false;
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
  return true;
}

}  // namespace brelvik::bulk_bench
