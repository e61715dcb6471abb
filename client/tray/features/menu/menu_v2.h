// The server-driven menu: the reply and node records, the local switch, the fetch with its
// 30-second memory cache and its 24-hour disk cache, and the state the menu keeps in the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "systray/tray.h"

namespace vt {

struct App;

// One node of the server's menu tree. Every key is written; on reading a missing key leaves
// the zero value.
struct menuV2Node {
  std::string key;   // stable identifier; "profile.current_user" marks the account node
  std::string kind;  // "separator", "info", "submenu", "dynamic_section"; anything else clicks
  std::string label;
  std::string icon;  // glyph hint
  std::string tooltip;
  std::string action;         // dotted action identifier, or the section name of a dynamic section
  bool requireAdmin = false;  // require_admin
  std::string value;          // the address of a "url" node, the command of a "command" node
  std::string confirm;        // question asked before the action; empty: none
  bool checkbox = false;
  bool checked = false;
  std::string control;           // "switch" also makes a checkable item
  std::string subtitle;          // popover only
  std::string profilePhotoURL;   // profile_photo_url
  std::string profilePhotoHash;  // profile_photo_hash
  std::vector<menuV2Node> children;
};
void decodeFields(json::Fields& f, menuV2Node& n);

// The reply of GET /api/agent/menu/v2.
struct menuV2Resp {
  std::vector<menuV2Node> menuTree;  // menu_tree
  std::string platform;
  std::string adminPasswordHash;  // admin_password_hash: carried along, never used here
  bool active = false;
  std::string menuHash;  // menu_hash
  int64_t schema = 0;
};
void decodeFields(json::Fields& f, menuV2Resp& r);

using MenuV2Reply = std::shared_ptr<const menuV2Resp>;  // shared, read-only once stored

// Deepest tree accepted from the server or the disk; deeper replies are refused as bad.
inline constexpr int kMenuV2MaxDepth = 32;
// Largest reply body read.
inline constexpr size_t kMenuV2MaxBody = 4u << 20;

// Decodes a reply (or the disk cache's "response") after refusing trees nested deeper than
// kMenuV2MaxDepth. Returns an error text, empty on success.
std::string decodeMenuV2Resp(std::string_view text, menuV2Resp& out);
// The reply in its key order, as the disk cache stores it.
json::OrderedJson menuV2RespJson(const menuV2Resp& r);
json::OrderedJson menuV2NodeJson(const menuV2Node& n);

// The fetch's outcome: a reply, or the error that explains why there is none.
struct MenuV2Fetch {
  MenuV2Reply reply;
  std::string error;
  bool ok() const { return reply != nullptr; }
};

// What other features contribute to the server-driven menu. Each is set once before the tray's
// ready sequence runs (by the feature that owns it) and only read afterwards; an empty hook means
// the feature is not in this build.
//
// The two that ask the network are called before a rebuild touches the menu, so that the old items
// stay until the new ones can be drawn in one short step.
struct MenuV2Hooks {
  // The finished picture of the account node's photo ("profile.current_user"), or none; may fetch
  // it (up to 5 s).
  std::function<std::optional<std::vector<uint8_t>>(App&, const std::string& photoURL,
                                                    const std::string& photoHash)>
      profilePhoto;
  // Fetches the customer networks (up to 15 s) and returns what adds their rows under a
  // "vpn.networks" section item; an empty function when the fetch failed (the section stays
  // without rows).
  std::function<std::function<void(systray::Item section)>(App&)> vpnNetworksSection;
  // Fills the "cloud_drives" section item; track is called with every row item made.
  std::function<void(App&, systray::Item section, bool unlocked,
                     const std::function<void(systray::Item)>& track)>
      cloudDrivesSection;
  // The hash of the drawn VPN network rows; called with stateMu held.
  std::function<std::string(App&)> vpnRowsHashLocked;
  // Installs the popover when it is switched on.
  std::function<void(App&)> installPopover;
};

// State of the server-driven menu, kept in the context (App::menuV2).
struct MenuV2State {
  MenuV2Hooks hooks;

  // Guarded by stateMu: the memory cache (always replaced together).
  MenuV2Reply cache;
  MonoTime cacheAt{};
  std::string cacheUser;  // as fetched for, not normalised

  // Guarded by stateMu: the signature of the menu as last drawn, the drawn items and clicks.
  std::string lastSig;               // lastMenuV2Sig
  std::vector<systray::Item> items;  // menuV2Items: top-level items
  std::shared_ptr<std::map<std::string, systray::Item>>
      actionItems;                             // menuV2ActionItems; null before any drawing
  std::map<std::string, int64_t> clickCounts;  // menuClickCounts

  // One disk-cache write (rename included) at a time; taken after stateMu, never with it held.
  std::mutex diskWriteMu;
};

// True when VT_TRAY_MENU_V2 is exactly "1" or an entry menu_v2.enabled exists in the install
// directory. Read anew on every call.
bool menuV2Enabled(App& app);
// menu-v2-cache.json beside the tray log.
std::string menuV2DiskCachePath(App& app);
// Trimmed and lower-cased.
std::string normalizeMenuV2User(const std::string& user);
// The reply stored for user, or an error (unreadable, bad, expired, another user's, invalid).
MenuV2Fetch readMenuV2DiskCache(const std::string& path, TimePoint now, const std::string& user);
// Stores the reply for user (via ".tmp", mode 0600, folder 0700). Returns an error, empty on success.
std::string writeMenuV2DiskCache(App& app, const std::string& path, TimePoint now, const std::string& user,
                                 const menuV2Resp& reply);
// The address of the menu request: base URL without trailing "/", host name and user escaped.
std::string menuV2URL(const std::string& serverURL, const std::string& hostname, const std::string& user);

// The menu tree for the current user: from memory within 30 s unless forced, else from the
// server, else from the disk cache when it is fresh. The caller must not hold stateMu.
MenuV2Fetch fetchMenuV2(App& app, bool force);

}  // namespace vt
