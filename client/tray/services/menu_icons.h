// Small monochrome menu glyphs drawn by the program itself, pixel by pixel, and encoded as PNG.
// A glyph is named by an icon key ("vpn", "lock", ...); a key ending in ".active" draws the same
// glyph in the accent colour as a colour image instead of a template image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "systray/tray.h"

namespace vt {

using PNGBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};

inline constexpr RGBA menuIconTemplateColor{0, 0, 0, 0xE1};
inline constexpr RGBA menuIconActiveColor{0x0A, 0x84, 0xFF, 0xFF};

// The 18 x 18 RGBA canvas of one glyph, origin top-left, starting fully transparent. Plotting
// overwrites a pixel (no blending); pixels outside the canvas are dropped.
class menuIconCanvas {
 public:
  static constexpr int size = 18;
  explicit menuIconCanvas(RGBA color) : color_(color) {}

  void plot(int x, int y);
  // Fills x0 <= x < x1, y0 <= y < y1.
  void drawRect(int x0, int y0, int x1, int y1);
  // Bresenham line, both end points drawn.
  void drawLine(int x0, int y0, int x1, int y1);
  // Four lines; unlike drawRect the x1 column and the y1 row are drawn.
  void drawOutlineRect(int x0, int y0, int x1, int y1);
  // A one-pixel ring: r*r - r <= dx*dx + dy*dy <= r*r + r.
  void drawCircle(int cx, int cy, int r);
  // The ring, without its upper-right part (x >= cx + 2 and y <= cy - 2) when gap is on.
  void drawCircleArc(int cx, int cy, int r, bool gap);

  RGBA pixel(int x, int y) const;
  const std::array<uint8_t, size * size * 4>& rgba() const { return px_; }

 private:
  RGBA color_;
  std::array<uint8_t, size * size * 4> px_{};
};

// Draws the glyph of a normalised key without the ".active" suffix; the fallback ring for an
// unknown word.
void drawMenuGlyph(menuIconCanvas& canvas, std::string_view key);

// Encodes 8-bit RGBA pixels (rows top to bottom) as a non-interlaced PNG. Empty on failure.
std::vector<uint8_t> encodePNGRGBA(const uint8_t* rgba, int width, int height);

// PNG of the key's glyph (key trimmed and lower-cased; a ".active" suffix selects the accent
// colour). The vocabulary's glyphs are drawn once and shared by every caller; any other word gets
// the shared fallback ring. Null for a blank key or when encoding failed.
PNGBytes menuIconPNG(std::string_view key);
// Draws and encodes one glyph without the shared table (an already normalised key).
PNGBytes renderMenuIconPNG(std::string_view key);

// Template glyph of the key on the item; nothing for an absent item, a blank key or no PNG.
void setMenuItemIcon(systray::Item item, std::string_view key);
// With active, the accent-coloured glyph as a colour image; otherwise setMenuItemIcon.
void setMenuItemIconActive(systray::Item item, std::string_view key, bool active);

// Icon key from free text (icon and label); "" when no rule matches.
std::string menuIconKeyFromGlyph(std::string_view icon, std::string_view label);
// Icon key of a server-driven node, from its action, then its key, then its text.
std::string menuIconKeyForV2Fields(std::string_view action, std::string_view key, std::string_view icon,
                                   std::string_view label);
// Icon key of a legacy menu.json entry.
std::string menuIconKeyForLegacyFields(std::string_view action, std::string_view icon,
                                       std::string_view label);

// Convenience forms for any record with the members action, key, icon and label.
template <class Node>
std::string menuIconKeyForV2(const Node& node) {
  return menuIconKeyForV2Fields(node.action, node.key, node.icon, node.label);
}
template <class Item>
std::string menuIconKeyForLegacy(const Item& item) {
  return menuIconKeyForLegacyFields(item.action, item.icon, item.label);
}

}  // namespace vt
