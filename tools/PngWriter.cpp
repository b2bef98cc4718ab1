// PNG signature, IHDR, PLTE, IDAT (zlib stream of stored deflate blocks with
// its Adler-32) and IEND, each chunk with its CRC-32.
#include "PngWriter.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace brelvik::tools {

namespace {

// High byte first, the order PNG uses for lengths and checksums and zlib for its Adler-32:
// 0x12345678 becomes 12 34 56 78.
void Put32(std::string& Out, uint32_t V) {
  Out += char(V >> 24);
  Out += char((V >> 16) & 0xFF);
  Out += char((V >> 8) & 0xFF);
  Out += char(V & 0xFF);
}

uint32_t Crc32(const std::string& Bytes) {
  // The table is built once, on the first call. Each entry is the effect of eight single-bit steps
  // with the reflected polynomial, which lets the loop below take a whole byte at a time.
  static const std::array<uint32_t, 256> Table = [] {
    std::array<uint32_t, 256> T{};
    for (uint32_t N = 0; N < 256; ++N) {
      uint32_t C = N;
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      T[N] = C;
    }
    return T;
  }();
  uint32_t C = 0xFFFFFFFFu;
  for (unsigned char B : Bytes) C = Table[(C ^ B) & 0xFF] ^ (C >> 8);
  return C ^ 0xFFFFFFFFu;
}

uint32_t Adler32(const std::string& Bytes) {
  uint32_t A = 1, B = 0;
  for (unsigned char Ch : Bytes) {
    // Reducing at each byte keeps both sums below 65521, so each fits its 16-bit half of the
    // result. For "a" (97) both become 98, giving 0x00620062.
    A = (A + Ch) % 65521;
    B = (B + A) % 65521;
  }
  return (B << 16) | A;
}

void PutChunk(std::string& Out, const char* Type, const std::string& Data) {
  Put32(Out, uint32_t(Data.size()));
  // The checksum covers type and data, but the length written before counts the data alone. An
  // empty IEND is therefore 12 bytes with length 0.
  const std::string Body = std::string(Type, 4) + Data;
  Out += Body;
  Put32(Out, Crc32(Body));
}

// zlib header (deflate, 32 KiB window, no dictionary, check bits), stored
// blocks of at most 65535 bytes, the last one marked final, then Adler-32.
std::string ZlibStored(const std::string& Raw) {
  std::string Out("\x78\x01", 2);
  size_t Pos = 0;
  // The body runs before the test, so empty input still yields one final block of length 0,
  // without which the stream would have no end. 70000 bytes give blocks of 65535 and 4465.
  do {
    const size_t Len = std::min<size_t>(Raw.size() - Pos, 65535);
    const bool Final = Pos + Len == Raw.size();
    Out += char(Final ? 1 : 0);
    Out += char(Len & 0xFF);
    Out += char(Len >> 8);
    // The length is repeated with its bits inverted, as a stored block requires; length 5 is
    // written 05 00 FA FF.
    Out += char(~Len & 0xFF);
    Out += char((~Len >> 8) & 0xFF);
    Out.append(Raw, Pos, Len);
    Pos += Len;
  } while (Pos < Raw.size());
  Put32(Out, Adler32(Raw));
  return Out;
}

}  // namespace

std::string EncodePng(const TIndexedImage& Image) {
  // At most 16 colours means an index fits in four bits. The pixel count must match too, since the
  // row loop below indexes Pixels without a check of its own.
  if (Image.Width <= 0 || Image.Height <= 0 || Image.Palette.empty() || Image.Palette.size() > 16 ||
      Image.Pixels.size() != size_t(Image.Width) * size_t(Image.Height))
    throw std::invalid_argument("not a 16-colour image");
  for (uint8_t P : Image.Pixels)
    if (P >= Image.Palette.size()) throw std::invalid_argument("pixel outside the palette");

  std::string Png("\x89PNG\r\n\x1a\n", 8);
  std::string Header;
  Put32(Header, uint32_t(Image.Width));
  Put32(Header, uint32_t(Image.Height));
  Header += char(4);               // bits per pixel
  Header += char(3);               // indexed colour
  Header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
  PutChunk(Png, "IHDR", Header);

  std::string Palette;
  for (uint32_t Rgb : Image.Palette) {
    Palette += char(Rgb >> 16);
    Palette += char((Rgb >> 8) & 0xFF);
    Palette += char(Rgb & 0xFF);
  }
  PutChunk(Png, "PLTE", Palette);

  // Each row: filter type 0 (none), then two pixels a byte, left one high.
  const size_t RowBytes = (size_t(Image.Width) + 1) / 2;
  std::string Raw;
  for (int Y = 0; Y < Image.Height; ++Y) {
    Raw += char(0);
    // Starting from zero lets the two halves of a byte be combined with OR and leaves the spare
    // half of an odd row at 0: pixels 1, 2, 3 give 0x12 0x30.
    std::string Row(RowBytes, '\0');
    for (int X = 0; X < Image.Width; ++X) {
      const uint8_t P = Image.Pixels[size_t(Y) * size_t(Image.Width) + size_t(X)];
      Row[size_t(X / 2)] = char(uint8_t(Row[size_t(X / 2)]) | (X % 2 == 0 ? P << 4 : P));
    }
    Raw += Row;
  }
  PutChunk(Png, "IDAT", ZlibStored(Raw));
  PutChunk(Png, "IEND", "");
  return Png;
}

TIndexedImage Enlarged(const TIndexedImage& Image, int Factor) {
  if (Factor < 1 || Factor > 64) throw std::invalid_argument("enlargement out of range");
  TIndexedImage Big;
  Big.Width = Image.Width * Factor;
  Big.Height = Image.Height * Factor;
  Big.Palette = Image.Palette;
  Big.Pixels.reserve(size_t(Big.Width) * size_t(Big.Height));
  // Integer division picks the source pixel: with Factor 3, columns 0 to 2 read source column 0
  // and columns 3 to 5 read column 1. Factor 1 gives a plain copy.
  for (int Y = 0; Y < Big.Height; ++Y)
    for (int X = 0; X < Big.Width; ++X)
      Big.Pixels.push_back(Image.Pixels[size_t(Y / Factor) * size_t(Image.Width) + size_t(X / Factor)]);
  return Big;
}

}  // namespace brelvik::tools
