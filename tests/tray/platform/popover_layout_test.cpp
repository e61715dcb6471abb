/*
 * Checks the portable popover logic without a window. parseRows turns a JSON array into Rows, and
 * contentHeight and place size the card and put it beside the mouse. rowIndexAt,
 * rowIndexInViewport and clickedRowID map a point to a row, while itemLayout, aspectFillRect and
 * symbolName place what a row draws. The expected numbers follow from a 9-pixel margin round the
 * rows, a 420-wide card, and heights of 42 for an item, 78 for an account, 30 for a header and 12
 * for a separator. clickedRowID takes both the drawn rows and the current ones, and a click is
 * resolved against the drawn rows.
 */
#include "platform/popover_layout.h"

#include <gtest/gtest.h>

namespace vt::popover {
namespace {

// Gives n default Rows, each an ordinary item 42 high, so a card of n rows is 18 + 42 * n tall.
std::vector<Row> items(int n) { return std::vector<Row>(static_cast<size_t>(n)); }

TEST(PopoverRows, ParserIsLenient) {
  struct Case {
    const char* name;
    const char* json;
    size_t count;
  } shapes[] = {
      {"not JSON", "[{", 0},
      {"an object", R"({"role":"item"})", 0},
      {"no objects", "[1, \"x\", null]", 0},
      {"empty", "[]", 0},
      {"mixed", R"([1, {}, "x", {"label":"b"}])", 2},
  };
  // Anything but a top-level array yields no rows; inside an array only objects count, and an
  // empty object is still a row.
  for (const Case& c : shapes) EXPECT_EQ(parseRows(c.json).size(), c.count) << c.name;

  const auto rows = parseRows(R"([
    {},
    {"id":"a7","role":"account","label":"Ann","icon":"vpn","control":"switch","enabled":false,"active":true,
     "checked":true,"depth":2,"subtitle":"ann@example","image_data":"data:image/png;base64,AA==","extra":1},
    {"id":7,"role":null,"label":["x"],"enabled":"no","active":1,"checked":"true","depth":"3"},
    {"enabled":0,"depth":-4},
    {"depth":1000000,"active":"maybe"},
    {"depth":2.9}
  ])");
  ASSERT_EQ(rows.size(), 6u);
  // An empty object keeps every default: role "item", enabled, not active or checked, depth 0;
  // unknown keys such as "extra" are ignored.
  const Row& d = rows[0];
  EXPECT_EQ(d.rowID, "");
  EXPECT_EQ(d.role, "item");
  EXPECT_TRUE(d.enabled);
  EXPECT_FALSE(d.active);
  EXPECT_FALSE(d.checked);
  EXPECT_EQ(d.depth, 0);
  const Row& full = rows[1];
  EXPECT_EQ(full.rowID, "a7");
  EXPECT_EQ(full.role, "account");
  EXPECT_EQ(full.label, "Ann");
  EXPECT_EQ(full.icon, "vpn");
  EXPECT_EQ(full.control, "switch");
  EXPECT_FALSE(full.enabled);
  EXPECT_TRUE(full.active);
  EXPECT_TRUE(full.checked);
  EXPECT_EQ(full.depth, 2);
  EXPECT_EQ(full.subtitle, "ann@example");
  EXPECT_EQ(full.imageData, "data:image/png;base64,AA==");
  const Row& wrong = rows[2];  // wrong types keep the defaults; numbers and words read as booleans
  EXPECT_EQ(wrong.rowID, "");
  EXPECT_EQ(wrong.role, "item");
  EXPECT_EQ(wrong.label, "");
  EXPECT_FALSE(wrong.enabled);
  EXPECT_TRUE(wrong.active);
  EXPECT_TRUE(wrong.checked);
  EXPECT_EQ(wrong.depth, 3);
  EXPECT_FALSE(rows[3].enabled);
  EXPECT_EQ(rows[3].depth, 0);  // clamped
  // Depths above kMaxDepth are cut to it, and a string that is not a boolean word reads as false.
  EXPECT_EQ(rows[4].depth, kMaxDepth);
  EXPECT_FALSE(rows[4].active);
  // A fractional depth is truncated: 2.9 becomes 2.
  EXPECT_EQ(rows[5].depth, 2);
}

TEST(PopoverGeometry, HeightsAndPlacement) {
  std::vector<Row> mixed(4);
  mixed[0].role = "account";
  mixed[1].role = "separator";
  mixed[2].role = "header";
  mixed[3].role = "Header";  // roles compare exactly: an ordinary row
  // The margins add 9 + 9, then 78 for the account, 12 for the separator, 30 for the header and 42
  // for "Header" as an item.
  EXPECT_EQ(contentHeight(mixed), 18 + 78 + 12 + 30 + 42);

  const Rect big{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    int rows;
    Rect visible;
    double mx, my;
    Rect want;
    bool scroller;
  } cases[] = {
      {"five rows", 5, big, 960, 20, {750, 28, 420, 228}, false},
      {"twenty rows: the cap", 20, big, 960, 20, {750, 28, 420, 640}, true},
      {"twenty rows on a 600-high screen", 20, {0, 0, 1280, 600}, 640, 10, {430, 18, 420, 572}, true},
      {"near the left edge", 5, big, 100, 20, {6, 28, 420, 228}, false},
      {"near the right edge", 5, big, 1900, 20, {1494, 28, 420, 228}, false},
      {"narrower than the panel: the right clamp wins",
       5,
       {0, 0, 300, 800},
       150,
       20,
       {-126, 28, 420, 228},
       false},
      {"near the bottom: lifted", 5, big, 960, 1000, {750, 846, 420, 228}, false},
      {"a visible area that does not start at 0",
       5,
       {100, 30, 800, 600},
       120,
       40,
       {106, 48, 420, 228},
       false},
      {"a tiny screen keeps a usable height", 20, {0, 0, 640, 20}, 320, 0, {110, -28, 420, 42}, true},
  };
  for (const Case& c : cases) {
    // Five rows are 18 + 5 * 42 = 228 high, giving x = 960 - 420 / 2 = 750 and y = 20 + 8 = 28.
    // Near the right edge, 1690 + 420 overruns 1920, so x = 1920 - 420 - 6 = 1494. Near the
    // bottom, y = 1080 - 228 - 6 = 846. On the 300-wide area the left clamp gives 6, but the right
    // clamp, 300 - 420 - 6 = -126, is applied last. Twenty rows need 858 and are held to 640 with
    // a scroller.
    const Placement p = place(contentHeight(items(c.rows)), c.visible, c.mx, c.my);
    EXPECT_EQ(p.frame, c.want) << c.name << ": " << p.frame.x << "," << p.frame.y << " " << p.frame.w << "x"
                               << p.frame.h;
    EXPECT_EQ(p.scroller, c.scroller) << c.name;
  }
}

TEST(PopoverGeometry, HitTesting) {
  std::vector<Row> rows(3);
  rows[0].role = "header";
  rows[1].rowID = "a1";
  rows[2].role = "separator";
  struct Case {
    double x, y;
    int want;
  } cases[] = {
      {5, 20, -1},                                 // left margin
      {9, 9, 0},                                   // first row's top-left corner
      {410, 20, 0},                                // last point inside on the right
      {411, 20, -1},                               // right margin
      {100, 39, 1},                                // the boundary between two rows belongs to the lower one
      {100, 80, 1},  {100, 81, 2}, {100, 93, -1},  // below the last row
  };
  // Rows run from x 9 up to but not including 411. The header spans y 9 to 39, the item 39 to 81
  // and the separator 81 to 93, so y 93 is past them. A header is still found, because rowIndexAt
  // does not ask whether a row is clickable.
  for (const Case& c : cases) EXPECT_EQ(rowIndexAt(rows, c.x, c.y), c.want) << c.x << "," << c.y;
  Rect r;
  // Given a Rect pointer, rowIndexAt also fills in the hit row's frame.
  EXPECT_EQ(rowIndexAt(rows, 100, 50, &r), 1);
  EXPECT_EQ(r, (Rect{9, 39, 402, 42}));

  // A row is clickable only with a non-empty id, the enabled flag, and a role other than separator
  // or header; a default Row has no id.
  Row clickable;
  clickable.rowID = "a1";
  EXPECT_TRUE(rowClickable(clickable));
  for (const char* role : {"separator", "header"}) {
    Row r2 = clickable;
    r2.role = role;
    EXPECT_FALSE(rowClickable(r2)) << role;
  }
  Row disabled = clickable;
  disabled.enabled = false;
  EXPECT_FALSE(rowClickable(disabled));
  EXPECT_FALSE(rowClickable(Row{}));
}

TEST(PopoverGeometry, OnlyALeftClickOnAClickableRowActs) {
  std::vector<Row> rows(4);
  rows[0].rowID = "a1";
  rows[1].rowID = "a2";
  rows[1].enabled = false;
  rows[2].rowID = "a3";
  rows[2].role = "header";
  rows[3].role = "separator";
  struct Case {
    const char* name;
    MouseButton button;
    double y;
    std::string want;
  } cases[] = {
      {"left on an item", MouseButton::Left, 30, "a1"},
      {"right on an item", MouseButton::Right, 30, ""},
      {"middle on an item", MouseButton::Middle, 30, ""},
      {"another button", MouseButton::Other, 30, ""},
      {"left on a disabled row", MouseButton::Left, 70, ""},
      {"left on a header", MouseButton::Left, 100, ""},
      {"left on a separator", MouseButton::Left, 128, ""},
      {"left below the rows", MouseButton::Left, 140, ""},
  };
  // The whole card is shown unscrolled: a1 spans y 9 to 51, a2 51 to 93, the header 93 to 123 and
  // the separator 123 to 135.
  const Viewport all{kWidth, contentHeight(rows)};
  for (const Case& c : cases) EXPECT_EQ(clickedRowID(rows, all, rows, c.button, 100, c.y), c.want) << c.name;
}

TEST(PopoverGeometry, AClickActsOnTheRowTheUserSawIfItIsStillThere) {
  // Drawn: a1, a2, a3. Then the rows are replaced before the card is drawn again.
  std::vector<Row> shown(3);
  shown[0].rowID = "a1";
  shown[1].rowID = "a2";
  shown[2].rowID = "a3";
  const Viewport v{kWidth, contentHeight(shown)};
  // This is the middle of the second row: 9 + 42 + 21 = 72.
  const double onA2 = 9 + 42 + 21;
  std::vector<Row> kept = shown;
  kept.erase(kept.begin());  // a2 moved up: the point now lies on a3
  std::vector<Row> fresh(3);
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i].rowID = "a" + std::to_string(i + 4);
  std::vector<Row> disabled = shown;
  disabled[1].enabled = false;
  const std::vector<Row> none;
  struct Case {
    const char* name;
    const std::vector<Row>& current;
    std::string want;
  } cases[] = {
      {"unchanged", shown, "a2"},        {"the row moved: the one the user saw", kept, "a2"},
      {"every row replaced", fresh, ""}, {"the row is no longer clickable", disabled, ""},
      {"the card emptied", none, ""},
  };
  // The point is looked up in the drawn rows, which gives a2; that id must then exist in the
  // current rows and be clickable there, or nothing is clicked.
  for (const Case& c : cases)
    EXPECT_EQ(clickedRowID(shown, v, c.current, MouseButton::Left, 100, onA2), c.want) << c.name;
}

TEST(PopoverGeometry, AScrolledPanelShowsRowsBetweenItsMargins) {
  std::vector<Row> rows(20);  // 858 high
  // The viewport is 300 high and scrolled by 100, so a view y maps to content y + 100; only view y
  // from 9 up to 291 lies between the margins.
  const Viewport v{kWidth, 300, 100};
  struct Case {
    const char* name;
    double y;
    int want;
  } cases[] = {
      {"in the top margin, over a row scrolled under it", 5, -1},
      {"just below the top margin", 9, 2},  // content y 109: the third row (93..135)
      {"further down", 200, 6},             // content y 300: rows of 42 from 9
      {"last point above the bottom margin", 290.5, 9},
      {"in the bottom margin", 291, -1},
  };
  // View y 200 is content 300, and (300 - 9) / 42 = 6.9 gives row 6; y 290.5 is content 390.5,
  // which is row 9.
  for (const Case& c : cases) EXPECT_EQ(rowIndexInViewport(rows, 100, c.y, v), c.want) << c.name;

  // The scroll bar sits in the right margin, beside the rows and inside the rounded card.
  const Rect bar = scrollBarRect(640);
  // For a 640-high panel the bar starts at x 411, where the rows end, is 6 wide, and leaves 18 at
  // top and bottom: 640 - 36 = 604.
  EXPECT_EQ(bar, (Rect{411, 18, 6, 604}));
  EXPECT_GE(bar.x, kMargin + (kWidth - 2 * kMargin)) << "right of the rows";
  EXPECT_LE(bar.x + bar.w, kWidth - 2) << "left of the card's border";
}

TEST(PopoverGeometry, TheLabelKeepsClearOfTheSwitchAndTheCheckMark) {
  const Rect r{9, 9, 402, 42};
  auto right = [](const Rect& x) { return x.x + x.w; };
  Row plain;
  Row checked;
  checked.checked = true;
  Row toggle;
  toggle.control = "switch";
  toggle.checked = true;
  Row deep = checked;
  deep.depth = 2;
  Row header;
  header.role = "header";
  header.depth = 2;

  const ItemLayout p = itemLayout(plain, r);
  // In the row frame {9, 9, 402, 42}, the symbol box sits 12 in and is centred on the row's
  // middle, y 30; the text begins 12 past the symbol, at 21 + 16 + 12 = 49.
  EXPECT_EQ(p.symbol, (Rect{21, 22, 16, 16}));
  EXPECT_EQ(p.text, (Rect{49, 19, 340, 22}));
  EXPECT_EQ(p.checkmark, Rect{});
  EXPECT_EQ(p.toggle, Rect{});

  for (const Row& row : {checked, deep}) {
    const ItemLayout l = itemLayout(row, r);
    // The check mark sits 28 in from the row's right edge, 411 - 28 = 383, and is centred on y 30.
    EXPECT_EQ(l.checkmark, (Rect{383, 23, 14, 14}));
    EXPECT_LE(right(l.text), l.checkmark.x - 8) << "depth " << row.depth;
  }
  const ItemLayout t = itemLayout(toggle, r);
  // The switch track starts 58 in from the right edge, 411 - 58 = 353, and is 24 high about y 30.
  EXPECT_EQ(t.toggle, (Rect{353, 18, 48, 24}));
  EXPECT_EQ(t.checkmark, Rect{}) << "a switch shows no check mark";
  EXPECT_LE(right(t.text), t.toggle.x - 8);

  // Each depth level indents the symbol by 18.
  EXPECT_EQ(itemLayout(deep, r).symbol.x - p.symbol.x, 36);
  const ItemLayout h = itemLayout(header, r);
  EXPECT_EQ(h.symbol, Rect{});
  // A header has no symbol and a shorter text box.
  EXPECT_EQ(h.text, (Rect{51, 15, 338, 18}));
}

TEST(PopoverGeometry, PhotoCropAndSymbols) {
  const Rect avatar{0, 0, 50, 50};
  // The crop is the centred square of the source that fills the square avatar: of 200 x 100, the
  // middle 100 x 100 from x 50. A zero side gives an empty Rect.
  EXPECT_EQ(aspectFillRect(200, 100, avatar), (Rect{50, 0, 100, 100}));
  EXPECT_EQ(aspectFillRect(100, 300, avatar), (Rect{0, 100, 100, 100}));
  EXPECT_EQ(aspectFillRect(0, 100, avatar), Rect{});
  EXPECT_EQ(symbolName("ticket"), "ticket.fill");
  EXPECT_EQ(symbolName("lock-open"), "lock.open.fill");
  // Keys are matched exactly, so an unknown or differently cased key falls back to circle.fill.
  for (const char* none : {"shield", "tool", "", "TICKET"})
    EXPECT_EQ(symbolName(none), "circle.fill") << none;
}

}  // namespace
}  // namespace vt::popover
