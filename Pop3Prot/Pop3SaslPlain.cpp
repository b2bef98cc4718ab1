// The password mechanisms that send the password itself: PLAIN (RFC 4616)
// and LOGIN (the prompting one many servers still offer).
#include <utility>

#include "Pop3SaslInternal.h"

namespace brelvik::sasl {

namespace {

class TSaslPlain final : public TSaslMechanism {
 public:
  explicit TSaslPlain(const TSaslCredentials& C) : FAuthzId(C.AuthzId), FUser(C.UserName), FPassword(C.Secret) {}
  ~TSaslPlain() override { WipeText(FPassword); }
  const char* Name() const override { return "PLAIN"; }
  bool ClientFirst() const override { return true; }
  std::string CredentialProblem() const override {
    // NUL separates the three fields.
    if (HasAnyOf(FAuthzId, "\0", 1) || HasAnyOf(FUser, "\0", 1) || HasAnyOf(FPassword, "\0", 1))
      return "PLAIN: the user name, authorization identity and password must not contain NUL";
    return {};
  }
  std::string InitialResponse() override {
    FSent = true;
    std::string M;
    M.reserve(FAuthzId.size() + FUser.size() + FPassword.size() + 2);
    M.append(FAuthzId).append(1, '\0').append(FUser).append(1, '\0').append(FPassword);
    return M;
  }
  bool Respond(const std::string&, std::string&) override {
    // Its one message is the initial response; nothing may follow.
    return Fail("PLAIN: the server sent a challenge the mechanism does not have");
  }

 private:
  std::string FAuthzId, FUser, FPassword;
  bool FSent = false;
};

// Answers the first challenge with the user name and the second with the
// password, whatever their prompt texts say (they differ between servers).
class TSaslLogin final : public TSaslMechanism {
 public:
  explicit TSaslLogin(const TSaslCredentials& C) : FUser(C.UserName), FPassword(C.Secret) {}
  ~TSaslLogin() override { WipeText(FPassword); }
  const char* Name() const override { return "LOGIN"; }
  bool ClientFirst() const override { return false; }
  bool Respond(const std::string&, std::string& Response) override {
    switch (FStep++) {
      case 0: Response = FUser; return true;
      case 1: Response = FPassword; return true;
      default: return Fail("LOGIN: the server asked for more than the user name and password");
    }
  }

 private:
  std::string FUser, FPassword;
  int FStep = 0;
};

}  // namespace

std::unique_ptr<TSaslMechanism> NewPlain(const TSaslCredentials& C) { return std::make_unique<TSaslPlain>(C); }
std::unique_ptr<TSaslMechanism> NewLogin(const TSaslCredentials& C) { return std::make_unique<TSaslLogin>(C); }

}  // namespace brelvik::sasl
