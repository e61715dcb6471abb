// The popover card's row list as the native side parses it, the geometry of what it parsed, and
// the rows sent back in the tray's own form, which must parse to the same rows.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "features/menu/popover_rows.h"
#include "platform/popover_layout.h"

namespace {

bool same(const vt::popover::Row& a, const vt::popover::Row& b) {
  return a.rowID == b.rowID && a.role == b.role && a.label == b.label && a.icon == b.icon &&
         a.control == b.control && a.enabled == b.enabled && a.active == b.active && a.checked == b.checked &&
         a.depth == b.depth && a.subtitle == b.subtitle && a.imageData == b.imageData;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto rows = vt::popover::parseRows(vt::fuzz::text(data, size));
  const double c = vt::popover::contentHeight(rows);
  (void)vt::popover::place(c, vt::popover::kFallbackScreen, 700, 10);
  (void)vt::popover::rowIndexAt(rows, 100, c / 2);

  std::vector<vt::trayPopoverRow> sent;
  for (const auto& r : rows)
    sent.push_back({r.rowID, r.role, r.label, r.icon, r.control, r.enabled, r.active, r.checked, r.depth,
                    r.subtitle, r.imageData});
  const auto back = vt::popover::parseRows(vt::trayPopoverRowsJSON(sent));
  if (back.size() != rows.size()) {
    std::fprintf(stderr, "%zu rows sent, %zu parsed\n", rows.size(), back.size());
    std::abort();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!same(rows[i], back[i])) {
      std::fprintf(stderr, "row %zu changed on the way\n", i);
      std::abort();
    }
  }
  return 0;
}
