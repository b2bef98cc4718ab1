/*
 * Checks an MD5 implementation from several sides: known digests, equal results however the input
 * is divided, the exact context contents between calls, and the refusal of negative lengths. A
 * digest is built by MD5Init, then MD5Update or MD5UpdateBuffer calls, then MD5Final, and is
 * compared as uppercase hex, the form GetMD5 and StrMD5 return directly. Longer inputs come from a
 * seeded generator, so recorded digests stay valid from run to run. When BRELVIK_TEST_WITH_OPENSSL
 * is defined, some inputs also go through OpenSSL as an independent reference.
 */
#include <MD5.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(BRELVIK_TEST_WITH_OPENSSL)
#include <openssl/evp.h>
#endif

using namespace brelvik;

namespace {

// Deterministic pseudo-random bytes; the recorded digests below were taken
// with coreutils md5sum over the same stream.
std::vector<uint8_t> Pattern(size_t Len, uint32_t Seed) {
  std::vector<uint8_t> Out(Len);
  uint32_t S = Seed;
  for (auto& B : Out) {
    // A linear congruential step, modulo 2^32 through unsigned wrap-around. The recorded digests
    // depend on both constants and on the shift below. From seed 0 the first state is 0x3C6EF35F,
    // so the first byte is 0x3C.
    S = S * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods.
    B = static_cast<uint8_t>(S >> 24);
  }
  return Out;
}

std::string Hex(const TMD5Hash& Digest) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string S;
  for (uint8_t B : Digest) {
    // High half first, so 0x0C becomes "0C" and each byte gives exactly two characters.
    S += Digits[B >> 4];
    S += Digits[B & 15];
  }
  return S;
}

std::string OneShot(const void* Data, size_t Len) {
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  // The API takes a signed 32-bit length, so callers of this helper must stay below 2^31 bytes.
  MD5Update(Ctx, Data, static_cast<int32_t>(Len));
  TMD5Hash Digest;
  MD5Final(Digest, Ctx);
  return Hex(Digest);
}

std::string OneShot(const std::vector<uint8_t>& V) { return OneShot(V.data(), V.size()); }

std::vector<uint8_t> Bytes(const TMD5Ctx& Ctx) {
  std::vector<uint8_t> B(sizeof Ctx);
  // Copies the whole object representation, so a comparison of two snapshots covers every field at
  // once.
  std::memcpy(B.data(), &Ctx, sizeof Ctx);
  return B;
}

bool AllZero(const TMD5Ctx& Ctx) {
  for (uint8_t B : Bytes(Ctx))
    if (B != 0) return false;
  return true;
}

#if defined(BRELVIK_TEST_WITH_OPENSSL)
// Owns its OpenSSL context from construction to destruction. Copying is deleted because two
// objects would free the same context.
struct OpenSSLMD5 {
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  OpenSSLMD5() { EVP_DigestInit_ex(Ctx, EVP_md5(), nullptr); }
  ~OpenSSLMD5() { EVP_MD_CTX_free(Ctx); }
  OpenSSLMD5(const OpenSSLMD5&) = delete;
  OpenSSLMD5& operator=(const OpenSSLMD5&) = delete;
  void Update(const void* Data, size_t Len) { EVP_DigestUpdate(Ctx, Data, Len); }
  std::string Final() {
    TMD5Hash D{};
    unsigned int N = 0;
    EVP_DigestFinal_ex(Ctx, D.data(), &N);
    // A wrong length yields a text that can never equal a hex digest, so the comparison in the
    // test fails with a readable reason.
    return N == 16 ? Hex(D) : std::string("bad OpenSSL digest length");
  }
};

std::string ReferenceMD5(const void* Data, size_t Len) {
  OpenSSLMD5 R;
  R.Update(Data, Len);
  return R.Final();
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// RFC 1321 appendix A.5 test suite.

struct RfcCase {
  // Measured with strlen in the incremental test, so a text in this table cannot contain a NUL
  // byte; a separate test covers that case.
  const char* Text;
  const char* Digest;
};

const RfcCase RfcSuite[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(MD5Rfc, StrMD5MatchesSuite) {
  for (const auto& C : RfcSuite) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(StrMD5(C.Text), C.Digest);
  }
}

TEST(MD5Rfc, IncrementalApiMatchesSuite) {
  for (const auto& C : RfcSuite) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(OneShot(C.Text, std::strlen(C.Text)), C.Digest);
    EXPECT_EQ(GetMD5(C.Text, static_cast<int32_t>(std::strlen(C.Text))), C.Digest);
  }
}

TEST(MD5Rfc, DigestBytesAreChainWordsLittleEndian) {
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  MD5Update(Ctx, "abc", 3);
  TMD5Hash D;
  MD5Final(D, Ctx);
  // The same digest as for "abc" in the table above. The first chain word is 0x98500190, and its
  // lowest byte, 0x90, comes out first.
  const TMD5Hash Want = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                         0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(D, Want);
}

TEST(MD5Rfc, StrMD5CountsEmbeddedNulBytes) {
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be just "a".
  const std::string WithNul("a\0b", 3);
  EXPECT_EQ(StrMD5(WithNul), GetMD5("a\0b", 3));
  EXPECT_NE(StrMD5(WithNul), StrMD5("a"));
}

// ---------------------------------------------------------------------------
// Lengths around the padding and block boundaries, and around the 16 KiB
// piece size of MD5UpdateBuffer.

struct LengthCase {
  size_t Len;
  const char* Digest;  // md5sum of Pattern(Len, Len)
};

// Padding adds at least 9 bytes, a 0x80 and an 8-byte length. 55 + 9 = 64 just fits one block,
// while 56 needs a second one; 119 and 120 are the same pair one block later.
const LengthCase LengthSuite[] = {
    {0, "D41D8CD98F00B204E9800998ECF8427E"},     {1, "524A50782178998021A88B8CD4C8DCD8"},
    {55, "FBADBAD591B8B3BA7DD7A093A67A1ACC"},    {56, "A1FDF89913C217863D8B002F0299D1C4"},
    {57, "4F7AFDFD88308EC1066C4F34D2D6A174"},    {63, "24C291E22F962065B73EF0261DAFE831"},
    {64, "D947920B0D8B96AE40C0DA35B906957D"},    {65, "B2224F91576832B1EA70BD5B92681D58"},
    {119, "7ECD7329DE7F8953DB193DA0CF9F75F0"},   {120, "03A70A610FB59DFB53F2F42CE2913FCA"},
    {127, "ED87293DA696728A6028906FED7B962A"},   {128, "20E1C2115E7E2009FEDE106F4EF707B9"},
    {129, "4F447CFBEEE4E18F5B43DA69C28590B4"},   {16383, "96EE0CDA128B6A8AA8E358E72D88474B"},
    {16384, "B4CC77EE0564FDD281926C93C1573E4D"}, {16385, "37045A0455C3CB02BCF9FC792864B7CD"},
    {32768, "CDA495EF90675795EFD4342A7B065DC2"}, {70001, "6FD54F16E206D725153CEDE7A30EC3F5"},
};

TEST(MD5Lengths, SingleUpdateMatchesRecordedDigests) {
  for (const auto& C : LengthSuite) {
    SCOPED_TRACE(C.Len);
    const auto Data = Pattern(C.Len, static_cast<uint32_t>(C.Len));
    EXPECT_EQ(OneShot(Data), C.Digest);
#if defined(BRELVIK_TEST_WITH_OPENSSL)
    // Compares the reference with the recorded digest and not with our own result, so it confirms
    // the table as well.
    EXPECT_EQ(ReferenceMD5(Data.data(), Data.size()), C.Digest);
#endif
  }
}

TEST(MD5Lengths, GetMD5MatchesRecordedDigests) {
  for (const auto& C : LengthSuite) {
    SCOPED_TRACE(C.Len);
    const auto Data = Pattern(C.Len, static_cast<uint32_t>(C.Len));
    EXPECT_EQ(GetMD5(Data.data(), static_cast<int32_t>(Data.size())), C.Digest);
    EXPECT_EQ(StrMD5(std::string(Data.begin(), Data.end())), C.Digest);
  }
}

#if defined(BRELVIK_TEST_WITH_OPENSSL)
TEST(MD5Lengths, EveryLengthUpTo300MatchesOpenSSL) {
  const auto Data = Pattern(300, 42);
  // Includes length 0 and the full 300 bytes, so every fill level of a block occurs several times.
  // ASSERT stops at the first bad length to keep the output short.
  for (size_t Len = 0; Len <= Data.size(); ++Len) {
    SCOPED_TRACE(Len);
    ASSERT_EQ(OneShot(Data.data(), Len), ReferenceMD5(Data.data(), Len));
  }
}
#endif

TEST(MD5Lengths, UnalignedSourceGivesSameDigest) {
  // Whole blocks are read straight from the caller's memory, at any alignment.
  const auto Data = Pattern(1000 + 8, 7);
  const std::string Want = OneShot(Data.data(), 1000);
  for (size_t Off = 1; Off < 8; ++Off) {
    SCOPED_TRACE(Off);
    std::vector<uint8_t> Shifted(Data.size());
    // The largest shift is 7, and 7 + 1000 bytes still fit into the 1008 allocated.
    std::memcpy(Shifted.data() + Off, Data.data(), 1000);
    EXPECT_EQ(OneShot(Shifted.data() + Off, 1000), Want);
  }
}

// ---------------------------------------------------------------------------
// Splitting the input over several updates must not change the digest.

TEST(MD5Incremental, EverySplitPointOfTwoUpdates) {
  const auto Data = Pattern(300, 3);
  const std::string Want = OneShot(Data);
  // Both ends are included: at 0 the first update is empty, at 300 the second one is.
  for (size_t Split = 0; Split <= Data.size(); ++Split) {
    SCOPED_TRACE(Split);
    TMD5Ctx Ctx;
    MD5Init(Ctx);
    MD5Update(Ctx, Data.data(), static_cast<int32_t>(Split));
    MD5Update(Ctx, Data.data() + Split, static_cast<int32_t>(Data.size() - Split));
    TMD5Hash D;
    MD5Final(D, Ctx);
    ASSERT_EQ(Hex(D), Want);
  }
}

TEST(MD5Incremental, RepeatedPieceSizes) {
  const auto Data = Pattern(5000, 9);
  const std::string Want = OneShot(Data);
  // Piece patterns chosen to land on and next to every fill level transition.
  const std::vector<std::vector<size_t>> Patterns = {
      {1}, {63}, {64}, {65}, {0, 1, 63, 64}, {1, 127}, {55, 9, 64, 0}, {200}, {4095, 1},
  };
  for (const auto& Sizes : Patterns) {
    SCOPED_TRACE(::testing::PrintToString(Sizes));
    TMD5Ctx Ctx;
    MD5Init(Ctx);
    size_t Off = 0, I = 0;
    while (Off < Data.size()) {
      // Goes round the list of sizes and cuts the last piece to what is left. With {55, 9, 64, 0}
      // the first two pieces fill a block exactly, the third is a whole block and the fourth is
      // empty. Every list needs a size above 0, or the loop would not advance.
      const size_t N = std::min(Sizes[I++ % Sizes.size()], Data.size() - Off);
      MD5Update(Ctx, Data.data() + Off, static_cast<int32_t>(N));
      Off += N;
    }
    TMD5Hash D;
    MD5Final(D, Ctx);
    EXPECT_EQ(Hex(D), Want);
  }
}

TEST(MD5Incremental, EmptyUpdateAcceptsNullAndChangesNothing) {
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  MD5Update(Ctx, "xyz", 3);
  // Three bytes are already pending here, so the empty updates are tested on a context in the
  // middle of a block.
  const auto Before = Bytes(Ctx);
  MD5Update(Ctx, nullptr, 0);
  MD5UpdateBuffer(Ctx, nullptr, 0);
  EXPECT_EQ(Bytes(Ctx), Before);
  EXPECT_EQ(GetMD5(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

// ---------------------------------------------------------------------------
// Context contents.

TEST(MD5Context, InitClearsEverythingButTheChain) {
  TMD5Ctx Ctx;
  // Filled with a nonzero pattern first, so that a field MD5Init forgets does not pass as zero by
  // chance.
  std::memset(&Ctx, 0xA5, sizeof Ctx);
  MD5Init(Ctx);
  EXPECT_EQ(Ctx.Chain[0], 0x67452301u);
  EXPECT_EQ(Ctx.Chain[1], 0xEFCDAB89u);
  EXPECT_EQ(Ctx.Chain[2], 0x98BADCFEu);
  EXPECT_EQ(Ctx.Chain[3], 0x10325476u);
  EXPECT_EQ(Ctx.BitCount[0], 0u);
  EXPECT_EQ(Ctx.BitCount[1], 0u);
  for (uint8_t B : Ctx.Block) ASSERT_EQ(B, 0u);
}

TEST(MD5Context, UpdateKeepsWholeBlocksInChainAndTailInBlock) {
  // 3 whole blocks and a 10-byte tail: Chain must equal three public
  // MD5Transform calls, Block must start with the tail and keep the rest of
  // the last whole block behind it.
  const auto Data = Pattern(3 * 64 + 10, 11);
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  MD5Update(Ctx, Data.data(), static_cast<int32_t>(Data.size()));

  // The MD5 starting values, the same ones MD5Init has to set. From here the test repeats the
  // block work by hand.
  uint32_t Chain[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  for (size_t Blk = 0; Blk < 3; ++Blk) {
    uint32_t W[16];
    for (size_t I = 0; I < 16; ++I) {
      const uint8_t* P = Data.data() + 64 * Blk + 4 * I;
      // Built byte by byte, lowest first, so the result does not depend on the byte order of the
      // machine. The bytes 01 02 03 04 give 0x04030201.
      W[I] = uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
    }
    MD5Transform(Chain, W);
  }
  for (int I = 0; I < 4; ++I) EXPECT_EQ(Ctx.Chain[I], Chain[I]) << "word " << I;
  // 202 bytes, that is 1616 bits. The count covers the pending tail as well as the processed
  // blocks.
  EXPECT_EQ(Ctx.BitCount[0], Data.size() * 8);
  EXPECT_EQ(Ctx.BitCount[1], 0u);
  EXPECT_EQ(0, std::memcmp(Ctx.Block, Data.data() + 192, 10));
  // The third block starts at offset 128. Its bytes 10 to 63, 54 in all, lie behind the new tail
  // and must not have been overwritten.
  EXPECT_EQ(0, std::memcmp(Ctx.Block + 10, Data.data() + 128 + 10, 54));
}

TEST(MD5Context, TransformOfPaddedEmptyMessage) {
  // The padded empty message is a single block: 0x80, then zeros.
  uint32_t Chain[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  // The other words are zero-initialised, including the last two, which hold the bit length: 0 for
  // an empty message. 0x80 in the low byte of the first word is the first byte of the block.
  const uint32_t Block[16] = {0x80};
  MD5Transform(Chain, Block);
  // These are the words of the empty-message digest read lowest byte first: D4 1D 8C D9 becomes
  // 0xD98C1DD4.
  EXPECT_EQ(Chain[0], 0xD98C1DD4u);
  EXPECT_EQ(Chain[1], 0x04B2008Fu);
  EXPECT_EQ(Chain[2], 0x980980E9u);
  EXPECT_EQ(Chain[3], 0x7E42F8ECu);
}

TEST(MD5Context, FinalWipesContext) {
  // Fill levels that take each padding path: none, fits, just does not fit, full.
  for (size_t Len : {0, 10, 55, 56, 63, 64, 100}) {
    SCOPED_TRACE(Len);
    const auto Data = Pattern(Len, 5);
    TMD5Ctx Ctx;
    MD5Init(Ctx);
    MD5Update(Ctx, Data.data(), static_cast<int32_t>(Len));
    TMD5Hash D;
    MD5Final(D, Ctx);
    EXPECT_TRUE(AllZero(Ctx));
  }
}

TEST(MD5Context, ReusableAfterFinal) {
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  MD5Update(Ctx, "first message", 13);
  TMD5Hash D;
  MD5Final(D, Ctx);
  // MD5Final has set the whole context to zero, the chain included. Without a new MD5Init the
  // second digest would start from a zero chain and come out wrong.
  MD5Init(Ctx);
  MD5Update(Ctx, "abc", 3);
  MD5Final(D, Ctx);
  EXPECT_EQ(Hex(D), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(MD5Context, BitCountCarriesIntoHighWord) {
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  Ctx.BitCount[0] = 0xFFFFFE00u;  // fill level 0, 64 bytes short of the wrap
  const auto Data = Pattern(65, 1);
  // 64 bytes are 512 bits, exactly what 0xFFFFFE00 lacks to 2^32, so the low word becomes 0 and
  // the carry goes into the high word.
  MD5Update(Ctx, Data.data(), 64);
  EXPECT_EQ(Ctx.BitCount[0], 0u);
  EXPECT_EQ(Ctx.BitCount[1], 1u);
  MD5Update(Ctx, Data.data(), 1);
  EXPECT_EQ(Ctx.BitCount[0], 8u);
  EXPECT_EQ(Ctx.BitCount[1], 1u);
}

// ---------------------------------------------------------------------------
// Negative lengths are refused before anything is touched.

TEST(MD5Errors, NegativeLengthThrowsAndLeavesContextAlone) {
  for (int32_t Len : {-1, -5, INT32_MIN}) {
    SCOPED_TRACE(Len);
    TMD5Ctx Ctx;
    MD5Init(Ctx);
    // Leaves 7 bytes pending, so that a refused call that had already touched the count or the
    // block would show in the comparison.
    MD5Update(Ctx, "partial", 7);
    const auto Before = Bytes(Ctx);

    try {
      MD5Update(Ctx, "x", Len);
      ADD_FAILURE() << "MD5Update accepted a negative length";
    } catch (const std::invalid_argument& E) {
      // The message has to name the offending value with its sign, for example "negative length
      // -5".
      EXPECT_NE(std::string(E.what()).find("negative length " + std::to_string(Len)), std::string::npos) << E.what();
    }
    EXPECT_EQ(Bytes(Ctx), Before);

    EXPECT_THROW(MD5UpdateBuffer(Ctx, "x", Len), std::invalid_argument);
    EXPECT_EQ(Bytes(Ctx), Before);

    EXPECT_THROW(GetMD5("x", Len), std::invalid_argument);
  }
}

// ---------------------------------------------------------------------------
// The 16 KiB piece loop of MD5UpdateBuffer.

TEST(MD5UpdateBuffer, PieceBoundariesMatchDirectUpdate) {
  for (size_t Len : {1, 16383, 16384, 16385, 32768, 32769, 50000}) {
    SCOPED_TRACE(Len);
    const auto Data = Pattern(Len, 77);
    // 0 starts on a block boundary, 1 just behind it, and 63 leaves a single byte free in the
    // block.
    for (size_t Lead : {0, 1, 63}) {
      SCOPED_TRACE(Lead);
      // A lead-in leaves the context mid-block so the pieces do not line up with blocks.
      TMD5Ctx A, B;
      MD5Init(A);
      MD5Init(B);
      MD5Update(A, "0123456789012345678901234567890123456789012345678901234567890123", int32_t(Lead));
      MD5Update(B, "0123456789012345678901234567890123456789012345678901234567890123", int32_t(Lead));
      MD5Update(A, Data.data(), static_cast<int32_t>(Len));
      MD5UpdateBuffer(B, Data.data(), static_cast<int32_t>(Len));
      // Compares the contexts before MD5Final, which would wipe them. This is stricter than equal
      // digests, since leftover bytes in the block count too.
      EXPECT_EQ(Bytes(A), Bytes(B));
    }
  }
}

// ---------------------------------------------------------------------------
// Inputs of more than 2^32 bits.

TEST(MD5Huge, PastFourGigabitsInOneMebibyteUpdates) {
  // 513 MiB: one mebibyte pattern, its first four bytes replaced by the
  // piece number so that no two pieces are alike.
  constexpr size_t Piece = size_t(1) << 20;
  // 512 pieces of 2^23 bits are exactly 2^32 bits; the 513th goes past that point, so the high
  // word of the count is in use when the digest is formed.
  constexpr uint32_t Pieces = 513;
  auto Buf = Pattern(Piece, 0x5eed);
#if defined(BRELVIK_TEST_WITH_OPENSSL)
  OpenSSLMD5 Ref;
#endif
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  for (uint32_t K = 0; K < Pieces; ++K) {
    for (int I = 0; I < 4; ++I) Buf[I] = static_cast<uint8_t>(K >> (8 * I));
    MD5Update(Ctx, Buf.data(), static_cast<int32_t>(Piece));
#if defined(BRELVIK_TEST_WITH_OPENSSL)
    Ref.Update(Buf.data(), Piece);
#endif
    // K starts at 0, so after piece 511 there have been 512 updates. Checking here catches a carry
    // that is lost or made one piece late.
    if (K == 511) {
      // Exactly 2^32 bits so far.
      EXPECT_EQ(Ctx.BitCount[0], 0u);
      EXPECT_EQ(Ctx.BitCount[1], 1u);
    }
  }
  EXPECT_EQ(Ctx.BitCount[0], 0x00800000u);  // 513 * 2^23 - 2^32
  EXPECT_EQ(Ctx.BitCount[1], 1u);
  TMD5Hash D;
  MD5Final(D, Ctx);
  EXPECT_EQ(Hex(D), "87B7E0220FE967D25B26A10CB01CAF18");
#if defined(BRELVIK_TEST_WITH_OPENSSL)
  EXPECT_EQ(Hex(D), Ref.Final());
#endif
}

TEST(MD5Huge, SingleUpdateOfHalfAGibibyteCountsHighBits) {
  // One call of 2^29 + 100 bytes: Len * 8 no longer fits 32 bits. A private
  // read-only anonymous mapping reads as zeros without committing memory.
  constexpr size_t Len = (size_t(1) << 29) + 100;
  void* Map = mmap(nullptr, Len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Map, MAP_FAILED);
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  // The length, 536,871,012, fits the signed parameter, but its bit count is 4,294,968,096, or
  // 2^32 + 800. The two words must therefore be 800 and 1.
  MD5Update(Ctx, Map, static_cast<int32_t>(Len));
  // The mapping can go before MD5Final, because the unprocessed tail has been copied into the
  // context. Doing it ahead of the checks also frees it on every path.
  munmap(Map, Len);
  EXPECT_EQ(Ctx.BitCount[0], 800u);
  EXPECT_EQ(Ctx.BitCount[1], 1u);
  TMD5Hash D;
  MD5Final(D, Ctx);
  EXPECT_EQ(Hex(D), "2FD298086AE19F076B408E275AF7598C");  // md5sum of as many zero bytes
}
