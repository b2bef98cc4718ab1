// Shared by the SASL mechanisms' sources; not installed.
#pragma once

#include <memory>
#include <string>

#include "Pop3Internal.h"
#include "Pop3Sasl.h"

namespace brelvik::sasl {

std::unique_ptr<TSaslMechanism> NewPlain(const TSaslCredentials& C);
std::unique_ptr<TSaslMechanism> NewLogin(const TSaslCredentials& C);
std::unique_ptr<TSaslMechanism> NewCramMd5(const TSaslCredentials& C);
std::unique_ptr<TSaslMechanism> NewXOAuth2(const TSaslCredentials& C);
std::unique_ptr<TSaslMechanism> NewOAuthBearer(const TSaslCredentials& C);
// "SHA-1" or "SHA-256"; an empty nonce draws a random one. nullptr when
// this build has no SCRAM (no OpenSSL) or the hash is unknown.
std::unique_ptr<TSaslMechanism> NewScram(const std::string& Hash, const TSaslCredentials& C, const std::string& Nonce);
bool ScramBuilt();

// Whether Text holds one of the characters in Set (as bytes, NUL included).
inline bool HasAnyOf(const std::string& Text, const char* Set, size_t SetLen) {
  return Text.find_first_of(std::string(Set, SetLen)) != std::string::npos;
}

}  // namespace brelvik::sasl
