// The SASL mechanisms and the base64 reader against any server challenges.
// Base64: a text the strict reader takes re-encodes to itself, and every
// byte string survives a round trip. Mechanisms: each challenge either gets
// a response or a failure; CRAM-MD5 and SCRAM never send the password and
// no failure text names it (unless the server itself sent it); a mechanism
// that failed never accepts the login.
//
// Input: 1 byte choosing the mechanism, then the challenges separated by LF.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Pop3Sasl.h"

using namespace brelvik;

namespace {

const char kPassword[] = "fuzz-password-7c3e9b1d";

void Check(bool Ok) {
  if (!Ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const std::string Rest(reinterpret_cast<const char*>(Data + 1), Size - 1);

  // Base64 both ways.
  std::string Decoded;
  if (SaslBase64Decode(Rest, Decoded)) Check(SaslBase64Encode(Decoded) == Rest);
  else Check(Decoded.empty());
  std::string Back;
  Check(SaslBase64Decode(SaslBase64Encode(Rest), Back) && Back == Rest);

  const std::vector<TSaslMechanismInfo>& Table = SaslMechanisms();
  const TSaslMechanismInfo& Info = Table[Data[0] % Table.size()];
  TSaslCredentials C;
  C.UserName = "fuzz-user";
  C.Secret = kPassword;
  // A fixed nonce keeps SCRAM's server-first messages in the seeds valid.
  auto M = std::string(Info.Name).rfind("SCRAM-", 0) == 0
               ? SaslCreateScram(std::string(Info.Name).substr(6), C, "fuzznonce")
               : SaslCreateMechanism(Info.Name, C);
  Check(M != nullptr);
  // A server may echo what it sends (SCRAM's nonce comes back in the
  // client's answer), so the password can show only if the server sent it.
  const bool Keeps = !Info.SendsSecret && Rest.find(kPassword) == std::string::npos;
  if (M->ClientFirst()) {
    const std::string First = M->InitialResponse();
    if (Keeps) Check(First.find(kPassword) == std::string::npos);
  }
  size_t Pos = 0;
  bool Failed = false;
  while (Pos <= Rest.size() && !Failed) {
    const size_t End = std::min(Rest.find('\n', Pos), Rest.size());
    std::string Response;
    if (M->Respond(Rest.substr(Pos, End - Pos), Response)) {
      if (Keeps) Check(Response.find(kPassword) == std::string::npos);
    } else {
      Failed = true;
      Check(!M->Failure().empty());
      Check(M->Failure().find(kPassword) == std::string::npos || Rest.find(kPassword) != std::string::npos);
      Check(!M->Accept());
    }
    Pos = End + 1;
  }
  Check(M->ServerDetail().size() <= 512);
  return 0;
}
