// Line cutting of a big RETR body: a POP3 server thread on loopback sends
// one message of about 100 MB (lines of 76 characters and CR LF) in reply to
// RETR, received once by a TPop3Cli (OnMessageLine per line, reading
// LastResponse) and once by a plain epoll loop that reads the same bytes into
// a buffer of the same size (4096 bytes) and splits them at CR LF itself.
// Both sides check the line count and a checksum of every line. Prints the
// times, the rates and the ratio (plain time / client time; 1.0 is parity).
//
//   linecut_bench [megabytes=100] [rounds=3] [both|client|plain]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Pop3Prot.h"

using namespace brelvik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTextLen = 76;  // characters of a body line, CR LF not counted
constexpr size_t kBufferSize = 4096;

struct Tally {
  uint64_t Lines = 0;
  uint64_t Sum = 0;
  bool Bad = false;
  void Add(const char* P, size_t N) {
    if (N != kTextLen) {
      Bad = true;
      return;
    }
    uint64_t A, B;
    std::memcpy(&A, P, 8);
    std::memcpy(&B, P + N - 8, 8);
    Sum += (A ^ (B << 1)) + Lines;
    ++Lines;
  }
};

// The body lines, each followed by CR LF; none starts with a dot.
std::string MakeBody(size_t Bytes, Tally& Expect) {
  const size_t Count = Bytes / (kTextLen + 2);
  std::string S(Count * (kTextLen + 2), ' ');
  for (size_t I = 0; I < Count; ++I) {
    char* P = &S[I * (kTextLen + 2)];
    char Num[16];
    std::snprintf(Num, sizeof Num, "%08zu", I % 100000000);
    std::memcpy(P, Num, 8);
    for (size_t K = 8; K < kTextLen; ++K) P[K] = char('A' + (I + K) % 26);
    P[kTextLen] = '\r';
    P[kTextLen + 1] = '\n';
    Expect.Add(P, kTextLen);
  }
  return S;
}

// A POP3 server for one connection: greeting, then +OK to each command; to
// RETR it sends the body. Started marks the moment RETR was read.
std::thread StartServer(const test::LoopbackListener& L, const std::string& Body, Clock::time_point& Started) {
  return std::thread([&L, &Body, &Started] {
    const int Fd = L.AcceptOne(10000);
    if (Fd < 0) return;
    auto SendAll = [Fd](const char* P, size_t N) {
      while (N > 0) {
        const ssize_t K = ::send(Fd, P, std::min<size_t>(N, 1 << 20), MSG_NOSIGNAL);
        if (K <= 0) return false;
        P += K;
        N -= size_t(K);
      }
      return true;
    };
    SendAll("+OK ready\r\n", 11);
    std::string In;
    char Buf[512];
    for (;;) {
      const size_t Eol = In.find("\r\n");
      if (Eol == std::string::npos) {
        const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
        if (N <= 0) break;
        In.append(Buf, size_t(N));
        continue;
      }
      const std::string Cmd = In.substr(0, Eol);
      In.erase(0, Eol + 2);
      if (Cmd.rfind("RETR", 0) == 0) {
        Started = Clock::now();
        SendAll("+OK message follows\r\n", 21);
        SendAll(Body.data(), Body.size());
        SendAll(".\r\n", 3);
      } else {
        SendAll("+OK\r\n", 5);
        if (Cmd == "QUIT") break;
      }
    }
    ::close(Fd);
  });
}

struct Result {
  double Seconds = 0;
  double Cpu = 0;  // receiving thread
  Tally T;
};

double ThreadCpu() {
  rusage U{};
  ::getrusage(RUSAGE_THREAD, &U);
  return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) + double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

// Pumps until Done, at most two minutes.
void PumpUntilDone(const bool& Done) {
  const auto Limit = Clock::now() + std::chrono::seconds(120);
  while (!Done && Clock::now() < Limit) {
    Application.ProcessMessages();
    if (!Done) WaitMessageTimeout(100);
  }
}

Result RunClient(const std::string& Body) {
  test::LoopbackListener L;
  Clock::time_point Started;
  std::thread Server = StartServer(L, Body, Started);
  Result R;
  TPop3Cli C(nullptr);
  bool Done = false;
  uint16_t Error = 0;
  C.OnRequestDone = [&](TObject*, TPop3Request, uint16_t E) {
    Error = E;
    Done = true;
  };
  C.SetHost("127.0.0.1");
  C.SetPort(std::to_string(L.port));
  C.SetUserName("bench");
  C.SetPassWord("bench");
  C.Open();
  PumpUntilDone(Done);
  if (Error != 0) std::printf("client: login failed (%u)\n", Error);

  Clock::time_point Finished;
  C.OnMessageLine = [&](TObject*) {
    const std::string& Line = C.LastResponse();
    R.T.Add(Line.data(), Line.size());
  };
  C.OnMessageEnd = [&](TObject*) { Finished = Clock::now(); };
  Done = false;
  const double Cpu0 = ThreadCpu();
  C.SetMsgNum(1);
  C.Retr();
  PumpUntilDone(Done);
  R.Cpu = ThreadCpu() - Cpu0;
  if (Error != 0) std::printf("client: RETR failed (%u): %s\n", Error, C.ErrorMessage().c_str());
  R.Seconds = std::chrono::duration<double>(Finished - Started).count();
  Done = false;
  C.Quit();
  PumpUntilDone(Done);
  C.CtrlSocket()->Close();
  Server.join();
  return R;
}

Result RunPlain(const std::string& Body) {
  test::LoopbackListener L;
  Clock::time_point Started;
  std::thread Server = StartServer(L, Body, Started);
  Result R;
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A = test::LoopbackAddress(L.port);
  ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  // Login with blocking calls; the timed part is the body.
  auto Command = [Fd](const char* Line) { ::send(Fd, Line, std::strlen(Line), MSG_NOSIGNAL); };
  char Buf[kBufferSize];
  size_t Held = 0;
  // Reads one reply line (the greeting and the three +OK replies).
  auto ReplyLine = [&]() {
    for (;;) {
      const char* E = static_cast<const char*>(memmem(Buf, Held, "\r\n", 2));
      if (E) {
        const size_t Used = size_t(E - Buf) + 2;
        std::memmove(Buf, Buf + Used, Held - Used);
        Held -= Used;
        return;
      }
      const ssize_t N = ::recv(Fd, Buf + Held, sizeof Buf - Held, 0);
      if (N <= 0) return;
      Held += size_t(N);
    }
  };
  ReplyLine();
  Command("USER bench\r\n");
  ReplyLine();
  Command("PASS bench\r\n");
  ReplyLine();

  const int Flags = 1;
  ::ioctl(Fd, FIONBIO, &Flags);
  const int Ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event Ev{};
  Ev.events = EPOLLIN | EPOLLRDHUP;
  Ev.data.fd = Fd;
  ::epoll_ctl(Ep, EPOLL_CTL_ADD, Fd, &Ev);
  const double Cpu0 = ThreadCpu();
  Command("RETR 1\r\n");
  bool Status = false, Done = false;
  Clock::time_point Finished;
  const auto Limit = Clock::now() + std::chrono::seconds(120);
  while (!Done && Clock::now() < Limit) {
    epoll_event Out[4];
    if (::epoll_wait(Ep, Out, 4, 1000) <= 0) continue;
    for (;;) {
      const ssize_t N = ::recv(Fd, Buf + Held, sizeof Buf - Held, 0);
      if (N <= 0) {
        if (N == 0) Done = true;
        break;
      }
      const char* P = Buf;
      const char* End = Buf + Held + size_t(N);
      for (;;) {
        const char* Cr = static_cast<const char*>(std::memchr(P, '\r', size_t(End - P)));
        if (!Cr || Cr + 1 >= End) break;
        if (Cr[1] != '\n') {
          P = Cr + 1;
          continue;
        }
        const size_t Len = size_t(Cr - P);
        if (!Status) {
          Status = true;  // the +OK line
        } else if (Len == 1 && P[0] == '.') {
          Done = true;
          Finished = Clock::now();
        } else {
          R.T.Add(P, Len);
        }
        P = Cr + 2;
      }
      Held = size_t(End - P);
      std::memmove(Buf, P, Held);
      if (Done) break;
    }
  }
  R.Cpu = ThreadCpu() - Cpu0;
  Command("QUIT\r\n");
  ::close(Ep);
  ::close(Fd);
  Server.join();
  R.Seconds = std::chrono::duration<double>(Finished - Started).count();
  return R;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t Mb = argc > 1 ? size_t(std::atol(argv[1])) : 100;
  const int Rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  // One receiver alone, for profiling it.
  const std::string Only = argc > 3 ? argv[3] : "both";
  Tally Expect;
  const std::string Body = MakeBody(Mb * 1000 * 1000, Expect);
  std::printf("body: %zu bytes, %llu lines of %zu characters + CR LF; receive buffer %zu bytes on both sides\n",
              Body.size(), static_cast<unsigned long long>(Expect.Lines), kTextLen, kBufferSize);
  std::vector<double> PlainTimes, ClientTimes;
  bool Ok = true;
  for (int R = 0; R < Rounds; ++R) {
    const Result P = Only != "client" ? RunPlain(Body) : Result{};
    const Result C = Only != "plain" ? RunClient(Body) : Result{};
    for (const Result* X : {&P, &C}) {
      if ((X == &P && Only == "client") || (X == &C && Only == "plain")) continue;
      if (X->T.Bad || X->T.Lines != Expect.Lines || X->T.Sum != Expect.Sum) {
        std::printf("round %d: %s: %llu lines, checksum %s\n", R, X == &P ? "plain loop" : "TPop3Cli",
                    static_cast<unsigned long long>(X->T.Lines), X->T.Sum == Expect.Sum ? "ok" : "WRONG");
        Ok = false;
      }
    }
    std::printf("round %d: plain loop %.3f s (cpu %.3f s), TPop3Cli %.3f s (cpu %.3f s)\n", R, P.Seconds, P.Cpu,
                C.Seconds, C.Cpu);
    PlainTimes.push_back(P.Seconds);
    ClientTimes.push_back(C.Seconds);
  }
  auto Median = [](std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
  };
  auto Best = [](const std::vector<double>& V) { return *std::min_element(V.begin(), V.end()); };
  const double MB = double(Body.size()) / 1e6;
  for (const char* Which : {"best", "median"}) {
    const bool B = Which[0] == 'b';
    const double Tp = B ? Best(PlainTimes) : Median(PlainTimes);
    const double Tc = B ? Best(ClientTimes) : Median(ClientTimes);
    std::printf("%-6s plain CR LF loop: %8.1f MB/s   TPop3Cli: %8.1f MB/s   ratio (plain time / client time): %.2f\n",
                Which, MB / Tp, MB / Tc, Tp / Tc);
  }
  std::printf("%d rounds; line count and checksum %s\n", Rounds, Ok ? "verified on both sides" : "MISMATCH");
  return Ok ? 0 : 1;
}
