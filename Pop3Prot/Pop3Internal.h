// Constants shared by the POP3 unit's sources; not installed.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <string>

#include "Winsock.h"

namespace brelvik {

// The result codes (kPop3NegativeReply, kPop3Aborted, kPop3ConnectionLost)
// are public: Pop3Client.h.
// Shown instead of the password in the echo of PASS and RPOP; fixed, so
// that it does not tell the password's length either.
inline constexpr const char* kPop3PasswordMask = "********";

// Overwrites a text that held a credential, then empties it; the compiler
// may not drop the overwrite as a dead store.
inline void WipeText(std::string& S) {
  if (!S.empty()) explicit_bzero(S.data(), S.size());
  S.clear();
}

}  // namespace brelvik
