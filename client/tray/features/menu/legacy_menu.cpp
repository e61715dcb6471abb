#include "features/menu/legacy_menu.h"

#include <set>

#include "base/digest.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/menu/profile_photo.h"
#include "services/admin_lock.h"
#include "services/agent_commands.h"
#include "services/app.h"
#include "services/builtin_menu.h"
#include "services/desktop.h"
#include "services/dialogs.h"
#include "services/menu_icons.h"
#include "services/web_address.h"

namespace vt {

namespace {

// One click, on a task of its own; further clicks on the entry are dropped until it returns.
void handleClick(App& app, const MenuItem& entry) {
  if (entry.requireAdmin && !adminCheckOrWarn(app)) return;
  if (entry.action == "url") {
    // The file is written by others: only a web address reaches "open".
    if (isWebAddress(entry.value)) {
      openURL(app, entry.value);
    } else {
      logf("legacy menu: not opening %s: not an http(s) address", quoteQ(entry.value).c_str());
    }
  } else if (entry.action == "ticket") {
    // Further clicks are dropped until the form has been asked for.
    if (app.legacyMenu.openTicketForm) app.legacyMenu.openTicketForm(app);
  } else if (entry.action == "command") {
    if (!entry.confirm.empty() && !confirmDialog(app, "Vantor Agent", entry.confirm)) return;
    // On a task of its own, so the entry takes the next click at once.
    app.go([&app, label = entry.label, command = entry.value] { runApprovedCommand(app, label, command); });
  }
}

void record(App& app, systray::Item item) {
  std::lock_guard lock(app.stateMu);
  app.legacyDynamicItems.push_back(item);
}

bool drawn(const std::string& a) {
  return a == "url" || a == "info" || a == "command" || a == "submenu" || a == "ticket";
}

bool showsPhoto(const MenuItem& entry) {
  return entry.action == "url" && entry.managedKey == kProfileNodeKey;
}

void prefetchPhotos(App& app, const std::vector<MenuItem>& items, LegacyMenuPhotos& out,
                    std::set<std::pair<std::string, std::string>>& asked) {
  for (const MenuItem& entry : items) {
    if (showsPhoto(entry)) {
      auto key = std::make_pair(entry.profilePhotoURL, entry.profilePhotoHash);
      if (asked.insert(key).second) {
        if (auto png = profilePhotoPNG(app, entry.profilePhotoURL, entry.profilePhotoHash))
          out.emplace(std::move(key), std::move(*png));
      }
    } else if (entry.action == "submenu") {
      prefetchPhotos(app, entry.children, out, asked);
    }
  }
}

}  // namespace

LegacyMenuPhotos prefetchLegacyMenuPhotos(App& app, const std::vector<MenuItem>& items) {
  LegacyMenuPhotos out;
  std::set<std::pair<std::string, std::string>> asked;
  prefetchPhotos(app, items, out, asked);
  return out;
}

void renderMenuItems(App& app, systray::Item parent, const std::vector<MenuItem>& items,
                     const LegacyMenuPhotos& photos) {
  for (const MenuItem& entry : items) {
    const std::string& a = entry.action;
    if (a == "separator") {
      record(app, addTrackedMenuSeparator(app, parent));
      continue;
    }
    if (!drawn(a)) continue;
    const std::string title = entry.requireAdmin ? entry.label + " (admin)" : entry.label;
    const std::string tooltip =
        a == "ticket" ? "Submit a support ticket" : (entry.tooltip.empty() ? entry.value : entry.tooltip);
    systray::Item item;
    if (parent) {
      item = entry.checkbox ? parent.addSubItemCheckbox(title, tooltip, entry.checked)
                            : parent.addSubItem(title, tooltip);
    } else {
      item = entry.checkbox ? app.tray.addMenuItemCheckbox(title, tooltip, entry.checked)
                            : app.tray.addMenuItem(title, tooltip);
    }
    if (showsPhoto(entry)) {
      // A colour picture; without one the item has no icon.
      auto photo = photos.find({entry.profilePhotoURL, entry.profilePhotoHash});
      if (photo != photos.end()) item.setIcon(photo->second);
    } else {
      setMenuItemIcon(item, menuIconKeyForLegacy(entry));
    }
    if (a == "info") item.disable();
    record(app, item);
    if (a == "submenu") {
      renderMenuItems(app, item, entry.children, photos);
    } else if (a != "info") {
      item.serve([&app, entry] {
        if (!app.stop.stopRequested()) handleClick(app, entry);
      });
    }
  }
}

void loadDynamicMenu(App& app) {
  if (app.menuV2Active.load()) return;
  std::lock_guard build(app.menuBuildMu);
  // Asked again under the lock: a server-driven menu drawn while this load waited for it has
  // hidden the built-in menu for good, and entries drawn now would join the server's.
  if (app.menuV2Active.load()) return;
  bool reloadAsked;
  {
    std::lock_guard lock(app.stateMu);
    reloadAsked = app.legacyMenu.lastMenuJSONHash.empty();
  }
  if (reloadAsked) app.legacyMenu.file.forget();
  if (app.legacyMenu.file.unchanged(app.paths.menuPath, app.clock.mono())) return;
  auto content = readFileBounded(app.paths.menuPath, kAgentFileMaxBytes);
  if (!content) return;
  const std::string hash = sha256Hex(*content);
  {
    std::lock_guard lock(app.stateMu);
    if (hash == app.legacyMenu.lastMenuJSONHash) return;
    // Stored before parsing, so a damaged file is reported once per content.
    app.legacyMenu.lastMenuJSONHash = hash;
  }
  std::vector<MenuItem> items;
  // The text goes once parsed: its entries and their rows are built without it.
  if (const std::string err = json::decodeOwned(std::move(*content), items); !err.empty()) {
    logf("Failed to parse menu.json: %s", logText(err).c_str());
    return;
  }
  // The photos first (seconds each), while the old entries still show; then the old entries give
  // way to the new ones in one step that the screen shows at once.
  const LegacyMenuPhotos photos = prefetchLegacyMenuPhotos(app, items);
  // The tray may have begun to exit meanwhile: nothing more is drawn.
  if (app.exitBegun()) return;
  systray::Batch step(&app.tray);
  {
    std::lock_guard lock(app.stateMu);
    for (const systray::Item& item : app.legacyDynamicItems) safeRemove(item);
    app.legacyDynamicItems.clear();
  }
  if (items.empty()) return;
  renderMenuItems(app, {}, items, photos);
  logf("Dynamic menu loaded: %zu items", items.size());
}

}  // namespace vt
