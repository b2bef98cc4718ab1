#include "DemoServer.h"

#include <algorithm>

namespace popdemo {

using namespace brelvik;

namespace {

// Command lines are short (RFC 2449: 255 octets); anything longer is refused.
constexpr int32_t kMaxCommandLine = 1024;
// Commands read ahead of the replies: a client may pipeline, but not without bound.
constexpr size_t kMaxPendingLines = 10000;
// Reply bytes queued before the next command is taken: the server does not
// build replies faster than the client reads them.
constexpr uint64_t kMaxQueuedReplyBytes = 1u << 20;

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
};

struct DemoServer::Conn {
  std::unique_ptr<ConnSocket> sock;
  std::unique_ptr<DemoSession> session;
  std::deque<std::string> lines;  // received, not yet handled
  std::string paced;              // waiting for the pacing budget
  uint64_t replyBytes = 0;        // reply bytes of the session so far
  uint64_t queuedSinceDrain = 0;
  bool closeWhenSent = false;
  bool closing = false;  // no more commands are taken
  bool stalled = false;  // the fault stopped all output
  FaultKind breachAfterSend = FaultKind::None;
  bool faulty = false;  // this connection carries the fault
  bool gone = false;
};

DemoServer::DemoServer(ServerOptions Options) : options_(std::move(Options)) {
  lastTick_ = std::chrono::steady_clock::now();
}

DemoServer::~DemoServer() {
  for (auto& c : conns_) {
    c->sock->OnSessionClosed = nullptr;
    c->sock->OnDataAvailable = nullptr;
    c->sock->OnDataSent = nullptr;
  }
  conns_.clear();
}

uint16_t DemoServer::Start(uint16_t Port) {
  listener_ = std::make_unique<TWSocket>(nullptr);
  listener_->SetAddr(options_.listenAddr);
  listener_->SetPort(std::to_string(Port));
  listener_->SetProto("tcp");
  listener_->OnSessionAvailable = [this](TObject*, uint16_t Error) {
    if (Error == 0) Accept();
  };
  listener_->Listen();
  sockaddr_storage a{};  // either family: the port sits at the same place
  int32_t len = sizeof a;
  listener_->GetSockName(a, len);
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

int DemoServer::TickIntervalMs() const {
  if (options_.rateBytesPerSecond == 0) return 1000;
  for (auto& c : conns_)
    if (!c->paced.empty()) return 10;
  return 1000;
}

void DemoServer::Accept() {
  SOCKET h = listener_->Accept();
  if (h == INVALID_SOCKET) return;
  auto c = std::make_unique<Conn>();
  c->sock = std::make_unique<ConnSocket>(nullptr);
  c->session = std::make_unique<DemoSession>(options_.maildir, options_.credentials, options_.protocol,
                                             DemoSession::MakeStamp());
  Conn* raw = c.get();
  ConnSocket& s = *c->sock;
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
  Queue(*raw, raw->session->Greeting());
}

void DemoServer::OnLine(Conn& C) {
  std::string line = C.sock->ReceiveStr();
  if (C.closing || C.stalled) return;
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
  while (!C.lines.empty() && !C.closing && !C.stalled && C.queuedSinceDrain < kMaxQueuedReplyBytes) {
    std::string line = std::move(C.lines.front());
    C.lines.pop_front();
    DemoReply r = C.session->Handle(line);
    Queue(C, r.bytes);
    if (r.close) {
      C.closing = true;
      C.closeWhenSent = true;
      C.lines.clear();
    }
  }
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

void DemoServer::Breach(Conn& C) {
  FaultKind k = C.breachAfterSend;
  C.breachAfterSend = FaultKind::None;
  if (k == FaultKind::Reset) C.sock->Reset();
  else C.sock->Close();
}

void DemoServer::EndConn(Conn& C) {
  if (C.gone) return;
  C.gone = true;
  C.session->Drop();
  ++ended_;
}

void DemoServer::Tick() {
  auto now = std::chrono::steady_clock::now();
  double dt = std::chrono::duration<double>(now - lastTick_).count();
  lastTick_ = now;
  if (options_.rateBytesPerSecond > 0) {
    size_t budget = size_t(double(options_.rateBytesPerSecond) * std::min(dt, 0.2)) + 1;
    for (auto& c : conns_) {
      if (c->paced.empty() || c->gone) continue;
      size_t n = std::min(budget, c->paced.size());
      Push(*c, c->paced.substr(0, n));
      c->paced.erase(0, n);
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
