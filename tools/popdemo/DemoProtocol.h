// One POP3 session of the demo server, without the network: it takes command
// lines and gives the bytes to send back (RFC 1939 with the CAPA, UIDL, TOP,
// PIPELINING, RESP-CODES and AUTH-RESP-CODE extensions, and STLS, RFC 2595,
// when the server has a certificate).
#pragma once

#include <memory>
#include <string>

#include "DemoMailbox.h"

namespace popdemo {

struct DemoCredentials {
  std::string user;
  std::string password;
};

struct DemoOptions {
  bool apop = true;        // a timestamp in the greeting, and APOP accepted
  bool pipelining = true;  // PIPELINING in the CAPA list
  bool stls = false;       // STLS offered (the server can start TLS)
};

struct DemoReply {
  std::string bytes;
  bool close = false;        // close the connection once the bytes are sent
  bool startTls = false;     // start TLS once the bytes are sent (STLS accepted)
  bool loginFailed = false;  // a refused password: the server holds the reply back a while
};

class DemoSession {
 public:
  DemoSession(std::string MaildirPath, DemoCredentials Credentials, DemoOptions Options, std::string Stamp);
  ~DemoSession();

  std::string Greeting() const;
  // One command line, without its line end.
  DemoReply Handle(const std::string& Line);
  // The connection went away: nothing is deleted, the mailbox is released.
  void Drop();
  // TLS carries the session now (from the first byte, or after STLS): no
  // STLS is offered any more.
  void TlsStarted() { tls_ = true; }

  // The greeting's timestamp, e.g. "<4711.1700000000.1a2b3c@popdemo>".
  static std::string MakeStamp();

 private:
  enum class State { Authorization, Transaction, Done };
  DemoReply Authorization(const std::string& cmd, const std::string& args);
  DemoReply Transaction(const std::string& cmd, const std::string& args);
  DemoReply Login();
  DemoReply Refuse();
  DemoReply Capa() const;

  std::string maildir_;
  DemoCredentials creds_;
  DemoOptions options_;
  std::string stamp_;
  State state_ = State::Authorization;
  std::string user_;
  bool userGiven_ = false;
  int failures_ = 0;
  bool tls_ = false;
  std::unique_ptr<DemoMailbox> box_;
};

}  // namespace popdemo
