// Logs a TSyncPop3Cli in to a local server that then leaves NOOP unanswered,
// waits in NoopSync until its 5-second time-out and prints the CPU time the
// process used meanwhile: a wait that sleeps in the message wait uses next
// to none.
//
//   /usr/bin/time -v pop3sync_idle

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Loopback.h"
#include "Pop3Prot.h"

using namespace brelvik;

namespace {

// Greets, accepts USER and PASS, reads NOOP and answers nothing more until
// the client goes.
void Serve(int Listener) {
  const int C = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (C < 0) return;
  auto Say = [C](const char* Text) { ::send(C, Text, std::strlen(Text), MSG_NOSIGNAL); };
  auto Line = [C] {
    std::string L;
    char Ch;
    while (::recv(C, &Ch, 1, 0) == 1) {
      L += Ch;
      if (L.size() >= 2 && L.compare(L.size() - 2, 2, "\r\n") == 0) return true;
    }
    return false;
  };
  Say("+OK ready\r\n");
  if (Line()) Say("+OK\r\n");
  if (Line()) Say("+OK logged in\r\n");
  while (Line()) {
  }
  ::close(C);
}

double Seconds(const timeval& T) { return double(T.tv_sec) + double(T.tv_usec) / 1e6; }

}  // namespace

int main() {
  const test::LoopbackListener L;
  std::thread Server(Serve, L.fd);

  int Status = 0;
  {
    TSyncPop3Cli Client(nullptr);
    Client.SetHost("127.0.0.1");
    Client.SetPort(std::to_string(L.port));
    Client.SetUserName("user");
    Client.SetPassWord("secret");
    if (!Client.OpenSync()) {
      std::printf("login failed: %s\n", Client.ErrorMessage().c_str());
      Status = 1;
    } else {
      Client.SetTimeout(5);
      rusage Before{};
      ::getrusage(RUSAGE_SELF, &Before);
      const auto T0 = std::chrono::steady_clock::now();
      const bool Ok = Client.NoopSync();
      const double Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
      rusage After{};
      ::getrusage(RUSAGE_SELF, &After);
      const double User = Seconds(After.ru_utime) - Seconds(Before.ru_utime);
      const double Sys = Seconds(After.ru_stime) - Seconds(Before.ru_stime);
      std::printf("NoopSync with Timeout 5 returned %s after %.3f s: \"%s\"\n", Ok ? "true" : "false", Wall,
                  Client.ErrorMessage().c_str());
      std::printf("CPU time during the wait: user %.4f s + sys %.4f s = %.4f s (%.3f%% of one core)\n", User, Sys,
                  User + Sys, 100.0 * (User + Sys) / Wall);
      std::printf("context switches during the wait: %ld voluntary, %ld involuntary\n",
                  After.ru_nvcsw - Before.ru_nvcsw, After.ru_nivcsw - Before.ru_nivcsw);
    }
  }  // the client goes: the server's read ends
  Server.join();
  return Status;
}
