// A scripted SOCKS proxy on loopback for the SOCKS layer's tests: it accepts
// the component's connection, records every byte the component sends and
// answers with whatever the test writes, in pieces of the test's choosing.
// Everything runs on the test thread; waits pump the thread's messages so the
// component's notifications are handled meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "TestPump.h"
#include "WSocket.h"

namespace brelvik::socks_test {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(uint8_t(v)));
  return s;
}

class ScriptedProxy {
 public:
  ScriptedProxy() { ::fcntl(FListener.fd, F_SETFL, ::fcntl(FListener.fd, F_GETFL) | O_NONBLOCK); }
  ~ScriptedProxy() { CloseConn(); }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  uint16_t Port() const { return FListener.port; }
  std::string PortText() const { return std::to_string(FListener.port); }

  // True once a connection is waiting or has been taken.
  bool TryAccept() {
    if (FConn >= 0) return true;
    FConn = ::accept4(FListener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return FConn >= 0;
  }
  bool Accept(int timeoutMs = 5000) {
    return test::PumpUntil([this] { return TryAccept(); }, timeoutMs);
  }

  // Reads whatever the component has sent so far.
  void Collect() {
    if (FConn < 0) return;
    char buf[4096];
    for (int guard = 0; guard < 1024; ++guard) {
      ssize_t n = ::recv(FConn, buf, sizeof buf, 0);
      if (n > 0) {
        FReceived.append(buf, size_t(n));
        continue;
      }
      // An orderly close, or the reset a zero linger time gives.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) FPeerClosed = true;
      break;
    }
  }
  // Pumps until the component has sent at least n bytes beyond those taken.
  bool WaitReceived(size_t n, int timeoutMs = 5000) {
    return test::PumpUntil(
        [&] {
          Collect();
          return FReceived.size() >= n;
        },
        timeoutMs);
  }
  // Pumps until the component has closed its side.
  bool WaitPeerClosed(int timeoutMs = 5000) {
    return test::PumpUntil(
        [&] {
          Collect();
          return FPeerClosed;
        },
        timeoutMs);
  }
  // Waits for exactly n bytes and takes them off the record.
  std::string Take(size_t n, int timeoutMs = 5000) {
    if (!WaitReceived(n, timeoutMs)) return "<timeout:" + FReceived + ">";
    std::string head = FReceived.substr(0, n);
    FReceived.erase(0, n);
    return head;
  }
  const std::string& Received() const { return FReceived; }
  bool PeerClosed() const { return FPeerClosed; }

  // One write of the given bytes.
  void Reply(const std::string& bytes) {
    size_t off = 0;
    for (int guard = 0; off < bytes.size() && guard < 1000; ++guard) {
      ssize_t n = ::send(FConn, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += size_t(n);
      else if (errno != EAGAIN) break;
    }
  }
  void CloseConn() {
    if (FConn >= 0) ::close(FConn);
    FConn = -1;
  }

 private:
  test::LoopbackListener FListener;
  int FConn = -1;
  std::string FReceived;
  bool FPeerClosed = false;
};

// The SOCKS layer alone, with its negotiation phase visible to the tests.
class TSocksProbe : public TCustomSocksWSocket {
 public:
  using TCustomSocksWSocket::TCustomSocksWSocket;
  TSocksState Phase() const { return FSocksPhase; }
  void ForcePhase(TSocksState s) { FSocksPhase = s; }
  int32_t PendingCount() const { return FSocksPendingCount; }
};

// Records the component's events in order as short texts.
struct EventLog {
  std::vector<std::string> events;
  std::string data;  // bytes read by the default data handler
  // Replaces the default data handler (which reads everything waiting).
  std::function<void(TSocksProbe&)> onData;

  void Attach(TSocksProbe& s, bool withSessionClosed = true) {
    s.OnSocksConnected = [this](TObject*, uint16_t e) { Add("socks-connected " + std::to_string(e)); };
    s.OnSocksError = [this](TObject*, int32_t e, const std::string& m) {
      Add("socks-error " + std::to_string(e) + " " + m);
    };
    s.OnSocksAuthState = [this](TObject*, TSocksAuthState a) {
      static const char* const names[] = {"start", "success", "failure", "not-required"};
      Add(std::string("auth ") + names[a]);
    };
    s.OnSessionConnected = [this](TObject*, uint16_t e) { Add("connected " + std::to_string(e)); };
    s.OnChangeState = [this](TObject*, TSocketState, TSocketState n) {
      if (n == wsClosed) Add("state closed");
    };
    s.OnDataAvailable = [this, &s](TObject*, uint16_t e) {
      Add("data " + std::to_string(e));
      if (onData) onData(s);
      else data += s.ReceiveStr();
    };
    if (withSessionClosed) s.OnSessionClosed = [this](TObject*, uint16_t e) { Add("closed " + std::to_string(e)); };
  }
  void Add(const std::string& e) { events.push_back(e); }
  bool Has(const std::string& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
  bool WaitFor(const std::string& e, int timeoutMs = 5000) const {
    return test::PumpUntil([&] { return Has(e); }, timeoutMs);
  }
};

// Points the component at the proxy and connects.
inline void ConnectThrough(TSocksProbe& s, ScriptedProxy& proxy, const std::string& level,
                           const std::string& addr = "10.0.0.1", const std::string& port = "110") {
  s.SetAddr(addr);
  s.SetPort(port);
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(proxy.PortText());
  s.SetSocksLevel(level);
  s.Connect();
}

}  // namespace brelvik::socks_test
