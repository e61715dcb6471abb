// The legacy dynamic menu: entries from the agent's menu.json, appended below the built-in menu
// while the server-driven menu is not active, redrawn whenever the file's content changes.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "services/menu_state.h"
#include "systray/tray.h"

namespace vt {

struct App;

inline void decodeFields(json::Fields& f, MenuItem& m) {
  f("action", m.action)("label", m.label)("value", m.value)("icon", m.icon)("tooltip", m.tooltip)(
      "require_admin", m.requireAdmin)("confirm", m.confirm)("checkbox", m.checkbox)("checked", m.checked)(
      "managed_key", m.managedKey)("subtitle", m.subtitle)("profile_photo_url", m.profilePhotoURL)(
      "profile_photo_hash", m.profilePhotoHash)("children", m.children);
}

// Reloads menu.json when its content changed (nothing while the server-driven menu is active).
void loadDynamicMenu(App& app);
// Draws entries under parent (a null handle: at the top level); recursive for submenus.
void renderMenuItems(App& app, systray::Item parent, const std::vector<MenuItem>& items);

}  // namespace vt
