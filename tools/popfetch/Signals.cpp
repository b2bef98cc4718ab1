#include "Signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "WinApi.h"

namespace popfetch {

namespace {

std::atomic<int> gStopSignal{0};
std::atomic<void (*)()> gHook{nullptr};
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
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  gMainThread = brelvik::CurrentThreadId();
  std::thread([s] {
    for (;;) {
      int sig = 0;
      if (sigwait(&s, &sig) != 0) continue;
      int expected = 0;
      if (gStopSignal.compare_exchange_strong(expected, sig)) {
        // Wakes the main thread's message wait; the run notices the stop there.
        brelvik::PostThreadQuit(gMainThread, 0);
        continue;
      }
      if (auto h = gHook.load()) h();
      ::_exit(128 + sig);
    }
  }).detach();
}

bool StopRequested() { return gStopSignal.load() != 0; }
int StopSignal() { return gStopSignal.load(); }
void SetEmergencyHook(void (*Hook)()) { gHook.store(Hook); }

}  // namespace popfetch
