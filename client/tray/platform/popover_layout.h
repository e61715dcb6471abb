// The popover card without a toolkit: the row list as the native side receives it, its lenient
// parser, and the pure geometry (heights, placement on the screen, hit testing, photo cropping).
// Coordinates here have their origin at the top-left and grow downwards and to the right; the
// native layer converts when its screen counts from the bottom.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::popover {

struct Row {
  std::string rowID;  // "id"
  std::string role = "item";
  std::string label, icon, control;
  bool enabled = true, active = false, checked = false;
  int depth = 0;
  std::string subtitle;
  std::string imageData;  // "image_data"
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
  // Left and top edges inside, right and bottom edges outside.
  bool contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

inline constexpr double kWidth = 420;
inline constexpr double kMaxHeight = 640;
inline constexpr double kScreenReserve = 28;  // taken off the visible height for the height limit
inline constexpr double kMargin = 9;          // above the first row, below the last, left and right
inline constexpr double kMouseGap = 8;        // between the mouse and the panel's top edge
inline constexpr double kScreenInset = 6;     // from the visible area's left, right and bottom edges
inline constexpr double kMinHeight = 42;      // the panel never gets smaller on a tiny screen
inline constexpr int kMaxDepth = 8;           // deeper rows are drawn at this depth
inline constexpr Rect kFallbackScreen{0, 0, 1440, 900};
inline constexpr double kCornerRadius = 18;  // of the card, inset 1 from the panel's edges
inline constexpr double kScrollBarWidth = 6;

// The rows of a JSON array text; anything else gives no rows. Each object element is a row (other
// elements are skipped); a field of the wrong type keeps its default; booleans also read numbers
// and the strings "true"/"false"/"1"/"0"/"yes"/"no"; depth reads integers, whole numbers and
// numeric strings and is clamped to 0..kMaxDepth.
std::vector<Row> parseRows(std::string_view json);

double rowHeight(const Row& row);
// 2 x kMargin + the row heights.
double contentHeight(const std::vector<Row>& rows);

// The rectangle of every row in the view (x = kMargin, width = view width - 2 x kMargin).
std::vector<Rect> rowRects(const std::vector<Row>& rows, double viewWidth = kWidth);
// The index of the row under the point, or -1; with out, that row's rectangle.
int rowIndexAt(const std::vector<Row>& rows, double px, double py, Rect* out = nullptr,
               double viewWidth = kWidth);
// Whether a click on the row reaches the portable side.
bool rowClickable(const Row& row);

// The part of the content a panel shows: the panel's size and how far the content is scrolled.
struct Viewport {
  double width = kWidth;
  double height = 0;
  double scroll = 0;
};
// The index of the row under a point of the panel, or -1. Rows show only between the panel's
// top and bottom margins: a scrolled row is cut off there, and a click beside it finds nothing.
int rowIndexInViewport(const std::vector<Row>& rows, double px, double py, const Viewport& v);
// The slim scroll bar of a panel of height h whose content is taller: in the right margin, beside
// the rows, and clear of the card's rounded corners.
Rect scrollBarRect(double h);

// Where the parts of an item or header row go inside the row's rectangle r.
struct ItemLayout {
  Rect symbol;     // the symbol's 16 x 16 box (empty for a header, which has none)
  Rect text;       // the label, clear of the switch or the check mark
  Rect toggle;     // the switch, when the row's control is "switch"
  Rect checkmark;  // the check mark, when the row is checked and has no switch
};
ItemLayout itemLayout(const Row& row, Rect r);

enum class MouseButton { Left, Right, Middle, Other };
// The id a press at (px, py) of the panel reports to the portable side, or "" when it does
// nothing. Only the left button acts (a right or middle click on a row is no click), on the
// clickable row the user saw there: the rows as last drawn (shown, in the viewport they were
// drawn in). When the card's rows have been replaced since (current), that row must still be on
// the card: a click on a row that no longer exists does nothing.
std::string clickedRowID(const std::vector<Row>& shown, const Viewport& shownIn,
                         const std::vector<Row>& current, MouseButton button, double px, double py);

struct Placement {
  Rect frame;     // the panel on the screen
  bool scroller;  // the content is taller than the panel
};
// The panel for content of height c under a mouse at (mx, my) on a screen whose visible area
// (without menu bar and dock) is visible: centred under the mouse, 8 below it, kept 6 inside the
// left, right and bottom edges (the right edge wins on a narrow screen); no clamp at the top.
Placement place(double c, Rect visible, double mx, double my);

// The part of a w x h image that fills target without distortion, cut symmetrically.
Rect aspectFillRect(double w, double h, Rect target);

// The name of the symbol drawn for an icon key ("circle.fill" for any key without one).
std::string symbolName(std::string_view iconKey);

}  // namespace vt::popover
