/*
 * Turns the JSON row list sent to the popover card into rows and computes their geometry.
 * parseRows reads each object leniently. rowHeight gives fixed per-role heights, and rowRects
 * stacks them from the top margin; the hit tests and itemLayout build on those rects, while place
 * sizes and positions the card's frame from a content height. clickedRowID ties them together for
 * a click. It maps the point through the viewport's scroll to a shown row. When the list has since
 * changed, it accepts the id only if the current list still holds it as clickable.
 */
#include "platform/popover_layout.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/json.h"

namespace vt::popover {

namespace {

using Json = json::Json;

void readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or non-string value leaves the default in place.
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

void readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_boolean()) {
    out = it->get<bool>();
  } else if (it->is_number()) {
    // Any non-zero number counts as true; a string outside the listed words leaves the field
    // unchanged.
    out = it->get<double>() != 0;
  } else if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (s == "true" || s == "1" || s == "yes" || s == "YES") out = true;
    if (s == "false" || s == "0" || s == "no" || s == "NO") out = false;
  }
}

void readDepth(const Json& obj, int& out) {
  auto it = obj.find("depth");
  if (it == obj.end()) return;
  double d = 0;
  if (it->is_number()) {
    d = it->get<double>();
  } else if (it->is_string()) {
    try {
      d = std::stod(it->get<std::string>());
    } catch (...) {
      return;
    }
  } else {
    return;
  }
  if (!std::isfinite(d)) return;
  // The depth is truncated, then clamped to 0..kMaxDepth: "2.7" gives 2 and -3 gives 0. NaN,
  // infinity and unparsable strings keep the previous value.
  out = static_cast<int>(std::clamp(std::trunc(d), 0.0, static_cast<double>(kMaxDepth)));
}

}  // namespace

std::vector<Row> parseRows(std::string_view text) {
  std::vector<Row> rows;
  // A parse error yields a discarded value instead of an exception. Input that is not an array
  // gives no rows, and elements that are not objects are skipped.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_array()) return rows;
  for (const Json& e : v) {
    if (!e.is_object()) continue;
    Row r;
    readString(e, "id", r.rowID);
    readString(e, "role", r.role);
    readString(e, "label", r.label);
    readString(e, "icon", r.icon);
    readString(e, "control", r.control);
    readBool(e, "enabled", r.enabled);
    readBool(e, "active", r.active);
    readBool(e, "checked", r.checked);
    readDepth(e, r.depth);
    readString(e, "subtitle", r.subtitle);
    readString(e, "image_data", r.imageData);
    rows.push_back(std::move(r));
  }
  return rows;
}

double rowHeight(const Row& row) {
  // Heights per role: separator 12, header 30, account 78, any other 42.
  if (row.role == "separator") return 12;
  if (row.role == "header") return 30;
  if (row.role == "account") return 78;
  return 42;
}

double contentHeight(const std::vector<Row>& rows) {
  // For a header and two plain rows: 2*kMargin + 30 + 42 + 42.
  double h = 2 * kMargin;
  for (const Row& r : rows) h += rowHeight(r);
  return h;
}

std::vector<Rect> rowRects(const std::vector<Row>& rows, double viewWidth) {
  std::vector<Rect> out;
  out.reserve(rows.size());
  double y = kMargin;
  for (const Row& r : rows) {
    const double h = rowHeight(r);
    // Each rect spans the view width less both margins and starts where the previous one ended.
    out.push_back({kMargin, y, viewWidth - 2 * kMargin, h});
    y += h;
  }
  return out;
}

// Coordinates are in unscrolled content space. The result is the first row whose rect holds the
// point, or -1.
int rowIndexAt(const std::vector<Row>& rows, double px, double py, Rect* out, double viewWidth) {
  const auto rects = rowRects(rows, viewWidth);
  for (size_t i = 0; i < rects.size(); ++i) {
    if (rects[i].contains(px, py)) {
      if (out) *out = rects[i];
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool rowClickable(const Row& row) {
  // Disabled rows, rows without an id, separators and headers are never clickable.
  return row.enabled && !row.rowID.empty() && row.role != "separator" && row.role != "header";
}

ItemLayout itemLayout(const Row& row, Rect r) {
  ItemLayout l;
  const double midY = r.y + r.h / 2;
  // Non-header rows indent 18 per depth level; a header's text uses its own 14 per level instead.
  const double ix = r.x + row.depth * 18 + 12;
  const bool header = row.role == "header";
  if (!header) l.symbol = {ix, midY - 8, 16, 16};
  // What the label keeps clear on the right: the switch, the check mark (28 from the edge, with
  // the same gap before it), or a plain margin.
  double reserve = 22;
  if (row.control == "switch") {
    l.toggle = {r.x + r.w - 58, midY - 12, 48, 24};
    reserve = 76;
  } else if (row.checked) {
    l.checkmark = {r.x + r.w - 28, midY - 7, 14, 14};
    reserve = 36;
  }
  const double tx = header ? r.x + 14 + row.depth * 14 : ix + 28;
  // The text runs to the right edge less the reserve, so on a switch row it stops 76 short of the
  // edge.
  l.text = {tx, header ? r.y + 6 : r.y + 10, r.x + r.w - tx - reserve, header ? 18.0 : 22.0};
  return l;
}

int rowIndexInViewport(const std::vector<Row>& rows, double px, double py, const Viewport& v) {
  // A point in the top or bottom margin band hits nothing. Any other point is shifted by the
  // scroll offset into content space.
  if (py < kMargin || py >= v.height - kMargin) return -1;
  return rowIndexAt(rows, px, py + v.scroll, nullptr, v.width);
}

Rect scrollBarRect(double h) {
  // The bar sits at the right edge, inset top and bottom by the corner radius; its height never
  // goes below zero.
  return {kWidth - kMargin, kCornerRadius, kScrollBarWidth, std::max(0.0, h - 2 * kCornerRadius)};
}

std::string clickedRowID(const std::vector<Row>& shown, const Viewport& shownIn,
                         const std::vector<Row>& current, MouseButton button, double px, double py) {
  if (button != MouseButton::Left) return {};
  const int i = rowIndexInViewport(shown, px, py, shownIn);
  if (i < 0 || !rowClickable(shown[static_cast<size_t>(i)])) return {};
  const std::string& id = shown[static_cast<size_t>(i)].rowID;
  // The address comparison tells whether the shown list is the current one; only a different list
  // needs the check.
  if (&shown != &current) {
    const bool stillThere = std::any_of(current.begin(), current.end(),
                                        [&](const Row& r) { return r.rowID == id && rowClickable(r); });
    if (!stillThere) return {};
  }
  return id;
}

Placement place(double c, Rect visible, double mx, double my) {
  // The height is the content height capped by kMaxHeight and by the visible height less
  // kScreenReserve. It is then raised to kMinHeight, or to the content height when that is
  // smaller. scroller is set when the content is taller than the result.
  double h = std::min(c, std::min(kMaxHeight, visible.h - kScreenReserve));
  h = std::max(h, std::min(c, kMinHeight));  // a tiny or odd screen never gives a negative height
  Placement p;
  p.scroller = c > h;
  double x = mx - kWidth / 2;
  double y = my + kMouseGap;  // the top edge, below the mouse
  // The card is centred on the mouse, pushed inside the screen inset left and right, and moved up
  // when it would pass the bottom.
  if (x < visible.x + kScreenInset) x = visible.x + kScreenInset;
  if (x + kWidth > visible.x + visible.w - kScreenInset) x = visible.x + visible.w - kWidth - kScreenInset;
  if (y + h > visible.y + visible.h - kScreenInset) y = visible.y + visible.h - kScreenInset - h;
  p.frame = {x, y, kWidth, h};
  return p;
}

Rect aspectFillRect(double w, double h, Rect target) {
  if (w <= 0 || h <= 0 || target.w <= 0 || target.h <= 0) return {};
  // Returns the centred crop, in source units, that matches the target's aspect. For 200x100 into
  // 50x50: t=1 and a=2>t, giving {50,0,100,100}.
  const double t = target.w / target.h;
  const double a = w / h;
  if (a > t) return {(w - h * t) / 2, 0, h * t, h};
  return {0, (h - w / t) / 2, w, w / t};
}

std::string symbolName(std::string_view key) {
  static const std::map<std::string_view, const char*> table = {
      {"about", "info.circle.fill"},
      {"backup", "clock.arrow.circlepath"},
      {"chat", "message.fill"},
      {"dashboard", "rectangle.3.group.fill"},
      {"diag", "wrench.and.screwdriver.fill"},
      {"drive", "externaldrive.fill"},
      {"exit", "power"},
      {"folder", "folder.fill"},
      {"globe", "network"},
      {"help", "questionmark.circle.fill"},
      {"lock", "lock.fill"},
      {"lock-open", "lock.open.fill"},
      {"package", "shippingbox.fill"},
      {"refresh", "arrow.clockwise"},
      {"rmm", "rectangle.3.group.fill"},
      {"sync", "arrow.clockwise"},
      {"ticket", "ticket.fill"},
      {"vpn", "network"},
      {"warning", "exclamationmark.triangle.fill"},
  };
  auto it = table.find(key);
  // Unknown keys fall back to "circle.fill".
  return it == table.end() ? "circle.fill" : it->second;
}

}  // namespace vt::popover
