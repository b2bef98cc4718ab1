// The wait any client can use (Pop3WaitUntilReady, Pop3Synchronize) on the
// plain asynchronous client: how each end of a request is reported (success,
// refusal, the connection closing under it), giving up on a time-out and on
// the caller's word, a request that cannot start or that completes inside
// the call that starts it, and a high-level request waited for whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Pop3Prot.h"
#include "Pop3TestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

using Lines = std::vector<std::string>;

struct EndCase {
  const char* Name;
  const char* Reply;  // to STAT; empty: the server closes instead
  bool Succeeded;
  uint16_t Error;
  const char* ErrorMessage;
  TPop3ProtocolState After;
};

class Pop3WaitEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(Pop3WaitEnds, TheResultSaysHowTheRequestEnded) {
  const EndCase& K = GetParam();
  ScriptedServer S;
  LoginScript(S);
  if (*K.Reply) S.On(K.Reply).UntilClientCloses();
  else S.Expect().Close();
  S.Start();
  TPop3Cli C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  const int Before = R.Done;
  const TPop3WaitResult W = Pop3Synchronize(C, [&] { C.Stat(); });
  EXPECT_EQ(W.End, pop3WaitDone);
  EXPECT_EQ(W.Succeeded, K.Succeeded);
  EXPECT_EQ(bool(W), K.Succeeded);
  EXPECT_EQ(W.Error, K.Error);
  EXPECT_EQ(C.ErrorMessage(), K.ErrorMessage);
  EXPECT_EQ(C.ProtocolState(), K.After);
  EXPECT_EQ(C.State(), pop3Ready);
  // The completion was delivered before the wait returned, with the same word.
  ASSERT_EQ(R.Done, Before + 1);
  EXPECT_EQ(R.LastError, K.Error);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pop3WaitEnds,
                         ::testing::Values(EndCase{"Positive", "+OK 2 320\r\n", true, 0, "", pop3Transaction},
                                           EndCase{"Negative", "-ERR mailbox locked\r\n", false, 500,
                                                   "-ERR mailbox locked", pop3Transaction},
                                           // The close leaves the outcome of PASS (0): the wait still says no.
                                           EndCase{"ClosedUnderIt", "", false, 10004,
                                                   "-ERR Interrupted system call (Winsock error #10004)",
                                                   pop3Disconnected}),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.Name); });

TEST(Pop3Wait, GivingUpAbortsTheRequestWithItsOwnText) {
  struct Case {
    const char* Name;
    int32_t TimeoutMs;
    int StopAtCall;  // Proceed says no at this call (0: never)
    TPop3WaitEnd End;
    const char* Text;
  };
  for (const Case& K : {Case{"time-out", 50, 0, pop3WaitTimedOut, "426 Timeout"},
                        // No time limit at all: only Proceed can end it, so it
                        // must be asked while nothing arrives.
                        Case{"proceed", 0, 3, pop3WaitStopped, "426 Operation aborted."}}) {
    SCOPED_TRACE(K.Name);
    ScriptedServer S;
    LoginScript(S).Expect().UntilClientCloses();  // NOOP is never answered
    S.Start();
    TPop3Cli C(nullptr);
    Recorder R(C);
    Aim(C, S);
    ASSERT_TRUE(LogIn(C, R));
    TPop3WaitOptions Options;
    Options.TimeoutMs = K.TimeoutMs;
    int Calls = 0;
    const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Options.Proceed = [&] {
      ++Calls;
      if (std::chrono::steady_clock::now() > Limit) return false;  // bounded even if broken
      return K.StopAtCall == 0 || Calls < K.StopAtCall;
    };
    C.Noop();
    const TPop3WaitResult W = Pop3WaitUntilReady(C, Options);
    EXPECT_EQ(W.End, K.End);
    EXPECT_FALSE(W.Succeeded);
    EXPECT_EQ(W.Error, kPop3Aborted);
    if (K.StopAtCall) {
      EXPECT_EQ(Calls, K.StopAtCall);
    }
    EXPECT_EQ(C.ErrorMessage(), K.Text);
    EXPECT_EQ(C.State(), pop3Ready);
    EXPECT_TRUE(R.Has("SessionClosed:0")) << "the abort closed the connection";
    ASSERT_TRUE(test::PumpUntil([&] { return R.Has("RequestDone:pop3Noop:10004"); }));
  }
}

// popfetch's case: Proceed aborts the request itself (and notes why); the
// wait does not abort twice and reports the stop.
TEST(Pop3Wait, ProceedThatAbortsItself) {
  ScriptedServer S;
  LoginScript(S).Expect().UntilClientCloses();
  S.Start();
  TPop3Cli C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  TPop3WaitOptions Options;
  Options.Proceed = [&] {
    C.Abort();
    return false;
  };
  C.Noop();
  const TPop3WaitResult W = Pop3WaitUntilReady(C, Options);
  EXPECT_EQ(W.End, pop3WaitStopped);
  EXPECT_EQ(R.Only("SessionClosed").size(), 1u);
  EXPECT_EQ(C.State(), pop3Ready);
}

TEST(Pop3Wait, RequestsThatCannotStartOrEndAsTheyStart) {
  TPop3Cli C(nullptr);
  Recorder R(C);
  // Not connected: the refusal is swallowed and told.
  const TPop3WaitResult Refused = Pop3Synchronize(C, [&] { C.Noop(); });
  EXPECT_EQ(Refused.End, pop3WaitRaised);
  EXPECT_FALSE(Refused.Succeeded);
  EXPECT_EQ(Refused.Error, kPop3NegativeReply);
  EXPECT_EQ(C.ErrorMessage(), "-ERR NOOP command invalid now");
  // QUIT without a connection completes inside the call: found ready at
  // once, its OnRequestDone comes with the next dispatch.
  const TPop3WaitResult Quit = Pop3Synchronize(C, [&] { C.Quit(); });
  EXPECT_EQ(Quit.End, pop3WaitDone);
  EXPECT_TRUE(Quit.Succeeded);
  EXPECT_EQ(R.Done, 0);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.Only("RequestDone"), Lines{"RequestDone:pop3Quit:0"});
}

TEST(Pop3Wait, HighLevelRequestIsWaitedForThroughAllItsSteps) {
  ScriptedServer S;
  LoginScript(S).On("+OK 1 5\r\n").On("+OK bye\r\n").UntilClientCloses();
  S.Start();
  TPop3Cli C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.SetUserName("joe");
  C.SetPassWord("pw");
  const TPop3WaitResult W = Pop3Synchronize(C, [&] {
    C.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctStat, pop3FctQuit});
  });
  EXPECT_TRUE(W.Succeeded) << C.ErrorMessage();
  EXPECT_EQ(C.MsgCount(), 1);
  EXPECT_EQ(R.Only("RequestDone"), Lines{"RequestDone:pop3Custom:0"});
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS pw", "STAT", "QUIT"}));
}

}  // namespace

// One loop waits for two clients at once with the wait's steps: the server
// of A answers only once the loop has seen B's wait end, so A's wait must
// let B's go first; and a stop asked for A ends A alone.
TEST(Pop3Waiter, OneLoopWaitsForSeveralClients) {
  for (const bool StopA : {false, true}) {
    SCOPED_TRACE(StopA ? "A stopped" : "both answered");
    std::atomic<bool> ReleaseA{false};
    ScriptedServer SA, SB;
    LoginScript(SA)
        .Answer([&](const std::string&) {
          const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!ReleaseA && std::chrono::steady_clock::now() < Until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return std::string("+OK 1 100\r\n");
        })
        .UntilClientCloses();
    LoginScript(SB).Answer([](const std::string&) { return std::string("+OK 2 200\r\n"); }).UntilClientCloses();
    SA.Start();
    SB.Start();
    TPop3Cli A(nullptr), B(nullptr);
    Recorder RA(A), RB(B);
    Aim(A, SA);
    Aim(B, SB);
    ASSERT_TRUE(LogIn(A, RA));
    ASSERT_TRUE(LogIn(B, RB));
    TPop3WaitOptions OptionsA;
    OptionsA.TimeoutMs = 0;
    if (StopA) OptionsA.Proceed = [] { return false; };
    A.Stat();
    B.Stat();
    TPop3Waiter WA(A, OptionsA), WB(B, TPop3WaitOptions{});
    std::vector<std::string> Order;
    bool AOver = false, BOver = false;
    for (int Pass = 0; Pass < 200 && !(AOver && BOver); ++Pass) {
      WA.Dispatch();
      const bool Was = AOver || BOver;
      if (!AOver && WA.Over()) Order.push_back("A"), AOver = true;
      if (!BOver && WB.Over()) Order.push_back("B"), BOver = true, ReleaseA = true;
      if ((AOver || BOver) == Was && !Application.Terminated()) WA.Sleep();
    }
    ASSERT_TRUE(AOver && BOver);
    EXPECT_EQ(Order, (Lines{StopA ? "A" : "B", StopA ? "B" : "A"}));
    EXPECT_TRUE(WB.Result().Succeeded);
    EXPECT_EQ(B.MsgCount(), 2);
    EXPECT_EQ(WA.Result().Succeeded, !StopA);
    EXPECT_EQ(WA.Result().End, StopA ? pop3WaitStopped : pop3WaitDone);
    EXPECT_EQ(A.State(), pop3Ready);
    if (StopA) EXPECT_EQ(A.ErrorMessage(), "426 Operation aborted.");
    else EXPECT_EQ(A.MsgCount(), 1);
  }
}
