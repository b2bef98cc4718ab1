// The demo server's network side: a listening TWSocket on 127.0.0.1 that
// accepts each connection (Accept) into a socket of its own (Dup), reads
// command lines in line mode and sends the session's replies. It can pace its
// output (to make a demo visible) and break a connection on purpose after a
// number of reply bytes (to test clients against a server that dies, resets
// or stops answering mid-message).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "DemoProtocol.h"
#include "WSocket.h"

namespace popdemo {

enum class FaultKind { None, Close, Reset, Stall };

struct FaultPlan {
  FaultKind kind = FaultKind::None;
  uint64_t afterBytes = 0;    // of reply bytes in the session
  bool everySession = false;  // otherwise only the first session that gets that far
};

struct ServerOptions {
  std::string maildir;
  DemoCredentials credentials;
  DemoOptions protocol;
  uint64_t rateBytesPerSecond = 0;  // 0: as fast as the network takes it
  FaultPlan fault;
  bool once = false;  // stop after the first session has ended
  // Where to listen: an IPv4 or IPv6 address ("::" serves both families).
  std::string listenAddr = "127.0.0.1";
};

class DemoServer {
 public:
  explicit DemoServer(ServerOptions Options);
  ~DemoServer();
  // Listens on listenAddr and returns the port (Port 0: any free one).
  // Throws brelvik::ESocketException.
  uint16_t Start(uint16_t Port);
  // Paced output and clean-up of ended sessions; call from the loop.
  void Tick();
  bool Finished() const { return options_.once && ended_ > 0 && conns_.empty(); }
  size_t SessionsEnded() const { return ended_; }
  // How long the loop may sleep before the next Tick (-1: until a message).
  int TickIntervalMs() const;

 private:
  struct Conn;
  class ConnSocket;
  void Accept();
  void OnLine(Conn& C);
  void ProcessLines(Conn& C);
  void Queue(Conn& C, const std::string& Bytes);
  void Push(Conn& C, std::string Bytes);
  void Breach(Conn& C);
  void EndConn(Conn& C);

  ServerOptions options_;
  std::unique_ptr<brelvik::TWSocket> listener_;
  std::list<std::unique_ptr<Conn>> conns_;
  size_t ended_ = 0;
  bool faultUsed_ = false;
  std::chrono::steady_clock::time_point lastTick_;
};

}  // namespace popdemo
