// A part attached to a POP3 client from outside, as a stream filter attaches
// to a socket: it adds requests of its own on the client's connection (AUTH,
// CAPA and pipelined batches, STLS) through the client's engine, and may
// take part in the client's own (TLS at connect), so that any
// TCustomPop3Cli (the plain, blocking, pipelined or TLS client) can have it
// without a class of its own, and several parts can share one client:
//
//   TSyncPop3Cli Pop3(nullptr);
//   TPop3Tls Tls(Pop3);             // STLS and implicit TLS (Pop3Tls.h)
//   TPop3Pipeline Pipeline(Pop3);   // CAPA, pipelined batches (Pop3Pipeline.h)
//   TPop3Auth Auth(Pop3);           // AUTH (Pop3Auth.h)
//
// A part's request is an ordinary request of the client: it needs a ready
// engine and an open connection, its reply lines are read by the engine, and
// its end is reported by OnRequestDone (and waited for by Pop3WaitUntilReady
// and the blocking client) like any other.
//
// The client does not own its parts. A part lives as long as its owner keeps
// it; when the client goes first, the part is told and left idle. A part
// destroyed while its request is pending aborts the client's connection,
// since nothing else could answer the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pop3Client.h"

namespace brelvik {

class TPop3ClientPart {
 public:
  TPop3ClientPart(const TPop3ClientPart&) = delete;
  TPop3ClientPart& operator=(const TPop3ClientPart&) = delete;
  virtual ~TPop3ClientPart();

  // The client, or nullptr once it has been destroyed.
  TCustomPop3Cli* Client() const { return FClient; }
  // A request of this part has started and not yet ended (by its own
  // completion, the connection closing or Abort).
  bool RequestPending() const;

 protected:
  explicit TPop3ClientPart(TCustomPop3Cli& Client);

  // ---- what the client tells its parts
  // The client is being destroyed; Client() is nullptr from now on.
  virtual void ClientDestroyed() {}
  // Connect (or the connect step of Open) is starting a new connection.
  virtual void ConnectStarting() {}
  // The client is completing its current request with Error (called before
  // the engine's own handling, so also for a completion the engine will
  // ignore). True takes it: the engine does nothing more with it, and the
  // part's request goes on (the next reply of a batch). The part attached
  // last is asked first.
  virtual bool RequestCompleting(uint16_t Error) {
    (void)Error;
    return false;
  }

  // ---- the engine, for the part's own requests
  // The client, or Pop3Exception "POP3 client gone" when it was destroyed.
  TCustomPop3Cli& Engine() const;
  // Another part of the same client, of type P (the first attached), or
  // nullptr.
  template <class P>
  P* FindPart() const;
  // Raises as the engine does when no request can start now: "POP3
  // component not ready", "POP3 component not connected".
  void CheckCanStart() const;
  // The connection is open (the session has not closed).
  bool SessionOpen() const;
  // Starts a request reported as RqType: the engine must be ready and
  // connected (CheckCanStart). Every reply line then goes
  // to OnLine until the part completes the request (or, with OnLine empty,
  // to what ExpectReply arms).
  void BeginRequest(TPop3Request RqType, TPop3NextProc OnLine);
  // Starts a request of one command whose reply the engine tests as its
  // own: echo, a negative reply completes with 500, a positive one runs
  // OnPositive (which completes the request, or reads a listing with
  // ReadListing); without OnPositive it completes with 0. The session
  // state does not change.
  void BeginCommand(TPop3Request RqType, const std::string& Line, TPop3NextProc OnPositive);
  // From OnPositive: the reply's body follows; each line (dot-unstuffed)
  // goes to OnLine, in LastResponse, and the "." line completes with 0.
  void ReadListing(TNotifyEvent OnLine);
  // Arms the engine for the reply to a command the part has sent (one of a
  // batch, during BeginRequest's request): tested as a command's reply; a
  // positive one with MessageText is followed by a message text
  // (OnMessageBegin, OnMessageLine, OnMessageEnd). The reply's completion
  // comes to RequestCompleting.
  void ExpectReply(bool MessageText);
  // Sends one line (CR LF is added). OnDisplay shows "> " + Echo. A secret
  // line goes out through the socket's SendSecret, which wipes its buffers.
  void SendLine(const std::string& Line, const std::string& Echo, bool Secret);
  // Sends lines in one write, each shown as "> " + the line.
  void SendLines(const std::vector<std::string>& Lines);
  // The reply line being handled, and its echo ("< " + the line).
  const std::string& ReplyLine() const;
  void EchoReply();
  // Bytes received after the reply line being handled, not yet taken.
  int32_t UnreadBytes() const;
  // Shows a text of the part's own through OnDisplay.
  void Show(const std::string& Text);
  // The pending request has failed with Outcome: LastResponse and
  // ErrorMessage become Text (replacing any earlier text), the reply's
  // verdict negative. Completing it is left to the caller.
  void ReportFailure(int32_t Outcome, const std::string& Text);
  // LastResponse becomes a text of the part's making (a local failure).
  void SetReplyText(const std::string& Text);
  // A request that ends as it starts (there is nothing to send): reported
  // as RqType with Outcome, like Quit without a connection.
  void CompleteAtOnce(TPop3Request RqType, int32_t Outcome);
  // Ends the pending request with Error as it stands: the outcome and the
  // texts stay as its replies left them.
  void EndRequest(uint16_t Error);
  // Ends the pending request with Outcome (0 success, else a failure: 500
  // for a refusal) and, on success, moves the session to NewState. A
  // failure's Text goes to ErrorMessage unless an earlier text is there
  // (else LastResponse does).
  void CompleteRequest(int32_t Outcome, TPop3ProtocolState NewState, const std::string& Text = {});
  // Closes the connection in order (the server's answer could not be trusted).
  void CloseConnection();
  // The protocol state and the error text of the client.
  TPop3ProtocolState SessionState() const;
  void ClearErrorText();
  // Refuses a request before it starts, as the client's own login commands
  // do: Text replaces ErrorMessage, is shown through OnDisplay and raised
  // as Pop3Exception.
  [[noreturn]] void Refuse(const std::string& Text);
  // Calls Starter (which starts a request of this part) and waits for it:
  // on a TSyncPop3Cli with its Synchronize (its Timeout and MultiThreaded),
  // on any other client with Pop3Synchronize and its default options.
  // Exceptions become false.
  bool WaitFor(const TPop3NextProc& Starter);

 private:
  friend class TCustomPop3Cli;
  struct TLineHandler;
  void Detached();
  bool Completing(uint16_t Error) { return RequestCompleting(Error); }

  TCustomPop3Cli* FClient;
  TPop3NextProc FOnLine;
};

template <class P>
P* TPop3ClientPart::FindPart() const {
  if (!FClient) return nullptr;
  for (TPop3ClientPart* Part : FClient->FOwn.FParts)
    if (P* Found = dynamic_cast<P*>(Part); Found && Part != this) return Found;
  return nullptr;
}

}  // namespace brelvik
