// The blocking wait for any client: dispatch the thread's messages, sleeping
// in the message wait in between, until the engine is ready again, the time
// limit passes, the application is terminating or the caller says stop.
#include "Pop3Wait.h"

#include <string>
#include <utility>

#include "WSocketWait.h"

namespace brelvik {

namespace {

const char* const kTimeoutText = "426 Timeout";
const char* const kStoppedText = "426 Operation aborted.";

}  // namespace

// The deadline compares with the tick count by their 32-bit difference, so a
// wait across the wrap of the tick count neither ends early nor goes on for
// ever.
TPop3Waiter::TPop3Waiter(TCustomPop3Cli& Client, TPop3WaitOptions Options)
    : FClient(Client), FOptions(std::move(Options)), FDeadline(FOptions.TimeoutMs) {}

bool TPop3Waiter::Ready() const { return FClient.FEngineState == pop3Ready; }

bool TPop3Waiter::Over() {
  if (FOver) return true;
  TCustomPop3Cli& C = FClient;
  if (C.FEngineState == pop3Ready) {
    FOver = true;
    FResult.Error = C.FOwn.FDoneError;
    // The engine completes a request cut off by the close with 10004 but
    // leaves FOutcome as the request before set it; the request did not
    // succeed, so the result says so, with a text if there is none yet.
    if (C.FOwn.FDoneError != 0 && C.FOutcome == 0) {
      if (C.FErrorMessage.empty())
        C.FErrorMessage = "-ERR " + WSocketErrorDesc(C.FOwn.FDoneError) + " (Winsock error #" +
                          std::to_string(C.FOwn.FDoneError) + ")";
      return true;
    }
    FResult.Succeeded = C.FOutcome == 0;
    return true;
  }
  TPop3WaitEnd GiveUp = pop3WaitDone;
  if (Application.Terminated()) GiveUp = pop3WaitTerminated;
  else if (FDeadline.Expired()) GiveUp = pop3WaitTimedOut;
  else if (FOptions.Proceed && !FOptions.Proceed()) GiveUp = pop3WaitStopped;
  if (GiveUp == pop3WaitDone) return false;
  FOver = true;
  // Proceed may have ended the request itself (an Abort of its own).
  if (C.FEngineState != pop3Ready) C.Abort();
  C.FErrorMessage = GiveUp == pop3WaitStopped ? kStoppedText : kTimeoutText;
  C.FReplyVerdict = kPop3Aborted;
  FResult.End = GiveUp;
  FResult.Error = uint16_t(kPop3Aborted);
  return true;
}

void TPop3Waiter::Dispatch() {
  if (FOptions.MultiThreaded && FClient.FOwnedSocket) FClient.FOwnedSocket->ProcessMessages();
  else Application.ProcessMessages();
}

// Nothing more to dispatch: sleep until the next message (socket readiness
// wakes it too) or the deadline, instead of spinning.
void TPop3Waiter::Sleep() const { FDeadline.SleepUntilMessage(); }

TPop3WaitResult Pop3WaitUntilReady(TCustomPop3Cli& Client, const TPop3WaitOptions& Options) {
  TPop3Waiter W(Client, Options);
  while (!W.Over()) {
    W.Dispatch();
    if (!W.Ready() && !Application.Terminated()) W.Sleep();
  }
  return W.Result();
}

TPop3WaitResult Pop3Synchronize(TCustomPop3Cli& Client, const TPop3NextProc& Starter, const TPop3WaitOptions& Options) {
  // Only what this request's completion says counts.
  Client.FOwn.FDoneError = 0;
  try {
    if (Starter) Starter();
    return Pop3WaitUntilReady(Client, Options);
  } catch (...) {
    TPop3WaitResult Raised;
    Raised.End = pop3WaitRaised;
    Raised.Error = uint16_t(kPop3NegativeReply);
    return Raised;
  }
}

}  // namespace brelvik
