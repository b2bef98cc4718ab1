/*
 * Both pumps work against a steady-clock deadline and sleep in the message wait when there is
 * nothing to do. PumpUntil runs a ProcessMessages pass before each test of the condition, while
 * PumpEachUntil tests it before each single message.
 */
#include "TestPump.h"

#include <algorithm>
#include <chrono>

#include "Framework.h"
#include "WinApi.h"

namespace brelvik::test {

namespace {

using Clock = std::chrono::steady_clock;

long long MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

bool PumpUntil(const std::function<bool()>& cond, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Application.ProcessMessages();
    if (cond()) return true;
    const long long left = MsLeft(deadline);
    if (left <= 0) return cond();
    // Sleeping in slices lets a condition that changes without a message be noticed: with 120 ms
    // left the waits are at most 50, 50 and 20 ms.
    WaitMessageTimeout(int(std::min(left, 50LL)));
  }
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

bool PumpEachUntil(const std::function<bool()>& cond, int timeoutMs, const std::function<void()>& afterEach) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  MSG msg;
  while (!cond()) {
    if (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      if (afterEach) afterEach();
      continue;
    }
    const long long left = MsLeft(deadline);
    if (left <= 0) return cond();
    WaitMessageTimeout(int(std::min(left, 100LL)));
  }
  return true;
}

}  // namespace brelvik::test
