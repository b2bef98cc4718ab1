// TPipelinedPop3Cli against the scripted server: CAPA, commands on the wire
// ahead of their replies (and not with a depth of 1), replies in order
// through the engine's own handling, negative replies inside a batch, and a
// connection lost in the middle.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>

#include "Pop3Pipeline.h"
#include "Pop3TestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

// One call of OnBatchReply, kept by value because the fixture clears its text buffer after each
// reply.
struct Reply {
  TPop3BatchCommand command;
  int32_t num;
  uint16_t error;
  std::string text;  // the message lines of a RETR/TOP, joined with '|'
};

// Members are destroyed in reverse order, so the recorder goes before the client it is attached
// to, and the client before the server.
class Pipeline : public ::testing::Test {
 protected:
  ScriptedServer S;
  TPipelinedPop3Cli C{nullptr};
  std::unique_ptr<Recorder> R;
  std::vector<Reply> Replies;
  std::string Text;

  void SetUp() override {
    // The recorder is built before the handlers below are assigned, so they stay in force even
    // where it hooks the same event.
    R = std::make_unique<Recorder>(C);
    C.OnMessageBegin = [this](TObject*) { Text.clear(); };
    C.OnMessageLine = [this](TObject*) { Text += C.CurrentLine() + "|"; };
    C.OnBatchReply = [this](TObject*, TPop3BatchCommand Cmd, int32_t N, uint16_t E) {
      Replies.push_back({Cmd, N, E, Text});
      // Cleared here as well as at the start of a message, so a reply without a message, such as
      // -ERR, never reports the lines of an earlier one.
      Text.clear();
    };
  }

  // Greeting, USER and PASS answered; the client is in the transaction state.
  void LoggedIn() { S.Send("+OK ready\r\n").On("+OK\r\n").On("+OK\r\n"); }
  // Needs LoggedIn scripted and the server started beforehand. A failed ASSERT leaves only this
  // helper, and the calling test runs on.
  void Login() {
    Aim(C, S);
    C.SetUserName("u");
    C.SetPassWord("p");
    C.Connect();
    ASSERT_TRUE(R->WaitDone());
    C.User();
    ASSERT_TRUE(R->WaitDone());
    C.Pass();
    ASSERT_TRUE(R->WaitDone());
    ASSERT_EQ(C.ProtocolState(), pop3Transaction);
  }
};

}  // namespace

TEST_F(Pipeline, CapabilitiesBeforeLogin) {
  S.Send("+OK ready\r\n").On("+OK list\r\nUSER\r\nPipelining\r\nSASL PLAIN\r\n.\r\n").On("-ERR no CAPA now\r\n");
  S.Start();
  Aim(C, S);
  C.Connect();
  ASSERT_TRUE(R->WaitDone());
  C.Capa();
  ASSERT_TRUE(R->WaitDone());
  EXPECT_EQ(R->LastRequest, pop3Custom);
  EXPECT_EQ(R->LastError, 0);
  EXPECT_EQ(C.Capabilities(), (std::vector<std::string>{"USER", "Pipelining", "SASL PLAIN"}));
  // Names match without regard to case, and "sasl" below finds "SASL PLAIN" by its first word
  // alone.
  EXPECT_TRUE(C.HasCapability("PIPELINING"));
  EXPECT_TRUE(C.HasCapability("sasl"));
  EXPECT_FALSE(C.HasCapability("STLS"));
  EXPECT_EQ(C.ProtocolState(), pop3WaitingUser) << "CAPA leaves the state alone";
  C.Capa();
  ASSERT_TRUE(R->WaitDone());
  EXPECT_EQ(R->LastError, 500);
  // The refused second CAPA also drops the list gained from the first.
  EXPECT_TRUE(C.Capabilities().empty());
}

TEST_F(Pipeline, CommandsGoOutAheadOfTheirReplies) {
  LoggedIn();
  // All three commands must be there before the first reply is sent.
  S.Expect().Expect().Expect();
  // Three replies in one send: a message, a single -ERR line with no closing dot, and another
  // message. The client has to find each boundary itself.
  S.Send("+OK 10 octets\r\na\r\n..b\r\n.\r\n-ERR no such message\r\n+OK\r\nc\r\n.\r\n");
  S.On("+OK deleted\r\n");  // the DELE queued from a reply
  S.UntilClientCloses();
  S.Start();
  Login();
  // With a smaller depth the client would hold back a command while the server holds back its
  // first reply, and neither would move.
  C.SetPipelineDepth(3);
  C.QueueRetr(1);
  C.QueueRetr(9);
  C.QueueTop(2, 0);
  bool queuedDele = false;
  // A copy of the fixture's handler, called from the new one so that Replies is still filled.
  auto base = C.OnBatchReply;
  C.OnBatchReply = [&](TObject* Sender, TPop3BatchCommand Cmd, int32_t N, uint16_t E) {
    base(Sender, Cmd, N, E);
    EXPECT_EQ(C.MsgNum(), N);
    // The flag limits this to the first good RETR. DELE 1 is queued while RETR 9 and TOP are still
    // unanswered, so it goes out last.
    if (!queuedDele && Cmd == pop3BatchRetr && E == 0) {
      queuedDele = true;
      C.QueueDele(N);
    }
  };
  C.StartBatch();
  ASSERT_TRUE(R->WaitDone());
  EXPECT_EQ(R->LastRequest, pop3Custom);
  EXPECT_EQ(R->LastError, 500) << "the first error of the batch";
  // The error on RETR 9 does not stop the batch: TOP and the late DELE still get their replies.
  ASSERT_EQ(Replies.size(), 4u);
  EXPECT_EQ(Replies[0].command, pop3BatchRetr);
  EXPECT_EQ(Replies[0].text, "a|.b|") << "dot-unstuffed by the engine";
  EXPECT_EQ(Replies[0].error, 0);
  EXPECT_EQ(Replies[1].num, 9);
  EXPECT_EQ(Replies[1].error, 500);
  EXPECT_EQ(Replies[2].command, pop3BatchTop);
  EXPECT_EQ(Replies[2].text, "c|");
  EXPECT_EQ(Replies[3].command, pop3BatchDele);
  EXPECT_EQ(Replies[3].num, 1);
  EXPECT_EQ(Replies[3].error, 0);
  EXPECT_FALSE(C.BatchActive());
  EXPECT_EQ(C.State(), pop3Ready);
  auto cmds = S.Commands();
  ASSERT_GE(cmds.size(), 6u);
  // Skips USER and PASS, the first two commands of the session.
  EXPECT_EQ(std::vector<std::string>(cmds.begin() + 2, cmds.begin() + 6),
            (std::vector<std::string>{"RETR 1", "RETR 9", "TOP 2 0", "DELE 1"}));
  EXPECT_TRUE(R->Has("Display:> RETR 9"));
}

// A message line far past the limit, split into pieces, leaves the batch in
// step: the next reply (a refusal) and the message after it are read right.
TEST_F(Pipeline, LongLinesInPiecesKeepTheBatchInStep) {
  const std::string Long(3 << 20, 'L');
  LoggedIn();
  S.Expect().Expect().Expect();
  S.Send("+OK\r\n..." + Long + "\r\nend\r\n.\r\n-ERR gone\r\n+OK\r\nshort\r\n.\r\n");
  S.UntilClientCloses();
  S.Start();
  Login();
  C.SetLineLimit(1024);
  C.SetSplitLongLines(true);
  C.OnMessageLine = [this](TObject*) { Text += C.CurrentLine() + (C.LineContinues() ? "" : "|"); };
  C.SetPipelineDepth(3);
  C.QueueRetr(1);
  C.QueueRetr(2);
  C.QueueRetr(3);
  C.StartBatch();
  ASSERT_TRUE(R->WaitDone(20000));
  ASSERT_EQ(Replies.size(), 3u);
  EXPECT_EQ(Replies[0].error, 0);
  EXPECT_TRUE(Replies[0].text == ".." + Long + "|end|") << "the stuffed dot of the line's start only, once";
  EXPECT_EQ(Replies[1].error, 500);
  EXPECT_EQ(Replies[2].error, 0);
  EXPECT_EQ(Replies[2].text, "short|");
  EXPECT_EQ(C.ProtocolState(), pop3Transaction);
}

TEST_F(Pipeline, DepthOneWaitsForEachReply) {
  LoggedIn();
  S.Expect().Gate().Send("+OK\r\nx\r\n.\r\n").On("+OK\r\ny\r\n.\r\n").UntilClientCloses();
  S.Start();
  Login();
  // No depth is set in this test, so it exercises the client's default.
  C.QueueRetr(1);
  C.QueueRetr(2);
  C.StartBatch();
  // The server holds its first reply: the second command must not come.
  test::PumpFor(200);
  EXPECT_EQ(S.Commands().size(), 3u) << "USER, PASS and RETR 1 only";
  // The batch cannot complete before this, as the gate holds back the reply to RETR 1.
  S.Release();
  ASSERT_TRUE(R->WaitDone());
  EXPECT_EQ(R->LastError, 0);
  ASSERT_EQ(Replies.size(), 2u);
  EXPECT_EQ(Replies[0].text, "x|");
  EXPECT_EQ(Replies[1].text, "y|");
}

TEST_F(Pipeline, ConnectionLostInTheMiddleEndsTheBatchOnce) {
  LoggedIn();
  // The server reads two commands, answers the first in full and breaks off inside a line of the
  // second.
  S.Expect().Expect().Send("+OK\r\nfirst\r\n.\r\n+OK\r\nhalf of the sec").Close();
  S.Start();
  Login();
  C.SetPipelineDepth(8);
  for (int n = 1; n <= 5; ++n) C.QueueRetr(n);
  C.StartBatch();
  ASSERT_TRUE(R->WaitDone());
  EXPECT_EQ(R->LastError, 10004);
  // Keeps dispatching after the completion so that a second one, if posted, would show in the
  // count below.
  test::PumpFor(100);
  EXPECT_EQ(R->Only("RequestDone").size(), 4u) << "connect, USER, PASS and the batch, each once";
  // Message 1 came whole and message 2 was cut off, so it reports 10004. Numbers 3 to 5 get no
  // reply event and are dropped from the queue.
  ASSERT_EQ(Replies.size(), 2u);
  EXPECT_EQ(Replies[0].error, 0);
  EXPECT_EQ(Replies[0].text, "first|");
  EXPECT_EQ(Replies[1].num, 2);
  EXPECT_EQ(Replies[1].error, 10004);
  EXPECT_EQ(C.BatchPending(), 0u);
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
}

TEST_F(Pipeline, RefusedOutsideTheTransactionState) {
  S.Send("+OK ready\r\n").UntilClientCloses();
  S.Start();
  Aim(C, S);
  C.Connect();
  ASSERT_TRUE(R->WaitDone());
  // Queuing is accepted before the login; it is StartBatch that checks the state and throws,
  // leaving the client ready.
  C.QueueRetr(1);
  EXPECT_THROW(C.StartBatch(), Pop3Exception);
  EXPECT_EQ(C.ErrorMessage(), "-ERR batch commands invalid now");
  EXPECT_EQ(C.State(), pop3Ready);
}

// The window is refilled once half of it is answered, with every command
// that fits in one write, not one small write per reply.
TEST_F(Pipeline, WindowRefillsAtHalfWithTheCommandsTogether) {
  const std::string Msg = "+OK\r\nx\r\n.\r\n";
  LoggedIn();
  S.Expect().Expect().Expect().Expect().Send(Msg).Gate().Send(Msg);
  S.Expect().Expect().Send(Msg + Msg + Msg + Msg).UntilClientCloses();
  S.Start();
  Login();
  C.SetPipelineDepth(4);
  for (int n = 1; n <= 6; ++n) C.QueueRetr(n);
  C.StartBatch();
  // One reply of four: three still on the wire, more than half the window.
  test::PumpFor(200);
  EXPECT_EQ(S.Commands().size(), 6u) << "USER, PASS and RETR 1 to 4 only";
  S.Release();
  ASSERT_TRUE(R->WaitDone());
  EXPECT_EQ(R->LastError, 0);
  ASSERT_EQ(Replies.size(), 6u);
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(Replies[size_t(n - 1)].num, n) << "in order";
  // RETR 5 and 6 went out together, after the second reply.
  const auto at = [&](const std::string& Entry) {
    return std::find(R->Log.begin(), R->Log.end(), Entry) - R->Log.begin();
  };
  EXPECT_EQ(at("Display:> RETR 6"), at("Display:> RETR 5") + 1);
  EXPECT_GT(at("Display:> RETR 5"), at("Display:< +OK"));
}

// How many commands go out before the first reply, for each bound.
TEST_F(Pipeline, WindowIsBoundedByCommandsAndBytes) {
  struct Case {
    const char* name;
    int32_t depth;
    uint32_t commandBytes;
    uint64_t replyBytes;
    size_t window;
  };
  const Case Cases[] = {
      {"depth", 3, 4096, 0, 3},
      {"command bytes (8 each)", 8, 20, 0, 2},
      {"one command however long", 8, 4, 0, 1},
      {"reply bytes (60 each) beyond the one being read", 8, 0, 130, 3},
      {"one more behind the one being read, however large", 8, 0, 10, 2},
  };
  const std::string Msg = "+OK\r\nx\r\n.\r\n";
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.name);
    ScriptedServer Srv;
    TPipelinedPop3Cli Cli{nullptr};
    Recorder Rec(Cli);
    size_t Answered = 0;
    Cli.OnBatchReply = [&](TObject*, TPop3BatchCommand, int32_t, uint16_t) { ++Answered; };
    Srv.Send("+OK ready\r\n").On("+OK\r\n").On("+OK\r\n");
    for (size_t i = 0; i < K.window; ++i) Srv.Expect();
    Srv.Gate();
    for (size_t i = 0; i < K.window; ++i) Srv.Send(Msg);
    for (size_t i = K.window; i < 6; ++i) Srv.Answer([Msg](const std::string&) { return Msg; });
    Srv.UntilClientCloses();
    Srv.Start();
    Aim(Cli, Srv);
    ASSERT_TRUE(LogIn(Cli, Rec, "u", "p"));
    Cli.SetPipelineDepth(K.depth);
    Cli.SetPipelineCommandBytes(K.commandBytes);
    Cli.SetPipelineReplyBytes(K.replyBytes);
    for (int n = 1; n <= 6; ++n) Cli.QueueRetr(n, 60);
    Cli.StartBatch();
    test::PumpFor(200);
    EXPECT_EQ(Srv.Commands().size(), 2 + K.window);
    Srv.Release();
    ASSERT_TRUE(Rec.WaitDone());
    EXPECT_EQ(Rec.LastError, 0);
    EXPECT_EQ(Answered, 6u) << "every command went out in the end";
  }
}

// A batch turns Nagle off on the connection, unless told not to.
TEST_F(Pipeline, BatchSetsNoDelayUnlessTurnedOff) {
  for (const bool NoDelay : {true, false}) {
    SCOPED_TRACE(NoDelay ? "NoDelay" : "left alone");
    ScriptedServer Srv;
    TPipelinedPop3Cli Cli{nullptr};
    Recorder Rec(Cli);
    Srv.Send("+OK ready\r\n").On("+OK\r\n").On("+OK\r\n").On("+OK\r\nx\r\n.\r\n").UntilClientCloses();
    Srv.Start();
    Aim(Cli, Srv);
    ASSERT_TRUE(LogIn(Cli, Rec, "u", "p"));
    const auto Option = [&] {
      int32_t V = -1;
      int L = int(sizeof V);
      WSocket_getsockopt(Cli.CtrlSocket()->HSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&V), &L);
      return V;
    };
    EXPECT_EQ(Option(), 0) << "the connection starts with Nagle on";
    Cli.SetNoDelay(NoDelay);
    Cli.QueueRetr(1);
    Cli.StartBatch();
    ASSERT_TRUE(Rec.WaitDone());
    EXPECT_EQ(Rec.LastError, 0);
    EXPECT_EQ(Option() != 0, NoDelay);
  }
}
