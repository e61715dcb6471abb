// Reads the real tray's menus as Qt lists them for assistive programs: on the accessibility bus
// that the harness starts beside the virtual display, every menu on screen with its entries, their
// titles and whether each is shown, enabled and the one the keys are on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vt::e2e {

struct MenuEntry {
  std::string path;   // the entry's object on the bus
  std::string title;  // as shown, "&" and all
  bool shown = false;
  bool enabled = false;
  bool current = false;  // the entry the keys are on
};

class TrayMenus {
 public:
  explicit TrayMenus(const Harness& h);
  ~TrayMenus();
  TrayMenus(const TrayMenus&) = delete;
  TrayMenus& operator=(const TrayMenus&) = delete;

  // Waits until the tray answers on the accessibility bus; false (see error()) when it does not.
  bool connect(std::chrono::milliseconds timeout = 20s);
  // What went wrong last, for a failure message.
  const std::string& error() const { return error_; }

  // The tray's menu (the status item's, not a submenu) while it is on screen; empty otherwise.
  std::string openMenu();
  // The entries of a menu, in their order.
  std::vector<MenuEntry> entries(const std::string& menu);
  // The submenu of an entry while it is on screen; empty otherwise.
  std::string openSubmenu(const std::string& entry);

 private:
  struct Bus;
  bool shown(const std::string& path);

  const Harness& h_;
  std::unique_ptr<Bus> bus_;
  std::string menu_;  // the status item's menu, once found
  std::string error_;
};

// The entries as a failure message lists them: titles, with the hidden, disabled and current ones
// marked.
std::string describe(const std::vector<MenuEntry>& entries);

}  // namespace vt::e2e
