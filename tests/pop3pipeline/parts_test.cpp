// The pipelining part on clients other than TPipelinedPop3Cli, and parts
// together on one client, against the scripted server: CAPA and batches in
// blocking calls, an empty batch, a part's request refused while another
// part's runs (which must keep running), the part or the client going first,
// and the TLS, pipelining and AUTH parts sharing a blocking client (AUTH
// reads the pipeline part's capabilities; STLS refuses bytes sent after its
// +OK).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Pop3Pipeline.h"
#include "Pop3Prot.h"
#include "Pop3TestSupport.h"
#if defined(BRELVIK_TEST_POP3TLS)
#include "Pop3Auth.h"
#include "Pop3Tls.h"
#endif

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

using Lines = std::vector<std::string>;

TEST(Pop3PipelinePart, CapaAndBatchesInBlockingCallsOnTheSyncClient) {
  ScriptedServer S;
  LoginScript(S).On("+OK\r\nPIPELINING\r\nUIDL\r\n.\r\n");
  S.Expect().Expect().Expect().Send("+OK\r\none\r\n.\r\n+OK\r\ntwo\r\n.\r\n+OK deleted\r\n");
  S.On("-ERR no such message\r\n").UntilClientCloses();
  S.Start();
  TSyncPop3Cli C(nullptr);
  Recorder R(C);
  TPop3Pipeline P(C);
  Aim(C, S);
  C.SetUserName("joe");
  C.SetPassWord("pw");
  ASSERT_TRUE(C.OpenSync()) << C.ErrorMessage();
  ASSERT_TRUE(P.CapaSync()) << C.ErrorMessage();
  EXPECT_EQ(P.Capabilities(), (Lines{"PIPELINING", "UIDL"}));
  EXPECT_EQ(R.LastRequest, pop3Custom);

  std::vector<std::string> Replies;
  P.OnBatchReply = [&](TObject* Sender, TPop3BatchCommand, int32_t N, uint16_t E) {
    EXPECT_EQ(Sender, &C);
    Replies.push_back(std::to_string(N) + ":" + std::to_string(E));
  };
  P.SetPipelineDepth(3);
  P.QueueRetr(1);
  P.QueueRetr(2);
  P.QueueDele(1);
  const int Before = R.Done;
  ASSERT_TRUE(P.StartBatchSync()) << C.ErrorMessage();
  EXPECT_EQ(R.Done, Before + 1) << "one completion, delivered before the call returned";
  EXPECT_EQ(Replies, (Lines{"1:0", "2:0", "1:0"}));
  EXPECT_EQ(R.Lines, (Lines{"one", "two"}));
  // A refused command makes the batch's blocking call false, with the
  // server's reply as the text.
  P.QueueRetr(9);
  EXPECT_FALSE(P.StartBatchSync());
  EXPECT_EQ(C.ErrorMessage(), "-ERR no such message");
  EXPECT_EQ(Replies.back(), "9:500");
  // Nothing queued: done at once, nothing sent.
  EXPECT_TRUE(P.StartBatchSync());
  test::PumpFor(50);
  EXPECT_EQ(S.Commands(), (Lines{"USER joe", "PASS pw", "CAPA", "RETR 1", "RETR 2", "DELE 1", "RETR 9"}));
}

// While one part's request runs, another part's is refused as the client's
// own would be, and the running one is neither disturbed nor taken for the
// refused one's.
TEST(Pop3PipelinePart, ARequestRefusedWhileAnotherPartsRuns) {
  ScriptedServer S;
  LoginScript(S).Expect().Gate().Send("+OK\r\nbody\r\n.\r\n").UntilClientCloses();
  S.Start();
  TPop3Cli C(nullptr);
  Recorder R(C);
  TPop3Pipeline Batch(C);
  TPop3Pipeline Other(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  Batch.QueueRetr(1);
  Batch.StartBatch();
  EXPECT_TRUE(Batch.RequestPending());
  EXPECT_THROW(Other.Capa(), Pop3Exception);
  EXPECT_FALSE(Other.RequestPending());
  EXPECT_TRUE(Batch.RequestPending());
  S.Release();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
  EXPECT_EQ(R.Lines, Lines{"body"});
  EXPECT_FALSE(Batch.RequestPending());
}

TEST(Pop3PipelinePart, PartAndClientLifetimes) {
  {
    // The part going while its batch waits for replies: nothing else could
    // read them, so the connection goes, and the batch ends once.
    ScriptedServer S;
    LoginScript(S).Expect().Expect().UntilClientCloses();
    S.Start();
    TPop3Cli C(nullptr);
    Recorder R(C);
    auto P = std::make_unique<TPop3Pipeline>(C);
    Aim(C, S);
    ASSERT_TRUE(LogIn(C, R));
    P->SetPipelineDepth(2);
    P->QueueRetr(1);
    P->QueueRetr(2);
    P->StartBatch();
    ASSERT_TRUE(test::PumpUntil([&] { return S.Commands().size() == 4; }));
    P.reset();
    EXPECT_TRUE(R.Has("SessionClosed:0"));
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.Only("RequestDone").back(), "RequestDone:pop3Custom:10004");
    test::PumpFor(50);
    EXPECT_EQ(R.Only("RequestDone:pop3Custom").size(), 1u);
  }
  {
    // The client going first leaves the part idle.
    auto C = std::make_unique<TPop3Cli>(nullptr);
    TPop3Pipeline P(*C);
    EXPECT_EQ(P.Client(), C.get());
    C.reset();
    EXPECT_EQ(P.Client(), nullptr);
    EXPECT_THROW(P.Capa(), Pop3Exception);
    EXPECT_FALSE(P.CapaSync());
    EXPECT_FALSE(P.RequestPending());
  }
}

#if defined(BRELVIK_TEST_POP3TLS)
// Three parts on one blocking client. The AUTH part finds the server's SASL
// line in the pipeline part's capabilities and sends PLAIN's first message
// on the AUTH line; STLS on a plain scripted server is refused for the bytes
// that came after its +OK, before any handshake.
TEST(Pop3Parts, TlsPipeliningAndAuthShareABlockingClient) {
  const std::string Plain = SaslBase64Encode(std::string("\0joe\0pw", 7));
  {
    ScriptedServer S;
    S.Send("+OK ready\r\n").On("+OK\r\nSASL PLAIN\r\nPIPELINING\r\n.\r\n").On("+OK Logged in.\r\n");
    S.On("+OK 1 5\r\n").UntilClientCloses();
    S.Start();
    TSyncPop3Cli C(nullptr);
    Recorder R(C);
    TPop3Tls Tls(C);
    TPop3Pipeline Pipeline(C);
    TPop3Auth Auth(C);
    Aim(C, S);
    C.SetUserName("joe");
    C.SetPassWord("pw");
    Auth.SetMechanism("PLAIN");
    ASSERT_TRUE(C.ConnectSync()) << C.ErrorMessage();
    EXPECT_FALSE(Tls.Active());
    ASSERT_TRUE(Pipeline.CapaSync());
    EXPECT_TRUE(Auth.ServerListsSasl());
    ASSERT_TRUE(Auth.AuthSync()) << C.ErrorMessage();
    ASSERT_TRUE(C.StatSync()) << C.ErrorMessage();
    EXPECT_EQ(C.MsgCount(), 1);
    EXPECT_EQ(S.Commands(), (Lines{"CAPA", "AUTH PLAIN " + Plain, "STAT"}));
    EXPECT_TRUE(R.Has("Display:> AUTH PLAIN ********"));
  }
  {
    ScriptedServer S;
    S.Send("+OK ready\r\n").On("+OK Begin TLS\r\n+OK injected\r\n").UntilClientCloses();
    S.Start();
    TSyncPop3Cli C(nullptr);
    Recorder R(C);
    TPop3Tls Tls(C);
    TPop3Pipeline Pipeline(C);
    Aim(C, S);
    ASSERT_TRUE(C.ConnectSync()) << C.ErrorMessage();
    // The server sends both lines in one write: the second is there when
    // the first is read.
    EXPECT_FALSE(Tls.StlsSync());
    EXPECT_EQ(C.ErrorMessage(), "-ERR Data after the STLS reply");
    EXPECT_FALSE(Tls.Active());
    EXPECT_TRUE(test::PumpUntil([&] { return R.Has("SessionClosed:0"); }));
    EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  }
}

// A socket takes one stream filter: a second TLS part is refused at once
// and leaves the client as it was.
TEST(Pop3Parts, ASecondTlsPartIsRefused) {
  ScriptedServer S;
  S.Send("+OK ready\r\n").On("+OK\r\n").UntilClientCloses();
  S.Start();
  TTlsPop3Cli C(nullptr);
  EXPECT_THROW(TPop3Tls Second(C), ESocketException);
  Aim(C, S);
  ASSERT_TRUE(Pop3Synchronize(C, [&] { C.Connect(); }));
  C.SetUserName("joe");
  EXPECT_TRUE(Pop3Synchronize(C, [&] { C.User(); }));
}
#endif

}  // namespace
