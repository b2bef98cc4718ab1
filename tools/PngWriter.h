// Indexed-colour PNG files without a compression library: the image data
// goes into stored (uncompressed) deflate blocks, which every PNG reader
// accepts. Good for the small pictures the tools write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brelvik::tools {

struct TIndexedImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Palette;  // 0xRRGGBB, at most 16 entries
  std::vector<uint8_t> Pixels;    // palette indexes, rows from the top
};

// The bytes of a PNG file of bit depth 4 with the image's palette.
std::string EncodePng(const TIndexedImage& Image);

// Each pixel becomes a Factor by Factor square (for pictures shown larger).
TIndexedImage Enlarged(const TIndexedImage& Image, int Factor);

}  // namespace brelvik::tools
