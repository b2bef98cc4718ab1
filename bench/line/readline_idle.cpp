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

#include "WSocket.h"

using namespace brelvik;

int main() {
  const int L = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A);
  ::listen(L, 1);
  socklen_t Len = sizeof A;
  ::getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len);

  TWSocket S(nullptr);
  S.SetAddr("127.0.0.1");
  S.SetPort(std::to_string(ntohs(A.sin_port)));
  S.Connect();
  const int Peer = ::accept4(L, nullptr, nullptr, SOCK_CLOEXEC);  // the kernel has queued it
  const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (S.State() != wsConnected && std::chrono::steady_clock::now() < Limit) {
    Application.ProcessMessages();
    WaitMessageTimeout(50);
  }
  if (S.State() != wsConnected) {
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
  ::close(L);
  return 0;
}
