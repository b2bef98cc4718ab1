// A part attached to a POP3 client from outside, as a stream filter attaches
// to a socket: it runs requests of its own on the client's connection (AUTH,
// for instance) through the client's engine, so that any TCustomPop3Cli (the
// plain, blocking, pipelined or TLS client) can use it without a class of
// its own. A part's request is an ordinary request of the client: it needs a
// ready engine and an open connection, its reply lines are read by the
// engine, and its end is reported by OnRequestDone (and waited for by the
// blocking client's WaitUntilReady) like any other.
//
// The client does not own its parts. A part lives as long as its owner keeps
// it; when the client goes first, the part is told and left idle. A part
// destroyed while its request is pending aborts the client's connection,
// since nothing else could answer the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Pop3Prot.h"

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

  // The client is being destroyed; Client() is nullptr from now on.
  virtual void ClientDestroyed() {}

  // ---- the engine, for the part's own requests
  // The client, or Pop3Exception "POP3 client gone" when it was destroyed.
  TCustomPop3Cli& Engine() const;
  // Starts a request reported as RqType: the engine must be ready and
  // connected (the texts are the engine's own). Every reply line then goes
  // to OnLine until the part completes the request.
  void BeginRequest(TPop3Request RqType, TPop3NextProc OnLine);
  // Sends one line (CR LF is added). OnDisplay shows "> " + Echo. A secret
  // line goes out through the socket's SendSecret, which wipes its buffers.
  void SendLine(const std::string& Line, const std::string& Echo, bool Secret);
  // The reply line being handled, and its echo ("< " + the line).
  const std::string& ReplyLine() const;
  void EchoReply();
  // Shows a text of the part's own through OnDisplay.
  void Show(const std::string& Text);
  // Ends the pending request with Outcome (0 success, 500 a refusal) and,
  // on success, moves the session to NewState. A failure's Text goes to
  // ErrorMessage unless an earlier text is there.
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

 private:
  class TWatch;
  struct TLineHandler;
  friend struct TLineHandler;

  TCustomPop3Cli* FClient;
  std::unique_ptr<TWatch> FWatch;
  // Tells this part's requests apart: a handler left in the engine by an
  // earlier one is not taken for the current one.
  uint32_t FGeneration = 0;
  TPop3NextProc FOnLine;
};

}  // namespace brelvik
