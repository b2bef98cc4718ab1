// The blocking POP3 client: each blocking method starts its request and
// dispatches the thread's messages, sleeping in the message wait in between,
// until the engine is ready again, the time-out passes or the application is
// terminating.
#include <algorithm>
#include <climits>
#include <string>

#include "Pop3Prot.h"
#include "WSocketWait.h"

namespace brelvik {

namespace {

const char* const kTimeoutText = "426 Timeout";

}  // namespace

TSyncPop3Cli::TSyncPop3Cli(TComponent* AOwner) : TPop3Cli(AOwner) {}

const TClassInfo& TSyncPop3Cli::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo ci("TSyncPop3Cli", &TPop3Cli::StaticClassInfo(),
                  [](TComponent* AOwner) -> TComponent* { return new TSyncPop3Cli(AOwner); });
    ci.Integer("Timeout", &TSyncPop3Cli::Timeout, &TSyncPop3Cli::SetTimeout);
    ci.Boolean("MultiThreaded", &TSyncPop3Cli::MultiThreaded, &TSyncPop3Cli::SetMultiThreaded);
    return ci;
  }();
  return info;
}

void TSyncPop3Cli::TriggerRequestDone(uint16_t Error) {
  // Only the completion that ends the request counts: not a later one the
  // engine ignores, nor a step of a high-level request. Noted first, since
  // the engine's own work may start (and end) a newer request.
  if (!FCompleted && !FStepDone) FDoneError = Error;
  TPop3Cli::TriggerRequestDone(Error);
}

bool TSyncPop3Cli::WaitUntilReady() {
  // Seconds to milliseconds without overflow. The deadline compares with the
  // tick count by their 32-bit difference, so a wait across the wrap of the
  // tick count neither ends early nor goes on for ever.
  const int32_t TimeoutMs = FTimeout > 0 ? int32_t(std::min<int64_t>(int64_t(FTimeout) * 1000, INT32_MAX)) : 0;
  const TWaitDeadline Deadline(TimeoutMs);
  FWaitDeadline = int32_t(Deadline.Tick());
  for (;;) {
    if (FEngineState == pop3Ready) {
      // The engine completes a request cut off by the close with 10004 but
      // leaves FOutcome as the request before set it; the request did not
      // succeed, so the result says so, with a text if there is none yet.
      if (FDoneError != 0 && FOutcome == 0) {
        if (FErrorMessage.empty())
          FErrorMessage =
              "-ERR " + WSocketErrorDesc(FDoneError) + " (Winsock error #" + std::to_string(FDoneError) + ")";
        return false;
      }
      return FOutcome == 0;
    }
    if (Application.Terminated() || Deadline.Expired()) {
      Abort();
      FErrorMessage = kTimeoutText;
      FReplyVerdict = kPop3Aborted;
      return false;
    }
    if (FMultiThreaded && FOwnedSocket) FOwnedSocket->ProcessMessages();
    else Application.ProcessMessages();
    // Nothing more to dispatch: sleep until the next message (socket
    // readiness wakes it too) or the deadline, instead of spinning.
    if (FEngineState != pop3Ready && !Application.Terminated()) Deadline.SleepUntilMessage();
  }
}

bool TSyncPop3Cli::Synchronize(TPop3NextProc Starter) {
  FDoneError = 0;
  try {
    if (Starter) Starter();
    return WaitUntilReady();
  } catch (...) {
    return false;
  }
}

// Each through the virtual request, so an override in a descendant is used.
bool TSyncPop3Cli::ConnectSync() {
  return Synchronize([this] { Connect(); });
}
bool TSyncPop3Cli::OpenSync() {
  return Synchronize([this] { Open(); });
}
bool TSyncPop3Cli::UserSync() {
  return Synchronize([this] { User(); });
}
bool TSyncPop3Cli::PassSync() {
  return Synchronize([this] { Pass(); });
}
bool TSyncPop3Cli::RPopSync() {
  return Synchronize([this] { RPop(); });
}
bool TSyncPop3Cli::APopSync() {
  return Synchronize([this] { APop(); });
}
bool TSyncPop3Cli::QuitSync() {
  return Synchronize([this] { Quit(); });
}
bool TSyncPop3Cli::StatSync() {
  return Synchronize([this] { Stat(); });
}
bool TSyncPop3Cli::ListSync() {
  return Synchronize([this] { List(); });
}
bool TSyncPop3Cli::RetrSync() {
  return Synchronize([this] { Retr(); });
}
bool TSyncPop3Cli::TopSync() {
  return Synchronize([this] { Top(); });
}
bool TSyncPop3Cli::DeleSync() {
  return Synchronize([this] { Dele(); });
}
bool TSyncPop3Cli::NoopSync() {
  return Synchronize([this] { Noop(); });
}
bool TSyncPop3Cli::LastSync() {
  return Synchronize([this] { Last(); });
}
bool TSyncPop3Cli::RSetSync() {
  return Synchronize([this] { RSet(); });
}
bool TSyncPop3Cli::UidlSync() {
  return Synchronize([this] { Uidl(); });
}
bool TSyncPop3Cli::AbortSync() {
  return Synchronize([this] { Abort(); });
}

}  // namespace brelvik
