// Writes the package's palette pictures as files: NAME.bmp (the bitmap
// resource with a file header in front) and NAME.png, and with --scale N also
// NAME-xN.png, each pixel an N by N square. The pictures are asked of the
// framework by name, as the development environment asks for them.
//
//   palettebitmaps [--scale N] OUTDIR

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "BrelvikPackage.h"
#include "Framework.h"
#include "PngWriter.h"

using namespace brelvik;

namespace {

// Low byte first, as bitmaps store numbers. The bounds test comes before the reads because
// indexing a string_view checks nothing, and the casts to uint8_t keep bytes from 0x80 up from
// being sign-extended.
uint32_t Get32(std::string_view B, size_t At) {
  if (At + 4 > B.size()) throw std::runtime_error("bitmap is cut short");
  return uint32_t(uint8_t(B[At])) | uint32_t(uint8_t(B[At + 1])) << 8 | uint32_t(uint8_t(B[At + 2])) << 16 |
         uint32_t(uint8_t(B[At + 3])) << 24;
}

uint16_t Get16(std::string_view B, size_t At) {
  if (At + 2 > B.size()) throw std::runtime_error("bitmap is cut short");
  return uint16_t(uint8_t(B[At]) | uint8_t(B[At + 1]) << 8);
}

// Low byte first, the reverse of the PNG writer's function of the same name: 118 becomes 76 00 00
// 00.
void Put32(std::string& Out, uint32_t V) {
  for (int I = 0; I < 4; ++I) Out += char((V >> (8 * I)) & 0xFF);
}

// Reads a bitmap resource of 4 bits per pixel, uncompressed, either row order.
tools::TIndexedImage DecodeBitmap(std::string_view Dib) {
  // The offsets are those of BITMAPINFOHEADER: width at 4, height at 8, bits per pixel at 14,
  // compression at 16, colours used at 32. A longer header is accepted because it begins with the
  // same fields.
  const uint32_t HeaderSize = Get32(Dib, 0);
  const int32_t Width = int32_t(Get32(Dib, 4));
  const int32_t RawHeight = int32_t(Get32(Dib, 8));
  const uint16_t Bits = Get16(Dib, 14);
  const uint32_t Compression = Get32(Dib, 16);
  uint32_t Colours = Get32(Dib, 32);
  if (HeaderSize < 40 || Bits != 4 || Compression != 0) throw std::runtime_error("not a 16-colour bitmap");
  // Zero in this field means the full table, which is 16 entries at 4 bits per pixel.
  if (Colours == 0) Colours = 16;
  const int32_t Height = RawHeight < 0 ? -RawHeight : RawHeight;
  if (Width <= 0 || Width > 4096 || Height <= 0 || Height > 4096 || Colours > 16)
    throw std::runtime_error("bitmap size out of range");

  tools::TIndexedImage Image;
  Image.Width = Width;
  Image.Height = Height;
  for (uint32_t I = 0; I < Colours; ++I) {
    const uint32_t Quad = Get32(Dib, HeaderSize + 4 * I);  // blue, green, red, 0
    Image.Palette.push_back(((Quad & 0xFF) << 16) | (Quad & 0xFF00) | ((Quad >> 16) & 0xFF));
  }
  const size_t Pixels = HeaderSize + 4 * Colours;
  // Stored rows are padded to a multiple of 4 bytes. Width 8 needs 32 bits and takes 4 bytes;
  // width 9 needs 36 bits and takes 8.
  const size_t RowBytes = (size_t(Width) * 4 + 31) / 32 * 4;
  // This single test covers the whole pixel area, so the loops below can index Dib directly.
  if (Pixels + RowBytes * size_t(Height) > Dib.size()) throw std::runtime_error("bitmap is cut short");
  Image.Pixels.resize(size_t(Width) * size_t(Height));
  for (int32_t Y = 0; Y < Height; ++Y) {
    // With a height of 3, the top row of the picture is stored row 2. A negative height means the
    // rows are already stored from the top.
    const int32_t Stored = RawHeight > 0 ? Height - 1 - Y : Y;  // positive height: bottom-up
    const size_t Row = Pixels + RowBytes * size_t(Stored);
    for (int32_t X = 0; X < Width; ++X) {
      const uint8_t Byte = uint8_t(Dib[Row + size_t(X / 2)]);
      const uint8_t Index = X % 2 == 0 ? Byte >> 4 : Byte & 0x0F;
      // A table may hold fewer than 16 colours, so a four-bit value can still point past it;
      // EncodePng would refuse such an image as well.
      if (Index >= Colours) throw std::runtime_error("pixel outside the colour table");
      Image.Pixels[size_t(Y) * size_t(Width) + size_t(X)] = Index;
    }
  }
  return Image;
}

// The file form: BITMAPFILEHEADER ("BM", file size, pixel offset), then the
// resource unchanged.
std::string BitmapFile(std::string_view Dib) {
  const uint32_t HeaderSize = Get32(Dib, 0);
  uint32_t Colours = Get32(Dib, 32);
  // The table size is needed to find the pixels. With a 40-byte header, 4 bits per pixel and 0
  // colours given, the offset is 14 + 40 + 64 = 118.
  if (Colours == 0) Colours = 1u << Get16(Dib, 14);
  std::string Out = "BM";
  Put32(Out, uint32_t(14 + Dib.size()));
  Put32(Out, 0);
  Put32(Out, 14 + HeaderSize + 4 * Colours);
  Out.append(Dib);
  return Out;
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F.write(Bytes.data(), std::streamsize(Bytes.size()));
  // Closing before the test flushes the buffer, so an error that shows only then is still caught.
  // A failed open ends in the same exception, for instance when the output folder does not exist;
  // it is not created here.
  F.close();
  if (!F) throw std::runtime_error("cannot write " + Path);
  std::printf("%s (%zu bytes)\n", Path.c_str(), Bytes.size());
}

int Usage() {
  std::fprintf(stderr, "usage: palettebitmaps [--scale N] OUTDIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int Scale = 1;
  std::string OutDir;
  for (int I = 1; I < argc; ++I) {
    // Without a value after it, --scale fails this test and, because of its dash, the next one
    // too, and so ends in the usage text. So does a second folder name.
    if (std::strcmp(argv[I], "--scale") == 0 && I + 1 < argc) {
      char* End = nullptr;
      const long N = std::strtol(argv[++I], &End, 10);
      // The end pointer rejects trailing characters as in "4x"; an empty value parses as 0 and
      // fails the range. The range is the one Enlarged accepts.
      if (*End != '\0' || N < 1 || N > 64) return Usage();
      Scale = int(N);
    } else if (OutDir.empty() && argv[I][0] != '-') {
      OutDir = argv[I];
    } else {
      return Usage();
    }
  }
  if (OutDir.empty()) return Usage();

  try {
    const TPackageInfo& Package = BrelvikPackage::Info();
    const HMODULE Module = LoadPackage(Package);
    for (const TPackageResource& R : Package.Resources) {
      if (R.Type != RT_BITMAP) continue;
      const std::string_view Dib = FindResourceData(Module, RT_BITMAP, R.Name);
      if (Dib.empty()) throw std::runtime_error("the framework has no bitmap " + R.Name);
      const std::string Base = OutDir + "/" + R.Name;
      // The .bmp goes out before the picture is decoded, so it remains on disk even if
      // DecodeBitmap then rejects the format.
      WriteFile(Base + ".bmp", BitmapFile(Dib));
      const tools::TIndexedImage Image = DecodeBitmap(Dib);
      WriteFile(Base + ".png", tools::EncodePng(Image));
      if (Scale > 1)
        WriteFile(Base + "-x" + std::to_string(Scale) + ".png", tools::EncodePng(tools::Enlarged(Image, Scale)));
    }
    UnloadPackage(Module);
  } catch (const std::exception& E) {
    // A failure stops the run at that picture with exit code 1; files already written stay. Wrong
    // arguments give 2 instead.
    std::fprintf(stderr, "palettebitmaps: %s\n", E.what());
    return 1;
  }
  return 0;
}
