#include "MD5.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace brelvik {

namespace MD5Unit {
const char* const CopyRight = " MD5 digest unit (c) 2026 brelvik V" BRELVIK_VERSION " ";
}  // namespace MD5Unit

namespace {

#if defined(__GNUC__) || defined(__clang__)
#define BRELVIK_MD5_INLINE inline __attribute__((always_inline))
#else
#define BRELVIK_MD5_INLINE inline
#endif

// Written byte by byte so it is right on any host; compilers turn these into
// plain loads and stores on little-endian machines.
BRELVIK_MD5_INLINE uint32_t LoadLE32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

BRELVIK_MD5_INLINE void StoreLE32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
  P[2] = uint8_t(V >> 16);
  P[3] = uint8_t(V >> 24);
}

// Message word sources for the rounds: caller's host-order words, or bytes
// read as little-endian words straight from memory (no staging copy).
struct WordSource {
  const uint32_t* W;
  BRELVIK_MD5_INLINE uint32_t operator()(int I) const { return W[I]; }
};
struct ByteSource {
  const uint8_t* P;
  BRELVIK_MD5_INLINE uint32_t operator()(int I) const { return LoadLE32(P + 4 * I); }
};

// The steps are arranged so that the word and constant are added to the
// target first; only the round function and the rotate wait on the previous
// step's result, which keeps the critical path as short as the algorithm
// allows.

// F = d ^ (b & (c ^ d)): one operation fewer than (b & c) | (~b & d).
#define MD5_F(a, b, c, d, x, k, s) \
  a += (x) + (k);                  \
  a += (d) ^ ((b) & ((c) ^ (d)));  \
  a = std::rotl(a, s) + (b);

// G: (b & d) and (c & ~d) never share a bit, so they can be added one after
// the other; the (c & ~d) half does not depend on b, the newest value.
#define MD5_G(a, b, c, d, x, k, s) \
  a += (x) + (k);                  \
  a += (c) & ~(d);                 \
  a += (b) & (d);                  \
  a = std::rotl(a, s) + (b);

// H: b ^ c ^ d, where c ^ d is ready before b is.
#define MD5_H(a, b, c, d, x, k, s) \
  a += (x) + (k);                  \
  a += (b) ^ ((c) ^ (d));          \
  a = std::rotl(a, s) + (b);

// I: c ^ (b | ~d), ~d is ready before b is.
#define MD5_I(a, b, c, d, x, k, s) \
  a += (x) + (k);                  \
  a += (c) ^ ((b) | ~(d));         \
  a = std::rotl(a, s) + (b);

// Round constants, floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t RoundConstants[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

// The constants are read through a pointer the optimiser cannot see through.
// As immediates, some compilers (clang) fold them into the end of each step's
// sum, which puts an extra add on the critical path and costs about 20%.
const uint32_t* volatile RoundConstantsPtr = RoundConstants;

template <class Src>
BRELVIK_MD5_INLINE void Rounds(uint32_t& A0, uint32_t& B0, uint32_t& C0, uint32_t& D0, const Src& X) {
  const uint32_t* const K = RoundConstantsPtr;
  uint32_t A = A0, B = B0, C = C0, D = D0;

  MD5_F(A, B, C, D, X(0), K[0], 7)
  MD5_F(D, A, B, C, X(1), K[1], 12)
  MD5_F(C, D, A, B, X(2), K[2], 17)
  MD5_F(B, C, D, A, X(3), K[3], 22)
  MD5_F(A, B, C, D, X(4), K[4], 7)
  MD5_F(D, A, B, C, X(5), K[5], 12)
  MD5_F(C, D, A, B, X(6), K[6], 17)
  MD5_F(B, C, D, A, X(7), K[7], 22)
  MD5_F(A, B, C, D, X(8), K[8], 7)
  MD5_F(D, A, B, C, X(9), K[9], 12)
  MD5_F(C, D, A, B, X(10), K[10], 17)
  MD5_F(B, C, D, A, X(11), K[11], 22)
  MD5_F(A, B, C, D, X(12), K[12], 7)
  MD5_F(D, A, B, C, X(13), K[13], 12)
  MD5_F(C, D, A, B, X(14), K[14], 17)
  MD5_F(B, C, D, A, X(15), K[15], 22)

  MD5_G(A, B, C, D, X(1), K[16], 5)
  MD5_G(D, A, B, C, X(6), K[17], 9)
  MD5_G(C, D, A, B, X(11), K[18], 14)
  MD5_G(B, C, D, A, X(0), K[19], 20)
  MD5_G(A, B, C, D, X(5), K[20], 5)
  MD5_G(D, A, B, C, X(10), K[21], 9)
  MD5_G(C, D, A, B, X(15), K[22], 14)
  MD5_G(B, C, D, A, X(4), K[23], 20)
  MD5_G(A, B, C, D, X(9), K[24], 5)
  MD5_G(D, A, B, C, X(14), K[25], 9)
  MD5_G(C, D, A, B, X(3), K[26], 14)
  MD5_G(B, C, D, A, X(8), K[27], 20)
  MD5_G(A, B, C, D, X(13), K[28], 5)
  MD5_G(D, A, B, C, X(2), K[29], 9)
  MD5_G(C, D, A, B, X(7), K[30], 14)
  MD5_G(B, C, D, A, X(12), K[31], 20)

  MD5_H(A, B, C, D, X(5), K[32], 4)
  MD5_H(D, A, B, C, X(8), K[33], 11)
  MD5_H(C, D, A, B, X(11), K[34], 16)
  MD5_H(B, C, D, A, X(14), K[35], 23)
  MD5_H(A, B, C, D, X(1), K[36], 4)
  MD5_H(D, A, B, C, X(4), K[37], 11)
  MD5_H(C, D, A, B, X(7), K[38], 16)
  MD5_H(B, C, D, A, X(10), K[39], 23)
  MD5_H(A, B, C, D, X(13), K[40], 4)
  MD5_H(D, A, B, C, X(0), K[41], 11)
  MD5_H(C, D, A, B, X(3), K[42], 16)
  MD5_H(B, C, D, A, X(6), K[43], 23)
  MD5_H(A, B, C, D, X(9), K[44], 4)
  MD5_H(D, A, B, C, X(12), K[45], 11)
  MD5_H(C, D, A, B, X(15), K[46], 16)
  MD5_H(B, C, D, A, X(2), K[47], 23)

  MD5_I(A, B, C, D, X(0), K[48], 6)
  MD5_I(D, A, B, C, X(7), K[49], 10)
  MD5_I(C, D, A, B, X(14), K[50], 15)
  MD5_I(B, C, D, A, X(5), K[51], 21)
  MD5_I(A, B, C, D, X(12), K[52], 6)
  MD5_I(D, A, B, C, X(3), K[53], 10)
  MD5_I(C, D, A, B, X(10), K[54], 15)
  MD5_I(B, C, D, A, X(1), K[55], 21)
  MD5_I(A, B, C, D, X(8), K[56], 6)
  MD5_I(D, A, B, C, X(15), K[57], 10)
  MD5_I(C, D, A, B, X(6), K[58], 15)
  MD5_I(B, C, D, A, X(13), K[59], 21)
  MD5_I(A, B, C, D, X(4), K[60], 6)
  MD5_I(D, A, B, C, X(11), K[61], 10)
  MD5_I(C, D, A, B, X(2), K[62], 15)
  MD5_I(B, C, D, A, X(9), K[63], 21)

  A0 += A;
  B0 += B;
  C0 += C;
  D0 += D;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// Compresses Count whole blocks read from P; the chain stays in registers
// across blocks.
void TransformBlocks(uint32_t (&Chain)[4], const uint8_t* P, size_t Count) {
  uint32_t A = Chain[0], B = Chain[1], C = Chain[2], D = Chain[3];
  for (; Count != 0; --Count, P += 64) Rounds(A, B, C, D, ByteSource{P});
  Chain[0] = A;
  Chain[1] = B;
  Chain[2] = C;
  Chain[3] = D;
}

void CheckLength(const char* Who, int32_t Len) {
  if (Len < 0) throw std::invalid_argument(std::string(Who) + ": negative length " + std::to_string(Len));
}

constexpr uint32_t InitialChain[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
constexpr size_t WorkBufferSize = 16384;

std::string ToHex(const TMD5Hash& Digest) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Hex(2 * Digest.size(), '\0');
  for (size_t I = 0; I < Digest.size(); ++I) {
    Hex[2 * I] = Digits[Digest[I] >> 4];
    Hex[2 * I + 1] = Digits[Digest[I] & 0x0F];
  }
  return Hex;
}

}  // namespace

void MD5Init(TMD5Ctx& Ctx) {
  std::memset(&Ctx, 0, sizeof Ctx);
  std::memcpy(Ctx.Chain, InitialChain, sizeof Ctx.Chain);
}

void MD5Update(TMD5Ctx& Ctx, const void* Data, int32_t Len) {
  CheckLength("MD5Update", Len);
  if (Len == 0) return;

  const uint8_t* Src = static_cast<const uint8_t*>(Data);
  size_t Remain = static_cast<size_t>(Len);
  const uint32_t Fill = (Ctx.BitCount[0] >> 3) & 0x3F;

  // 64-bit bit count: the low word takes Len * 8 mod 2^32 with carry, the
  // bits shifted out of it go to the high word.
  const uint32_t OldLow = Ctx.BitCount[0];
  Ctx.BitCount[0] = OldLow + (static_cast<uint32_t>(Len) << 3);
  if (Ctx.BitCount[0] < OldLow) ++Ctx.BitCount[1];
  Ctx.BitCount[1] += static_cast<uint32_t>(Len) >> 29;

  if (Fill != 0) {
    const size_t Part = 64 - Fill;
    if (Remain < Part) {
      std::memcpy(Ctx.Block + Fill, Src, Remain);
      return;
    }
    std::memcpy(Ctx.Block + Fill, Src, Part);
    TransformBlocks(Ctx.Chain, Ctx.Block, 1);
    Src += Part;
    Remain -= Part;
  }

  // Whole blocks are compressed straight from the input; Block is then left
  // exactly as copying each one through it would have left it.
  if (const size_t Blocks = Remain / 64; Blocks != 0) {
    TransformBlocks(Ctx.Chain, Src, Blocks);
    Src += Blocks * 64;
    Remain -= Blocks * 64;
    std::memcpy(Ctx.Block, Src - 64, 64);
  }

  if (Remain != 0) std::memcpy(Ctx.Block, Src, Remain);
}

void MD5Final(TMD5Hash& Digest, TMD5Ctx& Ctx) {
  const uint32_t Fill = (Ctx.BitCount[0] >> 3) & 0x3F;
  Ctx.Block[Fill] = 0x80;
  const uint32_t Rest = 63 - Fill;
  if (Rest < 8) {
    // No room for the length: pad this block out and use a fresh one.
    std::memset(Ctx.Block + Fill + 1, 0, Rest);
    TransformBlocks(Ctx.Chain, Ctx.Block, 1);
    std::memset(Ctx.Block, 0, 56);
  } else {
    std::memset(Ctx.Block + Fill + 1, 0, Rest - 8);
  }
  StoreLE32(Ctx.Block + 56, Ctx.BitCount[0]);
  StoreLE32(Ctx.Block + 60, Ctx.BitCount[1]);
  TransformBlocks(Ctx.Chain, Ctx.Block, 1);

  for (int I = 0; I < 4; ++I) StoreLE32(Digest.data() + 4 * I, Ctx.Chain[I]);
  // Leave nothing of the message behind.
  std::memset(&Ctx, 0, sizeof Ctx);
}

void MD5Transform(uint32_t (&Chain)[4], const uint32_t (&Block)[16]) {
  Rounds(Chain[0], Chain[1], Chain[2], Chain[3], WordSource{Block});
}

void MD5UpdateBuffer(TMD5Ctx& Ctx, const void* Data, int32_t Len) {
  CheckLength("MD5UpdateBuffer", Len);
  const uint8_t* Src = static_cast<const uint8_t*>(Data);
  size_t Remain = static_cast<size_t>(Len);
  const auto Work = std::make_unique_for_overwrite<uint8_t[]>(WorkBufferSize);
  // The copy may hold a secret (the APOP digest's input): overwritten before
  // the buffer goes back, in a way the compiler keeps.
  const size_t Used = Remain < WorkBufferSize ? Remain : WorkBufferSize;
  for (;;) {
    const size_t Piece = Remain < WorkBufferSize ? Remain : WorkBufferSize;
    if (Piece != 0) {
      std::memcpy(Work.get(), Src, Piece);
      MD5Update(Ctx, Work.get(), static_cast<int32_t>(Piece));
    }
    if (Piece < WorkBufferSize) break;
    Src += Piece;
    Remain -= Piece;
  }
  explicit_bzero(Work.get(), Used);
}

std::string GetMD5(const void* Buffer, int32_t BufSize) {
  CheckLength("GetMD5", BufSize);
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  MD5UpdateBuffer(Ctx, Buffer, BufSize);
  TMD5Hash Digest;
  MD5Final(Digest, Ctx);
  return ToHex(Digest);
}

std::string StrMD5(const std::string& Buffer) {
  constexpr size_t MaxPiece = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  if (Buffer.size() <= MaxPiece) return GetMD5(Buffer.data(), static_cast<int32_t>(Buffer.size()));

  // Longer than one int32_t length can describe: feed it in pieces.
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  for (size_t Off = 0; Off < Buffer.size(); Off += MaxPiece) {
    const size_t Piece = Buffer.size() - Off < MaxPiece ? Buffer.size() - Off : MaxPiece;
    MD5UpdateBuffer(Ctx, Buffer.data() + Off, static_cast<int32_t>(Piece));
  }
  TMD5Hash Digest;
  MD5Final(Digest, Ctx);
  return ToHex(Digest);
}

}  // namespace brelvik
