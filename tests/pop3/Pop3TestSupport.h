// Shared by the POP3 tests: a scripted POP3 server that runs in a thread of
// its own on loopback (byte-exact replies, split anywhere, faults), and a
// recorder of every event a client raises, in order.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pop3Prot.h"
#include "TestPump.h"

namespace brelvik::pop3_test {

// A POP3 server that accepts one connection and plays a script: send these
// bytes, read a command line, wait for the test's go, close. Every wait is
// bounded, so a client that misbehaves fails the test instead of hanging it.
class ScriptedServer {
 public:
  ScriptedServer() = default;
  ~ScriptedServer() { Stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const { return FListener.port; }
  std::string PortText() const { return std::to_string(FListener.port); }

  // ---- script steps
  ScriptedServer& Send(std::string Bytes) {
    FSteps.push_back({kSend, std::move(Bytes)});
    return *this;
  }
  // Reads one command line (up to CR LF) and records it.
  ScriptedServer& Expect() {
    FSteps.push_back({kExpect, {}});
    return *this;
  }
  // Reads a command line, then sends the reply.
  ScriptedServer& On(std::string Reply) {
    Expect();
    return Send(std::move(Reply));
  }
  // Reads a command line and sends what Reply makes of it (nothing for an
  // empty result): for a server whose answer depends on what the client
  // sent. Reply runs on the server's thread.
  ScriptedServer& Answer(std::function<std::string(const std::string& Line)> Reply) {
    FSteps.push_back({kAnswer, {}, std::move(Reply)});
    return *this;
  }
  // Waits until the test calls Release().
  ScriptedServer& Gate() {
    FSteps.push_back({kGate, {}});
    return *this;
  }
  // Orderly close.
  ScriptedServer& Close() {
    FSteps.push_back({kClose, {}});
    return *this;
  }
  // Close with a reset (zero linger time).
  ScriptedServer& Reset() {
    FSteps.push_back({kReset, {}});
    return *this;
  }
  // Reads (and records) whatever comes until the client closes.
  ScriptedServer& UntilClientCloses() {
    FSteps.push_back({kDrain, {}});
    return *this;
  }

  void Start() {
    FThread = std::thread([this] { Run(); });
  }
  void Release() {
    std::lock_guard<std::mutex> g(FLock);
    ++FGates;
    FWake.notify_all();
  }
  // True once the whole script has been played (or failed).
  bool Finished() const { return FFinished.load(); }
  // The command lines read so far, without their CR LF.
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> g(FLock);
    return FCommands;
  }
  // Every byte the client sent.
  std::string RawInput() const {
    std::lock_guard<std::mutex> g(FLock);
    return FRaw;
  }
  // Empty, or what went wrong on the server's side.
  std::string Failure() const {
    std::lock_guard<std::mutex> g(FLock);
    return FFailure;
  }
  bool ClientClosed() const { return FClientClosed.load(); }
  void Stop() {
    FStopping.store(true);
    Release();
    if (FThread.joinable()) FThread.join();
    if (FConn >= 0) ::close(FConn);
    FConn = -1;
  }

 private:
  enum Kind { kSend, kExpect, kAnswer, kGate, kClose, kReset, kDrain };
  struct Step {
    Kind What;
    std::string Bytes;
    std::function<std::string(const std::string&)> Reply = nullptr;
  };
  static constexpr int kWaitMs = 10000;

  void Fail(const std::string& Why) {
    std::lock_guard<std::mutex> g(FLock);
    if (FFailure.empty()) FFailure = Why;
  }

  // Reads more bytes into FInput; false on close, error or time-out.
  bool ReadMore() {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!FStopping.load()) {
      pollfd P{FConn, POLLIN, 0};
      const int R = ::poll(&P, 1, 50);
      if (R > 0) {
        char Buf[65536];
        const ssize_t N = ::recv(FConn, Buf, sizeof Buf, 0);
        if (N <= 0) {
          FClientClosed.store(true);
          return false;
        }
        FInput.append(Buf, size_t(N));
        std::lock_guard<std::mutex> g(FLock);
        FRaw.append(Buf, size_t(N));
        return true;
      }
      if (std::chrono::steady_clock::now() > Deadline) return false;
    }
    return false;
  }

  bool TakeLine() {
    for (;;) {
      const size_t Eol = FInput.find("\r\n");
      if (Eol != std::string::npos) {
        std::lock_guard<std::mutex> g(FLock);
        FCommands.push_back(FInput.substr(0, Eol));
        FInput.erase(0, Eol + 2);
        return true;
      }
      if (!ReadMore()) return false;
    }
  }

  void SendAll(const std::string& Bytes) {
    size_t Off = 0;
    while (Off < Bytes.size()) {
      const ssize_t N = ::send(FConn, Bytes.data() + Off, Bytes.size() - Off, MSG_NOSIGNAL);
      if (N <= 0) {
        Fail("send failed");
        break;
      }
      Off += size_t(N);
    }
  }

  void Run() {
    FConn = FListener.AcceptOne(kWaitMs);
    if (FConn < 0) {
      Fail("no connection came");
      FFinished.store(true);
      return;
    }
    for (const Step& S : FSteps) {
      if (FStopping.load()) break;
      switch (S.What) {
        case kSend: SendAll(S.Bytes); break;
        case kExpect:
          if (!TakeLine()) Fail("expected a command line");
          break;
        case kAnswer: {
          if (!TakeLine()) {
            Fail("expected a command line");
            break;
          }
          std::string Line;
          {
            std::lock_guard<std::mutex> g(FLock);
            Line = FCommands.back();
          }
          SendAll(S.Reply(Line));
          break;
        }
        case kGate: {
          std::unique_lock<std::mutex> g(FLock);
          FWake.wait_for(g, std::chrono::milliseconds(kWaitMs), [this] { return FGates > 0 || FStopping.load(); });
          if (FGates > 0) --FGates;
          break;
        }
        case kClose:
          ::shutdown(FConn, SHUT_WR);
          ::close(FConn);
          FConn = -1;
          break;
        case kReset: {
          linger L{1, 0};
          ::setsockopt(FConn, SOL_SOCKET, SO_LINGER, &L, sizeof L);
          ::close(FConn);
          FConn = -1;
          break;
        }
        case kDrain:
          while (TakeLine()) {
          }
          break;
      }
      if (FConn < 0) break;
    }
    FFinished.store(true);
  }

  test::LoopbackListener FListener;
  std::vector<Step> FSteps;
  std::thread FThread;
  int FConn = -1;
  std::string FInput;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  int FGates = 0;
  std::vector<std::string> FCommands;
  std::string FRaw;
  std::string FFailure;
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FClientClosed{false};
};

inline const char* StateName(TPop3State S) {
  static const char* const Names[] = {"pop3Ready",         "pop3DnsLookup",     "pop3Connecting",      "pop3Connected",
                                      "pop3InternalReady", "pop3WaitingBanner", "pop3WaitingResponse", "pop3Abort"};
  return S < 8 ? Names[S] : "?";
}

inline const char* RequestName(TPop3Request R) {
  static const char* const Names[] = {"pop3Connect", "pop3User", "pop3Pass", "pop3RPop", "pop3Quit",  "pop3Stat",
                                      "pop3List",    "pop3Retr", "pop3Top",  "pop3Dele", "pop3Noop",  "pop3Last",
                                      "pop3RSet",    "pop3Uidl", "pop3APop", "pop3Open", "pop3Custom"};
  return R < 17 ? Names[R] : "?";
}

// A client that shows its internals to the tests.
class ProbeClient : public TPop3Cli {
 public:
  using TPop3Cli::TPop3Cli;
  int32_t RxCount() const { return FRxCount; }
  int32_t Outcome() const { return FOutcome; }
  int32_t ReplyVerdict() const { return FReplyVerdict; }
  const std::string& ApopStamp() const { return FApopStamp; }
  bool SequenceActive() const { return FSequenceActive; }
  bool HasStepDone() const { return bool(FStepDone); }
  TPop3FctSet PendingSteps() const { return FPendingSteps; }
  bool SessionOpen() const { return FSessionOpen; }
  // Emulate a session lost under a pending request, and a reply handler
  // that went missing.
  void ForgetSession() { FSessionOpen = false; }
  void ClearNext() { FNext = nullptr; }
  void SetErrorMessageForTest(const std::string& Text) { FErrorMessage = Text; }
  // Lets a test make a step refuse to start.
  std::function<void()> BeforeStat;
  void Stat() override {
    if (BeforeStat) BeforeStat();
    TPop3Cli::Stat();
  }
};

// Records every event of a client as text, in the order they fire.
class Recorder {
 public:
  explicit Recorder(TCustomPop3Cli& C) : FClient(C) {
    C.OnDisplay = [this](TObject*, const std::string& M) { Log.push_back("Display:" + M); };
    C.OnResponse = [this](TObject*, const std::string& M) { Log.push_back("Response:" + M); };
    C.OnStateChange = [this](TObject*) { Log.push_back(std::string("State:") + StateName(FClient.State())); };
    C.OnSessionConnected = [this](TObject*, uint16_t E) { Log.push_back("SessionConnected:" + std::to_string(E)); };
    C.OnSessionClosed = [this](TObject*, uint16_t E) { Log.push_back("SessionClosed:" + std::to_string(E)); };
    C.OnRequestDone = [this](TObject*, TPop3Request R, uint16_t E) {
      Log.push_back(std::string("RequestDone:") + RequestName(R) + ":" + std::to_string(E));
      ++Done;
      LastRequest = R;
      LastError = E;
    };
    C.OnMessageBegin = [this](TObject*) { Log.push_back("MessageBegin"); };
    C.OnMessageLine = [this](TObject*) {
      Lines.push_back(FClient.LastResponse());
      Log.push_back("MessageLine:" + FClient.LastResponse());
    };
    C.OnMessageEnd = [this](TObject*) { Log.push_back("MessageEnd:" + FClient.LastResponse()); };
    C.OnListBegin = [this](TObject*) { Log.push_back("ListBegin"); };
    C.OnListLine = [this](TObject*) {
      Log.push_back("ListLine:" + std::to_string(FClient.MsgNum()) + "," + std::to_string(FClient.MsgSize()));
    };
    C.OnListEnd = [this](TObject*) { Log.push_back("ListEnd"); };
    C.OnUidlBegin = [this](TObject*) { Log.push_back("UidlBegin"); };
    C.OnUidlLine = [this](TObject*) {
      Log.push_back("UidlLine:" + std::to_string(FClient.MsgNum()) + "," + FClient.MsgUidl());
    };
    C.OnUidlEnd = [this](TObject*) { Log.push_back("UidlEnd"); };
  }

  // Pumps until one more OnRequestDone has fired (bounded).
  bool WaitDone(int TimeoutMs = 5000) {
    const int Want = Done + 1;
    return test::PumpUntil([&] { return Done >= Want; }, TimeoutMs);
  }
  // Pumps until N completions in all have fired (bounded).
  bool WaitCount(int N, int TimeoutMs = 5000) {
    return test::PumpUntil([&] { return Done >= N; }, TimeoutMs);
  }
  // Only the entries that start with Prefix.
  std::vector<std::string> Only(const std::string& Prefix) const {
    std::vector<std::string> Out;
    for (const auto& E : Log)
      if (E.rfind(Prefix, 0) == 0) Out.push_back(E);
    return Out;
  }
  bool Has(const std::string& Entry) const {
    for (const auto& E : Log)
      if (E == Entry) return true;
    return false;
  }

  std::vector<std::string> Log;
  std::vector<std::string> Lines;
  int Done = 0;
  TPop3Request LastRequest = pop3Custom;
  uint16_t LastError = 0xFFFF;

 private:
  TCustomPop3Cli& FClient;
};

// Points a client at a scripted server.
inline void Aim(TCustomPop3Cli& C, const ScriptedServer& S) {
  C.SetHost("127.0.0.1");
  C.SetPort(S.PortText());
}

// Script of a greeting and an accepted USER and PASS.
inline ScriptedServer& LoginScript(ScriptedServer& S, const std::string& Greeting = "+OK ready <1.2@x>") {
  return S.Send(Greeting + "\r\n").On("+OK\r\n").On("+OK\r\n");
}

// Connect, USER, PASS, each waited for; true when all three succeeded.
inline bool LogIn(TCustomPop3Cli& C, Recorder& R, const std::string& User = "joe", const std::string& Pass = "pw") {
  C.SetUserName(User);
  C.SetPassWord(Pass);
  C.Connect();
  if (!R.WaitDone() || R.LastError != 0) return false;
  C.User();
  if (!R.WaitDone() || R.LastError != 0) return false;
  C.Pass();
  return R.WaitDone() && R.LastError == 0;
}

// Pumps until the client's socket has read at least Count bytes in all.
inline bool WaitRead(TCustomPop3Cli& C, int32_t Count) {
  return test::PumpUntil([&] { return C.CtrlSocket()->ReadCount() >= Count; });
}

}  // namespace brelvik::pop3_test
