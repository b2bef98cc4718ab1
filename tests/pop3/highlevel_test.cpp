// High-level requests: Open, the fixed step order, the failure rule, abort
// during a sequence, the empty set, a close under a pending step and a step
// that refuses to start.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pop3TestSupport.h"
#include "TestHostsFile.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

// Nothing of a sequence is left once it has ended.
void ExpectIdle(const ProbeClient& C) {
  // These probes must match after success, failure, abort and a refused start alike, so the
  // sequence tests share this check.
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_FALSE(C.SequenceActive());
  EXPECT_FALSE(C.HasStepDone());
  EXPECT_TRUE(C.PendingSteps().Empty());
}

// Open runs connect, USER and PASS as one request. The steps end internally, and only the last one
// leads to a completion, which carries the kind pop3Open.
TEST(Pop3HighLevel, OpenLogsInAsOneRequest) {
  ScriptedServer S;
  LoginScript(S).UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.SetUserName("joe");
  C.SetPassWord("pw");
  C.Open();
  EXPECT_EQ(R.Done, 0);
  ASSERT_TRUE(R.WaitDone());
  // Pumping on after the completion gives a surplus one, say from a single step, time to reach the
  // log before the exact comparison.
  test::PumpFor(10);
  EXPECT_EQ(R.Only("RequestDone"), (std::vector<std::string>{"RequestDone:pop3Open:0"}));
  // Connect, USER and PASS each end in pop3InternalReady, which makes three of them. pop3Ready
  // appears once, after the last step, so an observer never sees the client as free between two
  // steps.
  EXPECT_EQ(R.Only("State:"),
            (std::vector<std::string>{"State:pop3DnsLookup", "State:pop3Connecting", "State:pop3WaitingBanner",
                                      "State:pop3Connected", "State:pop3InternalReady", "State:pop3WaitingResponse",
                                      "State:pop3InternalReady", "State:pop3WaitingResponse", "State:pop3InternalReady",
                                      "State:pop3Ready"}));
  EXPECT_EQ(C.ProtocolState(), pop3Transaction);
  EXPECT_TRUE(R.Has("SessionConnected:0"));
  ExpectIdle(C);
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"USER joe", "PASS pw"}));
  // Connected now: a sequence with a connect step is refused.
  try {
    C.Open();
    ADD_FAILURE() << "no exception";
  } catch (const Pop3Exception& E) {
    EXPECT_EQ(E.Message(), "pop3 component already connected");
  }
  // The refusal comes as an exception out of the call, and it must not leave a half-started
  // sequence behind.
  ExpectIdle(C);
}

TEST(Pop3HighLevel, RefusedPasswordWithoutQuit) {
  ScriptedServer S;
  // The script greets, accepts USER and refuses PASS. Each On waits for one command before it
  // sends its reply.
  S.Send("+OK\r\n").On("+OK\r\n").On("-ERR [AUTH] Authentication failed.\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.Open();
  ASSERT_TRUE(R.WaitDone());
  test::PumpFor(10);
  EXPECT_EQ(R.Only("RequestDone"), (std::vector<std::string>{"RequestDone:pop3Open:500"}));
  EXPECT_EQ(C.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  // With no QUIT among the steps, a failed login leaves the connection open and the protocol where
  // the refused PASS found it.
  EXPECT_EQ(C.ProtocolState(), pop3WaitingPass);
  EXPECT_TRUE(C.SessionOpen());
  ExpectIdle(C);
}

TEST(Pop3HighLevel, RefusedPasswordWithQuit) {
  ScriptedServer S;
  S.Send("+OK\r\n").On("+OK\r\n").On("-ERR bad password\r\n").On("+OK bye\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  // PASS fails here, so STAT is skipped, but the QUIT in the set still runs. The server therefore
  // sees three commands: USER, PASS and QUIT.
  C.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctStat, pop3FctQuit});
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Custom);
  EXPECT_EQ(R.LastError, 500);
  // The error text stays that of the failed step, while LastResponse moves on to the reply to the
  // later QUIT.
  EXPECT_EQ(C.ErrorMessage(), "-ERR bad password");
  EXPECT_EQ(C.LastResponse(), "+OK bye");
  ASSERT_TRUE(test::PumpUntil([&] { return S.Commands().size() == 3; }));
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"USER ", "PASS ", "QUIT"}));
  ExpectIdle(C);
}

TEST(Pop3HighLevel, UnresolvableHostWithQuit) {
  test::TestHostsFile Hosts(test::TestHostsFile::DefaultContent(test::HostName()));
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("missing.test");
  C.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctQuit});
  ASSERT_TRUE(R.WaitDone());
  test::PumpFor(10);
  ASSERT_EQ(R.Only("RequestDone").size(), 1u);
  EXPECT_EQ(R.LastRequest, pop3Custom);
  // The test does not fix which code the failed look-up gives. It must be non-zero and agree with
  // Outcome, so the QUIT that follows has not overwritten it.
  EXPECT_NE(R.LastError, 0);
  EXPECT_EQ(R.LastError, uint16_t(C.Outcome()));
  // QUIT was requested, but there is no connection to send it on, so no command is shown.
  EXPECT_TRUE(R.Only("Display:>").empty());
  ExpectIdle(C);
}

TEST(Pop3HighLevel, DeleRunsBeforeRetrForTheSameMessage) {
  ScriptedServer S;
  LoginScript(S).On("+OK deleted\r\n").On("+OK\r\nbody\r\n.\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.SetMsgNum(4);
  // The set carries no order of its own. RETR is written first, yet DELE 4 goes out before RETR 4,
  // and the scripted replies rely on that: the first is a single line, the second has a body.
  C.HighLevelAsync(pop3Custom, {pop3FctRetr, pop3FctDele});
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"USER joe", "PASS pw", "DELE 4", "RETR 4"}));
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"body"}));
}

TEST(Pop3HighLevel, ListThenRetrWithMsgNumZero) {
  ScriptedServer S;
  LoginScript(S).On("+OK\r\n1 10\r\n2 20\r\n.\r\n").On("+OK\r\nsecond\r\n.\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.SetMsgNum(0);
  // With message number 0, LIST goes out without an argument. Its last line is "2 20", and the
  // RETR that follows asks for message 2, so the listing step sets the number the later step uses.
  C.HighLevelAsync(pop3Custom, {pop3FctRetr, pop3FctList});
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"USER joe", "PASS pw", "LIST", "RETR 2"}));
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"second"}));
}

TEST(Pop3HighLevel, EmptySet) {
  // A set holding just pop3FctNone has no step to run either, and must behave like the empty one:
  // success, with nothing displayed.
  for (TPop3FctSet Steps : {TPop3FctSet{}, TPop3FctSet{pop3FctNone}}) {
    ProbeClient C(nullptr);
    Recorder R(C);
    C.HighLevelAsync(pop3Custom, Steps);
    // Posted, not yet delivered.
    EXPECT_EQ(R.Done, 0);
    EXPECT_EQ(C.State(), pop3Ready);
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastRequest, pop3Custom);
    EXPECT_EQ(R.LastError, 0);
    EXPECT_TRUE(R.Only("Display:").empty());
    ExpectIdle(C);
  }
}

TEST(Pop3HighLevel, AbortDuringThePassOfAnOpen) {
  ScriptedServer S;
  // The script never answers PASS, which keeps that step pending until the abort.
  S.Send("+OK\r\n").On("+OK\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.Open();
  // The displayed command masks the password. Pumping stops once it is shown, so Abort hits the
  // PASS step and not an earlier one.
  ASSERT_TRUE(test::PumpUntil([&] { return R.Has("Display:> PASS ********"); }));
  C.Abort();
  EXPECT_EQ(C.State(), pop3Ready);
  ASSERT_TRUE(R.WaitDone());
  test::PumpFor(10);
  // An abort during a pending command of a sequence completes with 426, whereas a single aborted
  // command reports 10004.
  EXPECT_EQ(R.Only("RequestDone"), (std::vector<std::string>{"RequestDone:pop3Open:426"}));
  EXPECT_LT(std::find(R.Log.begin(), R.Log.end(), "SessionClosed:0"),
            std::find(R.Log.begin(), R.Log.end(), "RequestDone:pop3Open:426"));
  EXPECT_EQ(C.ErrorMessage(), "426 Operation aborted.");
  // Once the server has seen the close it has read what was sent before it, so the command list
  // can be compared.
  ASSERT_TRUE(test::PumpUntil([&] { return S.ClientClosed(); }));
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"USER ", "PASS "}));
  ExpectIdle(C);
}

TEST(Pop3HighLevel, AbortDuringTheLookupOfAnOpen) {
  test::TestHostsFile Hosts(test::TestHostsFile::DefaultContent(test::HostName()));
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("single.test");
  C.Open();
  C.Abort();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Open);
  // The code is that of the cancelled look-up, while the error text is the one for an aborted
  // sequence. The two differ here, unlike in an abort during PASS.
  EXPECT_EQ(R.LastError, 10004);
  EXPECT_EQ(C.ErrorMessage(), "426 Operation aborted.");
  ExpectIdle(C);
}

// The server closes while STAT is pending: the sequence ends at once with
// the close's code; the requested QUIT completes without a connection and
// nothing more is sent.
TEST(Pop3HighLevel, ConnectionClosesWhileAStepIsPending) {
  ScriptedServer S;
  // The last Expect takes in STAT, and the server then closes instead of replying.
  S.Send("+OK\r\n").On("+OK\r\n").On("+OK\r\n").Expect().Close();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctStat, pop3FctUidl, pop3FctQuit});
  ASSERT_TRUE(R.WaitDone());
  test::PumpFor(20);
  EXPECT_EQ(R.Only("RequestDone"), (std::vector<std::string>{"RequestDone:pop3Custom:10004"}));
  // Inside a sequence the close's code also becomes the Outcome. For a single STAT cut off the
  // same way, Outcome stays 0.
  EXPECT_EQ(C.Outcome(), 10004);
  EXPECT_EQ(C.ErrorMessage(), "-ERR Connection closed unexpectedly");
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  // UIDL and QUIT were requested too, but neither is displayed as sent after the close.
  EXPECT_EQ(R.Only("Display:>"),
            (std::vector<std::string>{"Display:> USER ", "Display:> PASS ********", "Display:> STAT"}));
  ExpectIdle(C);
  // Usable again at once.
  C.Quit();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Quit);
}

// The first step refuses to start: the caller gets the exception and no
// sequence is left behind. A later step refuses: the sequence ends with 500
// and the refusal's text, after the QUIT that was asked for.
TEST(Pop3HighLevel, StepThatRefusesToStart) {
  ScriptedServer S;
  LoginScript(S).On("+OK bye\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  try {
    // STAT is the first step and is refused because nobody is logged in. The exception is the
    // whole report: QUIT does not run, and no completion follows.
    C.HighLevelAsync(pop3Custom, {pop3FctStat, pop3FctQuit});
    ADD_FAILURE() << "no exception";
  } catch (const Pop3Exception& E) {
    EXPECT_EQ(E.Message(), "-ERR STAT command invalid now");
  }
  ExpectIdle(C);
  test::PumpFor(10);
  EXPECT_EQ(R.Done, 0);

  // A negative line count makes TOP refuse before it sends anything, so the refusal comes in the
  // fourth step, when the caller's own call has long returned and an exception could no longer
  // reach it.
  C.SetMsgLines(-1);
  C.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctTop, pop3FctQuit});
  ASSERT_TRUE(R.WaitDone());
  test::PumpFor(10);
  EXPECT_EQ(R.Only("RequestDone"), (std::vector<std::string>{"RequestDone:pop3Custom:500"}));
  EXPECT_EQ(C.ErrorMessage(), "Invalid MsgLines for TOP command");
  EXPECT_EQ(C.LastResponse(), "+OK bye");
  // TOP is missing from the commands the server got, and the QUIT after it is there.
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"USER ", "PASS ", "QUIT"}));
  ExpectIdle(C);
}

// A later step whose start raises something else than a refusal (an
// override that throws) ends the sequence the same way, without a QUIT
// when none was asked for.
TEST(Pop3HighLevel, LaterStepRaisingWithoutQuit) {
  ScriptedServer S;
  LoginScript(S).UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  // The hook throws a plain runtime_error, not a Pop3Exception. Its text still ends up as the
  // error message, with 500 as the code.
  C.BeforeStat = [] { throw std::runtime_error("stat is switched off"); };
  C.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctStat});
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 500);
  EXPECT_EQ(C.Outcome(), 500);
  EXPECT_EQ(C.ErrorMessage(), "stat is switched off");
  // No QUIT was asked for, so the failure leaves the session open and logged in.
  EXPECT_TRUE(C.SessionOpen());
  EXPECT_EQ(C.ProtocolState(), pop3Transaction);
  ExpectIdle(C);
}

// A line past the limit inside a sequence: the step fails, the requested
// QUIT is not sent on the dropped connection, and one completion ends it.
TEST(Pop3HighLevel, LineTooLongInASequence) {
  ScriptedServer S;
  // The body line has 5000 characters against a limit of 1000, while the greeting and login
  // replies stay far below it. The failure thus falls in the RETR step.
  LoginScript(S).On("+OK\r\n" + std::string(5000, 'z') + "\r\n.\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetLineLimit(1000);
  Aim(C, S);
  C.SetMsgNum(1);
  C.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctRetr, pop3FctQuit});
  ASSERT_TRUE(R.WaitDone());
  test::PumpFor(20);
  EXPECT_EQ(R.Only("RequestDone"), (std::vector<std::string>{"RequestDone:pop3Custom:500"}));
  // No part of the overlong line is handed on as a message line.
  EXPECT_TRUE(R.Lines.empty());
  EXPECT_TRUE(R.Only("Display:> QUIT").empty());
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  ExpectIdle(C);
}

}  // namespace
