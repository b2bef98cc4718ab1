/*
 * Blocks three stop signals and takes them on one detached thread, so ordinary code runs there
 * instead of an async signal handler. The first signal is kept in gStopSignal and wakes the main
 * thread; each later one ends the process. The other functions share state with that thread
 * through atomics.
 */
#include "Signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "WinApi.h"

namespace popfetch {

namespace {

std::atomic<int> gStopSignal{0};
std::atomic<void (*)()> gHook{nullptr};
std::atomic<pid_t> gRunningGroup{0};
int gStopFd = -1;
uint64_t gMainThread = 0;

sigset_t StopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

}  // namespace

void InstallSignalHandling() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t s = StopSignals();
  // Threads inherit this mask, so it is set before the waiting thread starts; an unblocked signal
  // would take its default action instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  gMainThread = brelvik::CurrentThreadId();
  gStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread([s] {
    for (;;) {
      int sig = 0;
      if (sigwait(&s, &sig) != 0) continue;
      int expected = 0;
      if (gStopSignal.compare_exchange_strong(expected, sig)) {
        // Wakes the main thread's message wait, or its wait for a command;
        // the run notices the stop there.
        if (gStopFd >= 0) {
          const uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(gStopFd, &one, sizeof one);
        }
        brelvik::PostThreadQuit(gMainThread, 0);
        continue;
      }
      if (auto h = gHook.load()) h();
      // A negative pid names a process group; without the g > 0 test, 0 would signal popfetch's
      // own group.
      if (pid_t g = gRunningGroup.load(); g > 0) ::kill(-g, SIGKILL);
      ::_exit(128 + sig);
    }
  }).detach();
}

bool StopRequested() { return gStopSignal.load() != 0; }
int StopSignal() { return gStopSignal.load(); }
void SetEmergencyHook(void (*Hook)()) { gHook.store(Hook); }
int StopFd() { return gStopFd; }
void SetRunningGroup(pid_t Group) { gRunningGroup.store(Group); }

}  // namespace popfetch
