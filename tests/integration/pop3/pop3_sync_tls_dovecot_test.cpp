// The blocking client over TLS against the real Dovecot: a TSyncPop3Cli with
// the TLS and pipelining parts attached, with implicit TLS (pop3s) and with
// STLS on the plain port: login, a pipelined batch of every seed message
// byte for byte, a deletion committed by QUIT; a failed handshake and a
// server without STLS as blocking calls; AUTH after STLS; the same client
// in a worker thread with its own message loop; and the TLS part going away
// while it carries the connection.
#if defined(BRELVIK_TEST_POP3TLS)

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Pop3Auth.h"
#include "Pop3Peer.h"
#include "Pop3Pipeline.h"
#include "Pop3Prot.h"
#include "Pop3Recorder.h"
#include "Pop3Tls.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

// The blocking client with its parts, aimed at one of Dovecot's ports. The
// recorder goes after the parts: a TLS part that goes while TLS is up ends
// the connection, and the recorder hears of it.
struct BlockingTlsClient {
  TSyncPop3Cli Cli{nullptr};
  Pop3Recorder R{Cli};
  TPop3Tls Tls{Cli};
  TPop3Pipeline Pipeline{Cli};

  BlockingTlsClient(const std::string& PortVar, bool Implicit) {
    Cli.SetHost(Pop3Peer::Host());
    Cli.SetPort(Env(PortVar.c_str()));
    Cli.SetPassWord(Pop3Peer::Password());
    Cli.SetLineLimit(0);  // the seed has a 2 MiB line
    Tls.SetImplicit(Implicit);
    Tls.SetHostName(Env("BRELVIK_TLS_NAME"));
    Tls.Tls().SetCAFile(Env("BRELVIK_TLS_CA"));
  }
  // Connect, and STLS on a plain connection, with the capabilities read
  // again over TLS.
  ::testing::AssertionResult ConnectWithTls() {
    if (!Cli.ConnectSync()) return ::testing::AssertionFailure() << "connect: " << Cli.ErrorMessage();
    if (!Tls.Implicit()) {
      if (Tls.Active()) return ::testing::AssertionFailure() << "TLS before STLS";
      if (!Pipeline.CapaSync() || !Pipeline.HasCapability("STLS"))
        return ::testing::AssertionFailure() << "no STLS offered: " << Cli.ErrorMessage();
      if (!Tls.StlsSync()) return ::testing::AssertionFailure() << "STLS: " << Cli.ErrorMessage();
    }
    if (!Tls.Active()) return ::testing::AssertionFailure() << "the connection is not encrypted";
    if (!Pipeline.CapaSync()) return ::testing::AssertionFailure() << "CAPA: " << Cli.ErrorMessage();
    if (Pipeline.HasCapability("STLS")) return ::testing::AssertionFailure() << "STLS offered over TLS";
    return ::testing::AssertionSuccess();
  }
};

#define REQUIRE_TLS_PEER()                                                                           \
  do {                                                                                               \
    REQUIRE_POP3_PEER();                                                                             \
    if (Env("BRELVIK_POP3S_PORT").empty())                                                           \
      GTEST_SKIP() << "no Dovecot TLS peer (BRELVIK_POP3S_PORT unset): run scripts/test.sh as root"; \
  } while (0)

struct Way {
  const char* Name;
  const char* PortVar;
  bool Implicit;
};

class DovecotBlockingTls : public ::testing::TestWithParam<Way> {};

TEST_P(DovecotBlockingTls, LoginPipelinedRetrievalOfEveryMessageAndACommittedDeletion) {
  REQUIRE_TLS_PEER();
  const std::vector<SeedMessage> seed = SeedMessages();
  BlockingTlsClient C(GetParam().PortVar, GetParam().Implicit);
  Pop3Recorder& R = C.R;
  const std::string box = BoxName();
  FillBoxFromSeed(box);
  C.Cli.SetUserName(box);

  ASSERT_TRUE(C.ConnectWithTls());
  EXPECT_FALSE(C.Tls.Tls().Version().empty());
  ASSERT_TRUE(C.Cli.UserSync()) << C.Cli.ErrorMessage();
  ASSERT_TRUE(C.Cli.PassSync()) << C.Cli.ErrorMessage();
  ASSERT_TRUE(C.Cli.StatSync()) << C.Cli.ErrorMessage();
  ASSERT_EQ(C.Cli.MsgCount(), int32_t(seed.size()));

  // Every message in one batch, as many on the wire as the server allows.
  std::vector<std::string> bodies;
  std::vector<uint16_t> errors;
  C.Cli.OnMessageEnd = [&](TObject*) { bodies.push_back(R.message); };
  C.Pipeline.OnBatchReply = [&](TObject*, TPop3BatchCommand, int32_t, uint16_t E) { errors.push_back(E); };
  C.Pipeline.SetPipelineDepth(C.Pipeline.HasCapability("PIPELINING") ? 8 : 1);
  for (const SeedMessage& m : seed) C.Pipeline.QueueRetr(m.number);
  const size_t before = R.done.size();
  ASSERT_TRUE(C.Pipeline.StartBatchSync()) << C.Cli.ErrorMessage();
  EXPECT_EQ(R.done.size(), before + 1) << "one completion for the batch, delivered before the call returned";
  EXPECT_EQ(R.done.back().kind, pop3Custom);
  ASSERT_EQ(bodies.size(), seed.size());
  EXPECT_EQ(errors, std::vector<uint16_t>(seed.size(), 0));
  for (size_t i = 0; i < seed.size(); ++i)
    EXPECT_TRUE(SameBytes(seed[i].bytes, bodies[i])) << "message " << seed[i].number << " (" << seed[i].tag << ")";

  C.Cli.SetMsgNum(1);
  ASSERT_TRUE(C.Cli.DeleSync()) << C.Cli.ErrorMessage();
  ASSERT_TRUE(C.Cli.QuitSync()) << C.Cli.ErrorMessage();
  EXPECT_EQ(C.Cli.LastResponse(), "+OK Logging out, messages deleted.");
  ASSERT_TRUE(PumpUntil([&] { return R.closes == 1; }, 10000));
  EXPECT_EQ(StoredMessageCount(BoxMaildir(box)), seed.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, DovecotBlockingTls,
                         ::testing::Values(Way{"ImplicitTls", "BRELVIK_POP3S_PORT", true},
                                           Way{"Stls", "BRELVIK_POP3_STLS_PORT", false}),
                         [](const ::testing::TestParamInfo<Way>& i) { return std::string(i.param.Name); });

// Failures of the TLS part are plain false results of the blocking calls,
// with the text in ErrorMessage and nothing left running.
TEST(DovecotBlockingTlsFailures, HandshakeAndStlsFailuresAreFalseWithTheirText) {
  REQUIRE_TLS_PEER();
  {
    BlockingTlsClient C("BRELVIK_POP3S_PORT", true);
    C.Tls.SetHostName("wrong.brelvik.test");
    EXPECT_FALSE(C.Cli.ConnectSync());
    EXPECT_NE(C.Cli.ErrorMessage().find("does not match the host name wrong.brelvik.test"), std::string::npos)
        << C.Cli.ErrorMessage();
    EXPECT_EQ(C.Cli.State(), pop3Ready);
    EXPECT_FALSE(C.Tls.Active());
  }
  {
    // The plain port offers no STLS: the server refuses, the connection
    // stays plain and open.
    BlockingTlsClient C("BRELVIK_POP3_PORT", false);
    ASSERT_TRUE(C.Cli.ConnectSync()) << C.Cli.ErrorMessage();
    EXPECT_FALSE(C.Tls.StlsSync());
    EXPECT_EQ(C.Cli.ErrorMessage().rfind("-ERR", 0), 0u) << C.Cli.ErrorMessage();
    EXPECT_FALSE(C.Tls.Active());
    EXPECT_EQ(C.Cli.ProtocolState(), pop3WaitingUser);
    C.Cli.SetUserName(Pop3Peer::User());
    EXPECT_TRUE(C.Cli.UserSync()) << "still usable: " << C.Cli.ErrorMessage();
  }
}

TEST(DovecotBlockingTlsAuth, ScramAfterStlsInBlockingCalls) {
  REQUIRE_TLS_PEER();
  BlockingTlsClient C("BRELVIK_POP3_STLS_PORT", false);
  TPop3Auth Auth(C.Cli);
  C.Cli.SetUserName(Pop3Peer::User());
  ASSERT_TRUE(C.ConnectWithTls());
  // The mechanism the server lists over TLS, read from the pipeline part's
  // capabilities.
  const char* Mechanism = SaslFindMechanism("SCRAM-SHA-256") ? "SCRAM-SHA-256" : "CRAM-MD5";
  ASSERT_TRUE(Auth.ServerOffers(Mechanism));
  Auth.SetMechanism(Mechanism);
  ASSERT_TRUE(Auth.AuthSync()) << C.Cli.ErrorMessage();
  EXPECT_EQ(C.Cli.ProtocolState(), pop3Transaction);
  EXPECT_TRUE(C.Cli.StatSync()) << C.Cli.ErrorMessage();
  EXPECT_TRUE(C.Cli.QuitSync()) << C.Cli.ErrorMessage();
}

// A worker thread without the application's loop: the blocking calls pump
// the worker's own messages (MultiThreaded), TLS included.
TEST(DovecotBlockingTlsThread, ImplicitTlsInAWorkerThread) {
  REQUIRE_TLS_PEER();
  const SeedMessage plain = SeedByTag(SeedMessages(), "plain");
  std::string failure, body;
  std::thread worker([&] {
    BlockingTlsClient C("BRELVIK_POP3S_PORT", true);
    C.Cli.SetMultiThreaded(true);
    C.Cli.SetUserName(Pop3Peer::User());
    C.Cli.OnMessageLine = [&](TObject*) { body += C.Cli.LastResponse() + "\n"; };
    if (!C.Cli.OpenSync()) failure = "open: " + C.Cli.ErrorMessage();
    else if (!C.Tls.Active()) failure = "not encrypted";
    else {
      C.Cli.SetMsgNum(plain.number);
      if (!C.Cli.RetrSync()) failure = "retr: " + C.Cli.ErrorMessage();
      else if (!C.Cli.QuitSync()) failure = "quit: " + C.Cli.ErrorMessage();
    }
  });
  worker.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(SameBytes(plain.bytes, body));
}

// Without its filter the socket would hand the encrypted stream on as text:
// the part that goes away while TLS carries the connection ends it.
TEST(DovecotBlockingTlsLifetime, ThePartGoingAwayEndsTheEncryptedConnection) {
  REQUIRE_TLS_PEER();
  TSyncPop3Cli Cli(nullptr);
  Pop3Recorder R(Cli);
  auto Tls = std::make_unique<TPop3Tls>(Cli);
  Cli.SetHost(Pop3Peer::Host());
  Cli.SetPort(Env("BRELVIK_POP3S_PORT"));
  Tls->SetImplicit(true);
  Tls->SetHostName(Env("BRELVIK_TLS_NAME"));
  Tls->Tls().SetCAFile(Env("BRELVIK_TLS_CA"));
  ASSERT_TRUE(Cli.ConnectSync()) << Cli.ErrorMessage();
  ASSERT_TRUE(Tls->Active());
  Tls.reset();
  EXPECT_EQ(R.closes, 1);
  EXPECT_EQ(Cli.ProtocolState(), pop3Disconnected);
  Cli.SetUserName(Pop3Peer::User());
  EXPECT_FALSE(Cli.UserSync()) << "nothing is sent on a connection that is gone";
  EXPECT_EQ(Cli.State(), pop3Ready);
}

}  // namespace

#endif  // BRELVIK_TEST_POP3TLS
