// TSyncPop3Cli: the published POP3 client with a blocking form of every
// request. Included by Pop3Prot.h; programs include that. The wait itself is
// Pop3WaitUntilReady (Pop3Wait.h), which any client can use.
//
//   TSyncPop3Cli Pop3(nullptr);
//   Pop3.SetHost("mail.example");
//   Pop3.SetUserName("me");
//   Pop3.SetPassWord(Secret);
//   if (Pop3.OpenSync() && Pop3.StatSync()) ... Pop3.MsgCount() ...
//   else ... Pop3.ErrorMessage() ...
//
// Each blocking method starts the request of the same name and dispatches the
// thread's messages until the client is ready again (OnRequestDone has then
// fired), Timeout seconds have passed or the application is terminating.
// Between messages the thread sleeps in its message wait.
#pragma once

#include <cstdint>

#include "Pop3Client.h"
#include "Pop3Wait.h"

namespace brelvik {

class TSyncPop3Cli : public TPop3Cli {
 public:
  // Timeout 15 seconds, MultiThreaded false.
  explicit TSyncPop3Cli(TComponent* AOwner);
  const char* ClassName() const override { return "TSyncPop3Cli"; }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

  // Longest wait of one blocking call, in seconds; 0 or less: no limit (the
  // wait then ends only with the request or the application). Values beyond
  // what the millisecond tick count can measure wait for INT32_MAX ms.
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t Value) { FTimeout = Value; }
  // True: the wait dispatches the calling thread's messages itself (the
  // owned socket's ProcessMessages), for a thread without the application's
  // loop; a quit message met there does not end the wait. False: the
  // application's ProcessMessages. The socket's own MultiThreaded is not
  // changed.
  bool MultiThreaded() const { return FMultiThreaded; }
  void SetMultiThreaded(bool Value) { FMultiThreaded = Value; }

  // Waits for the request in progress (Pop3WaitUntilReady with Timeout and
  // MultiThreaded). True when it completed with success. On time-out, or
  // when the application is terminating, the request is aborted (the client
  // ends in pop3Ready), ErrorMessage becomes "426 Timeout" and the result is
  // false.
  virtual bool WaitUntilReady();
  // Timeout and MultiThreaded as options of Pop3WaitUntilReady, for waits of
  // the client's parts.
  TPop3WaitOptions WaitOptions() const;

  // The blocking requests: true when the request completed with success;
  // false when it failed (ErrorMessage and LastResponse tell why), timed out,
  // was cut off by the connection closing (ProtocolState is then
  // pop3Disconnected), or could not start (the exception is swallowed).
  virtual bool ConnectSync();
  virtual bool OpenSync();
  virtual bool UserSync();
  virtual bool PassSync();
  virtual bool RPopSync();
  virtual bool APopSync();
  virtual bool QuitSync();
  virtual bool StatSync();
  virtual bool ListSync();
  virtual bool RetrSync();
  virtual bool TopSync();
  virtual bool DeleSync();
  virtual bool NoopSync();
  virtual bool LastSync();
  virtual bool RSetSync();
  virtual bool UidlSync();
  // Aborts at once. A request the abort cuts off makes the result false;
  // otherwise it is the result of the request before.
  virtual bool AbortSync();

  // Calls Starter, then WaitUntilReady. Any exception from either is
  // swallowed and gives false; whatever the request put in ErrorMessage
  // stays.
  bool Synchronize(TPop3NextProc Starter);

 protected:
  int32_t FTimeout = 15;
  // Tick count after which the running wait times out.
  int32_t FWaitDeadline = 0;
  bool FMultiThreaded = false;
};

}  // namespace brelvik
