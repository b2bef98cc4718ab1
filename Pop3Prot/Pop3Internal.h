// Constants shared by the POP3 unit's sources; not installed.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <string>

#include "Winsock.h"

namespace brelvik {

// Result of a negative reply (and of a request that failed locally).
inline constexpr int32_t kPop3NegativeReply = 500;
// Result of a high-level request ended by Abort.
inline constexpr int32_t kPop3Aborted = 426;
// Error word of a request cut off by the connection closing.
inline constexpr uint16_t kPop3ConnectionLost = WSAEINTR;  // 10004
// Shown instead of the password in the echo of PASS and RPOP; fixed, so
// that it does not tell the password's length either.
inline constexpr const char* kPop3PasswordMask = "********";
// Size of the receive buffer; one byte always stays free for the 0 after
// the held bytes.
inline constexpr int32_t kPop3RxBufferSize = 4096;

// Overwrites a text that held a credential, then empties it; the compiler
// may not drop the overwrite as a dead store.
inline void WipeText(std::string& S) {
  if (!S.empty()) explicit_bzero(S.data(), S.size());
  S.clear();
}

}  // namespace brelvik
