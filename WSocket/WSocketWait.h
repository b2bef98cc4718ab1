// The time limit of a wait that dispatches the thread's messages, and the
// sleep between its passes. The synchronous socket (WaitUntilReady, ReadLine)
// and the blocking POP3 client wait this way:
//
//   TWaitDeadline Deadline(TimeoutMs);          // 0 or less: no limit
//   while (!Done) {
//     if (Deadline.Expired()) return TimedOut;
//     Pump();                                    // dispatch what is queued
//     if (!Done) Deadline.SleepUntilMessage();   // never spins
//   }
#pragma once

#include <climits>
#include <cstdint>

#include "WinApi.h"

namespace brelvik {

class TWaitDeadline {
 public:
  // Longest single sleep. Some ends of a wait come without a message (a flag
  // set by another thread, Application.Terminate from a thread that does not
  // run Application.Run): they are looked at again at least this often.
  static constexpr int32_t MaxSleepMs = 200;

  // No limit.
  TWaitDeadline() = default;
  // A limit of TimeoutMs milliseconds from now; 0 or less means none.
  explicit TWaitDeadline(int32_t TimeoutMs) { Start(TimeoutMs); }

  // Starts the limit again from now.
  void Start(int32_t TimeoutMs) {
    FLimited = TimeoutMs > 0;
    FDeadline = GetTickCount() + DWORD(FLimited ? TimeoutMs : 0);
  }

  bool HasLimit() const { return FLimited; }
  // The tick count after which the limit has passed (GetTickCount + the
  // time-out, in 32-bit arithmetic).
  DWORD Tick() const { return FDeadline; }

  // Milliseconds until the limit passes, negative once the tick count is
  // beyond the deadline; INT32_MAX without a limit. The tick count wraps
  // every 49.7 days: the difference is taken modulo 2^32 and read as signed,
  // so a wait across the wrap neither ends early nor runs on (for any
  // time-out up to INT32_MAX ms).
  int32_t MsLeft() const {
    if (!FLimited) return INT32_MAX;
    return int32_t(FDeadline - GetTickCount());
  }
  bool Expired() const { return FLimited && MsLeft() < 0; }

  // Sleeps in the thread's message wait until a message is queued, a socket
  // selected to one of the thread's windows is ready, or the limit passes
  // (waking just after it, when Expired holds), for at most MaxSleepMs.
  // Returns at once when a message is already waiting or the limit has
  // passed. True when a message is waiting.
  bool SleepUntilMessage() const {
    int32_t Slice = MaxSleepMs;
    if (FLimited) {
      const int32_t Left = MsLeft();
      if (Left < 0) return false;
      if (Left < Slice) Slice = Left + 1;
    }
    return WaitMessageTimeout(int(Slice));
  }

 private:
  DWORD FDeadline = 0;
  bool FLimited = false;
};

}  // namespace brelvik
