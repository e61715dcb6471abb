#include "services/status_icons.h"

#include <algorithm>
#include <cmath>

namespace vt {

namespace {

// Disc centred on the canvas: pixel centres within 29 of the middle are opaque, so columns and
// rows 3 to 60 are covered on both axes, and alpha falls off linearly over the next pixel (the
// soft rim, pixels 2 and 61 on the axes).
constexpr double discCentre = statusIconSize / 2.0;
constexpr double discOpaqueRadius = 29.0;

// Monogram "V" in a 24 x 28 box centred on the disc, each stroke 4 pixels across.
constexpr int glyphTop = 18, glyphBottom = 46;  // rows glyphTop .. glyphBottom-1
constexpr double glyphLeftTop = 22.0, glyphRightTop = 42.0, glyphApex = 32.0;
constexpr double glyphHalfStroke = 2.0;

bool inGlyph(int x, int y) {
  if (y < glyphTop || y >= glyphBottom) return false;
  const double t = (y + 0.5 - glyphTop) / (glyphBottom - glyphTop);
  const double px = x + 0.5;
  const double left = glyphLeftTop + (glyphApex - glyphLeftTop) * t;
  const double right = glyphRightTop + (glyphApex - glyphRightTop) * t;
  return std::abs(px - left) <= glyphHalfStroke || std::abs(px - right) <= glyphHalfStroke;
}

}  // namespace

RGBA statusIconColor(StatusIcon icon) {
  switch (icon) {
    case StatusIcon::Green:
      return {70, 167, 88, 255};
    case StatusIcon::Amber:
      return {245, 166, 35, 255};
    case StatusIcon::Red:
      return {229, 72, 77, 255};
    case StatusIcon::Blue:
      return {88, 166, 255, 255};
    case StatusIcon::Grey:
      break;
  }
  return {139, 143, 163, 255};
}

std::vector<uint8_t> drawStatusIcon(StatusIcon icon) {
  const RGBA disc = statusIconColor(icon);
  std::vector<uint8_t> px(static_cast<size_t>(statusIconSize) * statusIconSize * 4, 0);
  for (int y = 0; y < statusIconSize; ++y) {
    for (int x = 0; x < statusIconSize; ++x) {
      const double dx = x + 0.5 - discCentre, dy = y + 0.5 - discCentre;
      const double coverage = std::clamp(discOpaqueRadius + 1.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      if (coverage <= 0.0) continue;
      RGBA c = disc;
      c.a = static_cast<uint8_t>(std::lround(coverage * 255.0));
      if (coverage >= 1.0 && inGlyph(x, y)) c = statusGlyphColor;
      uint8_t* p = &px[(static_cast<size_t>(y) * statusIconSize + static_cast<size_t>(x)) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
  return px;
}

const std::vector<uint8_t>& statusIconPNG(StatusIcon icon) {
  // Drawn once, then only read: the icons never change for the life of the process.
  static const std::array<std::vector<uint8_t>, 5> icons = [] {
    std::array<std::vector<uint8_t>, 5> out;
    for (int i = 0; i < 5; ++i) {
      auto px = drawStatusIcon(static_cast<StatusIcon>(i));
      out[static_cast<size_t>(i)] = encodePNGRGBA(px.data(), statusIconSize, statusIconSize);
    }
    return out;
  }();
  return icons[static_cast<size_t>(icon)];
}

}  // namespace vt
