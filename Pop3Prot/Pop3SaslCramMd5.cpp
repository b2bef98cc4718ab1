// CRAM-MD5 (RFC 2195): the server's challenge keyed with the password
// (HMAC-MD5 on the MD5 unit); the password itself never crosses the wire.
#include "HmacMD5.h"
#include "Pop3SaslInternal.h"

namespace brelvik::sasl {

namespace {

class TSaslCramMd5 final : public TSaslMechanism {
 public:
  explicit TSaslCramMd5(const TSaslCredentials& C) : FUser(C.UserName), FPassword(C.Secret) {}
  ~TSaslCramMd5() override { WipeText(FPassword); }
  const char* Name() const override { return "CRAM-MD5"; }
  bool ClientFirst() const override { return false; }
  bool Respond(const std::string& Challenge, std::string& Response) override {
    if (FAnswered) return Fail("CRAM-MD5: the server sent a second challenge");
    if (Challenge.empty()) return Fail("CRAM-MD5: the server's challenge is empty");
    FAnswered = true;
    Response = FUser + " " + HmacMD5Hex(FPassword, Challenge);
    return true;
  }

 private:
  std::string FUser, FPassword;
  bool FAnswered = false;
};

}  // namespace

std::unique_ptr<TSaslMechanism> NewCramMd5(const TSaslCredentials& C) { return std::make_unique<TSaslCramMd5>(C); }

}  // namespace brelvik::sasl
