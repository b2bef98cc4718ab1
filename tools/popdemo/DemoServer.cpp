#include "DemoServer.h"

#include <algorithm>
#include <stdexcept>

#if POPDEMO_TLS
#include "WSocketTls.h"
#endif

namespace popdemo {

using namespace brelvik;
using Clock = std::chrono::steady_clock;

namespace {

// Command lines are short (RFC 2449: 255 octets); anything longer is refused.
constexpr int32_t kMaxCommandLine = 1024;
// Commands read ahead of the replies: a client may pipeline, but not without bound.
constexpr size_t kMaxPendingLines = 10000;
// Reply bytes queued before the next command is taken: the server does not
// build replies faster than the client reads them.
constexpr uint64_t kMaxQueuedReplyBytes = 1u << 20;
// Paced output goes out in pieces of at least this much (or what is left),
// so that a low rate does not turn into one send per byte and a loop that
// spins on the notifications of its own sends.
constexpr size_t kPaceChunk = 512;
// Refusals counted for the growing login delay, and for how long.
constexpr auto kRefusalWindow = std::chrono::seconds(60);
constexpr size_t kRefusalsBeforeGrowth = 3;
constexpr int kMaxDelayFactor = 16;

}  // namespace

// The socket of one connection; it can end the connection with a reset.
class DemoServer::ConnSocket : public TWSocket {
 public:
  explicit ConnSocket(TComponent* Owner) : TWSocket(Owner) {}
  void Reset() {
    SetLingerOnOff(wsLingerOn);
    SetLingerTimeout(0);
    if (FSocketHandle != INVALID_SOCKET) SetLingerOption();
    InternalClose(false, 0);
  }
  // Drops what line mode holds: bytes that came before TLS started (a
  // command pipelined behind STLS) must not be read as the client's.
  void DropHeldLines() {
    if (FLineState) EmptyLineBuffer();
  }
};

struct DemoServer::Conn {
  std::unique_ptr<ConnSocket> sock;
#if POPDEMO_TLS
  std::unique_ptr<TWSocketTls> tls;  // after sock: goes first
#endif
  std::unique_ptr<DemoSession> session;
  std::deque<std::string> lines;  // received, not yet handled
  std::string paced;              // waiting for the pacing budget
  double credit = 0;              // bytes the pace allows now
  uint64_t replyBytes = 0;        // reply bytes of the session so far
  uint64_t queuedSinceDrain = 0;
  bool closeWhenSent = false;
  bool closing = false;  // no more commands are taken
  bool stalled = false;  // the fault stopped all output
  FaultKind breachAfterSend = FaultKind::None;
  bool faulty = false;  // this connection carries the fault
  bool gone = false;
  bool tlsAfterSend = false;  // STLS accepted: TLS starts once the reply is out
  Clock::time_point lastActivity;
  bool holding = false;  // a refused login's reply waits for its delay
  Clock::time_point holdUntil;
  DemoReply held;
};

DemoServer::DemoServer(ServerOptions Options) : options_(std::move(Options)) {
  options_.protocol.stls = options_.protocol.stls || !options_.certPem.empty();
  lastTick_ = Now();
}

DemoServer::~DemoServer() {
  for (auto& c : conns_) {
    c->sock->OnSessionClosed = nullptr;
    c->sock->OnDataAvailable = nullptr;
    c->sock->OnDataSent = nullptr;
  }
  conns_.clear();
}

bool DemoServer::TlsAvailable() { return POPDEMO_TLS != 0; }

Clock::time_point DemoServer::Now() const { return options_.clock ? options_.clock() : Clock::now(); }

std::unique_ptr<TWSocket> DemoServer::Listen(uint16_t Port, bool ImplicitTls) {
  auto l = std::make_unique<TWSocket>(nullptr);
  TWSocket* raw = l.get();
  l->SetAddr(options_.listenAddr);
  l->SetPort(std::to_string(Port));
  l->SetProto("tcp");
  l->OnSessionAvailable = [this, raw, ImplicitTls](TObject*, uint16_t Error) {
    if (Error == 0) Accept(*raw, ImplicitTls);
  };
  l->Listen();
  return l;
}

uint16_t DemoServer::Start(uint16_t Port) {
  if (!options_.certPem.empty() && !TlsAvailable()) throw std::runtime_error("this popdemo was built without TLS");
  listener_ = Listen(Port, false);
  return uint16_t(std::stoi(listener_->GetXPort()));
}

uint16_t DemoServer::StartImplicitTls(uint16_t Port) {
  if (options_.certPem.empty() || !TlsAvailable()) throw std::runtime_error("TLS needs a certificate");
  tlsListener_ = Listen(Port, true);
  return uint16_t(std::stoi(tlsListener_->GetXPort()));
}

int DemoServer::TickIntervalMs() const {
  const auto now = Now();
  auto next = now + std::chrono::seconds(1);
  for (auto& c : conns_) {
    if (c->gone) continue;
    if (!c->paced.empty() && options_.rateBytesPerSecond > 0)
      next = std::min(next, now + std::chrono::milliseconds(10));
    if (c->holding) next = std::min(next, c->holdUntil);
    else if (options_.idleTimeoutSeconds > 0)
      next = std::min(next, c->lastActivity + std::chrono::seconds(options_.idleTimeoutSeconds));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return int(std::clamp<long long>(ms + 1, 1, 1000));
}

void DemoServer::Accept(TWSocket& Listener, bool ImplicitTls) {
  SOCKET h = Listener.Accept();
  if (h == INVALID_SOCKET) return;
  auto c = std::make_unique<Conn>();
  c->sock = std::make_unique<ConnSocket>(nullptr);
  c->session = std::make_unique<DemoSession>(options_.maildir, options_.credentials, options_.protocol,
                                             DemoSession::MakeStamp());
  c->lastActivity = Now();
  Conn* raw = c.get();
  ConnSocket& s = *c->sock;
#if POPDEMO_TLS
  if (!options_.certPem.empty()) {
    c->tls = std::make_unique<TWSocketTls>(s);
    c->tls->SetServerCertificatePem(options_.certPem, options_.keyPem);
  }
#endif
  // Lingering off: a close lets the stack finish sending the last reply.
  s.SetLingerOnOff(wsLingerOff);
  s.SetLineMode(true);
  s.SetLineEnd("\n");
  s.SetLineLimit(kMaxCommandLine);
  s.OnLineTooLong = [this, raw](TObject*) {
    if (raw->closing) return;  // the rest of the same line
    raw->lines.clear();
    raw->closing = true;
    Queue(*raw, "-ERR command line too long\r\n");
    raw->closeWhenSent = true;
  };
  s.OnDataAvailable = [this, raw](TObject*, uint16_t) { OnLine(*raw); };
  s.OnDataSent = [this, raw](TObject*, uint16_t) {
    raw->queuedSinceDrain = 0;
    raw->lastActivity = Now();  // the client takes what it is sent
    if (raw->breachAfterSend != FaultKind::None && raw->paced.empty()) {
      Breach(*raw);
      return;
    }
    if (raw->closeWhenSent && raw->paced.empty()) {
      raw->sock->Close();
      return;
    }
    ProcessLines(*raw);
  };
  s.OnSessionClosed = [this, raw](TObject*, uint16_t) { EndConn(*raw); };
  s.Dup(h);
  conns_.push_back(std::move(c));
#if POPDEMO_TLS
  if (ImplicitTls) {
    raw->tls->StartTls();  // answers the client's handshake; the greeting waits for its end
    raw->session->TlsStarted();
  }
#else
  (void)ImplicitTls;
#endif
  Queue(*raw, raw->session->Greeting());
}

void DemoServer::OnLine(Conn& C) {
  std::string line = C.sock->ReceiveStr();
  if (C.closing || C.stalled || C.gone) return;
  C.lastActivity = Now();
  // What comes after STLS and before TLS is not the client's to trust.
  if (C.tlsAfterSend) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (C.lines.size() >= kMaxPendingLines) {
    C.lines.clear();
    C.closing = true;
    Queue(C, "-ERR too many commands waiting for replies\r\n");
    C.closeWhenSent = true;
    return;
  }
  C.lines.push_back(line);
  ProcessLines(C);
}

void DemoServer::ProcessLines(Conn& C) {
  while (!C.lines.empty() && !C.closing && !C.stalled && !C.holding && !C.tlsAfterSend && !C.gone &&
         C.queuedSinceDrain < kMaxQueuedReplyBytes) {
    std::string line = std::move(C.lines.front());
    C.lines.pop_front();
    DemoReply r = C.session->Handle(line);
    if (r.loginFailed && options_.loginDelaySeconds > 0) {
      // Guessing passwords gets slow; the commands behind it wait too.
      C.held = std::move(r);
      C.holding = true;
      C.holdUntil = Now() + LoginDelay();
      return;
    }
    Answer(C, r);
  }
}

void DemoServer::Answer(Conn& C, const DemoReply& R) {
  Queue(C, R.bytes);
  if (R.close) {
    C.closing = true;
    C.closeWhenSent = true;
    C.lines.clear();
  }
  if (R.startTls) {
    C.lines.clear();
    C.tlsAfterSend = true;
    if (C.paced.empty()) StartTls(C);
  }
}

void DemoServer::StartTls(Conn& C) {
  C.tlsAfterSend = false;
#if POPDEMO_TLS
  // The +OK went out in the clear before this; from here on the stream is TLS's.
  if (!C.tls || C.gone || C.sock->State() != wsConnected) return;
  C.lines.clear();
  C.sock->DropHeldLines();
  try {
    C.tls->StartTls();
    C.session->TlsStarted();
  } catch (const Exception&) {
    C.sock->Close();
  }
#endif
}

std::chrono::steady_clock::duration DemoServer::LoginDelay() {
  const auto now = Now();
  while (!refusals_.empty() && now - refusals_.front() > kRefusalWindow) refusals_.pop_front();
  refusals_.push_back(now);
  if (refusals_.size() > kRefusalsBeforeGrowth + 8) refusals_.pop_front();  // the factor is capped anyway
  int factor = 1;
  for (size_t n = kRefusalsBeforeGrowth; n < refusals_.size() && factor < kMaxDelayFactor; ++n) factor *= 2;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.loginDelaySeconds * factor));
}

void DemoServer::Queue(Conn& C, const std::string& Bytes) {
  if (C.stalled || C.breachAfterSend != FaultKind::None) return;
  std::string out = Bytes;
  const FaultPlan& f = options_.fault;
  if (f.kind != FaultKind::None && !C.faulty && (f.everySession || !faultUsed_)) C.faulty = true;
  if (C.faulty && C.replyBytes + out.size() > f.afterBytes) {
    out.resize(size_t(f.afterBytes - std::min(f.afterBytes, C.replyBytes)));
    faultUsed_ = true;
    C.closing = true;
    C.lines.clear();
    if (f.kind == FaultKind::Stall) C.stalled = true;
    else C.breachAfterSend = f.kind;
  }
  C.replyBytes += out.size();
  if (options_.rateBytesPerSecond == 0) Push(C, std::move(out));
  else C.paced += out;
  if (C.breachAfterSend != FaultKind::None && out.empty() && C.paced.empty()) Breach(C);
}

void DemoServer::Push(Conn& C, std::string Bytes) {
  if (Bytes.empty() || C.gone || C.sock->State() != wsConnected) return;
  C.queuedSinceDrain += Bytes.size();
  C.sock->SendStr(Bytes);
}

void DemoServer::Pace(Conn& C, double Seconds) {
  if (C.paced.empty() || C.gone) {
    C.credit = 0;  // an idle connection saves up no burst
    return;
  }
  const double rate = double(options_.rateBytesPerSecond);
  C.credit = std::min(C.credit + rate * Seconds, std::max(rate * 0.2, double(kPaceChunk)));
  if (C.credit < double(std::min(kPaceChunk, C.paced.size()))) return;
  const size_t n = std::min(size_t(C.credit), C.paced.size());
  C.credit -= double(n);
  Push(C, C.paced.substr(0, n));
  C.paced.erase(0, n);
  if (C.paced.empty() && C.tlsAfterSend) StartTls(C);
}

void DemoServer::Breach(Conn& C) {
  FaultKind k = C.breachAfterSend;
  C.breachAfterSend = FaultKind::None;
  if (k == FaultKind::Reset) C.sock->Reset();
  else C.sock->Close();
}

void DemoServer::EndConn(Conn& C) {
  if (C.gone) return;
  C.gone = true;
  C.holding = false;
  C.session->Drop();
  ++ended_;
}

void DemoServer::Tick() {
  const auto now = Now();
  const double dt = std::chrono::duration<double>(now - lastTick_).count();
  lastTick_ = now;
  for (auto& c : conns_) {
    if (c->gone) continue;
    if (options_.rateBytesPerSecond > 0) Pace(*c, dt);
    if (c->holding && now >= c->holdUntil) {
      c->holding = false;
      c->lastActivity = now;
      DemoReply r = std::move(c->held);
      Answer(*c, r);
      ProcessLines(*c);
    }
    // RFC 1939: the session ends without a reply and without deleting.
    if (options_.idleTimeoutSeconds > 0 && !c->gone && !c->holding && c->paced.empty() &&
        now - c->lastActivity >= std::chrono::seconds(options_.idleTimeoutSeconds)) {
      c->sock->Close();
      EndConn(*c);
    }
  }
  // Sockets of ended sessions are freed here, outside their own handlers.
  conns_.remove_if([](const std::unique_ptr<Conn>& c) {
    if (!c->gone) return false;
    c->sock->OnSessionClosed = nullptr;
    c->sock->OnDataAvailable = nullptr;
    c->sock->OnDataSent = nullptr;
    return true;
  });
}

}  // namespace popdemo
