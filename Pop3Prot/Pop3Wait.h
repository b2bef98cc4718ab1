// The blocking wait for any POP3 client's request: start a request, then
// wait for it in place while the thread's messages are dispatched.
// TSyncPop3Cli's blocking methods wait this way, and so can any client
// (TPop3Cli, TPipelinedPop3Cli, TTlsPop3Cli, one with parts attached) and
// any part's request (STLS, CAPA, a batch, AUTH).
//
//   TPop3Cli Pop3(nullptr);
//   ...
//   if (!Pop3Synchronize(Pop3, [&] { Pop3.Stat(); })) ... Pop3.ErrorMessage() ...
//
//   TPop3WaitOptions Wait;
//   Wait.TimeoutMs = 30000;
//   Wait.Proceed = [&] { return !StopAsked; };   // asked between passes
//   Pop3.Retr();
//   const TPop3WaitResult R = Pop3WaitUntilReady(Pop3, Wait);
//   if (R.End == pop3WaitStopped) ...            // aborted on our word
//   else if (R.Error == kPop3ConnectionLost) ... // what OnRequestDone says
//
// The wait ends when the engine is ready again (pop3Ready: a high-level
// request is waited for through all its steps); its OnRequestDone has then
// fired, unless the request completed inside the call that started it
// (Abort, Quit without a connection, an empty batch), whose OnRequestDone
// comes with the next dispatch. Between passes the thread sleeps in its
// message wait (socket readiness wakes it too), at most 200 ms at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "Pop3Client.h"
#include "WSocketWait.h"

namespace brelvik {

// How a wait ended.
enum TPop3WaitEnd : uint8_t {
  // The request completed, with success or not (Succeeded, Error).
  pop3WaitDone,
  // TimeoutMs passed: the request was aborted.
  pop3WaitTimedOut,
  // The application is terminating: the request was aborted.
  pop3WaitTerminated,
  // Proceed returned false: the request was aborted.
  pop3WaitStopped,
  // Pop3Synchronize only: the request could not start, or an exception came
  // out of a handler that the wait ran; it was swallowed.
  pop3WaitRaised
};

// The blocking client's time-out, in milliseconds.
inline constexpr int32_t kPop3DefaultWaitMs = 15000;

struct TPop3WaitOptions {
  // Longest wait; 0 or less: no limit (the wait then ends only with the
  // request, the application or Proceed). Default 15 seconds.
  int32_t TimeoutMs = kPop3DefaultWaitMs;
  // True: the wait dispatches the calling thread's messages itself (the
  // client's socket's ProcessMessages), for a thread without the
  // application's loop; a quit message met there does not end the wait.
  // False: the application's ProcessMessages.
  bool MultiThreaded = false;
  // Asked after every pass of dispatching, at least every 200 ms while the
  // request runs: false ends the wait (the request is aborted). For a stop
  // signal, a time-out of one's own (silence, a minimum rate), progress.
  std::function<bool()> Proceed;
};

struct TPop3WaitResult {
  TPop3WaitEnd End = pop3WaitDone;
  // The request completed with success: its outcome is 0 and it was not cut
  // off by the connection closing.
  bool Succeeded = false;
  // The error word the completion carried (OnRequestDone's Error): 0, 500,
  // 10004 (the connection closed), a Winsock or TLS code; kPop3Aborted when
  // the wait ended the request, kPop3NegativeReply when it could not start.
  uint16_t Error = 0;
  explicit operator bool() const { return Succeeded; }
};

// Waits for the request in progress. When the wait gives up, the request is
// aborted (the client ends in pop3Ready), Succeeded is false and
// ErrorMessage becomes "426 Timeout" (time-out, terminating application) or
// "426 Operation aborted." (Proceed).
// A request cut off by the connection closing has not succeeded, though its
// outcome may still read 0: ErrorMessage then names the close if it is
// empty. Exceptions of the handlers it runs (and of Abort) go to the caller.
TPop3WaitResult Pop3WaitUntilReady(TCustomPop3Cli& Client, const TPop3WaitOptions& Options = {});

// The steps of Pop3WaitUntilReady, for a loop of one's own that waits for
// several clients of the thread at once: after each pass of dispatching
// (one ProcessMessages serves every client of the thread), ask each
// waiter's Over; sleep in the message wait only when none is over.
//
//   TPop3Waiter W(Pop3, Wait);
//   while (!W.Over()) {
//     W.Dispatch();
//     if (!W.Ready() && !Application.Terminated()) W.Sleep();
//   }
//   ... W.Result() ...
class TPop3Waiter {
 public:
  // Starts the time limit; the request must have been started.
  TPop3Waiter(TCustomPop3Cli& Client, TPop3WaitOptions Options);
  // True once the wait is over: the request completed, or the wait gave up
  // (the limit passed, the application is terminating, Proceed said stop),
  // which aborts the request. Result then tells how, as Pop3WaitUntilReady
  // would. Asks Proceed while the request runs.
  bool Over();
  const TPop3WaitResult& Result() const { return FResult; }
  // The engine is ready again (Over would say so without asking Proceed).
  bool Ready() const;
  // One pass of dispatching the thread's messages, as the options say.
  void Dispatch();
  // Sleeps in the message wait until a message comes, the limit, or 200 ms.
  void Sleep() const;

 private:
  TCustomPop3Cli& FClient;
  TPop3WaitOptions FOptions;
  TWaitDeadline FDeadline;
  TPop3WaitResult FResult;
  bool FOver = false;
};

// Calls Starter (which starts one request), then Pop3WaitUntilReady. Any
// exception from either is swallowed (End pop3WaitRaised); whatever the
// request put in ErrorMessage stays.
TPop3WaitResult Pop3Synchronize(TCustomPop3Cli& Client, const TPop3NextProc& Starter,
                                const TPop3WaitOptions& Options = {});

}  // namespace brelvik
