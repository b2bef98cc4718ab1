// The examples of docs/pop3.md, as the page has them, against scripted
// servers: each does what the page says it does, byte for byte on the wire.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Pop3DocExamples.h"
#include "Pop3TestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;
using namespace pop3_docs;

namespace {

using Lines = std::vector<std::string>;

// A blocking client logged in to S (greeting, USER and PASS answered by
// LoginScript).
void OpenOn(TSyncPop3Cli& C, ScriptedServer& S) {
  // Starting happens here, so a test queues its server steps before calling; the steps it adds
  // after LoginScript answer whatever the client sends once logged in.
  S.Start();
  Aim(C, S);
  C.SetUserName("joe");
  C.SetPassWord("pw");
  // A failed ASSERT returns from this helper only, so the calling test runs on with a client that
  // is not logged in.
  ASSERT_TRUE(C.OpenSync()) << C.ErrorMessage();
}

TEST(Pop3Docs, ReadFirstMessageChainsTheRequestsFromOnRequestDone) {
  {
    ScriptedServer S;
    // On the wire "..dot" carries a stuffed dot and the lone "." ends the message, so the text
    // expected below is ".dot", with LF line ends and no terminator.
    LoginScript(S).On("+OK 2 lines\r\nSubject: hi\r\n..dot\r\n.\r\n").On("+OK bye\r\n").UntilClientCloses();
    S.Start();
    TPop3Cli C(nullptr);
    Aim(C, S);
    C.SetUserName("joe");
    C.SetPassWord("pw");
    EXPECT_EQ(ReadFirstMessage(C), "Subject: hi\n.dot\n");
    EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS pw", "RETR 1", "QUIT"}));
  }
  {
    ScriptedServer S;
    // The second reply refuses PASS, so the chain ends before RETR: the result is empty and the
    // refusal stays readable in LastResponse.
    S.Send("+OK ready\r\n").On("+OK\r\n").On("-ERR [AUTH] no\r\n").UntilClientCloses();
    S.Start();
    TPop3Cli C(nullptr);
    Aim(C, S);
    EXPECT_EQ(ReadFirstMessage(C), "");
    EXPECT_EQ(C.LastResponse(), "-ERR [AUTH] no");
  }
}

TEST(Pop3Docs, ListMailboxAndSizeOfMessage) {
  {
    ScriptedServer S;
    // LIST gives the sizes and UIDL the ids; the two listings join by message, so number 1 ends up
    // with 120 and "aaa".
    LoginScript(S).On("+OK 2 messages\r\n1 120\r\n2 300\r\n.\r\n").On("+OK\r\n1 aaa\r\n2 bbb\r\n.\r\n");
    // LIST with an argument is answered on one line, without a terminating dot; the 300 in it is
    // the result of SizeOfMessage.
    S.On("+OK 2 300\r\n").UntilClientCloses();
    TSyncPop3Cli C(nullptr);
    OpenOn(C, S);
    const std::vector<TListedMessage> Listed = ListMailbox(C);
    ASSERT_EQ(Listed.size(), 2u);
    EXPECT_EQ(Listed[0].Number, 1);
    EXPECT_EQ(Listed[0].Size, 120);
    EXPECT_EQ(Listed[0].Uidl, "aaa");
    EXPECT_EQ(Listed[1].Size, 300);
    EXPECT_EQ(Listed[1].Uidl, "bbb");
    EXPECT_EQ(SizeOfMessage(C, 2), 300);
    EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS pw", "LIST", "UIDL", "LIST 2"}));
  }
  {
    // No UIDL: the sizes, without ids; a refused single listing is -1.
    ScriptedServer S;
    LoginScript(S).On("+OK\r\n1 5\r\n.\r\n").On("-ERR no UIDL\r\n").On("-ERR no such message\r\n");
    S.UntilClientCloses();
    TSyncPop3Cli C(nullptr);
    OpenOn(C, S);
    const std::vector<TListedMessage> Listed = ListMailbox(C);
    ASSERT_EQ(Listed.size(), 1u);
    EXPECT_EQ(Listed[0].Uidl, "");
    EXPECT_EQ(SizeOfMessage(C, 9), -1);
  }
}

TEST(Pop3Docs, RetrieveKeepsLongLinesWhole) {
  // One line of 204800 bytes, which cannot be expected to arrive in a single read.
  const std::string Long(200 * 1024, 'L');
  ScriptedServer S;
  LoginScript(S).On("+OK\r\n" + Long + "\r\n..x\r\nend\r\n.\r\n").UntilClientCloses();
  TSyncPop3Cli C(nullptr);
  OpenOn(C, S);
  const std::string Text = Retrieve(C, 1);
  // EXPECT_TRUE with the size as its message keeps a failure from printing both 200 KB texts.
  // Retrieve keeps CR LF line ends, unlike ReadFirstMessage.
  EXPECT_TRUE(Text == Long + "\r\n.x\r\nend\r\n") << "got " << Text.size() << " bytes";
  EXPECT_EQ(S.Commands().back(), "RETR 1");
}

TEST(Pop3Docs, CountMessagesInBlockingCalls) {
  {
    ScriptedServer S;
    LoginScript(S).On("+OK 3 900\r\n").On("+OK bye\r\n").UntilClientCloses();
    S.Start();
    TSyncPop3Cli C(nullptr);
    Aim(C, S);
    C.SetUserName("joe");
    C.SetPassWord("pw");
    EXPECT_EQ(CountMessages(C), 3);
    EXPECT_EQ(C.Timeout(), 30);
    EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS pw", "STAT", "QUIT"}));
  }
  {
    TSyncPop3Cli C(nullptr);
    C.SetHost("127.0.0.1");
    // Nothing listens on this port, so the connect is refused; -1 keeps that failure apart from an
    // empty mailbox, whose count would be 0.
    C.SetPort(std::to_string(test::UnusedLoopbackPort()));
    EXPECT_EQ(CountMessages(C), -1);
    EXPECT_EQ(C.ErrorMessage(), "-ERR Connection refused (Winsock error #10061)");
  }
}

TEST(Pop3Docs, NoopUnlessStopped) {
  ScriptedServer S;
  LoginScript(S).On("+OK\r\n").Expect().UntilClientCloses();  // the second NOOP is never answered
  S.Start();
  TPop3Cli C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  bool StopAsked = false;
  EXPECT_TRUE(NoopUnlessStopped(C, StopAsked));
  // With no reply coming, the flag is what ends the second call, and the abort costs the
  // connection as well as the request.
  StopAsked = true;
  EXPECT_FALSE(NoopUnlessStopped(C, StopAsked));
  EXPECT_EQ(C.ErrorMessage(), "426 Operation aborted.");
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected) << "the request was aborted";
}

TEST(Pop3Docs, RetrieveAllInOneBatch) {
  ScriptedServer S;
  LoginScript(S).On("+OK\r\nPIPELINING\r\n.\r\n").On("+OK 2 20\r\n");
  // Both RETRs are on the wire before the first reply.
  S.Expect().Expect().Send("+OK\r\none\r\n.\r\n-ERR gone\r\n").UntilClientCloses();
  TSyncPop3Cli C(nullptr);
  TPop3Pipeline Pipeline(C);
  OpenOn(C, S);
  std::map<int32_t, std::string> Stored;
  // The refusal of message 2 makes the whole result false, yet message 1, answered before it in
  // the same batch, is still handed to the callback.
  EXPECT_FALSE(RetrieveAll(C, Pipeline, [&](int32_t N, const std::string& Text) { Stored[N] = Text; }));
  EXPECT_EQ(Stored, (std::map<int32_t, std::string>{{1, "one\n"}}));
  EXPECT_EQ(Pipeline.PipelineDepth(), 16);
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS pw", "CAPA", "STAT", "RETR 1", "RETR 2"}));
}

TEST(Pop3Docs, AuthLoginPicksTheStrongestMechanismItMayUse) {
  struct Case {
    const char* Name;
    const char* SaslLine;
    bool Encrypted;
    const char* Mechanism;  // the one sent; "" when none may be used
  };
  for (const Case& K : {Case{"challenge-response in the clear", "SASL PLAIN CRAM-MD5", false, "CRAM-MD5"},
                        Case{"only PLAIN, not in the clear", "SASL PLAIN", false, ""},
                        Case{"PLAIN over TLS", "SASL PLAIN", true, "PLAIN"}}) {
    SCOPED_TRACE(K.Name);
    const std::string Mechanism = K.Mechanism;
    ScriptedServer S;
    S.Send("+OK ready\r\n").On(std::string("+OK\r\n") + K.SaslLine + "\r\n.\r\n");
    // CRAM-MD5 takes two exchanges: AUTH is answered with this challenge, and the client's
    // response to it with the +OK queued next. PLAIN gets that +OK straight after its AUTH line.
    if (Mechanism == "CRAM-MD5") S.On("+ " + SaslBase64Encode("<1896.697170952@postoffice.example>") + "\r\n");
    if (!Mechanism.empty()) S.On("+OK Logged in.\r\n");
    S.UntilClientCloses();
    S.Start();
    TPop3Cli C(nullptr);
    TPop3Pipeline Capabilities(C);
    Aim(C, S);
    C.SetUserName("joe");
    C.SetPassWord("pw");
    // Only connects, so that CAPA is the first command sent and no USER or PASS precedes the
    // choice of mechanism.
    ASSERT_TRUE(Pop3Synchronize(C, [&] { C.Connect(); }));
    // Encrypted is just what the example is told; the test itself sets up no TLS, even for the
    // last case.
    EXPECT_EQ(AuthLogin(C, Capabilities, K.Encrypted), !Mechanism.empty());
    // Leaves time for a stray command to reach the server, so that the check for CAPA alone means
    // something.
    test::PumpFor(50);
    const Lines Sent = S.Commands();
    ASSERT_GE(Sent.size(), 1u);
    if (Mechanism.empty()) {
      EXPECT_EQ(Sent, Lines{"CAPA"});
      continue;
    }
    EXPECT_EQ(C.ProtocolState(), pop3Transaction);
    ASSERT_GE(Sent.size(), 2u);
    // The 5 is the length of "AUTH ", so CRAM-MD5 compares 13 characters; anything after the
    // mechanism's name, such as an initial response, is left out.
    EXPECT_EQ(Sent[1].substr(0, 5 + Mechanism.size()), "AUTH " + Mechanism);
  }
}

TEST(Pop3Docs, APartOfOnesOwn) {
  ScriptedServer S;
  // The second XSTATS is refused, which shows that the same part can ask again and reports the
  // failure through the client's ErrorMessage.
  LoginScript(S).On("+OK\r\nmessages 3\r\n..dotted\r\n.\r\n").On("-ERR unknown command\r\n").UntilClientCloses();
  TSyncPop3Cli C(nullptr);
  TServerStats Stats(C);
  OpenOn(C, S);
  ASSERT_TRUE(Stats.AskSync()) << C.ErrorMessage();
  EXPECT_EQ(Stats.Lines, (Lines{"messages 3", ".dotted"}));
  EXPECT_FALSE(Stats.AskSync());
  EXPECT_EQ(C.ErrorMessage(), "-ERR unknown command");
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS pw", "XSTATS", "XSTATS"}));
}

}  // namespace
