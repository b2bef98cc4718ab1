/*
 * Holds the failure flag and data pattern shared by the transfer runs, connects component pairs,
 * reads CPU clocks and prints medians and ratios. MakePattern has to run before PatternAt or
 * Matches, which index a buffer that is empty until then. Fail only prints and sets the flag, so
 * callers must ask Failed to know when to stop. Rates stay unscaled until they are printed, and
 * ratios pair the values of the same round.
 */
#include "bench_common.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "TestPump.h"

namespace brelvik::bulk_bench {

namespace {
bool gFailed = false;
std::vector<uint8_t> gPattern;
}  // namespace

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes a copy because sorting reorders it. An even count yields the upper middle value: {1, 2, 3,
// 4} gives 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  gFailed = true;
}

bool Failed() { return gFailed; }

void MakePattern() {
  // The largest window starts at 65520 and is 65536 bytes long, so it ends at 131056, inside these
  // 131057 bytes.
  gPattern.resize(kPeriod + kPiece);
  // A fixed seed gives the same bytes in every run; it must not be zero, since xorshift would then
  // produce only zeros.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kPeriod; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    gPattern[i] = uint8_t(x >> 24);
  }
  // Must run upwards: the last 15 bytes are copied from bytes this same loop wrote.
  for (size_t i = kPeriod; i < gPattern.size(); ++i) gPattern[i] = gPattern[i - kPeriod];
}

const uint8_t* PatternAt(uint64_t off) { return gPattern.data() + off % kPeriod; }
bool Matches(uint64_t off, const void* p, size_t n) { return std::memcmp(p, PatternAt(off), n) == 0; }

bool ComponentPair::Open(bool noDelay) {
  listener.SetAddr(addr);
  listener.SetPort("0");
  listener.SetProto("tcp");
  // On an error nothing is accepted, so the wait below runs out and Open returns false.
  listener.OnSessionAvailable = [this](TObject*, uint16_t err) {
    if (err != 0) return;
    SOCKET h = listener.Accept();
    if (h != INVALID_SOCKET) accepted.Dup(h);
  };
  listener.Listen();
  client.SetAddr(addr);
  // Port 0 leaves the choice to the system, so the real port is read only after Listen.
  client.SetPort(listener.GetXPort());
  client.SetProto("tcp");
  client.Connect();
  bool ok = test::PumpEachUntil([&] { return accepted.State() == wsConnected && client.State() == wsConnected; }, 5000);
  listener.OnSessionAvailable = nullptr;
  listener.Close();
  if (ok) {
    SetNoDelay(accepted, noDelay);
    SetNoDelay(client, noDelay);
  }
  // Let the notifications of the new connection (FD_WRITE on both sides)
  // pass, without idling: the other peers start their work right after the
  // connection is made, and a connection left idle for a millisecond or more
  // starts its transfer in another state of the kernel's congestion control
  // (1514-byte pieces with TCP_NODELAY then run at about half the rate, for
  // plain epoll too).
  Application.ProcessMessages();
  return ok;
}

void SetNoDelay(int fd, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void SetNoDelay(Sock& s, bool on) {
  int v = on ? 1 : 0;
  WSocket_setsockopt(s.HSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), int(sizeof v));
}

namespace {
double CpuOf(int who) {
  rusage u{};
  ::getrusage(who, &u);
  // Seconds plus microseconds: 1 s and 250000 us give 1.25.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
}  // namespace

double ThreadCpuSeconds() { return CpuOf(RUSAGE_THREAD); }
double ProcessCpuSeconds() { return CpuOf(RUSAGE_SELF); }

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

void PrintRate(const char* name, const std::vector<double>& v, double scale, const char* unit) {
  if (v.empty()) return;
  std::printf("    %-34s %10.1f %s   (rounds:", name, Median(v) / scale, unit);
  for (double x : v) std::printf(" %.1f", x / scale);
  std::printf(")\n");
}

// Rounds beyond the shorter series are dropped and zero divisors skipped. Rates {10, 40, 30} over
// {10, 20, 10} give 1, 2 and 3, hence 2.
double RoundRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return Median(r);
}

void PrintRatio(const char* name, const std::vector<double>& a, const std::vector<double>& b, const char* target) {
  if (a.empty() || b.empty()) return;
  std::printf("    %s = %.3f%s\n", name, RoundRatio(a, b), target);
}

void PrintSeries(const char* title, const char* unit, double scale,
                 const std::vector<std::pair<std::string, Series>>& peers, const char* target) {
  std::printf("  %s\n", title);
  for (const auto& [name, s] : peers) {
    if (s.empty()) continue;
    std::printf("    %-12s %10.1f %-6s cpu %6.3f s  (rounds:", name.c_str(), Median(s.rate) / scale, unit,
                Median(s.cpu));
    for (double x : s.rate) std::printf(" %.1f", x / scale);
    std::printf(")\n");
  }
  // The first peer is the baseline; if it did not run, there is nothing to compare with.
  if (peers.empty() || peers[0].second.empty()) return;
  const Series& c = peers[0].second;
  for (size_t i = 1; i < peers.size(); ++i) {
    const Series& o = peers[i].second;
    if (o.empty()) continue;
    // By CPU: the same work, so the other's CPU time over the component's.
    std::printf("    %s/%-8s wall %.3f  cpu %.3f%s\n", peers[0].first.c_str(), peers[i].first.c_str(),
                RoundRatio(c.rate, o.rate), RoundRatio(o.cpu, c.cpu), target);
  }
}

}  // namespace brelvik::bulk_bench
