// Dispatch costs of the message-system and Windows Sockets stand-ins, each
// beside a plain loop doing the same work on the same thread:
//  (a) posted messages bounced between two windows of one thread, against a
//      mutex-guarded std::deque ping-pong and an epoll + eventfd ping-pong;
//  (b) one byte bounced over a loopback TCP pair through WSAAsyncSelect
//      (FD_READ -> recv -> send back), against plain epoll with non-blocking
//      POSIX sockets.
// Every transfer is checked for order and completeness; the exit status is
// non-zero when a check fails. All loops are bounded.
//
// Usage: dispatch_bench [messages (2000000)] [round trips (200000)] [rounds (3)] [only]
// where only is "a" (messages only), "standin" or "plain" (one peer of (b)
// only, for counting its system calls with strace -c).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Loopback.h"
#include "WinApi.h"
#include "Winsock.h"

using namespace brelvik;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool gFailed = false;

void Fail(const char* what) {
  std::fprintf(stderr, "FAILED: %s\n", what);
  gFailed = true;
}

// ------------------------------------------------------------ (a) posted messages

constexpr UINT kPingMsg = WM_USER + 7;

struct PingState {
  HWND a = 0, b = 0;
  uint64_t next = 0;  // sequence number the next dispatch must carry
  uint64_t limit = 0;
  bool ok = true;
} gPing;

LRESULT PingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != kPingMsg) return DefWindowProcA(h, m, w, l);
  // Even numbers go to A, odd ones to B, in posting order.
  if (w != gPing.next || h != ((w & 1) ? gPing.b : gPing.a) || LPARAM(w * 3) != l) gPing.ok = false;
  gPing.next = w + 1;
  if (w + 1 < gPing.limit) PostMessageA(h == gPing.a ? gPing.b : gPing.a, kPingMsg, w + 1, LPARAM((w + 1) * 3));
  return 0;
}

HWND MakeWindow(const char* cls, WNDPROC proc) {
  WNDCLASSA wc{};
  if (!GetClassInfoA(ModuleInstance(), cls, &wc)) {
    wc = WNDCLASSA{};
    wc.lpfnWndProc = proc;
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = cls;
    if (!RegisterClassA(&wc)) return 0;
  }
  return CreateWindowExA(WS_EX_TOOLWINDOW, cls, "", WS_POPUP, 0, 0, 0, 0, 0, 0, ModuleInstance(), nullptr);
}

double StandInMessages(uint64_t n) {
  gPing.next = 0;
  gPing.limit = n;
  gPing.ok = true;
  auto t0 = Clock::now();
  PostMessageA(gPing.a, kPingMsg, 0, 0);
  MSG msg;
  // Every dispatch posts at most one message and stops at the limit, so this ends.
  while (gPing.next < n) {
    if (!PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) break;
    DispatchMessageA(&msg);
  }
  auto t1 = Clock::now();
  if (!gPing.ok || gPing.next != n) Fail("stand-in messages out of order or lost");
  return double(n) / Seconds(t0, t1);
}

// The same ping-pong over a thread-safe queue with no system calls: the
// cheapest a posted-message queue can be.
struct PlainMsg {
  int dst;
  uint64_t w;
  int64_t l;
};
std::mutex gDequeMu;
std::deque<PlainMsg> gDeque;
uint64_t gDequeNext = 0, gDequeLimit = 0;
bool gDequeOk = true;

void PlainPost(int dst, uint64_t w, int64_t l) {
  std::lock_guard<std::mutex> g(gDequeMu);
  gDeque.push_back(PlainMsg{dst, w, l});
}

void PlainHandler(int self, uint64_t w, int64_t l) {
  if (w != gDequeNext || self != int(w & 1) || int64_t(w * 3) != l) gDequeOk = false;
  gDequeNext = w + 1;
  if (w + 1 < gDequeLimit) PlainPost(1 - self, w + 1, int64_t((w + 1) * 3));
}
void (*volatile gHandlers[2])(int, uint64_t, int64_t) = {PlainHandler, PlainHandler};

double DequeMessages(uint64_t n) {
  gDequeNext = 0;
  gDequeLimit = n;
  gDequeOk = true;
  auto t0 = Clock::now();
  PlainPost(0, 0, 0);
  while (gDequeNext < n) {
    PlainMsg m;
    {
      std::lock_guard<std::mutex> g(gDequeMu);
      if (gDeque.empty()) break;
      m = gDeque.front();
      gDeque.pop_front();
    }
    gHandlers[m.dst](m.dst, m.w, m.l);
  }
  auto t1 = Clock::now();
  if (!gDequeOk || gDequeNext != n) Fail("deque messages out of order or lost");
  return double(n) / Seconds(t0, t1);
}

// Ping-pong between two eventfds in one epoll set: each message is a write
// that wakes the other side. The counter value carries the sequence check.
double EventfdMessages(uint64_t n) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int ev[2] = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  for (int i = 0; i < 2; ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, ev[i], &e);
  }
  uint64_t next = 0;
  bool ok = true;
  auto t0 = Clock::now();
  uint64_t v = 1;  // message k is written as k + 1 (0 cannot be written)
  if (::write(ev[0], &v, sizeof v) != sizeof v) ok = false;
  while (ok && next < n) {
    epoll_event got[2];
    int k = epoll_wait(ep, got, 2, 2000);
    if (k <= 0) {
      ok = false;
      break;
    }
    for (int i = 0; i < k; ++i) {
      int self = int(got[i].data.u32);
      uint64_t r = 0;
      if (::read(ev[self], &r, sizeof r) != sizeof r || r != next + 1 || self != int(next & 1)) ok = false;
      ++next;
      if (next < n) {
        uint64_t w = next + 1;
        if (::write(ev[1 - self], &w, sizeof w) != sizeof w) ok = false;
      }
    }
  }
  auto t1 = Clock::now();
  ::close(ev[0]);
  ::close(ev[1]);
  ::close(ep);
  if (!ok || next != n) Fail("eventfd messages out of order or lost");
  return double(n) / Seconds(t0, t1);
}

// ------------------------------------------------------------ (b) readiness round trip

constexpr UINT kSockMsg = WM_USER + 1;

struct BounceState {
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
  uint64_t done = 0, limit = 0;
  uint8_t expect = 0;
  uint64_t spurious = 0;
  bool ok = true;
} gBounce;

LRESULT BounceProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != kSockMsg) return DefWindowProcA(h, m, w, l);
  SOCKET s = SOCKET(w);
  uint16_t event = WSAGETSELECTEVENT(l);
  if (WSAGETSELECTERROR(l) != 0 || (event & FD_CLOSE)) {
    gBounce.ok = false;
    return 0;
  }
  if (!(event & FD_READ)) return 0;
  uint8_t b;
  int n = wsock32::recv(s, reinterpret_cast<char*>(&b), 1, 0);
  if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
    ++gBounce.spurious;
    return 0;
  }
  if (n != 1 || b != gBounce.expect) {
    gBounce.ok = false;
    return 0;
  }
  if (s == gBounce.server) {
    if (wsock32::send(s, reinterpret_cast<char*>(&b), 1, 0) != 1) gBounce.ok = false;
    return 0;
  }
  ++gBounce.done;
  gBounce.expect = uint8_t(b + 1);
  if (gBounce.done < gBounce.limit && wsock32::send(s, reinterpret_cast<char*>(&gBounce.expect), 1, 0) != 1)
    gBounce.ok = false;
  return 0;
}

// A connected pair of stand-in sockets, both selected to windows of this thread.
bool StandInPair(HWND wc, HWND ws) {
  SOCKET ls = wsock32::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = test::LoopbackAddress(0);
  int len = sizeof a;
  if (ls == INVALID_SOCKET || wsock32::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      wsock32::listen(ls, 5) != 0 || wsock32::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  SOCKET c = wsock32::socket(AF_INET, SOCK_STREAM, 0);
  if (c == INVALID_SOCKET || wsock32::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  SOCKET s = wsock32::accept(ls, nullptr, nullptr);
  closesocket(ls);
  if (s == INVALID_SOCKET) return false;
  int one = 1;
  wsock32::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof one);
  wsock32::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof one);
  if (WSAAsyncSelect(c, wc, kSockMsg, FD_READ | FD_CLOSE) != 0) return false;
  if (WSAAsyncSelect(s, ws, kSockMsg, FD_READ | FD_CLOSE) != 0) return false;
  gBounce.client = c;
  gBounce.server = s;
  return true;
}

double StandInRoundTrips(uint64_t n) {
  gBounce.done = 0;
  gBounce.limit = n;
  gBounce.expect = 0;
  gBounce.spurious = 0;
  gBounce.ok = true;
  auto t0 = Clock::now();
  if (wsock32::send(gBounce.client, reinterpret_cast<char*>(&gBounce.expect), 1, 0) != 1) gBounce.ok = false;
  MSG msg;
  // Progress or a 2 s silence ends it; the pass count is capped as well.
  for (uint64_t pass = 0; gBounce.ok && gBounce.done < n && pass < 10 * n + 1000; ++pass) {
    if (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
    } else if (!WaitMessageTimeout(2000)) {
      Fail("stand-in round trip: no notification within 2 s");
      break;
    }
  }
  auto t1 = Clock::now();
  if (!gBounce.ok || gBounce.done != n) Fail("stand-in round trip: byte lost, wrong or out of order");
  return double(gBounce.done) / Seconds(t0, t1);
}

// Plain epoll, level-triggered, one recv and one send per hop. With
// askPending, each recv is followed by a FIONREAD query: what one more
// system call per hop costs (a recv that asks whether data remains).
double PlainRoundTrips(int c, int s, uint64_t n, bool askPending) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {c, s}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  uint64_t done = 0;
  uint8_t expect = 0;
  bool ok = true;
  auto t0 = Clock::now();
  if (::send(c, &expect, 1, MSG_NOSIGNAL) != 1) ok = false;
  while (ok && done < n) {
    epoll_event got[4];
    int k = epoll_wait(ep, got, 4, 2000);
    if (k <= 0) {
      Fail("plain round trip: no readiness within 2 s");
      ok = false;
      break;
    }
    for (int i = 0; i < k && ok; ++i) {
      int fd = got[i].data.fd;
      uint8_t b;
      ssize_t r = ::recv(fd, &b, 1, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r != 1 || b != expect) {
        ok = false;
        break;
      }
      if (askPending) {
        int pending = 0;
        ::ioctl(fd, FIONREAD, &pending);
      }
      if (fd == s) {
        if (::send(s, &b, 1, MSG_NOSIGNAL) != 1) ok = false;
        continue;
      }
      ++done;
      expect = uint8_t(b + 1);
      if (done < n && ::send(c, &expect, 1, MSG_NOSIGNAL) != 1) ok = false;
    }
  }
  auto t1 = Clock::now();
  ::close(ep);
  if (!ok || done != n) Fail("plain round trip: byte lost, wrong or out of order");
  return double(done) / Seconds(t0, t1);
}

uint64_t Arg(int argc, char** argv, int i, uint64_t def) {
  if (argc > i) {
    uint64_t v = std::strtoull(argv[i], nullptr, 10);
    if (v > 0) return v;
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t nMsgs = Arg(argc, argv, 1, 2000000);
  const uint64_t nTrips = Arg(argc, argv, 2, 200000);
  const int rounds = int(std::min<uint64_t>(Arg(argc, argv, 3, 3), 20));
  const std::string only = argc > 4 ? argv[4] : "";
  const bool runA = only.empty() || only == "a";
  const bool runStandIn = only.empty() || only == "standin";
  const bool runPlain = only.empty() || only == "plain";
  if (!only.empty() && !runA && !runStandIn && !runPlain) {
    std::fprintf(stderr, "unknown part '%s' (a, standin, plain)\n", only.c_str());
    return 2;
  }

  std::printf("dispatch_bench: message-system and Winsock stand-ins against plain loops, one thread, loopback\n");
  std::printf("  (a) %llu posted messages bounced between two windows (PostMessageA/PeekMessageA/DispatchMessageA)\n",
              (unsigned long long)nMsgs);
  std::printf("  (b) %llu one-byte round trips over a TCP pair via WSAAsyncSelect FD_READ -> recv -> send\n",
              (unsigned long long)nTrips);
  std::printf("  %d rounds each, interleaved; figures are medians, ratios medians of same-round ratios\n\n", rounds);

  gPing.a = MakeWindow("DispatchBenchPing", PingProc);
  gPing.b = MakeWindow("DispatchBenchPing", PingProc);
  HWND wc = MakeWindow("DispatchBenchBounce", BounceProc);
  HWND ws = MakeWindow("DispatchBenchBounce", BounceProc);
  if (!gPing.a || !gPing.b || !wc || !ws) {
    Fail("cannot create windows");
    return 1;
  }

  std::vector<double> standIn, deque, efd;
  for (int r = 0; runA && r < rounds && !gFailed; ++r) {
    standIn.push_back(StandInMessages(nMsgs));
    deque.push_back(DequeMessages(nMsgs));
    efd.push_back(EventfdMessages(nMsgs));
    std::printf("  round %d: stand-in %.2f M msg/s, deque+mutex %.2f M msg/s, epoll+eventfd %.2f M msg/s\n", r + 1,
                standIn.back() / 1e6, deque.back() / 1e6, efd.back() / 1e6);
  }
  if (gFailed) return 1;
  if (runA) {
    double mS = Median(standIn), mD = Median(deque), mE = Median(efd);
    std::printf("(a) posted-message dispatch\n");
    std::printf("    stand-in windows         %10.0f msg/s  (%.0f ns/msg)\n", mS, 1e9 / mS);
    std::printf("    std::deque + mutex       %10.0f msg/s  (%.0f ns/msg)   stand-in/deque   = %.3f\n", mD, 1e9 / mD,
                mS / mD);
    std::printf("    epoll + eventfd          %10.0f msg/s  (%.0f ns/msg)   stand-in/eventfd = %.3f\n\n", mE, 1e9 / mE,
                mS / mE);
  }
  if (!runStandIn && !runPlain) return 0;

  WSADATA wd;
  if (WSAStartup(0x0101, &wd) != 0) {
    Fail("WSAStartup");
    return 1;
  }
  if (!StandInPair(wc, ws)) {
    Fail("stand-in socket pair");
    return 1;
  }
  int pc = -1, ps = -1;
  if (!test::ConnectedPosixPair(pc, ps, true)) {
    Fail("plain socket pair");
    return 1;
  }
  std::vector<double> sT, pT, pF;
  // A short warm-up of each, so that the first round does not pay for page faults.
  if (runStandIn) StandInRoundTrips(std::min<uint64_t>(nTrips, 2000));
  if (runPlain) PlainRoundTrips(pc, ps, std::min<uint64_t>(nTrips, 2000), false);
  for (int r = 0; r < rounds && !gFailed; ++r) {
    if (runStandIn) sT.push_back(StandInRoundTrips(nTrips));
    if (runPlain) pT.push_back(PlainRoundTrips(pc, ps, nTrips, false));
    if (runPlain && runStandIn) pF.push_back(PlainRoundTrips(pc, ps, nTrips, true));
    if (runPlain && runStandIn)
      std::printf("  round %d: stand-in %.0f rt/s, plain epoll %.0f rt/s, plain epoll + FIONREAD %.0f rt/s\n", r + 1,
                  sT.back(), pT.back(), pF.back());
    else
      std::printf("  round %d: %s %.0f rt/s\n", r + 1, runStandIn ? "stand-in" : "plain epoll",
                  runStandIn ? sT.back() : pT.back());
  }
  if (gBounce.spurious)
    std::printf("  stand-in: %llu FD_READ found nothing to read\n", (unsigned long long)gBounce.spurious);
  closesocket(gBounce.client);
  closesocket(gBounce.server);
  ::close(pc);
  ::close(ps);
  WSACleanup();
  if (gFailed) return 1;
  if (!runStandIn || !runPlain) return 0;
  double rS = Median(sT), rP = Median(pT), rF = Median(pF);
  // The load of a shared machine drifts between rounds more than within one.
  std::vector<double> vsPlain, vsAsk;
  for (size_t i = 0; i < sT.size() && i < pT.size() && i < pF.size(); ++i) {
    vsPlain.push_back(sT[i] / pT[i]);
    vsAsk.push_back(sT[i] / pF[i]);
  }
  std::printf("(b) readiness-to-dispatch round trip (1 byte each way)\n");
  std::printf("    stand-in WSAAsyncSelect  %10.0f rt/s  (%.2f us/rt)\n", rS, 1e6 / rS);
  std::printf("    plain epoll              %10.0f rt/s  (%.2f us/rt)   stand-in/plain = %.3f  (target >= 0.9)\n", rP,
              1e6 / rP, Median(vsPlain));
  std::printf(
      "    plain epoll + FIONREAD   %10.0f rt/s  (%.2f us/rt)   stand-in/this  = %.3f  (one more syscall per hop)\n",
      rF, 1e6 / rF, Median(vsAsk));
  std::printf("    (ratios: medians of same-round ratios)\n");
  std::printf("all transfers complete and in order\n");
  return 0;
}
