// SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677), client side, on
// OpenSSL's digests, HMAC and PBKDF2. The server must prove that it knows
// the password: its signature is checked before the login is taken as done.
//
// The password is used as the bytes it is (UTF-8 as given), without
// SASLprep's normalisation: for ASCII passwords that is the same thing, and
// it is what the servers we test with do.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "Pop3SaslInternal.h"

namespace brelvik::sasl {

namespace {

// A hostile server could ask for any iteration count, and PBKDF2 runs on
// the caller's thread: above this the exchange is cancelled instead of
// stalling the program (4096 is the usual count; 1,000,000 of SHA-256 takes
// well under a second).
constexpr long kMaxIterations = 1000000;
// A multiple of three, so base64 turns the 24 bytes into 32 characters without '=' padding.
constexpr size_t kNonceBytes = 24;

using Bytes = std::string;

void Wipe(Bytes& B) { WipeText(B); }

// Keeps a name from ending its own field early: "a,b=c" becomes "a=2Cb=3Dc". '=' is escaped as
// well, so that a literal "=2C" in a name is not read back as a comma.
std::string SaslName(const std::string& S) {
  std::string Out;
  for (char Ch : S) {
    if (Ch == ',') Out += "=2C";
    else if (Ch == '=') Out += "=3D";
    else Out += Ch;
  }
  return Out;
}

// FStep carries the exchange: InitialResponse moves it from 0 to 1, a successful ServerFirst to 2,
// and ServerFinal to 3. ServerFirst leaves FServerSignature behind for ServerFinal to compare, and
// a match there sets FVerified, which Accept demands.
class TSaslScram final : public TSaslMechanism {
 public:
  // Md and Name are kept as bare pointers, so both must outlive the object; NewScram passes
  // OpenSSL's built-in digests and string literals.
  TSaslScram(const EVP_MD* Md, const char* Name, const TSaslCredentials& C, std::string Nonce)
      : FMd(Md), FName(Name), FUser(C.UserName), FAuthzId(C.AuthzId), FPassword(C.Secret), FNonce(std::move(Nonce)) {}
  ~TSaslScram() override {
    Wipe(FPassword);
    Wipe(FSaltedPassword);
    Wipe(FServerSignature);
  }
  const char* Name() const override { return FName; }
  bool ClientFirst() const override { return true; }
  std::string CredentialProblem() const override {
    if (HasAnyOf(FUser, "\0", 1) || HasAnyOf(FAuthzId, "\0", 1) || HasAnyOf(FPassword, "\0", 1))
      return std::string(FName) + ": the user name and password must not contain NUL";
    // This is also where a failed RandomNonce shows up, as NewScram passes its empty result on. A
    // ',' would end the r= field early.
    if (FNonce.empty() || HasAnyOf(FNonce, ",", 1)) return std::string(FName) + ": no usable client nonce";
    return {};
  }
  // Both pieces are kept because ServerFirst needs them again byte for byte: the header in c=, the
  // bare message in the signed text. User "me" with nonce "abc" and no authorization identity
  // gives "n,,n=me,r=abc".
  std::string InitialResponse() override {
    FGs2Header = "n," + (FAuthzId.empty() ? std::string() : "a=" + SaslName(FAuthzId)) + ",";
    FClientFirstBare = "n=" + SaslName(FUser) + ",r=" + FNonce;
    FStep = 1;
    return FGs2Header + FClientFirstBare;
  }
  bool Respond(const std::string& Challenge, std::string& Response) override {
    switch (FStep) {
      case 1: return ServerFirst(Challenge, Response);
      case 2: return ServerFinal(Challenge, Response);
      default: return Fail(std::string(FName) + ": the server sent a challenge out of turn");
    }
  }
  bool Accept() override {
    if (FVerified) return true;
    return Fail(std::string(FName) + ": the server accepted the login without proving that it knows the password");
  }

 private:
  bool Hmac(const Bytes& Key, const Bytes& Data, Bytes& Out) const {
    unsigned char Mac[EVP_MAX_MD_SIZE];
    unsigned int Len = 0;
    if (!HMAC(FMd, Key.data(), int(Key.size()), reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), Mac,
              &Len))
      return false;
    Out.assign(reinterpret_cast<const char*>(Mac), Len);
    OPENSSL_cleanse(Mac, sizeof Mac);
    return true;
  }
  bool Hash(const Bytes& Data, Bytes& Out) const {
    unsigned char D[EVP_MAX_MD_SIZE];
    unsigned int Len = 0;
    if (!EVP_Digest(Data.data(), Data.size(), D, &Len, FMd, nullptr)) return false;
    Out.assign(reinterpret_cast<const char*>(D), Len);
    OPENSSL_cleanse(D, sizeof D);
    return true;
  }

  // r=<nonce>,s=<salt>,i=<count>[,extensions]
  bool ServerFirst(const std::string& Msg, std::string& Response) {
    const std::string Bad = std::string(FName) + ": the server's first message is not valid";
    if (Msg.rfind("m=", 0) == 0) return Fail(std::string(FName) + ": the server asks for an extension we do not know");
    std::string Nonce, Salt64, Count;
    size_t Pos = 0;
    int Field = 0;
    // The three fields must come in this order. With "r=abc,s=QQ==,i=4096" (19 bytes) the last
    // round starts at 13, finds no comma, takes End as 19 and leaves Pos at 20. Extensions after
    // i= are not looked at here.
    while (Pos <= Msg.size() && Field < 3) {
      const size_t End = std::min(Msg.find(',', Pos), Msg.size());
      const std::string Attr = Msg.substr(Pos, End - Pos);
      const char* Want = Field == 0 ? "r=" : Field == 1 ? "s=" : "i=";
      if (Attr.rfind(Want, 0) != 0) return Fail(Bad);
      (Field == 0 ? Nonce : Field == 1 ? Salt64 : Count) = Attr.substr(2);
      ++Field;
      Pos = End + 1;
    }
    if (Field != 3) return Fail(Bad);
    // The server's nonce extends ours; anything else is a replay or a mix-up.
    if (Nonce.size() <= FNonce.size() || Nonce.compare(0, FNonce.size(), FNonce) != 0)
      return Fail(std::string(FName) + ": the server's nonce does not extend the client's");
    for (unsigned char C : Nonce)
      if (C < 0x21 || C > 0x7e) return Fail(Bad);
    Bytes Salt;
    if (!SaslBase64Decode(Salt64, Salt) || Salt.empty()) return Fail(Bad);
    // Accepting digits alone rules out the signs and blanks std::stol would take, and at most nine
    // of them (999999999) fit even a 32-bit long, so the conversion cannot throw.
    if (Count.empty() || Count.size() > 9 || Count.find_first_not_of("0123456789") != std::string::npos)
      return Fail(Bad);
    const long Iterations = std::stol(Count);
    if (Iterations < 1) return Fail(Bad);
    if (Iterations > kMaxIterations)
      return Fail(std::string(FName) + ": the server asks for " + Count + " iterations, more than " +
                  std::to_string(kMaxIterations));

    // 20 bytes for SHA-1, 32 for SHA-256. PBKDF2 writes straight into FSaltedPassword, so the
    // string must have its full length first.
    const size_t HLen = size_t(EVP_MD_get_size(FMd));
    FSaltedPassword.assign(HLen, '\0');
    if (!PKCS5_PBKDF2_HMAC(FPassword.data(), int(FPassword.size()), reinterpret_cast<const unsigned char*>(Salt.data()),
                           int(Salt.size()), int(Iterations), FMd, int(HLen),
                           reinterpret_cast<unsigned char*>(FSaltedPassword.data())))
      return Fail(std::string(FName) + ": key derivation failed");

    // One string serves both the signed text and the reply, so the two cannot differ. Without an
    // authorization identity the header "n,," gives "c=biws".
    const std::string WithoutProof = "c=" + SaslBase64Encode(FGs2Header) + ",r=" + Nonce;
    // Msg goes in exactly as received, so extensions skipped by the parsing are still covered by
    // both signatures.
    const std::string AuthMessage = FClientFirstBare + "," + Msg + "," + WithoutProof;
    Bytes ClientKey, StoredKey, ClientSignature, ServerKey;
    // The chain stops at the first digest that fails. The server's expected signature is worked
    // out here too, since AuthMessage is not kept for ServerFinal.
    bool Ok = Hmac(FSaltedPassword, "Client Key", ClientKey) && Hash(ClientKey, StoredKey) &&
              Hmac(StoredKey, AuthMessage, ClientSignature) && Hmac(FSaltedPassword, "Server Key", ServerKey) &&
              Hmac(ServerKey, AuthMessage, FServerSignature);
    if (Ok) {
      Bytes Proof = ClientKey;
      // Both strings have the digest's length, so one index fits both. A server holding StoredKey
      // can compute the same signature, undo the XOR and check that the hash of the result is
      // StoredKey.
      for (size_t I = 0; I < Proof.size(); ++I) Proof[I] = char(Proof[I] ^ ClientSignature[I]);
      Response = WithoutProof + ",p=" + SaslBase64Encode(Proof);
      Wipe(Proof);
    }
    // Reached on success and failure alike, which is why a failed digest is reported only after
    // the wiping.
    Wipe(ClientKey);
    Wipe(StoredKey);
    Wipe(ClientSignature);
    Wipe(ServerKey);
    if (!Ok) return Fail(std::string(FName) + ": digest failed");
    FStep = 2;
    return true;
  }

  // v=<server signature> or e=<error>
  bool ServerFinal(const std::string& Msg, std::string& Response) {
    // Set before anything is checked, so whatever the outcome, a further challenge is out of turn.
    FStep = 3;
    if (Msg.rfind("e=", 0) == 0) {
      // The server's words stay in ServerDetail: a failure text is ours alone.
      NoteServerDetail(Msg.substr(2));
      return Fail(std::string(FName) + ": the server refused the proof");
    }
    // Drops extensions after the signature: "v=QUJD,x=1" leaves "v=QUJD". Without a comma the
    // whole message is taken.
    const std::string Value = Msg.substr(0, Msg.find(','));
    Bytes Signature;
    if (Value.rfind("v=", 0) != 0 || !SaslBase64Decode(Value.substr(2), Signature))
      return Fail(std::string(FName) + ": the server's final message is not valid");
    // The lengths must match first, because CRYPTO_memcmp reads that many bytes from both sides;
    // its time does not depend on where they differ.
    if (Signature.size() != FServerSignature.size() ||
        CRYPTO_memcmp(Signature.data(), FServerSignature.data(), Signature.size()) != 0)
      return Fail(std::string(FName) + ": the server's signature is wrong (it does not know the password)");
    FVerified = true;
    Response.clear();
    return true;
  }

  const EVP_MD* FMd;
  const char* FName;
  std::string FUser, FAuthzId, FPassword, FNonce;
  std::string FGs2Header, FClientFirstBare;
  Bytes FSaltedPassword, FServerSignature;
  int FStep = 0;
  bool FVerified = false;
};

// Empty when OpenSSL has no random bytes to give; CredentialProblem then reports it.
std::string RandomNonce() {
  unsigned char Raw[kNonceBytes];
  if (RAND_bytes(Raw, int(sizeof Raw)) != 1) return {};
  std::string Nonce = SaslBase64Encode(std::string(reinterpret_cast<const char*>(Raw), sizeof Raw));
  OPENSSL_cleanse(Raw, sizeof Raw);
  return Nonce;  // 32 characters of the base64 alphabet: never a ','
}

}  // namespace

// Pop3SaslNoScram.cpp defines this function and NewScram too, so a build links one of the two
// sources.
bool ScramBuilt() { return true; }

std::unique_ptr<TSaslMechanism> NewScram(const std::string& Hash, const TSaslCredentials& C, const std::string& Nonce) {
  const std::string N = Nonce.empty() ? RandomNonce() : Nonce;
  // The hash name must match exactly, case included; anything else ends in nullptr.
  if (Hash == "SHA-256") return std::make_unique<TSaslScram>(EVP_sha256(), "SCRAM-SHA-256", C, N);
  if (Hash == "SHA-1") return std::make_unique<TSaslScram>(EVP_sha1(), "SCRAM-SHA-1", C, N);
  return nullptr;
}

}  // namespace brelvik::sasl
