// Shows that a thread blocked in GetMessageA sleeps in the kernel: it waits
// 5 s for a WM_QUIT that another thread posts, then prints the CPU time the
// process used (getrusage user + sys) and the waiting thread's own share.
// Run it under /usr/bin/time -v for the outside view.
//
// Usage: idle_getmessage [seconds (5)]
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "WinApi.h"

using namespace brelvik;

namespace {

LRESULT IdleProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0 || seconds > 600) seconds = 5;
  std::printf(
      "idle_getmessage: CPU used by a thread blocked in GetMessageA for %d s (WM_QUIT posted by another thread)\n",
      seconds);

  WNDCLASSA wc{};
  wc.lpfnWndProc = IdleProc;
  wc.hInstance = ModuleInstance();
  wc.lpszClassName = "IdleGetMessageWindow";
  HWND w = RegisterClassA(&wc) ? CreateWindowExA(WS_EX_TOOLWINDOW, wc.lpszClassName, "", WS_POPUP, 0, 0, 0, 0, 0, 0,
                                                 ModuleInstance(), nullptr)
                               : 0;
  if (!w) {
    std::fprintf(stderr, "FAILED: cannot create the window\n");
    return 1;
  }
  const uint64_t self = CurrentThreadId();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool posted = false;
  std::thread quitter([&] {
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::seconds(seconds), [&] { return stop; });
    posted = PostThreadQuit(self, 0) != 0;
  });

  double cpu0 = CpuSeconds(RUSAGE_SELF), thr0 = CpuSeconds(RUSAGE_THREAD);
  auto t0 = std::chrono::steady_clock::now();
  MSG msg;
  int others = 0;
  BOOL got;
  // Only WM_QUIT is expected; anything else is counted, and a flood ends the wait.
  while ((got = GetMessageA(&msg, 0, 0, 0)) > 0 && others < 1000) {
    ++others;
    DispatchMessageA(&msg);
  }
  auto t1 = std::chrono::steady_clock::now();
  double thr1 = CpuSeconds(RUSAGE_THREAD);
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
  }
  cv.notify_all();
  quitter.join();
  double cpu1 = CpuSeconds(RUSAGE_SELF);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);

  double wall = std::chrono::duration<double>(t1 - t0).count();
  std::printf("  waited %.3f s in GetMessageA, %d other messages\n", wall, others);
  std::printf("  waiting thread CPU (user+sys)  %.6f s  (%.4f%% of the wait)\n", thr1 - thr0,
              100.0 * (thr1 - thr0) / wall);
  std::printf("  process CPU during the wait     %.6f s\n", cpu1 - cpu0);
  std::printf("  process CPU total (user %ld.%06ld s, sys %ld.%06ld s), voluntary switches %ld, involuntary %ld\n",
              long(ru.ru_utime.tv_sec), long(ru.ru_utime.tv_usec), long(ru.ru_stime.tv_sec), long(ru.ru_stime.tv_usec),
              ru.ru_nvcsw, ru.ru_nivcsw);
  if (got != 0 || !posted || others != 0) {
    std::fprintf(stderr, "FAILED: the wait did not end with the posted WM_QUIT alone\n");
    return 1;
  }
  DestroyWindow(w);
  return 0;
}
