// The popover's rows as the native card receives them, the list one opening builds (with the
// actions of its clickable rows), the popover's state in the context, and the click path back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "services/menu_state.h"

namespace vt {

struct App;

// One row as the native card receives it.
struct trayPopoverRow {
  std::string id;    // "a" + number; only on rows that can be clicked
  std::string role;  // "account", "separator", "header" or "item"
  std::string label;
  std::string icon;
  std::string control;  // "switch" or empty
  bool enabled = false;
  bool active = false;
  bool checked = false;
  int depth = 0;
  std::string subtitle;
  std::string imageData;  // image_data: "data:image/png;base64,..."
};

// The row as a JSON object in key order, empty fields left out as the card expects.
json::OrderedJson trayPopoverRowJson(const trayPopoverRow& row);
std::string trayPopoverRowsJSON(const std::vector<trayPopoverRow>& rows);

// The rows of one opening being built, with the actions of its clickable rows. Sections of other
// features (networks, cloud drives) append to it through addItem, addHeader and addSeparator.
class PopoverRowList {
 public:
  explicit PopoverRowList(std::atomic<uint64_t>& seq) : seq_(seq) {}

  // A row of role "item"; it gets an id (and its action is kept) only when enabled with an action.
  void addItem(const std::string& label, const std::string& icon, const std::string& control, int depth,
               bool enabled, bool active, bool checked, PopoverAction action);
  // A row of role "header": not enabled, no id.
  void addHeader(const std::string& label, const std::string& icon, int depth);
  // A separator, unless the list is empty or already ends with one.
  void addSeparator();
  // Any row; with an action it gets a fresh id.
  void addRow(trayPopoverRow row, PopoverAction action);
  // Drops separators at the end.
  void trimTrailingSeparators();

  std::vector<trayPopoverRow> rows;
  std::map<std::string, PopoverAction> actions;

 private:
  std::string nextID();
  std::atomic<uint64_t>& seq_;
};

// "1 Open Ticket", "%d Open Tickets".
std::string openTicketsLabel(int count);

// A click on a row of the card: hides it and starts the row's action; nothing for an unknown id.
void handleTrayPopoverClick(App& app, const std::string& id);

}  // namespace vt
