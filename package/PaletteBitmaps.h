// The palette pictures of the POP3 components: bitmap resources named after
// the class they show, in upper case. Each is a 24 by 24 device-independent
// bitmap of 4 bits per pixel with the standard 16-colour palette,
// uncompressed, in resource form (no file header).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brelvik::PaletteBitmaps {

inline constexpr int Width = 24;
inline constexpr int Height = 24;

// The standard 16-colour palette in index order, as 0xRRGGBB.
inline constexpr std::array<uint32_t, 16> StandardColours = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                                             0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                                             0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// The word POP3 in black on silver.
std::string_view TPop3Cli();
// The same word with "sync" in smaller letters under it.
std::string_view TSyncPop3Cli();

}  // namespace brelvik::PaletteBitmaps
