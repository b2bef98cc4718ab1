// The demo server's network side: a listening TWSocket on 127.0.0.1 that
// accepts each connection (Accept) into a socket of its own (Dup), reads
// command lines in line mode and sends the session's replies. It can pace its
// output (to make a demo visible) and break a connection on purpose after a
// number of reply bytes (to test clients against a server that dies, resets
// or stops answering mid-message). With a certificate it offers STLS, and a
// second port with TLS from the first byte. A connection idle for too long is
// closed (deleting nothing), and a refused login is answered only after a
// delay that grows while refusals keep coming.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

using DemoClock = std::function<std::chrono::steady_clock::time_point()>;

struct ServerOptions {
  std::string maildir;
  DemoCredentials credentials;
  DemoOptions protocol;
  uint64_t rateBytesPerSecond = 0;  // 0: as fast as the network takes it
  FaultPlan fault;
  bool once = false;  // stop after the first session has ended
  // Where to listen: an IPv4 or IPv6 address ("::" serves both families).
  std::string listenAddr = "127.0.0.1";
  // The certificate (chain) and key as PEM texts; empty: no TLS. With them,
  // STLS is offered on the port of Start.
  std::string certPem, keyPem;
  // A connection that neither sends a command nor takes output this long is
  // closed (RFC 1939's autologout, at least ten minutes); 0: never.
  int idleTimeoutSeconds = 600;
  // A refused login is answered after this; beyond three refusals within a
  // minute, from any connection, the delay doubles with each, up to sixteen
  // times. 0: at once.
  double loginDelaySeconds = 1;
  // The time the server goes by (steady_clock::now when empty).
  DemoClock clock;
};

class DemoServer {
 public:
  explicit DemoServer(ServerOptions Options);
  ~DemoServer();
  // Listens on listenAddr and returns the port (Port 0: any free one).
  // Throws brelvik::ESocketException.
  uint16_t Start(uint16_t Port);
  // A second port, with TLS from the first byte (needs the certificate).
  uint16_t StartImplicitTls(uint16_t Port);
  // Paced output, held replies, idle connections and clean-up of ended
  // sessions; call from the loop.
  void Tick();
  bool Finished() const { return options_.once && ended_ > 0 && conns_.empty(); }
  size_t SessionsEnded() const { return ended_; }
  // How long the loop may sleep before the next Tick (at most a second).
  int TickIntervalMs() const;
  // Whether this build has TLS.
  static bool TlsAvailable();

 private:
  struct Conn;
  class ConnSocket;
  std::chrono::steady_clock::time_point Now() const;
  std::unique_ptr<brelvik::TWSocket> Listen(uint16_t Port, bool ImplicitTls);
  void Accept(brelvik::TWSocket& Listener, bool ImplicitTls);
  void OnLine(Conn& C);
  void ProcessLines(Conn& C);
  void Answer(Conn& C, const DemoReply& R);
  void StartTls(Conn& C);
  void Queue(Conn& C, const std::string& Bytes);
  void Push(Conn& C, std::string Bytes);
  void Pace(Conn& C, double Seconds);
  void Breach(Conn& C);
  void EndConn(Conn& C);
  std::chrono::steady_clock::duration LoginDelay();

  ServerOptions options_;
  std::unique_ptr<brelvik::TWSocket> listener_, tlsListener_;
  std::list<std::unique_ptr<Conn>> conns_;
  size_t ended_ = 0;
  bool faultUsed_ = false;
  std::chrono::steady_clock::time_point lastTick_;
  std::deque<std::chrono::steady_clock::time_point> refusals_;  // the last minute's, server-wide
};

}  // namespace popdemo
