// SCRAM against a scripted server that computes its own side of the
// exchange (OpenSSL): a login with each hash and each form of the first
// message, a server whose signature is wrong (the client must cancel), one
// that accepts without sending its signature (the client must not use the
// session), one that refuses the proof, and a wrong password.
#include <gtest/gtest.h>

#if defined(BRELVIK_TEST_SCRAM)
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <vector>

#include "AuthTestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

// The server's side, with the password it has on file.
class ScramServer {
 public:
  enum Fault { kNone, kWrongSignature, kNoSignature, kRefuseProof };
  ScramServer(const std::string& Hash, const std::string& Password, Fault F)
      : FMd(Hash == "SHA-1" ? EVP_sha1() : EVP_sha256()), FPassword(Password), FFault(F) {}

  // The client's first message: the server's, or "" when it is malformed.
  std::string First(const std::string& ClientFirst) {
    if (ClientFirst.rfind("n,,", 0) != 0) return {};
    FClientFirstBare = ClientFirst.substr(3);
    const size_t R = FClientFirstBare.find(",r=");
    if (R == std::string::npos) return {};
    FNonce = FClientFirstBare.substr(R + 3) + "3rfcNHYJY1ZVvWVs7j";
    FServerFirst = "r=" + FNonce + ",s=" + B64(FSalt) + ",i=4096";
    return FServerFirst;
  }
  // The client's final message: the server's final one, or "" when the
  // proof is wrong.
  std::string Final(const std::string& ClientFinal) {
    const size_t P = ClientFinal.rfind(",p=");
    if (P == std::string::npos || ClientFinal.substr(0, P) != "c=biws,r=" + FNonce) return {};
    const std::string AuthMessage = FClientFirstBare + "," + FServerFirst + "," + ClientFinal.substr(0, P);
    const std::string Salted = Pbkdf2();
    const std::string ClientKey = Hmac(Salted, "Client Key");
    const std::string Stored = Digest(ClientKey);
    const std::string Signature = Hmac(Stored, AuthMessage);
    std::string Proof;
    if (!SaslBase64Decode(ClientFinal.substr(P + 3), Proof) || Proof.size() != Signature.size()) return {};
    std::string Key = Proof;
    for (size_t I = 0; I < Key.size(); ++I) Key[I] = char(Key[I] ^ Signature[I]);
    if (Digest(Key) != Stored) return {};
    std::string ServerSig = Hmac(Hmac(Salted, "Server Key"), AuthMessage);
    if (FFault == kWrongSignature) ServerSig[0] = char(ServerSig[0] ^ 1);
    return "v=" + B64(ServerSig);
  }

  // The whole script after the greeting, for a client with or without its
  // first message on the AUTH line.
  void Script(ScriptedServer& S, const std::string& Mechanism, bool OnTheLine) {
    if (!OnTheLine) S.Answer([=](const std::string& L) { return L == "AUTH " + Mechanism ? "+ \r\n" : "-ERR\r\n"; });
    S.Answer([=, this](const std::string& L) {
      std::string Msg = L;
      if (OnTheLine) {
        if (L.rfind("AUTH " + Mechanism + " ", 0) != 0) return std::string("-ERR\r\n");
        Msg = L.substr(Mechanism.size() + 6);
      }
      std::string Decoded;
      const std::string First = SaslBase64Decode(Msg, Decoded) ? this->First(Decoded) : "";
      return First.empty() ? std::string("-ERR bad first message\r\n") : "+ " + B64(First) + "\r\n";
    });
    S.Answer([this](const std::string& L) {
      std::string Decoded;
      const std::string Final = SaslBase64Decode(L, Decoded) ? this->Final(Decoded) : "";
      if (Final.empty() || FFault == kRefuseProof) return std::string("-ERR [AUTH] Authentication failed.\r\n");
      if (FFault == kNoSignature) return std::string("+OK Logged in.\r\n");
      return "+ " + B64(Final) + "\r\n";
    });
    // The empty response after a good signature, or the cancellation.
    S.Answer([](const std::string& L) {
      return L.empty() ? "+OK Logged in.\r\n" : L == "*" ? "-ERR Authentication cancelled\r\n" : "-ERR ?\r\n";
    });
    S.UntilClientCloses();
  }

 private:
  std::string Pbkdf2() const {
    std::string Out(size_t(EVP_MD_get_size(FMd)), '\0');
    PKCS5_PBKDF2_HMAC(FPassword.data(), int(FPassword.size()), reinterpret_cast<const unsigned char*>(FSalt.data()),
                      int(FSalt.size()), 4096, FMd, int(Out.size()), reinterpret_cast<unsigned char*>(Out.data()));
    return Out;
  }
  std::string Hmac(const std::string& Key, const std::string& Data) const {
    unsigned char Mac[EVP_MAX_MD_SIZE];
    unsigned int Len = 0;
    HMAC(FMd, Key.data(), int(Key.size()), reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), Mac, &Len);
    return std::string(reinterpret_cast<char*>(Mac), Len);
  }
  std::string Digest(const std::string& Data) const {
    unsigned char D[EVP_MAX_MD_SIZE];
    unsigned int Len = 0;
    EVP_Digest(Data.data(), Data.size(), D, &Len, FMd, nullptr);
    return std::string(reinterpret_cast<char*>(D), Len);
  }

  const EVP_MD* FMd;
  std::string FPassword;
  Fault FFault;
  std::string FSalt = "salt-of-the-test-server";
  std::string FClientFirstBare, FNonce, FServerFirst;
};

const std::string kUser = "joe";
const std::string kPassword = "pencil-of-joe";

struct ScramCase {
  const char* Name;
  const char* Mechanism;
  bool OnTheLine;  // the server's SASL line is known: the first message goes on the AUTH line
  ScramServer::Fault Fault;
  std::string ClientPassword;
  uint16_t Error;
  const char* ErrorHas;
  std::vector<std::string> LastSent;  // the client's lines after its proof
  bool ClientCloses;
};

TEST(Pop3AuthScram, AgainstAScriptedServer) {
  const ScramCase Cases[] = {
      {"sha256_two_step", "SCRAM-SHA-256", false, ScramServer::kNone, kPassword, 0, "", {""}, false},
      {"sha256_on_the_line", "SCRAM-SHA-256", true, ScramServer::kNone, kPassword, 0, "", {""}, false},
      {"sha1_on_the_line", "SCRAM-SHA-1", true, ScramServer::kNone, kPassword, 0, "", {""}, false},
      {"wrong_server_signature",
       "SCRAM-SHA-256",
       false,
       ScramServer::kWrongSignature,
       kPassword,
       500,
       "-ERR AUTH cancelled: SCRAM-SHA-256: the server's signature is wrong",
       {"*"},
       false},
      {"accepted_without_a_signature",
       "SCRAM-SHA-1",
       true,
       ScramServer::kNoSignature,
       kPassword,
       500,
       "without proving that it knows the password",
       {},
       true},
      {"proof_refused",
       "SCRAM-SHA-256",
       true,
       ScramServer::kRefuseProof,
       kPassword,
       500,
       "-ERR [AUTH] Authentication failed.",
       {},
       false},
      {"wrong_password",
       "SCRAM-SHA-256",
       false,
       ScramServer::kNone,
       "not-the-password",
       500,
       "-ERR [AUTH] Authentication failed.",
       {},
       false},
  };
  for (const ScramCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    ScramServer Server(std::string(K.Mechanism).substr(6), kPassword, K.Fault);
    AuthSession<TPop3Cli> T;
    T.S.Send("+OK ready\r\n");
    Server.Script(T.S, K.Mechanism, K.OnTheLine);
    T.StartAndConnect();
    T.C.SetUserName(kUser);
    T.C.SetPassWord(K.ClientPassword);
    T.A.SetMechanism(K.Mechanism);
    if (K.OnTheLine) T.A.SetServerCapabilities({"SASL SCRAM-SHA-1 SCRAM-SHA-256"});
    ASSERT_EQ(T.Run(), int(K.Error)) << T.C.ErrorMessage();
    EXPECT_NE(T.C.ErrorMessage().find(K.ErrorHas), std::string::npos) << T.C.ErrorMessage();
    EXPECT_EQ(T.C.ProtocolState(), K.Error == 0     ? pop3Transaction
                                   : K.ClientCloses ? pop3Disconnected
                                                    : pop3WaitingUser);
    const size_t Proof = K.OnTheLine ? 2 : 3;  // lines up to the client's proof
    ASSERT_TRUE(T.WaitCommands(Proof + K.LastSent.size()));
    std::vector<std::string> Sent = T.S.Commands();
    EXPECT_EQ(std::vector<std::string>(Sent.begin() + Proof, Sent.end()), K.LastSent);
    if (K.ClientCloses) {
      EXPECT_TRUE(test::PumpUntil([&] { return T.S.ClientClosed(); }));
    }
    EXPECT_TRUE(NothingShows(K.ClientPassword, T.Texts()));
  }
}

}  // namespace

#else
TEST(Pop3AuthScram, AgainstAScriptedServer) { GTEST_SKIP() << "built without OpenSSL: no SCRAM"; }
#endif
