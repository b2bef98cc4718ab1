// The two palette pictures, read back by name from the loaded package: their
// format (24 by 24, 4 bits per pixel, the standard 16 colours, uncompressed)
// and what they show (a black word on silver; the second picture the same
// word with a smaller one under it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "BrelvikPackage.h"
#include "Framework.h"

namespace brelvik {
namespace {

constexpr int kBlack = 0;
constexpr int kSilver = 7;

uint32_t U32(std::string_view B, size_t At) {
  return uint32_t(uint8_t(B[At])) | uint32_t(uint8_t(B[At + 1])) << 8 | uint32_t(uint8_t(B[At + 2])) << 16 |
         uint32_t(uint8_t(B[At + 3])) << 24;
}
uint16_t U16(std::string_view B, size_t At) { return uint16_t(uint8_t(B[At]) | uint8_t(B[At + 1]) << 8); }

// Pixels by row from the top, as colour indexes.
using Pixels = std::vector<std::vector<int>>;

// A horizontal band of rows holding black pixels, and the columns they span.
struct Band {
  int Top, Bottom, Left, Right;
  int Height() const { return Bottom - Top + 1; }
  int Width() const { return Right - Left + 1; }
};

std::vector<Band> InkBands(const Pixels& P) {
  std::vector<Band> Bands;
  bool In = false;
  for (int Y = 0; Y < int(P.size()); ++Y) {
    int L = -1, R = -1;
    for (int X = 0; X < int(P[size_t(Y)].size()); ++X)
      if (P[size_t(Y)][size_t(X)] == kBlack) {
        if (L < 0) L = X;
        R = X;
      }
    if (L < 0) {
      In = false;
      continue;
    }
    if (!In) Bands.push_back({Y, Y, L, R});
    Band& B = Bands.back();
    B.Bottom = Y;
    B.Left = std::min(B.Left, L);
    B.Right = std::max(B.Right, R);
    In = true;
  }
  return Bands;
}

class PaletteBitmapsTest : public ::testing::Test {
 protected:
  void SetUp() override { Module = LoadPackage(BrelvikPackage::Info()); }
  void TearDown() override { UnloadPackage(Module); }

  // Checks the format of the named bitmap and returns its pixels.
  Pixels Read(const std::string& Name) {
    const std::string_view B = FindResourceData(0, RT_BITMAP, Name);
    constexpr size_t kHeader = 40, kColours = 16, kRowBytes = 12, kRows = 24;
    EXPECT_EQ(B.size(), kHeader + 4 * kColours + kRowBytes * kRows) << Name;
    if (B.size() != kHeader + 4 * kColours + kRowBytes * kRows) return {};
    EXPECT_EQ(U32(B, 0), kHeader);
    EXPECT_EQ(int32_t(U32(B, 4)), 24);  // width
    EXPECT_EQ(int32_t(U32(B, 8)), 24);  // height, rows from the bottom up
    EXPECT_EQ(U16(B, 12), 1);           // planes
    EXPECT_EQ(U16(B, 14), 4);           // bits per pixel
    EXPECT_EQ(U32(B, 16), 0u);          // BI_RGB: uncompressed
    EXPECT_TRUE(U32(B, 20) == 0 || U32(B, 20) == kRowBytes * kRows);
    EXPECT_TRUE(U32(B, 32) == 0 || U32(B, 32) == kColours);

    // The standard 16-colour palette, as blue, green, red, 0.
    const uint32_t Standard[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                                   0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    for (size_t I = 0; I < kColours; ++I) {
      const size_t At = kHeader + 4 * I;
      const uint32_t Rgb = uint32_t(uint8_t(B[At + 2])) << 16 | uint32_t(uint8_t(B[At + 1])) << 8 | uint8_t(B[At]);
      EXPECT_EQ(Rgb, Standard[I]) << Name << " colour " << I;
      EXPECT_EQ(B[At + 3], 0);
    }

    Pixels P(kRows, std::vector<int>(24));
    for (size_t Stored = 0; Stored < kRows; ++Stored) {
      const size_t Row = kHeader + 4 * kColours + kRowBytes * Stored;
      for (size_t X = 0; X < 24; ++X) {
        const uint8_t Byte = uint8_t(B[Row + X / 2]);
        P[kRows - 1 - Stored][X] = X % 2 == 0 ? Byte >> 4 : Byte & 0x0F;
      }
    }
    return P;
  }

  HMODULE Module = 0;
};

TEST_F(PaletteBitmapsTest, BothPicturesAreBlackOnSilverIn16Colours) {
  for (const char* Name : {"TPOP3CLI", "TSYNCPOP3CLI"}) {
    const Pixels P = Read(Name);
    ASSERT_EQ(P.size(), 24u) << Name;
    int Black = 0;
    for (const auto& Row : P)
      for (int C : Row) {
        EXPECT_TRUE(C == kBlack || C == kSilver) << Name << " has colour " << C;
        Black += C == kBlack;
      }
    EXPECT_GT(Black, 40) << Name;
    EXPECT_EQ(P[0][0], kSilver);
    EXPECT_EQ(P[23][23], kSilver);
  }
  // The names are the classes' in upper case; the look-up folds case.
  EXPECT_EQ(FindResourceData(0, RT_BITMAP, "tpop3cli"), FindResourceData(0, RT_BITMAP, "TPOP3CLI"));
  EXPECT_TRUE(FindResourceData(0, RT_BITMAP, "TWSOCKET").empty());
}

TEST_F(PaletteBitmapsTest, SyncPictureHasTheSameWordWithSmallerLettersUnderIt) {
  const Pixels Plain = Read("TPOP3CLI");
  const Pixels Sync = Read("TSYNCPOP3CLI");
  ASSERT_EQ(Plain.size(), 24u);
  ASSERT_EQ(Sync.size(), 24u);
  const std::vector<Band> PlainBands = InkBands(Plain);
  const std::vector<Band> SyncBands = InkBands(Sync);
  ASSERT_EQ(PlainBands.size(), 1u);  // one line of text
  ASSERT_EQ(SyncBands.size(), 2u);   // two
  const Band& Word = PlainBands[0];
  EXPECT_GE(Word.Width(), 20);  // four letters across nearly the whole picture

  // The first line is the very same word, pixel for pixel.
  const Band& Top = SyncBands[0];
  ASSERT_EQ(Top.Height(), Word.Height());
  for (int Dy = 0; Dy < Word.Height(); ++Dy)
    EXPECT_EQ(Sync[size_t(Top.Top + Dy)], Plain[size_t(Word.Top + Dy)]) << "row " << Dy << " of the word";

  // Under it, a word in smaller letters.
  const Band& Under = SyncBands[1];
  EXPECT_GT(Under.Top, Top.Bottom + 1);
  EXPECT_LT(Under.Height(), Top.Height());
  EXPECT_LT(Under.Width(), Top.Width());
}

}  // namespace
}  // namespace brelvik
