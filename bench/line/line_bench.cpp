// Receives the same stream of 80-byte lines (78 characters + CR LF) twice
// over loopback: once through a TWSocket in line mode (one OnDataAvailable
// and one Receive per line), once through a plain epoll loop that reads a
// non-blocking socket into a buffer, splits on CR LF itself and, like the
// component, copies each line into the application's buffer and calls the
// application's handler through a std::function. A sender thread feeds each
// receiver with blocking writes in big chunks. Prints both rates, the
// receiving thread's CPU time, and the medians of the same-round ratios by
// wall clock and by CPU; line count and checksum are checked on both sides.
//
//   line_bench [megabytes=100] [rounds=5] [both|line|plain]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "WSocket.h"

using namespace brelvik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t LineSize = 80;
// TWSocket's default LineLimit (1 MiB): the most one read of line mode takes.
constexpr size_t ReadRoom = 1024 * 1024;

// Per-line check: cheap enough not to hide the receive path's own cost,
// and it catches lost, repeated, cut or reordered-within-a-line data.
struct Tally {
  uint64_t Lines = 0;
  uint64_t Sum = 0;
  bool Bad = false;
  void Add(const char* P, size_t N) {
    if (N != LineSize || P[78] != '\r' || P[79] != '\n') {
      Bad = true;
      return;
    }
    uint64_t A, B;
    std::memcpy(&A, P, 8);
    std::memcpy(&B, P + 64, 8);
    Sum += (A ^ (B << 1)) + Lines;
    ++Lines;
  }
};

std::string MakeStream(size_t Bytes, Tally& Expect) {
  const size_t Count = Bytes / LineSize;
  std::string S(Count * LineSize, ' ');
  for (size_t i = 0; i < Count; ++i) {
    char* P = &S[i * LineSize];
    char Num[16];
    std::snprintf(Num, sizeof Num, "%08zu", i % 100000000);
    std::memcpy(P, Num, 8);
    for (size_t k = 8; k < 78; ++k) P[k] = char('A' + (i + k) % 26);
    P[78] = '\r';
    P[79] = '\n';
    Expect.Add(P, LineSize);
  }
  return S;
}

using Listener = test::LoopbackListener;

// Accepts one connection and writes the whole stream with blocking writes.
std::thread StartSender(const Listener& L, const std::string& Data, Clock::time_point& Started) {
  return std::thread([&L, &Data, &Started] {
    const int Fd = ::accept4(L.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) return;
    Started = Clock::now();
    constexpr size_t Chunk = 1 << 20;
    for (size_t Off = 0; Off < Data.size();) {
      const ssize_t N = ::send(Fd, Data.data() + Off, std::min(Chunk, Data.size() - Off), MSG_NOSIGNAL);
      if (N <= 0) break;
      Off += size_t(N);
    }
    ::shutdown(Fd, SHUT_WR);
    char B;
    while (::recv(Fd, &B, 1, 0) > 0) {
    }
    ::close(Fd);
  });
}

double ThreadCpu() {
  rusage U{};
  ::getrusage(RUSAGE_THREAD, &U);
  return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) + double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double Seconds = 0;
  double Cpu = 0;  // receiving thread
  Tally T;
};

Result RunLineMode(const std::string& Data, uint64_t ExpectLines) {
  Listener L;
  Clock::time_point Started;
  Result R;
  TWSocket S(nullptr);
  bool Done = false;
  Clock::time_point Finished;
  S.SetLineMode(true);
  if (size_t(S.LineLimit()) != ReadRoom)
    std::printf("note: LineLimit %d differs from the plain loop's room of %zu bytes\n", S.LineLimit(), ReadRoom);
  S.OnDataAvailable = [&](TObject*, uint16_t) {
    char Buf[128];
    const int32_t N = S.Receive(Buf, sizeof Buf);
    if (N > 0) R.T.Add(Buf, size_t(N));
    if (R.T.Lines == ExpectLines && !Done) {
      Done = true;
      Finished = Clock::now();
    }
  };
  S.OnSessionClosed = [&](TObject*, uint16_t) {
    if (!Done) {
      Done = true;
      Finished = Clock::now();
    }
  };
  std::thread Sender = StartSender(L, Data, Started);
  const double Cpu0 = ThreadCpu();
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(L.port));
  S.Connect();
  const auto Limit = Clock::now() + std::chrono::seconds(120);
  while (!Done && Clock::now() < Limit) {
    Application.ProcessMessages();
    if (!Done) WaitMessageTimeout(100);
  }
  R.Cpu = ThreadCpu() - Cpu0;
  S.Close();
  Sender.join();
  R.Seconds = std::chrono::duration<double>(Finished - Started).count();
  return R;
}

Result RunPlainEpoll(const std::string& Data, uint64_t ExpectLines) {
  Listener L;
  Clock::time_point Started;
  Result R;
  std::thread Sender = StartSender(L, Data, Started);
  const double Cpu0 = ThreadCpu();
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(L.port);
  ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  const int Ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event Ev{};
  Ev.events = EPOLLIN | EPOLLRDHUP;
  Ev.data.fd = Fd;
  ::epoll_ctl(Ep, EPOLL_CTL_ADD, Fd, &Ev);

  // The component reads what is waiting, up to its LineLimit less the bytes
  // it holds; this loop reads into the same room.
  std::vector<char> Buf(ReadRoom);
  size_t Held = 0;  // bytes of an unfinished line at the front of Buf
  // The application's side: its line buffer and its handler.
  char Line[128];
  const std::function<void(const char*, size_t)> Handler = [&R](const char* P, size_t N) { R.T.Add(P, N); };
  bool Done = false;
  Clock::time_point Finished;
  while (!Done) {
    epoll_event Out[4];
    const int K = ::epoll_wait(Ep, Out, 4, 1000);
    if (K <= 0) continue;
    for (;;) {
      const ssize_t N = ::recv(Fd, Buf.data() + Held, Buf.size() - Held, 0);
      if (N == 0) {
        Done = true;
        break;
      }
      if (N < 0) break;  // would block
      const char* P = Buf.data();
      const char* End = P + Held + size_t(N);
      for (;;) {
        const char* Cr = static_cast<const char*>(std::memchr(P, '\r', size_t(End - P)));
        if (!Cr || Cr + 1 >= End) break;
        if (Cr[1] != '\n') {
          P = Cr + 1;  // not a line end; not in this stream
          continue;
        }
        const size_t N = std::min(size_t(Cr + 2 - P), sizeof Line);
        std::memcpy(Line, P, N);
        Handler(Line, N);
        P = Cr + 2;
      }
      Held = size_t(End - P);
      std::memmove(Buf.data(), P, Held);
      if (R.T.Lines == ExpectLines) {
        Done = true;
        break;
      }
    }
  }
  Finished = Clock::now();
  R.Cpu = ThreadCpu() - Cpu0;
  ::close(Ep);
  ::close(Fd);
  Sender.join();
  R.Seconds = std::chrono::duration<double>(Finished - Started).count();
  return R;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t Mb = argc > 1 ? size_t(std::atol(argv[1])) : 100;
  const int Rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // One receiver alone, for profiling it.
  const std::string Only = argc > 3 ? argv[3] : "both";
  Tally Expect;
  const std::string Data = MakeStream(Mb * 1000 * 1000, Expect);
  std::printf("stream: %zu bytes, %llu lines of %zu bytes\n", Data.size(),
              static_cast<unsigned long long>(Expect.Lines), LineSize);

  std::vector<double> PlainTimes, LineTimes, PlainCpu, LineCpu;
  bool Ok = true;
  for (int r = 0; r < Rounds; ++r) {
    Result P, Ln;
    if (Only != "line") P = RunPlainEpoll(Data, Expect.Lines);
    if (Only != "plain") Ln = RunLineMode(Data, Expect.Lines);
    for (const auto* X : {&P, &Ln}) {
      if ((X == &P && Only == "line") || (X == &Ln && Only == "plain")) continue;
      const bool Good = !X->T.Bad && X->T.Lines == Expect.Lines && X->T.Sum == Expect.Sum;
      if (!Good) {
        std::printf("round %d: %s receiver: %llu lines, checksum %s\n", r, X == &P ? "plain" : "line-mode",
                    static_cast<unsigned long long>(X->T.Lines), X->T.Sum == Expect.Sum ? "ok" : "WRONG");
        Ok = false;
      }
    }
    std::printf("round %d: plain epoll %.3f s (receiver cpu %.3f s), line mode %.3f s (receiver cpu %.3f s)\n", r,
                P.Seconds, P.Cpu, Ln.Seconds, Ln.Cpu);
    PlainTimes.push_back(P.Seconds);
    LineTimes.push_back(Ln.Seconds);
    PlainCpu.push_back(P.Cpu);
    LineCpu.push_back(Ln.Cpu);
  }
  auto Best = [](std::vector<double> V) { return *std::min_element(V.begin(), V.end()); };
  auto Median = [](std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
  };
  const double MB = double(Data.size()) / 1e6;
  const double Lines = double(Expect.Lines);
  for (const char* Which : {"best", "median"}) {
    const bool B = Which[0] == 'b';
    const double Tp = B ? Best(PlainTimes) : Median(PlainTimes);
    const double Tl = B ? Best(LineTimes) : Median(LineTimes);
    if (Only != "line") std::printf("%-6s plain epoll loop : %8.1f MB/s  %10.0f lines/s\n", Which, MB / Tp, Lines / Tp);
    if (Only != "plain")
      std::printf("%-6s TWSocket LineMode: %8.1f MB/s  %10.0f lines/s\n", Which, MB / Tl, Lines / Tl);
  }
  if (Only == "both") {
    // The load of a shared machine drifts between rounds more than within one.
    std::vector<double> Wall, Cpu;
    for (size_t i = 0; i < PlainTimes.size(); ++i) {
      Wall.push_back(PlainTimes[i] / LineTimes[i]);
      Cpu.push_back(PlainCpu[i] / LineCpu[i]);
    }
    std::printf("line mode / plain, medians of same-round ratios: wall clock %.3f, receiver cpu %.3f (target >= 0.9)\n",
                Median(Wall), Median(Cpu));
  }
  std::printf("%d rounds; line count and checksum %s\n", Rounds, Ok ? "verified on both sides" : "MISMATCH");
  return Ok ? 0 : 1;
}
