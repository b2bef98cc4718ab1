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

// Listener, accepted side (Dup) and client of the component, connected.
struct ComponentPair {
  Sock listener{nullptr};
  Sock accepted{nullptr};
  Sock client{nullptr};
  bool Open();
};

// Lets this process open as many descriptors as it may.
void RaiseFileLimit();

void PrintRate(const char* name, const std::vector<double>& v, double scale, const char* unit);
void PrintRatio(const char* name, const std::vector<double>& a, const std::vector<double>& b, const char* target);

struct Options {
  uint64_t mib = 1024;
  int rounds = 3;
  uint64_t trips = 100000;
  uint32_t conns = 10000;
  uint32_t window = 4;
  std::string part = "all";
  std::string peer = "all";   // component, plain, libuv: run only that peer (for strace -c)
  std::string piece = "all";  // 1514 or 65536: run only that piece size of (i)

  bool RunComponent() const { return peer == "all" || peer == "component"; }
  bool RunPlain() const { return peer == "all" || peer == "plain"; }
  bool RunLibuv() const { return peer == "all" || peer == "libuv"; }
};

// The three parts; each prints its figures and returns false when a check failed.
bool RunBulk(const Options& o);
bool RunPingPong(const Options& o);
bool RunConnections(const Options& o);
// The connection server of part (iii), run in a process of its own.
int ServeConns(int argc, char** argv);

}  // namespace brelvik::bulk_bench
