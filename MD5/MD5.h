// MD5 message digest (RFC 1321).
//
// Typical use:
//     std::string Hex = brelvik::StrMD5("abc");   // "900150983CD24FB0D6963F7D28E17F72"
// or incrementally:
//     brelvik::TMD5Ctx Ctx;
//     brelvik::MD5Init(Ctx);
//     brelvik::MD5Update(Ctx, Data, Len);          // as often as needed
//     brelvik::TMD5Hash Digest;
//     brelvik::MD5Final(Digest, Ctx);              // Ctx is wiped afterwards
//
// The unit keeps no state of its own; every context is independent, so
// separate contexts may be used from separate threads freely.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brelvik {

namespace MD5Unit {
// One-line banner naming the unit and its version.
extern const char* const CopyRight;
}  // namespace MD5Unit

// Running state of one digest computation.
struct TMD5Ctx {
  uint32_t Chain[4];     // A, B, C, D
  uint32_t BitCount[2];  // message length in bits, low word first
  uint8_t Block[64];     // pending bytes of the current 64-byte block
};

// Digest bytes: A, B, C, D, each little-endian.
using TMD5Hash = std::array<uint8_t, 16>;

// Clears the whole context and loads the RFC 1321 start values.
void MD5Init(TMD5Ctx& Ctx);

// Appends Len bytes at Data. Len == 0 is a no-op (Data may then be null).
// Throws std::invalid_argument for a negative Len and leaves Ctx untouched.
void MD5Update(TMD5Ctx& Ctx, const void* Data, int32_t Len);

// Pads, stores the digest and wipes the context (all bytes zero).
void MD5Final(TMD5Hash& Digest, TMD5Ctx& Ctx);

// One RFC 1321 compression of a 64-byte block given as 16 host-order words;
// the result is added into Chain.
void MD5Transform(uint32_t (&Chain)[4], const uint32_t (&Block)[16]);

// Like MD5Update, but copies the data through one private 16 KiB work buffer,
// a piece at a time, and feeds each piece to MD5Update.
void MD5UpdateBuffer(TMD5Ctx& Ctx, const void* Data, int32_t Len);

// Digest of BufSize bytes as 32 upper-case hex digits.
std::string GetMD5(const void* Buffer, int32_t BufSize);

// Digest of the bytes of Buffer as 32 upper-case hex digits.
std::string StrMD5(const std::string& Buffer);

}  // namespace brelvik
