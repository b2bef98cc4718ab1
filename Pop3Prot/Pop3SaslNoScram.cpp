// A build without OpenSSL has no SCRAM: the table leaves it out.
#include "Pop3SaslInternal.h"

namespace brelvik::sasl {

bool ScramBuilt() { return false; }

std::unique_ptr<TSaslMechanism> NewScram(const std::string&, const TSaslCredentials&, const std::string&) {
  return nullptr;
}

}  // namespace brelvik::sasl
