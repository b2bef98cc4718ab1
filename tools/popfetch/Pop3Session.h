// One POP3 session of an account on the library's client: connecting (through
// a SOCKS proxy if set), capabilities, login, listings, pipelined batches and
// QUIT. Each step runs the client's asynchronous request and waits for its
// OnRequestDone while the thread's messages are dispatched, sleeping in the
// message wait; a server that stays silent for the account's time-out, or a
// stop asked by a signal, aborts the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Account.h"
#include "ExitCodes.h"
#include "Pop3Pipeline.h"
#include "Pop3Tls.h"
#include "Reporter.h"
#include "Secret.h"

namespace popfetch {

// A failure that ends the session, with the exit status it stands for.
class SessionError : public std::runtime_error {
 public:
  SessionError(ExitCode Code, const std::string& What) : std::runtime_error(What), code(Code) {}
  ExitCode code;
};

struct ServerMessage {
  int32_t number = 0;
  uint64_t size = 0;
  std::string uidl;  // empty when the server has no UIDL
};

class Pop3Session {
 public:
  Pop3Session(const Account& A, Reporter& R);
  ~Pop3Session();

  // Each throws SessionError.
  // ProxyPassword: for a SOCKS 5 proxy that wants one (may be null).
  void Connect(const Secret* ProxyPassword);
  void ReadCapabilities();
  void Login(const Secret& Password);
  // LIST and UIDL: every message on the server, in number order. HasUidl
  // tells whether the server gave unique-ids.
  std::vector<ServerMessage> Listing(bool& HasUidl);
  // Runs a batch built by Fill (QueueRetr/QueueTop/QueueDele on the client),
  // pipelined as the server allows. Returns the batch's result word.
  uint16_t RunBatch(const std::function<void(brelvik::TPipelinedPop3Cli&)>& Fill);
  // QUIT: commits the deletions. Throws SessionError when it fails.
  void Quit();
  // Drops the connection at once (nothing more is committed).
  void Abort() noexcept;

  brelvik::TPipelinedPop3Cli& Client() { return *cli_; }
  bool Pipelining() const { return pipelining_; }
  const std::string& Greeting() const { return greeting_; }
  // "host:port" (and the proxy), for messages.
  std::string Where() const;

 private:
  // Starts a request and waits for its completion; returns its error word.
  uint16_t Run(const std::function<void()>& Start, const char* What);
  [[noreturn]] void NetworkFailure(const std::string& What, uint16_t Error);
  // A TLS start failed with Error (a TWSocketTls code); Outcome ends the text.
  [[noreturn]] void TlsFailure(const std::string& What, uint16_t Error, const std::string& Outcome);
  // Plain text stays on this machine: a loopback address, reached directly
  // or through a proxy on a loopback address.
  bool PlainTextIsLocal() const;
  void WarnPlainText();
  std::string ServerSaid() const;

  const Account& account_;
  Reporter& out_;
  std::unique_ptr<brelvik::TTlsPop3Cli> cli_;
  bool done_ = false;
  uint16_t error_ = 0;
  std::chrono::steady_clock::time_point lastActivity_;
  std::string greeting_;
  std::string socksError_;
  bool pipelining_ = false;
};

}  // namespace popfetch
