// The legacy dynamic menu: entries from the agent's menu.json, appended below the built-in menu
// while the server-driven menu is not active, redrawn whenever the file's content changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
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

// Finished account photos by address and digest as the entries give them; absent: no picture.
using LegacyMenuPhotos = std::map<std::pair<std::string, std::string>, std::vector<uint8_t>>;
// Fetches the photos of the entries that renderMenuItems draws, each once. Slow (a request per
// photo not yet cached); touches no item.
LegacyMenuPhotos prefetchLegacyMenuPhotos(App& app, const std::vector<MenuItem>& items);
// Draws entries under parent (a null handle: at the top level); recursive for submenus.
void renderMenuItems(App& app, systray::Item parent, const std::vector<MenuItem>& items,
                     const LegacyMenuPhotos& photos);

}  // namespace vt
