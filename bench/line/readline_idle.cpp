// Connects a TWSocket to a local listener that never sends, waits in
// ReadLine for 5 seconds and prints the CPU time the process used: a wait
// that sleeps in the message wait uses next to none.
//
//   /usr/bin/time -v readline_idle

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "Loopback.h"
#include "WSocket.h"

using namespace brelvik;

int main() {
  const test::LoopbackListener L;
  TWSocket S(nullptr);
  const int Peer = test::ConnectToListener(S, L);
  if (Peer < 0) {
    std::printf("not connected\n");
    return 1;
  }

  rusage Before{};
  ::getrusage(RUSAGE_SELF, &Before);
  const auto T0 = std::chrono::steady_clock::now();
  std::string Line;
  S.ReadLine(5, Line);
  const double Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  rusage After{};
  ::getrusage(RUSAGE_SELF, &After);

  auto Secs = [](const timeval& T) { return double(T.tv_sec) + double(T.tv_usec) / 1e6; };
  const double User = Secs(After.ru_utime) - Secs(Before.ru_utime);
  const double Sys = Secs(After.ru_stime) - Secs(Before.ru_stime);
  std::printf("ReadLine(5) returned after %.3f s with %zu bytes\n", Wall, Line.size());
  std::printf("CPU time during the wait: user %.4f s + sys %.4f s = %.4f s (%.3f%% of one core)\n", User, Sys,
              User + Sys, 100.0 * (User + Sys) / Wall);
  std::printf("CPU time of the whole process: user %.4f s + sys %.4f s\n", Secs(After.ru_utime), Secs(After.ru_stime));
  ::close(Peer);
  return 0;
}
