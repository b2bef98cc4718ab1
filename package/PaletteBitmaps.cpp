// The palette pictures, drawn here pixel by pixel: '.' is silver (colour 7),
// '#' black (colour 0), a hexadecimal digit any colour of the palette. Each
// picture is turned into its bitmap once, on first use.
#include "PaletteBitmaps.h"

#include <cstddef>
#include <string>

namespace brelvik::PaletteBitmaps {

namespace {

using Picture = std::array<std::string_view, Height>;

// The pictures are drawn one row per line: keep the formatter off them.
// clang-format off
constexpr Picture Pop3Picture = {
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    ".####...###..####...###.",
    ".#...#.#...#.#...#.#...#",
    ".#...#.#...#.#...#.....#",
    ".####..#...#.####....##.",
    ".#.....#...#.#.........#",
    ".#.....#...#.#.....#...#",
    ".#......###..#......###.",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
};

constexpr Picture SyncPop3Picture = {
    "........................",
    "........................",
    "........................",
    "........................",
    ".####...###..####...###.",
    ".#...#.#...#.#...#.#...#",
    ".#...#.#...#.#...#.....#",
    ".####..#...#.####....##.",
    ".#.....#...#.#.........#",
    ".#.....#...#.#.....#...#",
    ".#......###..#......###.",
    "........................",
    "........................",
    "......##.#.#.##...##....",
    ".....#...#.#.#.#.#......",
    "......#..#.#.#.#.#......",
    ".......#..##.#.#.#......",
    ".....##....#.#.#..##....",
    ".........##.............",
    "........................",
    "........................",
    "........................",
    "........................",
    "........................",
};
// clang-format on

constexpr int ColourOf(char C) {
  if (C == '.') return 7;
  if (C == '#') return 0;
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

constexpr bool WellFormed(const Picture& P) {
  for (std::string_view Row : P) {
    if (Row.size() != size_t(Width)) return false;
    for (char C : Row)
      if (ColourOf(C) < 0) return false;
  }
  return true;
}
static_assert(WellFormed(Pop3Picture) && WellFormed(SyncPop3Picture));

constexpr int RowBytes = (Width * 4 + 31) / 32 * 4;  // rows are padded to 4 bytes
constexpr uint32_t InfoHeaderSize = 40;

void Put16(std::string& Out, uint32_t V) {
  Out += char(V & 0xFF);
  Out += char((V >> 8) & 0xFF);
}

void Put32(std::string& Out, uint32_t V) {
  Put16(Out, V & 0xFFFF);
  Put16(Out, V >> 16);
}

// BITMAPINFOHEADER, the colour table (blue, green, red, 0 per entry) and the
// pixel rows from the bottom up, two pixels a byte, the left one in the high
// nibble.
std::string MakeBitmap(const Picture& P) {
  std::string Out;
  Put32(Out, InfoHeaderSize);
  Put32(Out, uint32_t(Width));
  Put32(Out, uint32_t(Height));  // positive: bottom-up
  Put16(Out, 1);                 // planes
  Put16(Out, 4);                 // bits per pixel
  Put32(Out, 0);                 // BI_RGB, uncompressed
  Put32(Out, uint32_t(RowBytes * Height));
  Put32(Out, 0);  // no preferred resolution
  Put32(Out, 0);
  Put32(Out, uint32_t(StandardColours.size()));  // colours used
  Put32(Out, 0);                                 // all important
  for (uint32_t Rgb : StandardColours) {
    Out += char(Rgb & 0xFF);
    Out += char((Rgb >> 8) & 0xFF);
    Out += char((Rgb >> 16) & 0xFF);
    Out += char(0);
  }
  for (int Y = Height - 1; Y >= 0; --Y) {
    std::string Row(size_t(RowBytes), '\0');
    for (int X = 0; X < Width; ++X) {
      const int C = ColourOf(P[size_t(Y)][size_t(X)]);
      Row[size_t(X / 2)] = char(uint8_t(Row[size_t(X / 2)]) | (X % 2 == 0 ? C << 4 : C));
    }
    Out += Row;
  }
  return Out;
}

}  // namespace

std::string_view TPop3Cli() {
  static const std::string Bitmap = MakeBitmap(Pop3Picture);
  return Bitmap;
}

std::string_view TSyncPop3Cli() {
  static const std::string Bitmap = MakeBitmap(SyncPop3Picture);
  return Bitmap;
}

}  // namespace brelvik::PaletteBitmaps
