// HMAC-MD5 (RFC 2104) on the MD5 unit: the keyed digest that CRAM-MD5
// logins (RFC 2195) answer a server's challenge with.
//
//     brelvik::TMD5Hash Mac = brelvik::HmacMD5(Key, Text);
//     std::string Hex = brelvik::HmacMD5Hex(Key, Text);   // 32 lower-case digits
//
// The key pads and the inner digest are wiped before the call returns.
#pragma once

#include <cstdint>
#include <string>

#include "MD5.h"

namespace brelvik {

// Keys longer than the 64-byte block are first reduced to their MD5 digest.
// Lengths must not be negative (std::invalid_argument otherwise).
TMD5Hash HmacMD5(const void* Key, int32_t KeyLen, const void* Data, int32_t DataLen);
TMD5Hash HmacMD5(const std::string& Key, const std::string& Data);

// The digest as 32 lower-case hexadecimal digits (the form CRAM-MD5 sends).
std::string HmacMD5Hex(const std::string& Key, const std::string& Data);

}  // namespace brelvik
