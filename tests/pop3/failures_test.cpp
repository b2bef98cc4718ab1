// Every row of the failure tables: network failures, negative replies and
// the refusals of each request; Abort in every phase; the request kind read
// when the completion is delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Pop3TestSupport.h"
#include "TestHostsFile.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

std::string WinsockText(uint16_t E) {
  return "-ERR " + WSocketErrorDesc(E) + " (Winsock error #" + std::to_string(E) + ")";
}

// The position of an entry in the log (the end when it is missing).
size_t At(const Recorder& R, const std::string& Entry) {
  return size_t(std::find(R.Log.begin(), R.Log.end(), Entry) - R.Log.begin());
}

TEST(Pop3Failures, HostLookupFails) {
  test::TestHostsFile Hosts(test::TestHostsFile::DefaultContent(test::HostName()));
  ASSERT_TRUE(Hosts.Ok());
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("missing.test");
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Connect);
  ASSERT_NE(R.LastError, 0);
  EXPECT_EQ(C.LastResponse(), WinsockText(R.LastError));
  EXPECT_EQ(C.ErrorMessage(), C.LastResponse());
  EXPECT_EQ(C.Outcome(), R.LastError);
  EXPECT_EQ(C.State(), pop3Ready);
}

TEST(Pop3Failures, SocketConnectRaises) {
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("127.0.0.1");
  C.SetPort("no-such-service-name");
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 500);
  EXPECT_EQ(C.LastResponse().rfind("-ERR ESocketException: ", 0), 0u) << C.LastResponse();
  EXPECT_EQ(C.ErrorMessage(), C.LastResponse());
  EXPECT_EQ(C.Outcome(), 500);
}

TEST(Pop3Failures, TcpConnectRefused) {
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("127.0.0.1");
  C.SetPort(std::to_string(test::UnusedLoopbackPort()));
  C.SetErrorMessageForTest("-ERR earlier");
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, WSAECONNREFUSED);
  EXPECT_EQ(C.LastResponse(), WinsockText(WSAECONNREFUSED));
  // Kept: only the first error text stays.
  EXPECT_EQ(C.ErrorMessage(), "-ERR earlier");
  // The socket's close comes before the posted completion.
  EXPECT_LT(At(R, "SessionClosed:0"), At(R, "RequestDone:pop3Connect:10061"));
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_FALSE(C.SessionOpen());
}

TEST(Pop3Failures, NegativeGreeting) {
  ScriptedServer S;
  S.Send("-ERR busy\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_TRUE(R.Has("Display:< -ERR busy"));
  EXPECT_EQ(C.ErrorMessage(), "-ERR busy");
  EXPECT_EQ(C.Outcome(), 500);
  EXPECT_LT(At(R, "SessionClosed:0"), At(R, "RequestDone:pop3Connect:10004"));
  EXPECT_FALSE(R.Has("SessionConnected:0"));
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
}

TEST(Pop3Failures, SessionClosesWhileACommandIsPending) {
  ScriptedServer S;
  LoginScript(S).Expect().Close();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.Stat();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Stat);
  EXPECT_EQ(R.LastError, 10004);
  EXPECT_EQ(C.Outcome(), 0);
  EXPECT_EQ(C.LastResponse(), "+OK");
  EXPECT_EQ(C.ErrorMessage(), "");
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  // Without a connection a command is refused, QUIT completes at once.
  EXPECT_THROW(C.User(), Pop3Exception);
  C.Quit();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Quit);
  EXPECT_EQ(R.LastError, 0);
}

TEST(Pop3Failures, ReplyWithoutAHandlerRaisesInsideTheNotification) {
  ScriptedServer S;
  LoginScript(S).Expect().Gate().Send("+OK 1 2\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.Stat();
  C.ClearNext();
  S.Release();
  ASSERT_TRUE(test::PumpUntil([&] { return C.LastResponse() == "+OK 1 2"; }));
  EXPECT_EQ(C.ErrorMessage(), "");
  EXPECT_EQ(C.State(), pop3WaitingResponse);
  C.Abort();
}

// Refusals: each raises Pop3Exception with its text before anything is
// sent and leaves the engine state alone; the "invalid now" texts are also
// put in ErrorMessage and shown.
TEST(Pop3Failures, RefusedRequests) {
  ScriptedServer S;
  S.Send("+OK no stamp\r\n").Expect().Gate().Send("+OK\r\n").On("+OK\r\n").Expect().Gate().Send("+OK 1 1\r\n");
  S.UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.SetUserName("joe");

  struct Refusal {
    const char* Name;
    std::function<void()> Call;
    std::string Text;
    bool Shown;
  };
  auto Check = [&](const std::vector<Refusal>& Rows) {
    for (const Refusal& K : Rows) {
      SCOPED_TRACE(K.Name);
      const TPop3State Before = C.State();
      const size_t Sent = S.RawInput().size();
      C.SetErrorMessageForTest("");
      try {
        K.Call();
        ADD_FAILURE() << "no exception";
      } catch (const Pop3Exception& E) {
        EXPECT_EQ(E.Message(), K.Text);
      }
      EXPECT_EQ(C.State(), Before);
      EXPECT_EQ(C.ErrorMessage(), K.Shown ? K.Text : "");
      EXPECT_EQ(R.Has("Display:" + K.Text), K.Shown);
      test::PumpFor(5);
      EXPECT_EQ(S.RawInput().size(), Sent);
    }
  };

  // Not connected.
  Check({{"USER", [&] { C.User(); }, "POP3 component not connected", false},
         {"PASS", [&] { C.Pass(); }, "POP3 component not connected", false},
         {"RPOP", [&] { C.RPop(); }, "POP3 component not connected", false},
         {"APOP", [&] { C.APop(); }, "-ERR APOP command invalid now", true},
         {"STAT", [&] { C.Stat(); }, "-ERR STAT command invalid now", true},
         {"TOP with MsgLines -1",
          [&] {
            C.SetMsgLines(-1);
            C.Top();
          },
          "Invalid MsgLines for TOP command", false}});
  C.SetMsgLines(0);

  ASSERT_TRUE((C.Connect(), R.WaitDone()));
  Check({{"Connect again", [&] { C.Connect(); }, "POP3 component already connected", false},
         {"APOP without a stamp", [&] { C.APop(); }, "-ERR Server do not support APOP (no timestamp)", true}});

  // USER pending: the engine is busy.
  C.User();
  ASSERT_TRUE(test::PumpUntil([&] { return S.Commands().size() == 1; }));
  Check({{"Connect", [&] { C.Connect(); }, "POP3 component not ready", false},
         {"Open", [&] { C.Open(); }, "pop3 component already connected", false},
         {"USER", [&] { C.User(); }, "POP3 component not ready", false},
         {"PASS", [&] { C.Pass(); }, "POP3 component not ready", false},
         {"RPOP", [&] { C.RPop(); }, "POP3 component not ready", false},
         {"QUIT", [&] { C.Quit(); }, "POP3 component not ready", false},
         {"high-level", [&] { C.HighLevelAsync(pop3Custom, {pop3FctNoop}); }, "POP3 component not ready", false}});
  S.Release();
  ASSERT_TRUE(R.WaitDone());

  Check({{"USER while waiting for PASS", [&] { C.User(); }, "-ERR USER command invalid now", true},
         {"APOP while waiting for PASS", [&] { C.APop(); }, "-ERR APOP command invalid now", true},
         {"NOOP before login", [&] { C.Noop(); }, "-ERR NOOP command invalid now", true}});
  ASSERT_TRUE((C.Pass(), R.WaitDone()));
  ASSERT_EQ(C.ProtocolState(), pop3Transaction);

  Check({{"USER", [&] { C.User(); }, "-ERR USER command invalid now", true},
         {"PASS", [&] { C.Pass(); }, "-ERR PASS command invalid now", true},
         {"RPOP", [&] { C.RPop(); }, "-ERR RPOP command invalid now", true}});

  // STAT pending: every transaction command is refused as not ready.
  C.Stat();
  ASSERT_TRUE(test::PumpUntil([&] { return S.Commands().size() == 3; }));
  std::vector<Refusal> Busy;
  const std::vector<std::pair<const char*, std::function<void()>>> Commands = {
      {"STAT", [&] { C.Stat(); }}, {"LIST", [&] { C.List(); }}, {"UIDL", [&] { C.Uidl(); }},
      {"RETR", [&] { C.Retr(); }}, {"TOP", [&] { C.Top(); }},   {"DELE", [&] { C.Dele(); }},
      {"NOOP", [&] { C.Noop(); }}, {"LAST", [&] { C.Last(); }}, {"RSET", [&] { C.RSet(); }}};
  for (const auto& [Name, Call] : Commands) Busy.push_back({Name, Call, "POP3 component not ready", false});
  Check(Busy);
  S.Release();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Stat);
  EXPECT_EQ(R.LastError, 0);
}

// Abort while the name is looked up, while the connection is made, while a
// command is pending, and with nothing pending.
TEST(Pop3Abort, DuringTheLookup) {
  test::TestHostsFile Hosts(test::TestHostsFile::DefaultContent(test::HostName()));
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("single.test");
  C.Connect();
  EXPECT_EQ(C.State(), pop3DnsLookup);
  C.Abort();
  EXPECT_EQ(C.State(), pop3Ready);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Connect);
  EXPECT_EQ(R.LastError, 10004);
  EXPECT_EQ(C.LastResponse(), WinsockText(10004));
  test::PumpFor(20);
  EXPECT_EQ(R.Done, 1);
  EXPECT_EQ(R.Only("State:"), (std::vector<std::string>{"State:pop3DnsLookup", "State:pop3Abort", "State:pop3Ready"}));
}

// The look-up has already finished (its result queued, not yet handled)
// when Abort cancels it: the socket refuses the cancel and drops the
// result; the connect still ends once, as a cancelled one.
TEST(Pop3Abort, JustAfterTheLookupFinished) {
  test::TestHostsFile Hosts(test::TestHostsFile::DefaultContent(test::HostName()));
  ProbeClient C(nullptr);
  Recorder R(C);
  C.SetHost("single.test");
  C.Connect();
  // Not pumped: until the look-up's result waits in the socket's queue.
  MSG Queued;
  bool Finished = false;
  for (int I = 0; I < 10000 && !Finished; ++I) {
    Finished =
        PeekMessageA(&Queued, C.CtrlSocket()->Handle(), WM_ASYNCGETHOSTBYNAME, WM_ASYNCGETHOSTBYNAME, PM_NOREMOVE) != 0;
    if (!Finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(Finished) << "the look-up's result never arrived";
  EXPECT_EQ(C.State(), pop3DnsLookup);
  EXPECT_NO_THROW(C.Abort());
  EXPECT_EQ(C.State(), pop3Ready);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Connect);
  EXPECT_EQ(R.LastError, 10004);
  test::PumpFor(20);
  EXPECT_EQ(R.Done, 1);
  // The client is usable again.
  C.Quit();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
}

TEST(Pop3Abort, WhileConnecting) {
  ScriptedServer S;
  S.UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.Connect();
  // A dotted address needs no look-up: the socket is connecting already.
  EXPECT_EQ(C.State(), pop3Connecting);
  C.Abort();
  EXPECT_EQ(C.State(), pop3Ready);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Connect);
  EXPECT_EQ(R.LastError, 10004);
  test::PumpFor(20);
  EXPECT_EQ(R.Done, 1);
}

TEST(Pop3Abort, WhileACommandIsPendingAndWithNothingPending) {
  ScriptedServer S;
  LoginScript(S).Expect().UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.Stat();
  C.Abort();
  EXPECT_EQ(C.State(), pop3Ready);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Stat);
  EXPECT_EQ(R.LastError, 10004);
  EXPECT_LT(At(R, "SessionClosed:0"), At(R, "RequestDone:pop3Stat:10004"));
  EXPECT_TRUE(test::PumpUntil([&] { return S.ClientClosed(); }));

  // Connected and idle: the close fires, no completion.
  ScriptedServer S2;
  S2.Send("+OK\r\n").UntilClientCloses();
  S2.Start();
  Aim(C, S2);
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  const int Done = R.Done;
  const size_t Closes = R.Only("SessionClosed").size();
  C.Abort();
  EXPECT_EQ(R.Only("SessionClosed").size(), Closes + 1);
  test::PumpFor(20);
  EXPECT_EQ(R.Done, Done);
  EXPECT_EQ(C.State(), pop3Ready);
}

// The completion is reported with the kind current when it is delivered:
// one still queued when the next request starts carries the new kind.
TEST(Pop3Delivery, KindIsReadWhenTheCompletionIsDelivered) {
  ScriptedServer S;
  S.Send("+OK\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.Quit();  // not connected: completes at once, its message is queued
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_EQ(R.Done, 0);
  C.Connect();
  ASSERT_TRUE(R.WaitCount(2));
  EXPECT_EQ(R.Only("RequestDone"),
            (std::vector<std::string>{"RequestDone:pop3Connect:0", "RequestDone:pop3Connect:0"}));
}

}  // namespace
