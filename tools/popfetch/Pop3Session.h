// One POP3 session of an account on the library's client: connecting (through
// a SOCKS proxy if set), capabilities, login, listings, pipelined batches and
// QUIT. Each step is a task that runs the client's asynchronous request and
// waits for it in the thread's JobLoop, so that other accounts go on
// meanwhile; a server that stays silent for the account's time-out, or sends
// slower than its minimum rate, or a stop asked by a signal, aborts the
// connection. Time spent on popfetch's own work (any account's) counts for
// neither limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Account.h"
#include "Errors.h"
#include "ExitCodes.h"
#include "Listing.h"
#include "Pop3Auth.h"
#include "Pop3Pipeline.h"
#include "Pop3Tls.h"
#include "Reporter.h"
#include "Secret.h"
#include "Task.h"

namespace popfetch {

// A failure that ends the session, with the exit status it stands for.
class SessionError : public PopfetchError {
 public:
  using PopfetchError::PopfetchError;
};

// Every message on the server, as the listings gave them.
struct ServerListing {
  std::vector<ServerMessage> messages;  // in number order
  // Every listed unique-id end to end, which the messages' ids view; on the
  // heap, so that the views stay good when the listing moves.
  std::unique_ptr<const std::string> uidlText;
  bool hasUidl = false;     // the server gave a UIDL listing
  size_t unidentified = 0;  // listed messages without a unique-id of their own
  size_t refusedLines = 0;  // LIST lines that name no usable message (left alone)
};

// A reply that popfetch takes as positive where it matters for the mail
// (DELE, QUIT): "+OK", alone or before a blank. The client itself takes any
// reply that starts with '+'.
bool ConfirmedReply(const std::string& Reply);

class Pop3Session {
 public:
  Pop3Session(const Account& A, Reporter& R);
  ~Pop3Session();

  // Each throws SessionError.
  // ProxyPassword: for a SOCKS 5 proxy that wants one (may be null).
  Task<> Connect(const Secret* ProxyPassword);
  Task<> ReadCapabilities();
  Task<> Login(const Secret& Password);
  // LIST and UIDL. Each line and the listings' total are bounded: a server
  // past them fails the session (kExitProtocol) before memory grows.
  Task<ServerListing> Listing();
  // Runs a batch built by Fill (QueueRetr/QueueTop/QueueDele on the client),
  // pipelined as the server allows. Returns the batch's result word.
  Task<uint16_t> RunBatch(const std::function<void(brelvik::TPipelinedPop3Cli&)>& Fill);
  // QUIT, which commits the deletions. True only when the server confirmed
  // it with +OK; otherwise Why says what happened (the connection was
  // already gone, it closed before the answer, the server refused).
  Task<bool> Quit(std::string& Why);
  // Drops the connection at once (nothing more is committed).
  void Abort() noexcept;
  // Work of popfetch's own (a delivery) that ran while the server was due
  // to answer: the server's silence is counted from now.
  void LocalWorkDone();

  brelvik::TPipelinedPop3Cli& Client() { return *cli_; }
  bool Pipelining() const { return pipelining_; }
  const std::string& Greeting() const { return greeting_; }
  // "host:port" (and the proxy), for messages.
  std::string Where() const;

 private:
  // Starts a request and waits for its completion; returns its error word.
  Task<uint16_t> Run(const std::function<void()>& Start, const char* What);
  [[noreturn]] void NetworkFailure(const std::string& What, uint16_t Error);
  // A TLS start failed with Error (a TWSocketTls code); Outcome ends the text.
  [[noreturn]] void TlsFailure(const std::string& What, uint16_t Error, const std::string& Outcome);
  // Plain text stays on this machine: a loopback address, reached directly
  // or through a proxy on a loopback address.
  bool PlainTextIsLocal() const;
  void WarnPlainText();
  // A login that sends the secret itself (USER/PASS, PLAIN, LOGIN, the
  // OAuth tokens) may go ahead: TLS is on, the server is on this machine,
  // or the user turned TLS off.
  bool SecretMayCrossInClear() const;
  // The SASL mechanism auth = auto takes: the strongest password mechanism
  // the server's SASL capability lists that may go over this connection;
  // empty when there is none (or no SASL line).
  std::string AutoMechanism() const;
  Task<> LoginSasl(const std::string& Mechanism);
  // USER/PASS or APOP; false when Fallback is set and the server refused
  // (the connection still open), so another method may be tried.
  Task<bool> LoginClassic(bool Apop, bool Fallback);
  std::string ServerSaid() const;
  // The server was heard from (a line, or bytes): its silence starts now.
  void Heard();
  // Runs a listing (LIST, UIDL, CAPA) with each line bounded and at most
  // Budget bytes in all (Shown is the bound the message names); a server past
  // either fails the session. Returns the request's error word.
  Task<uint16_t> RunListing(const std::function<void()>& Start, const char* What, uint64_t Budget, uint64_t Shown);
  // CAPA, its lines traced with -v.
  Task<uint16_t> Capa();

  const Account& account_;
  Reporter& out_;
  std::unique_ptr<brelvik::TTlsPop3Cli> cli_;
  std::unique_ptr<brelvik::TPop3Auth> auth_;  // AUTH, attached to cli_
  // When the server was last heard from, and the thread's local work then
  // (JobLoop::LocalWork): work since is not the server's silence.
  std::chrono::steady_clock::time_point lastActivity_;
  std::chrono::steady_clock::duration localWorkAtActivity_{};
  // An exception out of the client's handlers: the request is aborted and
  // the waiting step throws it.
  std::exception_ptr handlerError_;
  std::string greeting_;
  std::string socksError_;
  bool pipelining_ = false;
  // The listing being read: bytes so far, the most allowed, and whether the
  // server went past it (the connection is then dropped).
  bool budgeted_ = false;
  uint64_t budgetUsed_ = 0, budgetLimit_ = 0;
  bool budgetExceeded_ = false;
};

}  // namespace popfetch
