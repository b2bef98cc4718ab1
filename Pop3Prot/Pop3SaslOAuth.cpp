// The OAuth 2.0 bearer-token mechanisms: OAUTHBEARER (RFC 7628) and the
// older XOAUTH2 that large providers still ask for. Both send one message
// holding the token. A refused token comes back as a challenge carrying a
// JSON status; the client answers it (OAUTHBEARER with a single 0x01,
// XOAUTH2 with an empty response) and the server then refuses the login.
#include "Pop3SaslInternal.h"

namespace brelvik::sasl {

namespace {

// saslname of RFC 5801: ',' and '=' escaped.
std::string SaslName(const std::string& S) {
  std::string Out;
  for (char Ch : S) {
    if (Ch == ',') Out += "=2C";
    else if (Ch == '=') Out += "=3D";
    else Out += Ch;
  }
  return Out;
}

class TSaslBearerBase : public TSaslMechanism {
 public:
  explicit TSaslBearerBase(const TSaslCredentials& C)
      : FUser(C.UserName), FToken(C.Secret), FAuthzId(C.AuthzId), FHost(C.Host), FPort(C.Port) {}
  ~TSaslBearerBase() override { WipeText(FToken); }
  bool ClientFirst() const override { return true; }
  // The token after the server's "+", not on the AUTH line.
  bool InitialResponseByDefault() const override { return false; }
  std::string CredentialProblem() const override {
    // 0x01 separates the fields; a token is printable text (RFC 6750).
    if (HasAnyOf(FUser, "\x01\r\n\0", 4) || HasAnyOf(FToken, "\x01\r\n\0", 4) || HasAnyOf(FAuthzId, "\x01\r\n\0", 4))
      return std::string(Name()) + ": the user name and token must not contain control characters";
    if (FToken.empty()) return std::string(Name()) + ": no access token";
    return {};
  }
  bool Respond(const std::string& Challenge, std::string& Response) override {
    // After the token the only challenge is the refusal's status.
    if (FRefused) return Fail(std::string(Name()) + ": the server sent a further challenge after refusing the token");
    FRefused = true;
    NoteServerDetail(Challenge);
    Response = RefusalAnswer();
    return true;
  }

 protected:
  virtual std::string RefusalAnswer() const = 0;
  std::string FUser, FToken, FAuthzId, FHost, FPort;
  bool FRefused = false;
};

class TSaslXOAuth2 final : public TSaslBearerBase {
 public:
  using TSaslBearerBase::TSaslBearerBase;
  const char* Name() const override { return "XOAUTH2"; }
  std::string InitialResponse() override {
    return "user=" + FUser +
           "\x01"
           "auth=Bearer " +
           FToken + "\x01\x01";
  }

 protected:
  std::string RefusalAnswer() const override { return {}; }
};

class TSaslOAuthBearer final : public TSaslBearerBase {
 public:
  using TSaslBearerBase::TSaslBearerBase;
  const char* Name() const override { return "OAUTHBEARER"; }
  std::string InitialResponse() override {
    // The GS2 header names the user; host and port are optional.
    std::string M = "n,a=" + SaslName(FAuthzId.empty() ? FUser : FAuthzId) + ",";
    if (!FHost.empty()) M += "\x01host=" + FHost;
    if (!FPort.empty() && FPort.find_first_not_of("0123456789") == std::string::npos) M += "\x01port=" + FPort;
    M += "\x01"
         "auth=Bearer " +
         FToken + "\x01\x01";
    return M;
  }

 protected:
  std::string RefusalAnswer() const override { return "\x01"; }
};

}  // namespace

std::unique_ptr<TSaslMechanism> NewXOAuth2(const TSaslCredentials& C) { return std::make_unique<TSaslXOAuth2>(C); }
std::unique_ptr<TSaslMechanism> NewOAuthBearer(const TSaslCredentials& C) {
  return std::make_unique<TSaslOAuthBearer>(C);
}

}  // namespace brelvik::sasl
