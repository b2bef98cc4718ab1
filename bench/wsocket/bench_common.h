// What the parts of bulk_bench share: the component class under test, timing
// and medians, failure reporting, the data pattern every stream is checked
// against, a connected pair of components, and the printed figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "WSocket.h"

namespace brelvik::bulk_bench {

// The component class under test.
using Sock = TWSocket;
constexpr const char* kSockName = "TWSocket";

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b);
double Median(std::vector<double> v);

// Reports a failed check; the program then exits with a non-zero status.
void Fail(const std::string& what);
bool Failed();

// Byte k of every stream is the pattern's byte k % kPeriod; the period is
// prime, so it lines up with no piece size, and the copy past the period
// keeps any window of up to kPiece bytes contiguous.
constexpr size_t kPeriod = 65521;
constexpr size_t kPiece = 65536;
void MakePattern();
const uint8_t* PatternAt(uint64_t off);
bool Matches(uint64_t off, const void* p, size_t n);

// Listener, accepted side (Dup) and client of the component, connected;
// Nagle off on both connected sides when noDelay.
struct ComponentPair {
  Sock listener{nullptr};
  Sock accepted{nullptr};
  Sock client{nullptr};
  // The loopback address of the listener and the client: 127.0.0.1 or ::1.
  std::string addr = "127.0.0.1";
  bool Open(bool noDelay);
};

// TCP_NODELAY on a host descriptor and on a component's socket.
void SetNoDelay(int fd, bool on);
void SetNoDelay(Sock& s, bool on);

// CPU time (user + system) of the calling thread and of the whole process.
double ThreadCpuSeconds();
double ProcessCpuSeconds();

// Lets this process open as many descriptors as it may.
void RaiseFileLimit();

void PrintRate(const char* name, const std::vector<double>& v, double scale, const char* unit);
// Median of the same-round ratios a[i] / b[i]: the machine's load drifts
// between rounds, much less within one.
double RoundRatio(const std::vector<double>& a, const std::vector<double>& b);
void PrintRatio(const char* name, const std::vector<double>& a, const std::vector<double>& b, const char* target);

// One measured run of a peer: the rate by wall clock and the CPU time of the
// thread that ran it (sender and receiver share that one thread).
struct Run {
  double rate = 0;
  double cpu = 0;
};
// Rates and CPU seconds of one peer over the rounds.
struct Series {
  std::vector<double> rate, cpu;
  void Add(const Run& r) {
    rate.push_back(r.rate);
    cpu.push_back(r.cpu);
  }
  bool empty() const { return rate.empty(); }
};
// Prints each peer's rate and CPU per round, then the component's ratios to
// the others by wall clock and by CPU (work per CPU second).
void PrintSeries(const char* title, const char* unit, double scale,
                 const std::vector<std::pair<std::string, Series>>& peers, const char* target);

struct Options {
  uint64_t mib = 1024;
  int rounds = 5;
  uint64_t trips = 100000;
  uint32_t conns = 10000;
  uint32_t window = 4;
  // Bytes handed over by the sending application and not yet received by
  // the receiving one, the same bound for every peer.
  uint64_t inflight = 256 * 1024;
  // Receive buffer each connection of (iii) and (iv) owns, as application state.
  uint32_t connBuffer = 1514;
  // Clients of (iv), all connecting at once.
  uint32_t burst = 1000;
  // Listen backlog of every server of (iii) and (iv).
  int32_t backlog = SOMAXCONN;
  std::string part = "all";
  std::string peer = "all";      // component, plain, libuv, asio: run only that peer (for strace -c)
  std::string piece = "all";     // 1514 or 65536: run only that piece size of (i)
  std::string nodelay = "both";  // on, off or both: TCP_NODELAY on every peer's sockets
  // The component on ::1 too, beside its run on 127.0.0.1 in every round.
  bool ipv6 = true;

  bool RunComponent() const { return peer == "all" || peer == "component"; }
  bool RunPlain() const { return peer == "all" || peer == "plain"; }
  bool RunLibuv() const { return peer == "all" || peer == "libuv"; }
  bool RunAsio() const { return peer == "all" || peer == "asio"; }
  std::vector<bool> NoDelaySettings() const {
    if (nodelay == "on") return {true};
    if (nodelay == "off") return {false};
    return {true, false};
  }
};

// The parts; each prints its figures and returns false when a check failed.
bool RunBulk(const Options& o);
bool RunPingPong(const Options& o);
bool RunConnections(const Options& o);
bool RunBurst(const Options& o);
// The connection server of part (iii), run in a process of its own.
int ServeConns(int argc, char** argv);

}  // namespace brelvik::bulk_bench
