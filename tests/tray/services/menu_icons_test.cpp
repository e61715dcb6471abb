/*
 * Tests the 18-by-18 menu icon canvas, the glyphs drawn on it, their PNG encoding and cache, and
 * how icon keys are chosen from free text and server menu nodes. plotted() turns a canvas into the
 * set of pixels with non-zero alpha, so shapes are compared as sets of points. decodePNG reads the
 * encoded bytes back with libpng, and the result is compared byte for byte with a freshly drawn
 * canvas. The setter tests run against an in-memory tray backend.
 */
#include "services/menu_icons.h"

#include <gtest/gtest.h>
#include <png.h>

#include <set>
#include <utility>

#include "support/fakes.h"

namespace vt {
namespace {

using Pixels = std::set<std::pair<int, int>>;

// Alpha alone decides whether a pixel counts, so colour plays no part in these shape checks.
Pixels plotted(const menuIconCanvas& c) {
  Pixels out;
  for (int y = 0; y < menuIconCanvas::size; ++y)
    for (int x = 0; x < menuIconCanvas::size; ++x)
      if (c.pixel(x, y).a != 0) out.insert({x, y});
  return out;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes with libpng's own reader, so the bytes are checked as any PNG consumer sees them.
Decoded decodePNG(const std::vector<uint8_t>& png) {
  // The libpng simplified API needs version set before reading. The format is then forced to RGBA,
  // so the buffer lines up byte for byte with the canvas's rgba(), after checking that the file
  // carries alpha.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  image.format = PNG_FORMAT_RGBA;
  Decoded d;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows; no background colour or colour map is given.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) << image.message;
  return d;
}

// drawRect excludes its far edges, so (9,5) to (10,6) fills the single pixel (9,5).
// drawOutlineRect includes both corners, covering x 4 to 11 and y 4 to 14.
TEST(MenuIconPrimitives, RectIsHalfOpenAndOutlineIsClosed) {
  menuIconCanvas c(menuIconTemplateColor);
  c.drawRect(9, 5, 10, 6);
  EXPECT_EQ(plotted(c), (Pixels{{9, 5}}));

  menuIconCanvas o(menuIconTemplateColor);
  o.drawOutlineRect(4, 4, 11, 14);
  Pixels want;
  for (int x = 4; x <= 11; ++x) want.insert({x, 4}), want.insert({x, 14});
  for (int y = 4; y <= 14; ++y) want.insert({4, y}), want.insert({11, y});
  EXPECT_EQ(plotted(o), want);
}

// Both end points are always plotted. Reversing a line can move its middle pixel, as (1,1) becomes
// (1,0), a zero-length line plots one pixel, and steep lines step along y.
TEST(MenuIconPrimitives, LineFollowsTheBresenhamRule) {
  struct Case {
    int x0, y0, x1, y1;
    Pixels want;
  } cases[] = {
      {0, 0, 2, 1, {{0, 0}, {1, 1}, {2, 1}}},
      {2, 1, 0, 0, {{2, 1}, {1, 0}, {0, 0}}},
      {5, 5, 5, 5, {{5, 5}}},
      {7, 12, 5, 15, {{7, 12}, {6, 13}, {6, 14}, {5, 15}}},
      {3, 3, 6, 6, {{3, 3}, {4, 4}, {5, 5}, {6, 6}}},
  };
  for (const auto& tc : cases) {
    menuIconCanvas c(menuIconTemplateColor);
    c.drawLine(tc.x0, tc.y0, tc.x1, tc.y1);
    EXPECT_EQ(plotted(c), tc.want) << tc.x0 << "," << tc.y0 << " -> " << tc.x1 << "," << tc.y1;
  }
}

// The canvas spans 0 to 17, so the line is clipped to x 0 to 17, and (18,3) and (3,-1) are dropped
// without error.
TEST(MenuIconPrimitives, PixelsOffTheCanvasAreDropped) {
  menuIconCanvas c(menuIconTemplateColor);
  c.drawLine(-5, 0, 25, 0);
  c.plot(18, 3);
  c.plot(3, -1);
  Pixels want;
  for (int x = 0; x < 18; ++x) want.insert({x, 0});
  EXPECT_EQ(plotted(c), want);
}

// The ring is every pixel whose squared distance from (9,9) lies in 30 to 42, a band around 6
// squared (36). The arc form leaves out only pixels with x of 11 or more and y of 7 or less.
TEST(MenuIconPrimitives, RingAndArc) {
  menuIconCanvas ring(menuIconTemplateColor);
  ring.drawCircle(9, 9, 6);
  Pixels want;
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 18; ++x) {
      int d2 = (x - 9) * (x - 9) + (y - 9) * (y - 9);
      if (d2 >= 30 && d2 <= 42) want.insert({x, y});
    }
  EXPECT_EQ(plotted(ring), want);
  EXPECT_TRUE(want.count({15, 9}) && want.count({9, 3}));  // the ring reaches the radius on the axes

  menuIconCanvas arc(menuIconTemplateColor);
  arc.drawCircleArc(9, 9, 6, true);
  for (auto p : want)
    EXPECT_EQ(plotted(arc).count(p), (p.first >= 11 && p.second <= 7) ? 0u : 1u)
        << p.first << "," << p.second;
}

// The arc skips that same top-right corner, so the only pixels there are the seven pixels of the
// arrow head.
TEST(MenuIconGlyphs, SyncArcLeavesItsCornerToTheArrowHead) {
  menuIconCanvas c(menuIconTemplateColor);
  drawMenuGlyph(c, "sync");
  Pixels corner;
  for (auto p : plotted(c))
    if (p.first >= 11 && p.second <= 7) corner.insert(p);
  Pixels arrow{{12, 3}, {13, 3}, {14, 3}, {15, 3}, {15, 4}, {15, 5}, {15, 6}};
  EXPECT_EQ(corner, arrow);
}

// The lock body fills x 5 to 12 and y 8 to 14, and the shackle covers (12,6) only when closed. The
// "about" glyph has a dot at (9,5) with a gap below it. An unknown name draws a radius-5 ring.
TEST(MenuIconGlyphs, SelectedShapes) {
  menuIconCanvas lock(menuIconTemplateColor);
  drawMenuGlyph(lock, "lock");
  auto px = plotted(lock);
  for (int y = 8; y <= 14; ++y)
    for (int x = 5; x <= 12; ++x) EXPECT_TRUE(px.count({x, y})) << x << "," << y;
  EXPECT_FALSE(px.count({13, 8}));
  EXPECT_FALSE(px.count({5, 15}));
  EXPECT_TRUE(px.count({12, 6}));  // closed shackle

  menuIconCanvas open(menuIconTemplateColor);
  drawMenuGlyph(open, "lock-open");
  EXPECT_TRUE(plotted(open).count({14, 7}));
  EXPECT_FALSE(plotted(open).count({12, 6}));

  menuIconCanvas about(menuIconTemplateColor);
  drawMenuGlyph(about, "about");
  EXPECT_TRUE(plotted(about).count({9, 5}));
  EXPECT_FALSE(plotted(about).count({9, 6}));
  EXPECT_FALSE(plotted(about).count({9, 7}));

  menuIconCanvas fallback(menuIconTemplateColor), ring(menuIconTemplateColor);
  drawMenuGlyph(fallback, "printer");
  ring.drawCircle(9, 9, 5);
  EXPECT_EQ(plotted(fallback), plotted(ring));
}

TEST(MenuIconGlyphs, AliasesDrawTheSameGlyph) {
  // Each pair must match in raw RGBA bytes, and the canvas must be non-empty, so two blank
  // canvases cannot pass.
  const std::pair<const char*, const char*> aliases[] = {
      {"rmm", "dashboard"}, {"vpn", "globe"},    {"diag", "tool"},     {"help", "ticket"},
      {"sync", "refresh"},  {"drive", "folder"}, {"backup", "package"}};
  for (auto [a, b] : aliases) {
    menuIconCanvas ca(menuIconTemplateColor), cb(menuIconTemplateColor);
    drawMenuGlyph(ca, a);
    drawMenuGlyph(cb, b);
    EXPECT_EQ(ca.rgba(), cb.rgba()) << a << " / " << b;
    EXPECT_FALSE(plotted(ca).empty());
  }
}

TEST(MenuIconPNG, DecodesBackToTheDrawnCanvas) {
  // "anything-else" covers the fallback ring; each key is checked plain and with ".active", which
  // draws in menuIconActiveColor instead of the template colour.
  const char* keys[] = {"rmm",  "vpn",   "chat",  "diag",   "exit",   "help",    "lock",         "lock-open",
                        "sync", "about", "drive", "backup", "shield", "warning", "anything-else"};
  for (const char* key : keys) {
    for (bool active : {false, true}) {
      auto png = menuIconPNG(std::string(key) + (active ? ".active" : ""));
      ASSERT_TRUE(png) << key;
      Decoded d = decodePNG(*png);
      ASSERT_EQ(d.width, 18);
      ASSERT_EQ(d.height, 18);
      menuIconCanvas want(active ? menuIconActiveColor : menuIconTemplateColor);
      drawMenuGlyph(want, key);
      EXPECT_TRUE(std::equal(d.rgba.begin(), d.rgba.end(), want.rgba().begin()))
          << key << " active=" << active;
    }
  }
}

TEST(MenuIconPNG, PixelsCarryTheExactColours) {
  Decoded t = decodePNG(*menuIconPNG("about"));
  // Pixels sit at (y * 18 + x) * 4, so this is x 9, y 5, the dot of the "about" glyph. The
  // template colour is black at alpha 225, and an untouched pixel is all zero.
  const uint8_t* p = &t.rgba[(5 * 18 + 9) * 4];
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 0, 0, 225}));
  const uint8_t* empty = &t.rgba[0];
  EXPECT_EQ((std::vector<int>{empty[0], empty[1], empty[2], empty[3]}), (std::vector<int>{0, 0, 0, 0}));

  // "VPN.Active" resolves like "vpn.active", which shows that key case is ignored.
  Decoded a = decodePNG(*menuIconPNG("VPN.Active"));
  const uint8_t* q = &a.rgba[(9 * 18 + 9) * 4];
  EXPECT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}), (std::vector<int>{10, 132, 255, 255}));
}

// Keys are trimmed and case-folded before lookup, so equal handles come back for one entry, and
// blank keys give no image.
TEST(MenuIconPNG, NormalisedKeysShareOneCacheEntry) {
  auto a = menuIconPNG("vpn");
  EXPECT_EQ(menuIconPNG("  VPN \t"), a);
  EXPECT_EQ(menuIconPNG("Vpn"), a);
  EXPECT_NE(menuIconPNG("vpn.active"), a);
  EXPECT_EQ(menuIconPNG("VPN.ACTIVE"), menuIconPNG(" vpn.active"));
  EXPECT_FALSE(menuIconPNG(""));
  EXPECT_FALSE(menuIconPNG(" \t "));

  // Words without a glyph of their own (a server may send any) share one fallback ring per colour.
  EXPECT_EQ(menuIconPNG("no-such-glyph-1"), menuIconPNG("no-such-glyph-2"));
  EXPECT_EQ(menuIconPNG("x.active"), menuIconPNG(".active"));
  EXPECT_NE(menuIconPNG("x.active"), menuIconPNG("x"));

  // ".active" alone is the fallback ring in the accent colour.
  Decoded d = decodePNG(*menuIconPNG(".active"));
  menuIconCanvas want(menuIconActiveColor);
  want.drawCircle(9, 9, 5);
  EXPECT_TRUE(std::equal(d.rgba.begin(), d.rgba.end(), want.rgba().begin()));
}

TEST(MenuIconSetters, TemplateAndColourImagesOnItems) {
  // snapshot().find looks an item up by its title.
  systray::Tray tray(systray::makeMemoryBackend());
  auto item = tray.addMenuItem("Admin", "");
  auto icon = [&] { return *tray.snapshot().find("Admin"); };

  // A plain key is set as a template image, and the key is normalised just as in menuIconPNG.
  setMenuItemIcon(item, " LOCK ");
  EXPECT_EQ(icon().icon, *menuIconPNG("lock"));
  EXPECT_TRUE(icon().templateIcon);

  // A blank key, an empty key with active set, and a default Item all leave the current icon in
  // place.
  setMenuItemIcon(item, "  ");
  setMenuItemIconActive(item, "", true);
  setMenuItemIcon(systray::Item{}, "vpn");
  EXPECT_EQ(icon().icon, *menuIconPNG("lock"));

  setMenuItemIconActive(item, "lock-open", false);
  EXPECT_EQ(icon().icon, *menuIconPNG("lock-open"));
  EXPECT_TRUE(icon().templateIcon);

  // With active set, the ".active" image is used and the template flag is cleared.
  setMenuItemIconActive(item, "lock-open", true);
  EXPECT_EQ(icon().icon, *menuIconPNG("lock-open.active"));
  EXPECT_FALSE(icon().templateIcon);
}

// The icon glyph is tried as well as label words, which are matched regardless of case. "Unlock
// VPN" giving "lock" while "Repair VPN" gives "vpn" shows that lock is checked before vpn, and a
// label with no known word gives "".
TEST(MenuIconKeys, FromFreeText) {
  struct Case {
    const char* icon;
    const char* label;
    const char* want;
  } cases[] = {
      {"", "Unlock VPN", "lock"},
      {"\U0001F512", "Admin", "lock"},
      {"", "Repair VPN", "vpn"},
      {"\U0001F310", "Network", "vpn"},
      {"", "Sync Drive", "sync"},
      {"\u27F3", "", "sync"},
      {"\u27F2", "", "refresh"},
      {"", "Open Dashboard", "rmm"},
      {"", "Run Diagnostics", "diag"},
      {"", "Verify Protection", "shield"},
      {"", "Unmount share", "drive"},
      {"", "My Tickets", "ticket"},
      {"", "CHAT", "chat"},
      {"", "Install Software", "package"},
      {"", "Backup files", "backup"},
      {"", "About", "about"},
      {"", "Quit", "exit"},
      {"", "Reboot pending", "warning"},
      {"", "Printer", ""},
      {"", "", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(menuIconKeyFromGlyph(tc.icon, tc.label), tc.want) << tc.label;
}

struct FakeNode {
  std::string action, key, icon, label;
};

// menuIconKeyForV2 maps known actions exactly, so "vpn.toggle" wins over a label containing
// "locked". Known keys come next, and otherwise the label decides. A case mismatch such as
// "RMM.CHAT" or "Vpn" is not matched as an action or key.
TEST(MenuIconKeys, ServerDrivenNodesAndLegacyEntries) {
  struct Case {
    FakeNode node;
    const char* want;
  } cases[] = {
      {{"vpn.toggle", "", "", "Admin locked"}, "vpn"},
      {{"open.thing", "cloud_drives", "", "Security"}, "drive"},
      {{"security.quick_scan", "", "", ""}, "shield"},
      {{"diag.view_logs", "", "", ""}, "folder"},
      {{"rmm.request_help", "", "", ""}, "help"},
      {{"RMM.CHAT", "", "", "Chat"}, "chat"},  // action is compared exactly; the text decides
      {{"", "managed.security", "", ""}, "shield"},
      {{"", "Vpn", "", "Printer"}, ""},
      {{"", "", "", "Sync now"}, "sync"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(menuIconKeyForV2(tc.node), tc.want) << tc.node.action << "/" << tc.node.key;

  // Only the exact action "submenu" with a label naming cloud drive, in any case, gives "drive".
  // Other actions fall back to the icon, which here maps to "lock", and an empty icon and unknown
  // label give "".
  EXPECT_EQ(menuIconKeyForLegacyFields("submenu", "\U0001F512", "My CLOUD Drive files"), "drive");
  EXPECT_EQ(menuIconKeyForLegacyFields("open", "\U0001F512", "My Cloud Drive files"), "lock");
  EXPECT_EQ(menuIconKeyForLegacyFields("Submenu", "\U0001F512", "My Cloud Drive files"), "lock");
  EXPECT_EQ(menuIconKeyForLegacyFields("submenu", "", "Tools"), "");
}

}  // namespace
}  // namespace vt
