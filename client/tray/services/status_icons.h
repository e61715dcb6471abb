// The five status-item icons: a coloured disc with a dark monogram, 64 x 64 RGBA, drawn by the
// program and encoded as PNG once per process.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "services/menu_icons.h"

namespace vt {

enum class StatusIcon { Grey, Green, Amber, Red, Blue };

inline constexpr int statusIconSize = 64;
inline constexpr RGBA statusGlyphColor{40, 40, 40, 220};

RGBA statusIconColor(StatusIcon icon);
// The raw pixels (rows top to bottom, 4 bytes a pixel).
std::vector<uint8_t> drawStatusIcon(StatusIcon icon);
// The PNG bytes, drawn and encoded on first use and shared afterwards.
const std::vector<uint8_t>& statusIconPNG(StatusIcon icon);

}  // namespace vt
