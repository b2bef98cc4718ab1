// Constants shared by the POP3 unit's sources; not installed.
#pragma once

#include <cstdint>

#include "Winsock.h"

namespace brelvik {

// The result codes (kPop3NegativeReply, kPop3Aborted, kPop3ConnectionLost)
// are public: Pop3Prot.h.
// Shown instead of the password in the echo of PASS and RPOP; fixed, so
// that it does not tell the password's length either.
inline constexpr const char* kPop3PasswordMask = "********";
// Size of the receive buffer; one byte always stays free for the 0 after
// the held bytes.
inline constexpr int32_t kPop3RxBufferSize = 4096;

}  // namespace brelvik
