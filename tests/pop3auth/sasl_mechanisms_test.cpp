// The SASL mechanisms on their own: base64 (RFC 4648's examples and what a
// strict reader must refuse), the messages of PLAIN, LOGIN, CRAM-MD5
// (RFC 2195's example), SCRAM-SHA-1 (RFC 5802) and SCRAM-SHA-256 (RFC 7677)
// with the RFCs' nonces, XOAUTH2 and OAUTHBEARER (RFC 7628), and the
// answers each gives to a server that breaks the exchange.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pop3Sasl.h"

using namespace brelvik;

namespace {

// Sets only the name, the secret and the authorization identity. Host and Port keep their
// defaults, so the OAUTHBEARER test fills them in on the returned struct.
TSaslCredentials Creds(const std::string& User, const std::string& Secret, const std::string& AuthzId = "") {
  TSaslCredentials C;
  C.UserName = User;
  C.Secret = Secret;
  C.AuthzId = AuthzId;
  return C;
}

// Uses EXPECT because gtest's ASSERT macros need a void function: a bad input is recorded as a
// failure and the calling test goes on with whatever Out holds.
std::string Decoded(const std::string& B64) {
  std::string Out;
  EXPECT_TRUE(SaslBase64Decode(B64, Out)) << B64;
  return Out;
}

TEST(SaslBase64, Rfc4648ExamplesBothWays) {
  // Lengths 0 to 6 cover every remainder modulo 3: one byte left over ends in "==", two end in
  // "=", and none needs no padding.
  const std::pair<const char*, const char*> Cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (auto [Plain, Encoded] : Cases) {
    EXPECT_EQ(SaslBase64Encode(Plain), Encoded);
    EXPECT_EQ(Decoded(Encoded), Plain);
  }
  // Covers NUL and the bytes that are negative where char is signed. 256 is 85 * 3 + 1, so the
  // text also ends in a padded group.
  std::string All;
  for (int I = 0; I < 256; ++I) All += char(I);
  EXPECT_EQ(Decoded(SaslBase64Encode(All)), All);
}

TEST(SaslBase64, StrictReaderRefusesWhatIsNotBase64) {
  // "Zh==" and "Zm9=" have the right shape but set bits that the padding discards: 'h' is 33
  // (100001), and a lone byte needs its second character's low four bits zero, as in 'g' (32).
  // Accepting them would give one value several encodings.
  for (const char* Bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm9v!A==", "Zm 9v", "Zm9v\r\n",
                          "Zh==", "Zm9=", "=Zm9", "Zm=v"}) {
    // Starts non-empty to show that a refusal clears the output, even for "Zm9v!A==", whose first
    // group alone would decode to "foo".
    std::string Out = "left over";
    EXPECT_FALSE(SaslBase64Decode(Bad, Out)) << Bad;
    EXPECT_TRUE(Out.empty()) << Bad;
  }
}

TEST(SaslMechanisms, TableAndNamesAreCaseInsensitive) {
  ASSERT_NE(SaslFindMechanism("plain"), nullptr);
  EXPECT_STREQ(SaslFindMechanism("cram-md5")->Name, "CRAM-MD5");
  EXPECT_EQ(SaslFindMechanism("APOP"), nullptr);
  // An unknown name yields null, not an exception, so the result has to be checked before use.
  EXPECT_EQ(SaslCreateMechanism("GSSAPI", Creds("u", "p")), nullptr);
  EXPECT_TRUE(SaslFindMechanism("XOAUTH2")->TakesToken);
  EXPECT_TRUE(SaslFindMechanism("PLAIN")->SendsSecret);
  EXPECT_FALSE(SaslFindMechanism("CRAM-MD5")->SendsSecret);
#if defined(BRELVIK_TEST_SCRAM)
  EXPECT_STREQ(SaslMechanisms().front().Name, "SCRAM-SHA-256");
#endif
}

TEST(SaslPlain, MessageAndRefusals) {
  auto M = SaslCreateMechanism("PLAIN", Creds("tim", "tanstaaftanstaaf"));
  EXPECT_TRUE(M->ClientFirst());
  EXPECT_TRUE(M->InitialResponseByDefault());
  // The length is explicit because the text starts with NUL and a plain literal would give an
  // empty string: 1 + 3 + 1 + 16 = 21.
  EXPECT_EQ(M->InitialResponse(), std::string("\0tim\0tanstaaftanstaaf", 21));
  std::string R;
  // PLAIN consists of one message, so a further challenge breaks the exchange and must leave a
  // reason in Failure().
  EXPECT_FALSE(M->Respond("more?", R));
  EXPECT_FALSE(M->Failure().empty());

  auto Authz = SaslCreateMechanism("PLAIN", Creds("tim", "pw", "admin"));
  EXPECT_EQ(Authz->InitialResponse(), std::string("admin\0tim\0pw", 12));

  // NUL separates PLAIN's fields, so one inside the password would shift them. The problem is
  // reported without quoting the password, since such texts may be displayed.
  auto Nul = SaslCreateMechanism("PLAIN", Creds("tim", std::string("p\0w", 3)));
  EXPECT_NE(Nul->CredentialProblem(), "");
  EXPECT_EQ(Nul->CredentialProblem().find(std::string("p\0w", 3)), std::string::npos);
}

TEST(SaslLogin, UserThenPasswordWhateverThePrompts) {
  auto M = SaslCreateMechanism("LOGIN", Creds("joe", "secret"));
  EXPECT_FALSE(M->ClientFirst());
  std::string R;
  ASSERT_TRUE(M->Respond("Username:", R));
  EXPECT_EQ(R, "joe");
  // The step is chosen by count, not by prompt text: an empty second prompt still gets the
  // password, and a third is refused even though it says "Password:".
  ASSERT_TRUE(M->Respond("", R));
  EXPECT_EQ(R, "secret");
  EXPECT_FALSE(M->Respond("Password:", R));
  EXPECT_EQ(M->Failure().find("secret"), std::string::npos);
}

TEST(SaslCramMd5, Rfc2195Example) {
  auto M = SaslCreateMechanism("CRAM-MD5", Creds("tim", "tanstaaftanstaaf"));
  EXPECT_FALSE(M->ClientFirst());
  std::string R;
  // Respond() takes and returns raw bytes, so the test does the base64 on both sides. The answer
  // is the user name, a space and the HMAC-MD5 of the challenge in hex, keyed with the password.
  ASSERT_TRUE(M->Respond(Decoded("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"), R));
  EXPECT_EQ(SaslBase64Encode(R), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
  EXPECT_FALSE(M->Respond("<again@x>", R));

  // Needs a fresh object: M has already answered its one challenge and would refuse anything,
  // which would hide the empty-challenge case.
  auto Empty = SaslCreateMechanism("CRAM-MD5", Creds("tim", "x"));
  EXPECT_FALSE(Empty->Respond("", R));
}

TEST(SaslOAuth, XOAuth2MessageAndRefusal) {
  auto M =
      SaslCreateMechanism("XOAUTH2", Creds("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"));
  EXPECT_TRUE(M->ClientFirst());
  EXPECT_FALSE(M->InitialResponseByDefault());
  // The form the providers document.
  EXPECT_EQ(M->InitialResponse(),
            "user=someuser@example.com\x01"
            "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01");
  // A refused token: the status object, answered with an empty response.
  std::string R = "x";
  ASSERT_TRUE(M->Respond(R"({"status":"401","schemes":"bearer","scope":"https://mail.example/"})", R));
  // R held "x" before the call, so this proves that Respond() overwrote it. The call succeeds
  // although the token was refused, because the exchange still has to be finished; the reason is
  // kept in ServerDetail().
  EXPECT_EQ(R, "");
  EXPECT_EQ(M->ServerDetail(), R"({"status":"401","schemes":"bearer","scope":"https://mail.example/"})");
  EXPECT_FALSE(M->Respond("{}", R));
}

TEST(SaslOAuth, OAuthBearerMessageAndRefusal) {
  TSaslCredentials C = Creds("user@example.com", "vF9cgp9ukTm0Tke4GwvpMkbGQlbcfiqTRwF06fJb==");
  C.Host = "server.example.com";
  C.Port = "143";
  auto M = SaslCreateMechanism("OAUTHBEARER", C);
  EXPECT_FALSE(M->InitialResponseByDefault());
  // RFC 7628's example message.
  EXPECT_EQ(M->InitialResponse(),
            "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
            "auth=Bearer vF9cgp9ukTm0Tke4GwvpMkbGQlbcfiqTRwF06fJb==\x01\x01");
  std::string R;
  // The control character \x07 comes back as '?' in ServerDetail(). The answer here is a single
  // \x01, where XOAUTH2 sends an empty one.
  ASSERT_TRUE(M->Respond("{\"status\":\"invalid_token\"}\x07", R));
  EXPECT_EQ(R, "\x01");
  EXPECT_EQ(M->ServerDetail(), "{\"status\":\"invalid_token\"}?");

  // A service name as port is left out; ',' and '=' in the name are escaped.
  TSaslCredentials D = Creds("a,b=c", "tok");
  D.Port = "pop3";
  // Host was not set either, so no host field appears. The literal is split after \x01 because a
  // hex escape takes every hex digit that follows: "\x01a" would be the one byte 0x1A.
  EXPECT_EQ(SaslCreateMechanism("OAUTHBEARER", D)->InitialResponse(),
            "n,a=a=2Cb=3Dc,\x01"
            "auth=Bearer tok\x01\x01");

  EXPECT_NE(SaslCreateMechanism("OAUTHBEARER", Creds("u", ""))->CredentialProblem(), "");
  // \x01 ends each field of the message, so a token containing it could not be framed.
  EXPECT_NE(SaslCreateMechanism("XOAUTH2", Creds("u", "to\x01ken"))->CredentialProblem(), "");
}

#if defined(BRELVIK_TEST_SCRAM)

// One recorded exchange. The client's proof depends on its nonce, so the nonce is fixed to make
// ClientFinal reproducible.
struct ScramCase {
  const char* Hash;
  const char* Nonce;
  const char* ServerFirst;
  const char* ClientFinal;
  const char* ServerFinal;
};

// RFC 5802 section 5 and RFC 7677 section 3: user "user", password "pencil".
const ScramCase kScramCases[] = {
    {"SHA-1", "fyko+d2lbbFgONRv9qkxdawL", "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"SHA-256", "rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

TEST(SaslScram, RfcExamplesEndToEnd) {
  for (const ScramCase& K : kScramCases) {
    auto M = SaslCreateScram(K.Hash, Creds("user", "pencil"), K.Nonce);
    ASSERT_NE(M, nullptr) << K.Hash;
    EXPECT_EQ(M->InitialResponse(), std::string("n,,n=user,r=") + K.Nonce);
    std::string R;
    ASSERT_TRUE(M->Respond(K.ServerFirst, R)) << M->Failure();
    EXPECT_EQ(R, K.ClientFinal) << K.Hash;
    // M stops after sending its proof. Accept() stays false until a valid v= message has been
    // checked, so a server that skips its signature is not believed; N below runs the exchange to
    // its end.
    EXPECT_FALSE(M->Accept()) << "accepted before the server proved itself";
    auto N = SaslCreateScram(K.Hash, Creds("user", "pencil"), K.Nonce);
    N->InitialResponse();
    ASSERT_TRUE(N->Respond(K.ServerFirst, R));
    ASSERT_TRUE(N->Respond(K.ServerFinal, R)) << N->Failure();
    EXPECT_EQ(R, "");
    EXPECT_TRUE(N->Accept());
  }
}

TEST(SaslScram, WrongServerSignatureIsRefused) {
  const ScramCase& K = kScramCases[1];
  auto M = SaslCreateScram(K.Hash, Creds("user", "pencil"), K.Nonce);
  M->InitialResponse();
  std::string R;
  ASSERT_TRUE(M->Respond(K.ServerFirst, R));
  std::string Wrong = K.ServerFinal;
  // Index 5 lies inside the base64 signature, after "v=": here 'i' becomes 'A'. The text still
  // decodes to the right length, so the comparison has to catch it, not the decoder. The
  // conditional guarantees a real change.
  Wrong[5] = Wrong[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(M->Respond(Wrong, R));
  EXPECT_NE(M->Failure().find("signature is wrong"), std::string::npos) << M->Failure();
  EXPECT_FALSE(M->Accept());
}

TEST(SaslScram, BrokenServerMessagesCancelTheExchange) {
  const std::string Nonce = "rOprNGfwEbeRWgbNEkqO";
  // Expect is a fragment of Failure(), which shows that each message is refused for its own
  // reason. i=0 and i=-1 are not valid counts, while 99999999 is well formed but too large: the
  // count sets how much hashing the server can make the client do.
  const struct {
    const char* ServerFirst;
    const char* Expect;
  } Cases[] = {
      {"r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "nonce"},
      {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "nonce"},  // not extended
      {"r=rOprNGfwEbeRWgbNEkqOxx,s=***,i=4096", "not valid"},
      {"r=rOprNGfwEbeRWgbNEkqOxx,s=,i=4096", "not valid"},
      {"r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "not valid"},
      {"r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-1", "not valid"},
      {"r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999", "iterations"},
      {"r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==", "not valid"},
      {"s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqOxx,i=4096", "not valid"},
      {"m=ext,r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "extension"},
      {"", "not valid"},
  };
  for (const auto& C : Cases) {
    auto M = SaslCreateScram("SHA-256", Creds("user", "pencil"), Nonce);
    M->InitialResponse();
    std::string R;
    EXPECT_FALSE(M->Respond(C.ServerFirst, R)) << C.ServerFirst;
    EXPECT_NE(M->Failure().find(C.Expect), std::string::npos) << C.ServerFirst << ": " << M->Failure();
    EXPECT_EQ(M->Failure().find("pencil"), std::string::npos);
  }
  // A server's own error in its final message, and a final message that
  // is not one.
  for (const char* Final : {"e=invalid-proof", "x=1", "v=***"}) {
    // Each final message needs its own exchange, brought past the client's proof, since one
    // failure would affect the next case.
    auto M = SaslCreateScram("SHA-256", Creds("user", "pencil"), Nonce);
    M->InitialResponse();
    std::string R;
    ASSERT_TRUE(M->Respond(kScramCases[1].ServerFirst, R));
    EXPECT_FALSE(M->Respond(Final, R)) << Final;
    EXPECT_FALSE(M->Accept());
  }
}

TEST(SaslScram, NamesEscapedAndAuthzIdInTheChannelBinding) {
  auto M = SaslCreateScram("SHA-1", Creds("us,e=r", "pencil", "ad,min"), "abc");
  EXPECT_EQ(M->InitialResponse(), "n,a=ad=2Cmin,n=us=2Ce=3Dr,r=abc");
  std::string R;
  // "abcdef" extends the client's "abc", as the nonce check requires, and a count of 1 is enough.
  ASSERT_TRUE(M->Respond("r=abcdef,s=QSXCR+Q6sek8bf92,i=1", R));
  // c= carries the GS2 header, authorization identity included.
  EXPECT_EQ(R.substr(0, R.find(",r=")), "c=" + SaslBase64Encode("n,a=ad=2Cmin,"));
  // Random nonces differ and carry no comma.
  auto A = SaslCreateMechanism("SCRAM-SHA-256", Creds("u", "p"));
  auto B = SaslCreateMechanism("SCRAM-SHA-256", Creds("u", "p"));
  // Both objects have the same credentials and SaslCreateMechanism takes no nonce, so only a
  // generated nonce can make the messages differ.
  EXPECT_NE(A->InitialResponse(), B->InitialResponse());
  EXPECT_EQ(A->CredentialProblem(), "");
}

#endif

}  // namespace
