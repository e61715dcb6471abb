/*
 * Draws the tray's menu glyphs as strokes on a small RGBA canvas, encodes them to PNG with libpng
 * and hands out shared PNG bytes to menu items and, through a C entry point, to native code.
 * drawMenuGlyph turns a word into strokes. renderMenuIconPNG chooses the colour from an ".active"
 * suffix and encodes the result. menuIconPNG draws every known word once, in both colours, into a
 * static table and maps other words to a shared fallback ring. The key functions turn a server
 * action, key, icon text or label into one of those words.
 */
#include "services/menu_icons.h"

#include <png.h>

#include <cstdlib>
#include <unordered_map>

#include "base/textfmt.h"
#include "platform/native_bridge.h"

namespace vt {

// Coordinates outside the canvas are dropped, so strokes that run past an edge are clipped rather
// than wrapped. Pixels are 4 bytes in row order, so (2,1) starts at byte (size+2)*4.
void menuIconCanvas::plot(int x, int y) {
  if (x < 0 || y < 0 || x >= size || y >= size) return;
  auto* p = &px_[(static_cast<size_t>(y) * size + static_cast<size_t>(x)) * 4];
  p[0] = color_.r;
  p[1] = color_.g;
  p[2] = color_.b;
  p[3] = color_.a;
}

// Outside the canvas this returns a value-initialized RGBA.
RGBA menuIconCanvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= size || y >= size) return {};
  const auto* p = &px_[(static_cast<size_t>(y) * size + static_cast<size_t>(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The rectangle is half-open: x1 and y1 are excluded, so drawRect(9,5,10,6) plots the single pixel
// (9,5).
void menuIconCanvas::drawRect(int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) plot(x, y);
}

// Bresenham's line, with both endpoints plotted. For (7,15) to (11,15), dy is 0 and err stays 4,
// so each step moves only x and five pixels are plotted.
void menuIconCanvas::drawLine(int x0, int y0, int x1, int y1) {
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  for (;;) {
    plot(x, y);
    if (x == x1 && y == y1) return;
    const int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Unlike drawRect, the outline includes x1 and y1, so (3,4,15,12) spans columns 3 through 15.
// Corners are plotted twice, which only rewrites the same colour.
void menuIconCanvas::drawOutlineRect(int x0, int y0, int x1, int y1) {
  drawLine(x0, y0, x1, y0);
  drawLine(x1, y0, x1, y1);
  drawLine(x1, y1, x0, y1);
  drawLine(x0, y1, x0, y0);
}

void menuIconCanvas::drawCircle(int cx, int cy, int r) { drawCircleArc(cx, cy, r, false); }

// Plots pixels whose squared distance from the centre lies between r*r-r and r*r+r. For r=6 that
// range is 30..42, so (cx+6,cy) at 36 and (cx+4,cy+4) at 32 are both drawn. With gap set, the
// top-right part where x>=cx+2 and y<=cy-2 is left open.
void menuIconCanvas::drawCircleArc(int cx, int cy, int r, bool gap) {
  const int lo = r * r - r, hi = r * r + r;
  for (int y = cy - r; y <= cy + r; ++y) {
    for (int x = cx - r; x <= cx + r; ++x) {
      const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 < lo || d2 > hi) continue;
      if (gap && x >= cx + 2 && y <= cy - 2) continue;
      plot(x, y);
    }
  }
}

// Any key not listed here, the empty one included, draws a radius-5 ring.
void drawMenuGlyph(menuIconCanvas& c, std::string_view key) {
  if (key == "rmm" || key == "dashboard") {
    c.drawOutlineRect(3, 4, 15, 12);
    c.drawLine(7, 15, 11, 15);
    c.drawLine(9, 12, 9, 15);
  } else if (key == "vpn" || key == "globe") {
    c.drawCircle(9, 9, 6);
    c.drawLine(3, 9, 15, 9);
    c.drawLine(9, 3, 9, 15);
    c.drawLine(5, 6, 13, 6);
    c.drawLine(5, 12, 13, 12);
  } else if (key == "chat") {
    c.drawOutlineRect(4, 4, 14, 12);
    c.drawLine(7, 12, 5, 15);
    c.drawLine(7, 7, 11, 7);
  } else if (key == "diag" || key == "tool") {
    c.drawLine(5, 13, 13, 5);
    c.drawLine(4, 12, 6, 14);
    c.drawLine(12, 4, 14, 6);
    c.drawCircle(5, 13, 2);
  } else if (key == "exit") {
    c.drawOutlineRect(4, 4, 11, 14);
    c.drawLine(8, 9, 15, 9);
    c.drawLine(12, 6, 15, 9);
    c.drawLine(12, 12, 15, 9);
  } else if (key == "help" || key == "ticket") {
    c.drawOutlineRect(4, 5, 14, 13);
    c.drawLine(6, 8, 12, 8);
    c.drawLine(6, 11, 10, 11);
  } else if (key == "lock") {
    c.drawRect(5, 8, 13, 15);
    c.drawLine(6, 8, 6, 6);
    c.drawLine(7, 5, 11, 5);
    c.drawLine(12, 6, 12, 8);
  } else if (key == "lock-open") {
    c.drawRect(5, 8, 13, 15);
    c.drawLine(6, 8, 6, 6);
    c.drawLine(7, 5, 11, 5);
    c.drawLine(12, 5, 14, 7);
  } else if (key == "sync" || key == "refresh") {
    c.drawCircleArc(9, 9, 6, true);
    c.drawLine(12, 3, 15, 3);
    c.drawLine(15, 3, 15, 6);
  } else if (key == "about") {
    c.drawCircle(9, 9, 6);
    c.drawLine(9, 8, 9, 13);
    c.drawRect(9, 5, 10, 6);
  } else if (key == "drive" || key == "folder") {
    c.drawOutlineRect(3, 6, 15, 14);
    c.drawRect(5, 4, 10, 6);
    c.drawLine(5, 11, 13, 11);
  } else if (key == "backup" || key == "package") {
    c.drawOutlineRect(4, 5, 14, 14);
    c.drawLine(4, 8, 14, 8);
    c.drawLine(9, 5, 9, 14);
  } else if (key == "shield") {
    c.drawLine(9, 3, 14, 5);
    c.drawLine(14, 5, 14, 10);
    c.drawLine(14, 10, 9, 15);
    c.drawLine(9, 15, 4, 10);
    c.drawLine(4, 10, 4, 5);
    c.drawLine(4, 5, 9, 3);
  } else if (key == "warning") {
    c.drawLine(9, 3, 15, 15);
    c.drawLine(15, 15, 3, 15);
    c.drawLine(3, 15, 9, 3);
    c.drawLine(9, 7, 9, 11);
    c.drawRect(9, 13, 10, 14);
  } else {
    c.drawCircle(9, 9, 5);
  }
}

namespace {

// libpng passes encoded chunks here; they are appended to the vector given as the io pointer.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The output is already in memory, so there is nothing to flush.
void pngFlush(png_structp) {}

// libpng reports errors through longjmp; nothing with a destructor lives between setjmp and the
// calls that may jump, so the jump skips no clean-up.
bool encodeInto(std::vector<uint8_t>& out, const uint8_t* rgba, int width, int height,
                std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // On a libpng error, control comes back here through longjmp with a non-zero value. Both structs
  // are freed and false is returned, and the caller then discards any bytes already written.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Row pointers point into the caller's buffer, width*4 bytes apart, so nothing is copied. The
  // const_cast only matches libpng's pointer type.
  for (int y = 0; y < height; ++y)
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(rgba + static_cast<size_t>(y) * static_cast<size_t>(width) * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Every word with a glyph of its own; any other word draws the fallback ring.
constexpr std::string_view glyphWords[] = {"about",   "backup",  "chat",   "dashboard", "diag", "drive",
                                           "exit",    "folder",  "globe",  "help",      "lock", "lock-open",
                                           "package", "refresh", "rmm",    "shield",    "sync", "ticket",
                                           "tool",    "vpn",     "warning"};

// A key ending in this suffix is drawn in menuIconActiveColor instead of the template colour.
constexpr std::string_view activeSuffix = ".active";

}  // namespace

// A null buffer or a non-positive size gives an empty vector, as does an encoding failure. The row
// vector is made here, outside the setjmp region.
std::vector<uint8_t> encodePNGRGBA(const uint8_t* rgba, int width, int height) {
  if (!rgba || width <= 0 || height <= 0) return {};
  std::vector<uint8_t> out;
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  if (!encodeInto(out, rgba, width, height, rows)) return {};
  return out;
}

// "vpn.active" draws the vpn glyph in the active colour. The suffix test is case-sensitive here;
// menuIconPNG lowercases keys first. An encoding failure gives null.
PNGBytes renderMenuIconPNG(std::string_view key) {
  std::string_view glyph = key;
  RGBA color = menuIconTemplateColor;
  if (hasSuffix(glyph, activeSuffix)) {
    color = menuIconActiveColor;
    glyph.remove_suffix(activeSuffix.size());
  }
  menuIconCanvas canvas(color);
  drawMenuGlyph(canvas, glyph);
  auto png = encodePNGRGBA(canvas.rgba().data(), menuIconCanvas::size, menuIconCanvas::size);
  if (png.empty()) return nullptr;
  return std::make_shared<const std::vector<uint8_t>>(std::move(png));
}

PNGBytes menuIconPNG(std::string_view rawKey) {
  // Glyphs are pure functions of their key, so the whole vocabulary is drawn once, in both
  // colours, and never changes afterwards. Words outside it share the fallback ring, so keys that
  // come from the server cannot grow the table.
  static const auto table = [] {
    std::unordered_map<std::string, PNGBytes> t;
    for (std::string_view word : glyphWords) {
      t.emplace(std::string(word), renderMenuIconPNG(word));
      const std::string active = std::string(word) + std::string(activeSuffix);
      t.emplace(active, renderMenuIconPNG(active));
    }
    return t;
  }();
  // "" and ".active" both reduce to the empty glyph, so these are the fallback ring in each
  // colour.
  static const PNGBytes fallback = renderMenuIconPNG("");
  static const PNGBytes fallbackActive = renderMenuIconPNG(activeSuffix);

  // Keys are trimmed and lowercased, so " VPN " finds "vpn"; a blank key gives null.
  const std::string key = toLower(trimSpace(rawKey));
  if (key.empty()) return nullptr;
  if (auto it = table.find(key); it != table.end()) return it->second;
  // An unknown word with the suffix, such as "foo.active", gets the active ring; any other gets
  // the plain one.
  return hasSuffix(key, activeSuffix) ? fallbackActive : fallback;
}

void setMenuItemIcon(systray::Item item, std::string_view key) {
  if (!item || trimSpace(key).empty()) return;
  auto png = menuIconPNG(key);
  if (!png || png->empty()) return;
  item.setTemplateIcon(*png);
}

void setMenuItemIconActive(systray::Item item, std::string_view key, bool active) {
  if (!active) {
    setMenuItemIcon(item, key);
    return;
  }
  if (!item || trimSpace(key).empty()) return;
  // The suffix is added before menuIconPNG normalizes the key, so "VPN" becomes "vpn.active"
  // there. The active image is set with setIcon, not setTemplateIcon.
  auto png = menuIconPNG(std::string(key) + std::string(activeSuffix));
  if (!png || png->empty()) return;
  item.setIcon(*png);
}

// Icon text and label are joined, trimmed and lowercased, then the rules are tried in order and
// the first needle found wins. So "Unlock VPN" gives "lock", "Install Software" gives "package"
// and "Reboot required" gives "warning". No match gives an empty key, which setMenuItemIcon treats
// as no icon.
std::string menuIconKeyFromGlyph(std::string_view icon, std::string_view label) {
  std::string text(icon);
  text += ' ';
  text += label;
  text = toLower(trimSpace(text));
  struct Rule {
    std::vector<std::string_view> needles;
    const char* key;
  };
  static const Rule rules[] = {
      {{"\U0001F512", "unlock", "locked"}, "lock"},
      {{"vpn", "\U0001F310"}, "vpn"},
      {{"sync", "\u27F3"}, "sync"},
      {{"refresh", "\u27F2"}, "refresh"},
      {{"rmm", "dashboard"}, "rmm"},
      {{"diagnostic", "repair"}, "diag"},
      {{"shield", "security", "protection"}, "shield"},
      {{"drive", "mount"}, "drive"},
      {{"ticket"}, "ticket"},
      {{"chat"}, "chat"},
      {{"software", "install"}, "package"},
      {{"backup"}, "backup"},
      {{"about"}, "about"},
      {{"exit", "quit"}, "exit"},
      {{"reboot", "warning"}, "warning"},
  };
  for (const auto& rule : rules)
    for (auto needle : rule.needles)
      if (text.find(needle) != std::string::npos) return rule.key;
  return "";
}

// An exact action match comes first, then an exact key match, then the icon and label rules. Both
// table lookups are case-sensitive and untrimmed.
std::string menuIconKeyForV2Fields(std::string_view action, std::string_view key, std::string_view icon,
                                   std::string_view label) {
  static const std::unordered_map<std::string_view, const char*> byAction = {
      {"rmm.chat", "chat"},
      {"tray.exit", "exit"},
      {"tray.about", "about"},
      {"vpn.bypass", "vpn"},
      {"vpn.repair", "vpn"},
      {"vpn.toggle", "vpn"},
      {"vpn.copy_ip", "vpn"},
      {"vpn.networks", "vpn"},
      {"admin.unlock", "lock"},
      {"rmm.dashboard", "dashboard"},
      {"agent.sync_now", "sync"},
      {"roaming.sync_now", "sync"},
      {"agent.force_refresh", "refresh"},
      {"diag.view_logs", "folder"},
      {"diag.open_logs_folder", "folder"},
      {"rmm.backup_now", "backup"},
      {"rmm.new_ticket", "ticket"},
      {"rmm.request_help", "help"},
      {"rmm.install_software", "package"},
      {"diag.check_update", "diag"},
      {"diag.force_checkin", "diag"},
      {"diag.restart_agent", "diag"},
      {"diag.run_inventory", "diag"},
      {"diag.run_speedtest", "diag"},
      {"diag.support_bundle", "diag"},
      {"diag.reapply_policies", "diag"},
      {"diag.connectivity_test", "diag"},
      {"security.posture", "shield"},
      {"security.full_scan", "shield"},
      {"security.quick_scan", "shield"},
      {"security.verify_protection", "shield"},
      {"security.ransomware_selftest", "shield"},
  };
  static const std::unordered_map<std::string_view, const char*> byKey = {
      {"rmm", "rmm"},
      {"vpn", "vpn"},
      {"diag", "diag"},
      {"security", "shield"},
      {"managed.security", "shield"},
      {"cloud_drives", "drive"},
  };
  if (auto it = byAction.find(action); it != byAction.end()) return it->second;
  if (auto it = byKey.find(key); it != byKey.end()) return it->second;
  return menuIconKeyFromGlyph(icon, label);
}

std::string menuIconKeyForLegacyFields(std::string_view action, std::string_view icon,
                                       std::string_view label) {
  // Only a submenu whose label holds "cloud drive" in any case gets the drive glyph before the
  // general rules are tried.
  if (action == "submenu" && toLower(label).find("cloud drive") != std::string::npos) return "drive";
  return menuIconKeyFromGlyph(icon, label);
}

}  // namespace vt

// The returned pointer points into a PNG held by one of menuIconPNG's static entries, so it stays
// valid for the life of the process and must not be freed. For a null key or no icon, len is 0 and
// null is returned.
extern "C" const unsigned char* vt_tray_glyph_png(const char* iconKey, size_t* len) {
  if (len) *len = 0;
  if (!iconKey) return nullptr;
  const vt::PNGBytes png = vt::menuIconPNG(iconKey);
  if (!png || png->empty()) return nullptr;
  if (len) *len = png->size();
  return png->data();
}
