// The legacy dynamic menu: entries from the agent's menu.json, appended below the built-in menu
// while the server-driven menu is not active, redrawn whenever the file's content changes.
#pragma once

#include <string>
#include <vector>

#include "base/file_memo.h"
#include "base/json.h"
#include "systray/tray.h"

namespace vt {

struct App;

// One entry of menu.json.
struct MenuItem {
  std::string action;  // "url", "info", "ticket", "command", "submenu", "separator"
  std::string label;
  std::string value;
  std::string icon;
  std::string tooltip;
  bool requireAdmin = false;
  std::string confirm;
  bool checkbox = false;
  bool checked = false;
  std::string managedKey;
  std::string subtitle;
  std::string profilePhotoURL;
  std::string profilePhotoHash;
  std::vector<MenuItem> children;
};

inline void decodeFields(json::Fields& f, MenuItem& m) {
  f("action", m.action)("label", m.label)("value", m.value)("icon", m.icon)("tooltip", m.tooltip)(
      "require_admin", m.requireAdmin)("confirm", m.confirm)("checkbox", m.checkbox)("checked", m.checked)(
      "managed_key", m.managedKey)("subtitle", m.subtitle)("profile_photo_url", m.profilePhotoURL)(
      "profile_photo_hash", m.profilePhotoHash)("children", m.children);
}

// State of the legacy menu; the items themselves are App::legacyDynamicItems.
struct LegacyMenuState {
  // Lower-case hex SHA-256 of the content last looked at, guarded by stateMu; emptied to force a
  // reload.
  std::string lastMenuJSONHash;
  // Whether menu.json may be left unread this time; guarded by menuBuildMu.
  FileWatch file;
};

// Reloads menu.json when its content changed (nothing while the server-driven menu is active).
void loadDynamicMenu(App& app);
// Draws entries under parent (a null handle: at the top level); recursive for submenus.
void renderMenuItems(App& app, systray::Item parent, const std::vector<MenuItem>& items);

}  // namespace vt
