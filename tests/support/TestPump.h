// Bounded message pumps for the tests and benchmarks: dispatch the calling
// thread's messages until something happens or a time limit passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "Framework.h"
#include "Loopback.h"
#include "WinApi.h"

namespace brelvik::test {

// Dispatches the calling thread's messages until cond() holds or timeoutMs
// has passed; sleeps in the message wait between passes. Returns cond().
bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

// Dispatches for a while (to show that nothing more arrives).
void PumpFor(int ms);

// Like PumpUntil, but tests cond() after every single message and runs
// afterEach (outside any handler) after each one: for benchmarks that must
// stop at the exact message or reap work between messages.
bool PumpEachUntil(const std::function<bool()>& cond, int timeoutMs, const std::function<void()>& afterEach = nullptr);

}  // namespace brelvik::test
