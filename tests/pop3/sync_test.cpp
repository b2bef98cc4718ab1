// The blocking client against the scripted server: every blocking request
// returning after its OnRequestDone, failures, the time-out and its clock
// (default, none, across the wrap of the tick count), termination, refusals,
// the abort, QUIT without a connection, a connection cut off while a request
// waits, and a worker thread that dispatches its own messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pop3TestSupport.h"
#include "TestingSeams.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

using Lines = std::vector<std::string>;

// A blocking client that shows the engine fields the blocking layer uses.
class SyncProbe : public TSyncPop3Cli {
 public:
  using TSyncPop3Cli::TSyncPop3Cli;
  int32_t Outcome() const { return FOutcome; }
  int32_t ReplyVerdict() const { return FReplyVerdict; }
  uint32_t WaitDeadline() const { return uint32_t(FWaitDeadline); }
  TWSocket* Socket() const { return FOwnedSocket; }
  // Runs as a wait begins, after the request has been started (the engine
  // dispatches messages while it sends, so a message posted earlier would
  // run before the wait).
  std::function<void()> OnWaitStart;
  bool WaitUntilReady() override {
    if (OnWaitStart) OnWaitStart();
    return TSyncPop3Cli::WaitUntilReady();
  }
};

// Calls made later from the thread's message queue: each Post queues one,
// run when the queue reaches it (from inside a blocking wait, for instance).
class PostedCalls {
 public:
  static constexpr UINT WM_CALL = WM_USER + 77;
  PostedCalls() {
    FWindow = AllocateHWnd([this](TMessage& M) {
      if (M.Msg != WM_CALL || FCalls.empty()) return;
      std::function<void()> Call = std::move(FCalls.front());
      FCalls.pop_front();
      Call();
    });
  }
  ~PostedCalls() { DeallocateHWnd(FWindow); }
  void Post(std::function<void()> Call) {
    FCalls.push_back(std::move(Call));
    PostMessageA(FWindow, WM_CALL, 0, 0);
  }

 private:
  HWND FWindow = 0;
  std::deque<std::function<void()>> FCalls;
};

// Ends a wait that should have ended by itself, so a fault fails the test
// instead of hanging it: after a while it asks the application to terminate.
class Watchdog {
 public:
  explicit Watchdog(int Seconds = 10)
      : FThread([this, Seconds] {
          std::unique_lock<std::mutex> G(FLock);
          if (!FWake.wait_for(G, std::chrono::seconds(Seconds), [this] { return FDone; })) {
            FFired = true;
            Application.Terminate();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> G(FLock);
      FDone = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  bool Fired() {
    std::lock_guard<std::mutex> G(FLock);
    return FFired;
  }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FDone = false;
  bool FFired = false;
  std::thread FThread;
};

// The application's terminated mark and the clock are process-wide; each
// test leaves them as it found them.
class SyncPop3 : public ::testing::Test {
 protected:
  void SetUp() override { Application.ResetTerminated(); }
  void TearDown() override {
    testing_seams::SetTickOffset(0);
    test::PumpFor(20);
    Application.ResetTerminated();
  }
  // Puts the tick count MsBeforeWrap milliseconds before it wraps to 0.
  static void ClockBeforeWrap(uint32_t MsBeforeWrap) {
    testing_seams::SetTickOffset(0);
    testing_seams::SetTickOffset(0u - MsBeforeWrap - GetTickCount());
  }
};

// Greeting, USER and PASS accepted.
ScriptedServer& LoggedIn(ScriptedServer& S) { return S.Send("+OK ready <1.2@x>\r\n").On("+OK\r\n").On("+OK\r\n"); }

void Login(SyncProbe& C, ScriptedServer& S) {
  Aim(C, S);
  C.SetUserName("joe");
  C.SetPassWord("secret");
}

TEST_F(SyncPop3, NewClientHasTheDefaultsAndPublishesThemLast) {
  SyncProbe C(nullptr);
  EXPECT_EQ(C.Timeout(), 15);
  EXPECT_FALSE(C.MultiThreaded());
  EXPECT_FALSE(C.Socket()->MultiThreaded());  // the client's own setting, not the socket's
  C.SetMultiThreaded(true);
  EXPECT_FALSE(C.Socket()->MultiThreaded());

  const auto Props = TSyncPop3Cli::StaticClassInfo().PublishedProperties();
  ASSERT_GE(Props.size(), 2u);
  EXPECT_EQ(Props[Props.size() - 2]->Name, "Timeout");
  EXPECT_EQ(Props.back()->Name, "MultiThreaded");
  const std::string Text = WriteComponentText(C);
  EXPECT_NE(Text.find("Timeout = 15"), std::string::npos) << Text;
  EXPECT_NE(Text.find("MultiThreaded = True"), std::string::npos) << Text;
  SyncProbe Back(nullptr);
  ReadComponentText("object C: TSyncPop3Cli\n  Timeout = 0\n  MultiThreaded = True\nend\n", Back);
  EXPECT_EQ(Back.Timeout(), 0);
  EXPECT_TRUE(Back.MultiThreaded());
}

TEST_F(SyncPop3, EveryBlockingRequestReturnsAfterItsOnRequestDone) {
  ScriptedServer S;
  S.Send("+OK ready <1.2@x>\r\n")
      .On("+OK\r\n")                                              // USER
      .On("+OK\r\n")                                              // PASS
      .On("+OK 2 320\r\n")                                        // STAT
      .On("+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n")            // LIST
      .On("+OK\r\n1 aaa\r\n2 bbb\r\n.\r\n")                       // UIDL
      .On("+OK 120 octets\r\nSubject: x\r\n\r\n..body\r\n.\r\n")  // RETR 2
      .On("+OK\r\nSubject: x\r\n.\r\n")                           // TOP 2 0
      .On("+OK deleted\r\n")                                      // DELE 2
      .On("+OK\r\n")                                              // NOOP
      .On("+OK 1\r\n")                                            // LAST
      .On("+OK\r\n")                                              // RSET
      .On("+OK bye\r\n")                                          // QUIT
      .Close();
  S.Start();
  SyncProbe C(nullptr);
  Recorder R(C);
  Login(C, S);

  struct Step {
    const char* What;
    std::function<bool()> Call;
    const char* Done;
  };
  const std::vector<Step> Steps = {
      {"connect", [&] { return C.ConnectSync(); }, "RequestDone:pop3Connect:0"},
      {"user", [&] { return C.UserSync(); }, "RequestDone:pop3User:0"},
      {"pass", [&] { return C.PassSync(); }, "RequestDone:pop3Pass:0"},
      {"stat", [&] { return C.StatSync(); }, "RequestDone:pop3Stat:0"},
      {"list", [&] { return C.ListSync(); }, "RequestDone:pop3List:0"},
      {"uidl",
       [&] {
         C.SetMsgNum(0);
         return C.UidlSync();
       },
       "RequestDone:pop3Uidl:0"},
      {"retr",
       [&] {
         C.SetMsgNum(2);
         return C.RetrSync();
       },
       "RequestDone:pop3Retr:0"},
      {"top",
       [&] {
         C.SetMsgLines(0);
         return C.TopSync();
       },
       "RequestDone:pop3Top:0"},
      {"dele", [&] { return C.DeleSync(); }, "RequestDone:pop3Dele:0"},
      {"noop", [&] { return C.NoopSync(); }, "RequestDone:pop3Noop:0"},
      {"last", [&] { return C.LastSync(); }, "RequestDone:pop3Last:0"},
      {"rset", [&] { return C.RSetSync(); }, "RequestDone:pop3RSet:0"},
      {"quit", [&] { return C.QuitSync(); }, "RequestDone:pop3Quit:0"},
  };
  for (const Step& St : Steps) {
    const int Before = R.Done;
    ASSERT_TRUE(St.Call()) << St.What << ": " << C.ErrorMessage();
    EXPECT_EQ(R.Done, Before + 1) << St.What;  // fired before the call returned
    EXPECT_EQ(R.Only("RequestDone").back(), St.Done);
    EXPECT_EQ(C.State(), pop3Ready);
  }
  EXPECT_EQ(C.MsgCount(), 2);
  EXPECT_EQ(R.Lines, (Lines{"Subject: x", "", ".body", "Subject: x"}));
  EXPECT_EQ(C.MsgNum(), 1);  // from LAST
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS secret", "STAT", "LIST", "UIDL", "RETR 2", "TOP 2 0", "DELE 2",
                                 "NOOP", "LAST", "RSET", "QUIT"}));
  EXPECT_EQ(S.Failure(), "");
}

TEST_F(SyncPop3, OpenApopAndRpopInBlockingForm) {
  {
    ScriptedServer S;
    LoggedIn(S).UntilClientCloses();
    S.Start();
    SyncProbe C(nullptr);
    Recorder R(C);
    Login(C, S);
    ASSERT_TRUE(C.OpenSync()) << C.ErrorMessage();
    EXPECT_EQ(R.Only("RequestDone"), Lines{"RequestDone:pop3Open:0"});  // one completion for the three steps
    EXPECT_EQ(C.ProtocolState(), pop3Transaction);
  }
  {
    ScriptedServer S;
    S.Send("+OK ready <1.2@x>\r\n").On("+OK\r\n").Expect().Send("+OK\r\n").Close();
    S.Start();
    SyncProbe C(nullptr);
    Login(C, S);
    ASSERT_TRUE(C.ConnectSync());
    ASSERT_TRUE(C.APopSync()) << C.ErrorMessage();
    EXPECT_EQ(C.ProtocolState(), pop3Transaction);
    // Refused before anything is sent: APOP is valid only before the login.
    EXPECT_FALSE(C.RPopSync());
    EXPECT_EQ(C.ErrorMessage(), "-ERR RPOP command invalid now");
    ASSERT_EQ(S.Commands().size(), 1u);
    EXPECT_EQ(S.Commands()[0].rfind("APOP joe ", 0), 0u) << S.Commands()[0];
  }
}

TEST_F(SyncPop3, NegativeReplyGivesFalseWithTheReplyAsText) {
  ScriptedServer S;
  LoggedIn(S).On("-ERR mailbox locked\r\n").On("+OK 0 0\r\n").Close();
  S.Start();
  SyncProbe C(nullptr);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());
  EXPECT_FALSE(C.StatSync());
  EXPECT_EQ(C.ErrorMessage(), "-ERR mailbox locked");
  EXPECT_EQ(C.LastResponse(), "-ERR mailbox locked");
  EXPECT_EQ(C.Outcome(), 500);
  EXPECT_EQ(C.State(), pop3Ready);
  // The next request stands on its own.
  EXPECT_TRUE(C.StatSync());
}

TEST_F(SyncPop3, RefusedPasswordEndsTheOpenWithFalse) {
  ScriptedServer S;
  S.Send("+OK ready\r\n").On("+OK\r\n").On("-ERR wrong password\r\n").UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Login(C, S);
  EXPECT_FALSE(C.OpenSync());
  EXPECT_EQ(C.ErrorMessage(), "-ERR wrong password");
  EXPECT_EQ(C.ProtocolState(), pop3WaitingPass);
  EXPECT_EQ(C.State(), pop3Ready);
}

TEST_F(SyncPop3, FailedConnectGivesFalseWithTheWinsockText) {
  SyncProbe C(nullptr);
  Recorder R(C);
  C.SetHost("127.0.0.1");
  C.SetPort(std::to_string(test::UnusedLoopbackPort()));
  EXPECT_FALSE(C.ConnectSync());
  EXPECT_EQ(C.Outcome(), 10061);
  EXPECT_EQ(C.ErrorMessage(), "-ERR Connection refused (Winsock error #10061)");
  EXPECT_EQ(R.Only("RequestDone"), Lines{"RequestDone:pop3Connect:10061"});
}

TEST_F(SyncPop3, TimeOutAbortsLeavingReadyAnd426Timeout) {
  ScriptedServer S;
  LoggedIn(S).Expect().UntilClientCloses();  // NOOP is never answered
  S.Start();
  SyncProbe C(nullptr);
  Recorder R(C);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());
  ASSERT_EQ(C.Timeout(), 15);

  // While the wait runs, the clock moves on by more than the time-out.
  PostedCalls Later;
  C.OnWaitStart = [&] { Later.Post([] { testing_seams::SetTickOffset(16000); }); };
  EXPECT_FALSE(C.NoopSync());
  EXPECT_EQ(C.ErrorMessage(), "426 Timeout");
  EXPECT_EQ(C.ReplyVerdict(), 426);
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_EQ(C.Outcome(), 0);              // left as the request before set it
  EXPECT_TRUE(R.Has("SessionClosed:0"));  // the abort closed the connection
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  // The aborted request's completion comes through the queue afterwards.
  ASSERT_TRUE(test::PumpUntil([&] { return R.Has("RequestDone:pop3Noop:10004"); }));
  ASSERT_TRUE(test::PumpUntil([&] { return S.ClientClosed(); }));
}

TEST_F(SyncPop3, NoTimeOutWaitsUntilTheApplicationTerminates) {
  for (int32_t Timeout : {0, -5}) {
    ScriptedServer S;
    LoggedIn(S).Expect().UntilClientCloses();
    S.Start();
    SyncProbe C(nullptr);
    Login(C, S);
    ASSERT_TRUE(C.OpenSync());
    C.SetTimeout(Timeout);

    // First the clock leaps by almost 25 days, which ends no wait without a
    // limit; then the application is asked to terminate, which does.
    PostedCalls Later;
    bool Terminated = false;
    C.OnWaitStart = [&] {
      Later.Post([&] {
        testing_seams::SetTickOffset(0x7FFF0000u);
        Later.Post([&] {
          Terminated = true;
          Application.Terminate();
        });
      });
    };
    Watchdog Guard;
    EXPECT_FALSE(C.NoopSync()) << Timeout;
    EXPECT_TRUE(Terminated) << Timeout;
    EXPECT_FALSE(Guard.Fired());
    EXPECT_EQ(C.ErrorMessage(), "426 Timeout");
    EXPECT_EQ(C.ReplyVerdict(), 426);
    EXPECT_EQ(C.State(), pop3Ready);

    testing_seams::SetTickOffset(0);
    test::PumpFor(10);
    Application.ResetTerminated();
  }
}

TEST_F(SyncPop3, WaitAcrossTheTickWrapNeitherEndsEarlyNorRunsOn) {
  ScriptedServer S;
  LoggedIn(S).On("+OK\r\n").Expect().UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());

  // The deadline lies past the wrap (a small tick count) while now is near
  // the top: a plain comparison of the two would end the wait at once.
  ClockBeforeWrap(200);
  C.SetTimeout(5);
  EXPECT_TRUE(C.NoopSync()) << C.ErrorMessage();
  EXPECT_LT(C.WaitDeadline(), 0x80000000u);  // the deadline was past the wrap

  // With a reply that never comes, the wait ends at its deadline past the
  // wrap (not at the application's end).
  ClockBeforeWrap(200);
  C.SetTimeout(1);
  Watchdog Guard;
  EXPECT_FALSE(C.NoopSync());
  EXPECT_FALSE(Guard.Fired());
  EXPECT_FALSE(Application.Terminated());
  EXPECT_EQ(C.ErrorMessage(), "426 Timeout");
  EXPECT_LT(GetTickCount(), 0x80000000u);  // it ended after the wrap
}

TEST_F(SyncPop3, UserWhileLoggedInIsRefusedWithoutRaising) {
  ScriptedServer S;
  LoggedIn(S).UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Recorder R(C);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());
  const int Done = R.Done;
  EXPECT_FALSE(C.UserSync());
  EXPECT_EQ(C.ErrorMessage(), "-ERR USER command invalid now");
  EXPECT_TRUE(R.Has("Display:-ERR USER command invalid now"));
  EXPECT_EQ(R.Done, Done);
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_EQ(C.ProtocolState(), pop3Transaction);
  test::PumpFor(20);
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS secret"}));  // nothing sent
}

TEST_F(SyncPop3, RequestRefusedBeforeItStartsGivesFalseAndChangesNothing) {
  ScriptedServer S;
  LoggedIn(S).Expect().Gate().Send("+OK\r\n").UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Recorder R(C);
  // Not connected: the transaction state is checked first.
  EXPECT_FALSE(C.StatSync());
  EXPECT_EQ(C.ErrorMessage(), "-ERR STAT command invalid now");
  // "Invalid MsgLines for TOP command" is raised before anything else and
  // leaves ErrorMessage alone.
  C.SetMsgLines(-1);
  EXPECT_FALSE(C.TopSync());
  EXPECT_EQ(C.ErrorMessage(), "-ERR STAT command invalid now");
  EXPECT_EQ(C.State(), pop3Ready);

  Login(C, S);
  ASSERT_TRUE(C.OpenSync());
  // A blocking call while a request of the application's own is pending is
  // refused ("POP3 component not ready") and leaves that request running.
  C.Noop();
  EXPECT_FALSE(C.StatSync());
  EXPECT_EQ(C.State(), pop3WaitingResponse);
  S.Release();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.Only("RequestDone").back(), "RequestDone:pop3Noop:0");
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS secret", "NOOP"}));
}

TEST_F(SyncPop3, AbortReturnsAtOnceWithTheOutcomeBeforeIt) {
  ScriptedServer S;
  LoggedIn(S).On("-ERR no\r\n").UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Recorder R(C);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());

  // Nothing pending: the connection goes, no completion is reported.
  ASSERT_TRUE(C.AbortSync());
  EXPECT_TRUE(R.Has("SessionClosed:0"));
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  const int Done = R.Done;
  test::PumpFor(20);
  EXPECT_EQ(R.Done, Done);
}

TEST_F(SyncPop3, AbortAfterAFailureGivesThatFailure) {
  ScriptedServer S;
  LoggedIn(S).On("-ERR no\r\n").UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());
  ASSERT_FALSE(C.StatSync());
  EXPECT_FALSE(C.AbortSync());  // the abort leaves the failed STAT's outcome
  EXPECT_EQ(C.Outcome(), 500);
  EXPECT_EQ(C.State(), pop3Ready);
}

TEST_F(SyncPop3, AbortThatCutsOffAPendingRequestGivesFalse) {
  ScriptedServer S;
  LoggedIn(S).Expect().UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Recorder R(C);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());
  C.Noop();  // the application's own request, still waiting for its reply
  EXPECT_FALSE(C.AbortSync());
  EXPECT_EQ(C.State(), pop3Ready);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.Only("RequestDone").back(), "RequestDone:pop3Noop:10004");
}

TEST_F(SyncPop3, QuitWithoutAConnectionReturnsAtOnceAndReportsLater) {
  SyncProbe C(nullptr);
  Recorder R(C);
  EXPECT_TRUE(C.QuitSync());
  EXPECT_EQ(R.Done, 0);  // completed inside the call; delivered by the next dispatch
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.Only("RequestDone").back(), "RequestDone:pop3Quit:0");

  // After a failed request it returns that request's outcome.
  C.SetHost("127.0.0.1");
  C.SetPort(std::to_string(test::UnusedLoopbackPort()));
  ASSERT_FALSE(C.ConnectSync());
  EXPECT_FALSE(C.QuitSync());
  EXPECT_EQ(C.Outcome(), 10061);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.Only("RequestDone").back(), "RequestDone:pop3Quit:0");
}

TEST_F(SyncPop3, ConnectionClosedWhileARequestWaitsGivesFalse) {
  // The close completes the request with 10004 but leaves the earlier
  // outcome (0) in place; the blocking call must not report success.
  {
    ScriptedServer S;
    LoggedIn(S).Expect().Close();  // STAT read, never answered
    S.Start();
    SyncProbe C(nullptr);
    Recorder R(C);
    Login(C, S);
    ASSERT_TRUE(C.OpenSync());
    EXPECT_FALSE(C.StatSync());
    EXPECT_EQ(R.Only("RequestDone").back(), "RequestDone:pop3Stat:10004");
    EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
    EXPECT_EQ(C.ErrorMessage(), "-ERR Interrupted system call (Winsock error #10004)");
    EXPECT_EQ(C.State(), pop3Ready);
  }
  {
    // In the middle of a message: the part received is not a whole message.
    ScriptedServer S;
    LoggedIn(S).Expect().Send("+OK 300 octets\r\nSubject: cut\r\nfirst line\r\n").Close();
    S.Start();
    SyncProbe C(nullptr);
    Recorder R(C);
    Login(C, S);
    ASSERT_TRUE(C.OpenSync());
    C.SetMsgNum(1);
    EXPECT_FALSE(C.RetrSync());
    EXPECT_EQ(R.Lines, (Lines{"Subject: cut", "first line"}));
    EXPECT_FALSE(R.Has("MessageEnd:."));
    EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
    // A reply that came whole before the close still counts.
    EXPECT_FALSE(C.ErrorMessage().empty());
  }
  {
    ScriptedServer S;
    LoggedIn(S).Expect().Send("+OK 1 10\r\n").Close();
    S.Start();
    SyncProbe C(nullptr);
    Login(C, S);
    ASSERT_TRUE(C.OpenSync());
    EXPECT_TRUE(C.StatSync()) << C.ErrorMessage();
    EXPECT_EQ(C.MsgCount(), 1);
  }
}

TEST_F(SyncPop3, ExceptionFromAHandlerDuringTheWaitIsSwallowed) {
  ScriptedServer S;
  LoggedIn(S).On("+OK\r\n").On("+OK\r\n").UntilClientCloses();
  S.Start();
  SyncProbe C(nullptr);
  Recorder R(C);
  Login(C, S);
  ASSERT_TRUE(C.OpenSync());
  auto Logged = C.OnRequestDone;
  C.OnRequestDone = [&](TObject* Sender, TPop3Request Rq, uint16_t Error) {
    Logged(Sender, Rq, Error);
    if (Rq == pop3Noop) throw Pop3Exception("handler failed");
  };
  EXPECT_FALSE(C.NoopSync());
  EXPECT_EQ(R.Only("RequestDone").back(), "RequestDone:pop3Noop:0");
  EXPECT_EQ(C.State(), pop3Ready);
  C.OnRequestDone = Logged;
  EXPECT_TRUE(C.NoopSync());
}

TEST_F(SyncPop3, SynchronizeWithoutStarterOnlyWaits) {
  SyncProbe C(nullptr);
  EXPECT_TRUE(C.Synchronize(nullptr));
  EXPECT_TRUE(C.WaitUntilReady());
}

TEST_F(SyncPop3, MultiThreadedClientInAWorkerThreadWithItsOwnLoop) {
  ScriptedServer S;
  LoggedIn(S)
      .On("+OK 1 12\r\n")
      .On("+OK\r\nhello\r\n.\r\n")
      .On("+OK bye\r\n")
      .Gate()  // the close comes once the worker runs its own loop
      .Close();
  S.Start();

  struct Outcome {
    bool Open = false, Stat = false, Retr = false, Quit = false;
    int32_t Count = 0;
    Lines Body;
    std::string Error;
    bool ClosedInLoop = false;
  };
  std::atomic<bool> InLoop{false};
  std::promise<uint64_t> WorkerId;
  auto Finished = std::async(std::launch::async, [&] {
    Outcome O;
    WorkerId.set_value(CurrentThreadId());
    SyncProbe C(nullptr);
    Recorder R(C);
    Login(C, S);
    C.SetMultiThreaded(true);
    C.SetTimeout(10);
    O.Open = C.OpenSync();
    O.Stat = C.StatSync();
    O.Count = C.MsgCount();
    // A quit message that the wait's own dispatch meets does not end it.
    C.OnResponse = [&](TObject*, const std::string& Line) {
      if (Line == "+OK") PostQuitMessage(0);
    };
    C.SetMsgNum(1);
    O.Retr = C.RetrSync();
    O.Body = R.Lines;
    C.OnResponse = nullptr;
    O.Quit = C.QuitSync();
    O.Error = C.ErrorMessage();
    // The thread's own loop delivers the server's close, which ends it.
    C.OnSessionClosed = [&](TObject*, uint16_t) {
      O.ClosedInLoop = InLoop.load();
      PostQuitMessage(0);
    };
    InLoop = true;
    C.Socket()->MessageLoop();
    return O;
  });
  const uint64_t Worker = WorkerId.get_future().get();
  // This thread dispatches nothing meanwhile; it only lets the server close.
  for (int I = 0; I < 400 && !InLoop.load(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  S.Release();
  if (Finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    PostThreadQuit(Worker, 0);  // end the worker's loop so that the test fails instead of hanging
    ADD_FAILURE() << "the worker's loop did not end with the close";
  }
  const Outcome O = Finished.get();
  EXPECT_TRUE(O.Open) << O.Error;
  EXPECT_TRUE(O.Stat) << O.Error;
  EXPECT_EQ(O.Count, 1);
  EXPECT_TRUE(O.Retr) << O.Error;
  EXPECT_EQ(O.Body, Lines{"hello"});
  EXPECT_TRUE(O.Quit) << O.Error;
  EXPECT_TRUE(O.ClosedInLoop);
  EXPECT_FALSE(Application.Terminated());
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS secret", "STAT", "RETR 1", "QUIT"}));
  EXPECT_EQ(S.Failure(), "");
}

}  // namespace
