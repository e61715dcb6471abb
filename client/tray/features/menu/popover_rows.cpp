/*
 * Turns popover rows into the JSON array the native card reads, builds the row list for one
 * opening, and routes card clicks back to actions. A row added with an action gets the id "a"
 * followed by a number from a counter shared through the App, and its action is stored under that
 * id. present installs the map as app.popover.actions, and handleTrayPopoverClick looks ids up
 * there. Rows without an action carry no id.
 */
#include "features/menu/popover_rows.h"

#include "services/app.h"
#include "platform/native_bridge.h"

namespace vt {

// Fields at their defaults are left out. role, label and enabled are always written, so a plain
// header becomes role, label and enabled false.
json::OrderedJson trayPopoverRowJson(const trayPopoverRow& r) {
  json::OrderedJson o = json::OrderedJson::object();
  if (!r.id.empty()) o["id"] = r.id;
  o["role"] = r.role;
  o["label"] = r.label;
  if (!r.icon.empty()) o["icon"] = r.icon;
  if (!r.control.empty()) o["control"] = r.control;
  o["enabled"] = r.enabled;
  if (r.active) o["active"] = true;
  if (r.checked) o["checked"] = true;
  if (r.depth != 0) o["depth"] = r.depth;
  if (!r.subtitle.empty()) o["subtitle"] = r.subtitle;
  if (!r.imageData.empty()) o["image_data"] = r.imageData;
  return o;
}

std::string trayPopoverRowsJSON(const std::vector<trayPopoverRow>& rows) {
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& r : rows) a.push_back(trayPopoverRowJson(r));
  // Invalid UTF-8 (a label cut inside a character) is replaced rather than failing the opening.
  return a.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

// fetch_add returns the old value, so the first id of a fresh counter is "a1". The shared counter
// keeps ids distinct across openings.
std::string PopoverRowList::nextID() { return "a" + std::to_string(seq_.fetch_add(1) + 1); }

void PopoverRowList::addRow(trayPopoverRow row, PopoverAction action) {
  if (action) {
    row.id = nextID();
    actions[row.id] = std::move(action);
  }
  rows.push_back(std::move(row));
}

void PopoverRowList::addItem(const std::string& label, const std::string& icon, const std::string& control,
                             int depth, bool enabled, bool active, bool checked, PopoverAction action) {
  trayPopoverRow r;
  r.role = "item";
  r.label = label;
  r.icon = icon;
  r.control = control;
  r.depth = depth;
  r.enabled = enabled;
  r.active = active;
  r.checked = checked;
  // A disabled item's action is dropped, so the row gets no id and cannot be clicked.
  addRow(std::move(r), enabled ? std::move(action) : nullptr);
}

void PopoverRowList::addHeader(const std::string& label, const std::string& icon, int depth) {
  trayPopoverRow r;
  r.role = "header";
  r.label = label;
  r.icon = icon;
  r.depth = depth;
  rows.push_back(std::move(r));
}

void PopoverRowList::addSeparator() {
  // Keeps the list from starting with a separator or holding two in a row.
  if (rows.empty() || rows.back().role == "separator") return;
  trayPopoverRow r;
  r.role = "separator";
  rows.push_back(std::move(r));
}

void PopoverRowList::trimTrailingSeparators() {
  while (!rows.empty() && rows.back().role == "separator") rows.pop_back();
}

std::string openTicketsLabel(int count) {
  // A count of 1 is singular; otherwise, for example, 3 gives "3 Open Tickets".
  return count == 1 ? "1 Open Ticket" : std::to_string(count) + " Open Tickets";
}

void handleTrayPopoverClick(App& app, const std::string& id) {
  PopoverAction action;
  {
    std::lock_guard lock(app.popover.mu);
    auto it = app.popover.actions.find(id);
    if (it == app.popover.actions.end() || !it->second) return;
    // The action is copied under the lock and started after the lock is released, so the action
    // runs without popover.mu held.
    action = it->second;
  }
  // The card is hidden before the action is handed to app.go.
  vt_tray_hide_popover(&app);
  app.go(std::move(action));
}

}  // namespace vt

extern "C" void vt_tray_popover_clicked(void* ctx, const char* rowID) {
  // A null context or id is ignored. ctx is the App pointer that present passed to the card.
  if (!ctx || !rowID) return;
  vt::handleTrayPopoverClick(*static_cast<vt::App*>(ctx), std::string(rowID));
}
