// AUTH against the real Dovecot, every mechanism it offers end to end: the
// asynchronous part on a pipelined client (CAPA first, so the initial
// response goes on the AUTH line where allowed) and the blocking form on
// TSyncPop3Cli, each followed by a byte-exact retrieval; a wrong password
// for each password mechanism (and a good login after it on the same
// connection), expired and unknown OAuth 2.0 tokens, a password offered as
// a token and a token as a password, a mechanism Dovecot does not offer,
// and the part on the TLS client after STLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Pop3Auth.h"
#include "Pop3Peer.h"
#include "Pop3Pipeline.h"
#include "Pop3Prot.h"
#include "Pop3Recorder.h"
#if defined(BRELVIK_TEST_POP3TLS)
#include "Pop3Tls.h"
#endif

using namespace brelvik;
using namespace brelvik::test;

namespace {

struct Mech {
  const char* Name;
  bool Token;
};

// Every mechanism the test Dovecot offers that this build runs.
std::vector<Mech> Mechanisms() {
  std::vector<Mech> Out;
  for (const TSaslMechanismInfo& M : SaslMechanisms()) Out.push_back({M.Name, M.TakesToken});
  return Out;
}

// Neither the echo nor the texts hold the secret, in the clear or inside
// base64 at any alignment.
::testing::AssertionResult NothingShows(const Pop3Recorder& R, const std::string& Secret) {
  std::vector<std::string> Forms{Secret};
  for (size_t Skew = 0; Skew < 3; ++Skew) {
    const std::string Enc = SaslBase64Encode(std::string(Skew, 'x') + Secret);
    if (Enc.size() > 12) Forms.push_back(Enc.substr(4, Enc.size() - 8));
  }
  std::vector<std::string> Texts = R.display;
  Texts.push_back(R.cli.ErrorMessage());
  Texts.push_back(R.cli.LastResponse());
  for (const std::string& T : Texts)
    for (const std::string& F : Forms)
      if (T.find(F) != std::string::npos) return ::testing::AssertionFailure() << "a secret shows in: " << T;
  return ::testing::AssertionSuccess();
}

std::string SecretFor(const Mech& M) { return M.Token ? Env("BRELVIK_OAUTH_TOKEN") : Pop3Peer::Password(); }

class DovecotAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POP3_PEER();
    if (Env("BRELVIK_OAUTH_TOKEN").empty()) GTEST_SKIP() << "the Dovecot peer has no OAuth 2.0 set-up";
    seed = SeedMessages();
  }
  template <class Client>
  void Aim(Client& C) {
    C.SetHost(Pop3Peer::Host());
    C.SetPort(Pop3Peer::Port());
    C.SetUserName(Pop3Peer::User());
    C.SetLineLimit(0);
  }
  std::vector<SeedMessage> seed;
};

TEST_F(DovecotAuth, EveryMechanismAsynchronouslyThenARetrieval) {
  for (const Mech& M : Mechanisms()) {
    for (TSaslInitialResponse Ir : {saslIrAuto, saslIrNever}) {
      SCOPED_TRACE(std::string(M.Name) + (Ir == saslIrAuto ? " auto" : " never"));
      TPipelinedPop3Cli C(nullptr);
      Pop3Recorder R(C);
      TPop3Auth A(C);
      Aim(C);
      C.SetPassWord(SecretFor(M));
      A.SetMechanism(M.Name);
      A.SetInitialResponse(Ir);
      ASSERT_EQ(R.Run([&] { C.Connect(); }), 0) << C.ErrorMessage();
      ASSERT_EQ(R.Run([&] { C.Capa(); }), 0) << C.ErrorMessage();
      ASSERT_TRUE(A.ServerOffers(M.Name)) << "Dovecot does not list " << M.Name;
      R.display.clear();
      ASSERT_EQ(R.Run([&] { A.Auth(); }), 0) << C.ErrorMessage();
      EXPECT_EQ(R.done.back().kind, pop3Custom);
      EXPECT_EQ(C.ProtocolState(), pop3Transaction);
      // The initial response went on the AUTH line only for PLAIN and SCRAM
      // in auto mode; the OAuth token always after the "+".
      const std::string Name = M.Name;
      const bool OnTheLine = Ir == saslIrAuto && (Name == "PLAIN" || Name.rfind("SCRAM", 0) == 0);
      ASSERT_FALSE(R.display.empty());
      EXPECT_EQ(R.display.front(), "> AUTH " + Name + (OnTheLine ? " ********" : ""));
      EXPECT_TRUE(NothingShows(R, SecretFor(M)));
      const SeedMessage& Plain = SeedByTag(seed, "plain");
      EXPECT_TRUE(SameBytes(Plain.bytes, R.Retrieve(Plain.number)));
      EXPECT_EQ(R.Run([&] { C.Quit(); }), 0);
    }
  }
}

TEST_F(DovecotAuth, EveryMechanismBlockingThenARetrieval) {
  for (const Mech& M : Mechanisms()) {
    SCOPED_TRACE(M.Name);
    TSyncPop3Cli C(nullptr);
    Pop3Recorder R(C);
    TPop3Auth A(C);
    Aim(C);
    C.SetPassWord(SecretFor(M));
    A.SetMechanism(M.Name);
    ASSERT_TRUE(C.ConnectSync()) << C.ErrorMessage();
    ASSERT_TRUE(A.AuthSync()) << C.ErrorMessage();
    EXPECT_EQ(C.ProtocolState(), pop3Transaction);
    ASSERT_TRUE(C.StatSync());
    EXPECT_EQ(C.MsgCount(), int32_t(seed.size()));
    const SeedMessage& Dots = SeedByTag(seed, "dots");
    C.SetMsgNum(Dots.number);
    ASSERT_TRUE(C.RetrSync()) << C.ErrorMessage();
    EXPECT_TRUE(SameBytes(Dots.bytes, R.message));
    EXPECT_TRUE(C.QuitSync());
    EXPECT_TRUE(NothingShows(R, SecretFor(M)));
  }
}

TEST_F(DovecotAuth, WrongPasswordThenTheRightOneOnTheSameConnection) {
  for (const Mech& M : Mechanisms()) {
    if (M.Token) continue;
    SCOPED_TRACE(M.Name);
    TSyncPop3Cli C(nullptr);
    Pop3Recorder R(C);
    TPop3Auth A(C);
    Aim(C);
    A.SetMechanism(M.Name);
    C.SetPassWord("not-" + Pop3Peer::Password());
    ASSERT_TRUE(C.ConnectSync()) << C.ErrorMessage();
    EXPECT_FALSE(A.AuthSync());
    EXPECT_EQ(C.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
    EXPECT_EQ(A.ResponseCode(), "AUTH");
    EXPECT_EQ(C.ProtocolState(), pop3WaitingUser);
    EXPECT_TRUE(NothingShows(R, "not-" + Pop3Peer::Password()));
    C.SetPassWord(Pop3Peer::Password());
    EXPECT_TRUE(A.AuthSync()) << C.ErrorMessage();
    EXPECT_EQ(C.ProtocolState(), pop3Transaction);
  }
}

TEST_F(DovecotAuth, ExpiredUnknownAndMisplacedTokens) {
  const struct {
    const char* Mechanism;
    std::string Secret;
    bool Detail;  // the refusal comes with the OAuth status object
  } Cases[] = {
      {"XOAUTH2", Env("BRELVIK_OAUTH_EXPIRED_TOKEN"), true},
      {"OAUTHBEARER", Env("BRELVIK_OAUTH_EXPIRED_TOKEN"), true},
      {"XOAUTH2", "no-such-token", true},
      {"OAUTHBEARER", "no-such-token", true},
      // The password is no token, and the token no password.
      {"XOAUTH2", Pop3Peer::Password(), true},
      {"PLAIN", Env("BRELVIK_OAUTH_TOKEN"), false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(std::string(K.Mechanism) + " " + K.Secret);
    TSyncPop3Cli C(nullptr);
    Pop3Recorder R(C);
    TPop3Auth A(C);
    Aim(C);
    A.SetMechanism(K.Mechanism);
    C.SetPassWord(K.Secret);
    ASSERT_TRUE(C.ConnectSync()) << C.ErrorMessage();
    EXPECT_FALSE(A.AuthSync());
    EXPECT_EQ(C.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
    EXPECT_EQ(A.ResponseCode(), "AUTH");
    EXPECT_FALSE(A.Cancelled());
    if (K.Detail) EXPECT_NE(A.ServerDetail().find("\"status\""), std::string::npos) << A.ServerDetail();
    else EXPECT_EQ(A.ServerDetail(), "");
    EXPECT_TRUE(NothingShows(R, K.Secret));
  }
}

// A mechanism Dovecot does not have, sent through the part's own table.
class TNotOffered : public TSaslMechanism {
 public:
  const char* Name() const override { return "X-BRELVIK-NONE"; }
  bool ClientFirst() const override { return false; }
  bool Respond(const std::string&, std::string&) override { return Fail("never asked"); }
};

TEST_F(DovecotAuth, MechanismNotOffered) {
  TPipelinedPop3Cli C(nullptr);
  Pop3Recorder R(C);
  TPop3Auth A(C);
  Aim(C);
  A.AddMechanism("X-BRELVIK-NONE", [](const TSaslCredentials&) { return std::make_unique<TNotOffered>(); });
  A.SetMechanism("X-BRELVIK-NONE");
  ASSERT_EQ(R.Run([&] { C.Connect(); }), 0);
  ASSERT_EQ(R.Run([&] { C.Capa(); }), 0);
  EXPECT_FALSE(A.ServerOffers("X-BRELVIK-NONE"));
  EXPECT_EQ(R.Run([&] { A.Auth(); }), 500);
  EXPECT_EQ(C.ErrorMessage(), "-ERR [AUTH] Unsupported authentication mechanism.");
  EXPECT_EQ(A.ResponseCode(), "AUTH");
  EXPECT_EQ(C.ProtocolState(), pop3WaitingUser);
  // The connection is still good for a mechanism it has.
  C.SetPassWord(Pop3Peer::Password());
  A.SetMechanism("CRAM-MD5");
  EXPECT_EQ(R.Run([&] { A.Auth(); }), 0) << C.ErrorMessage();
}

#if defined(BRELVIK_TEST_POP3TLS)
TEST_F(DovecotAuth, AfterStlsOnTheTlsClient) {
  if (Env("BRELVIK_POP3_STLS_PORT").empty()) GTEST_SKIP() << "no Dovecot TLS peer";
  for (const Mech& M : Mechanisms()) {
    SCOPED_TRACE(M.Name);
    TTlsPop3Cli C(nullptr);
    Pop3Recorder R(C);
    TPop3Auth A(C);
    Aim(C);
    C.SetPort(Env("BRELVIK_POP3_STLS_PORT"));
    C.Tls().SetCAFile(Env("BRELVIK_TLS_CA"));
    C.SetTlsHostName(Env("BRELVIK_TLS_NAME"));
    C.SetPassWord(SecretFor(M));
    A.SetMechanism(M.Name);
    ASSERT_EQ(R.Run([&] { C.Connect(); }), 0) << C.ErrorMessage();
    ASSERT_EQ(R.Run([&] { C.Stls(); }), 0) << C.ErrorMessage();
    ASSERT_EQ(R.Run([&] { C.Capa(); }), 0) << C.ErrorMessage();
    ASSERT_EQ(R.Run([&] { A.Auth(); }), 0) << C.ErrorMessage();
    EXPECT_TRUE(C.TlsActive());
    const SeedMessage& Plain = SeedByTag(seed, "plain");
    EXPECT_TRUE(SameBytes(Plain.bytes, R.Retrieve(Plain.number)));
  }
}
#endif

}  // namespace
