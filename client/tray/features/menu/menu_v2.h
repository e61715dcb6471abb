// The server-driven menu: the reply and node records, the local switch, the fetch with its
// 30-second memory cache and its 24-hour disk cache, and the state the menu keeps in the context.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "services/menu_state.h"
#include "systray/tray.h"

namespace vt {

struct App;

// The members of a record under their keys, in the order the disk cache writes them: the one list
// that decoding, writing and the disk cache's budget go by. f(key, member) is called for each.
template <class Node, class F>
requires std::same_as<std::remove_const_t<Node>, menuV2Node>
void visitFields(Node& n, F&& f) {
  f("key", n.key);
  f("kind", n.kind);
  f("label", n.label);
  f("icon", n.icon);
  f("tooltip", n.tooltip);
  f("action", n.action);
  f("require_admin", n.requireAdmin);
  f("value", n.value);
  f("confirm", n.confirm);
  f("checkbox", n.checkbox);
  f("checked", n.checked);
  f("control", n.control);
  f("subtitle", n.subtitle);
  f("profile_photo_url", n.profilePhotoURL);
  f("profile_photo_hash", n.profilePhotoHash);
  f("children", n.children);
}
template <class Resp, class F>
requires std::same_as<std::remove_const_t<Resp>, menuV2Resp>
void visitFields(Resp& r, F&& f) {
  f("menu_tree", r.menuTree);
  f("platform", r.platform);
  f("admin_password_hash", r.adminPasswordHash);
  f("active", r.active);
  f("menu_hash", r.menuHash);
  f("schema", r.schema);
}

void decodeFields(json::Fields& f, menuV2Node& n);
void decodeFields(json::Fields& f, menuV2Resp& r);

// Deepest tree accepted from the server or the disk; deeper replies are refused as bad.
inline constexpr int kMenuV2MaxDepth = 32;
// Largest reply body read.
inline constexpr size_t kMenuV2MaxBody = 4u << 20;
// What one reply may hold: the decoder's usual values and text, nested as deep as a tree of
// kMenuV2MaxDepth levels (the reply object, then per level the node list and the node object,
// plus a little room for values inside a node).
inline constexpr json::Budget kMenuV2ReplyBudget{.depth = 2 * kMenuV2MaxDepth + 4};

// Decodes a reply within kMenuV2ReplyBudget and refuses trees nested deeper than kMenuV2MaxDepth.
// Returns an error text, empty on success.
std::string decodeMenuV2Resp(std::string_view text, menuV2Resp& out);
// True when the tree is nested deeper than kMenuV2MaxDepth.
bool menuV2TreeTooDeep(const std::vector<menuV2Node>& tree);
// A parse error in the menu's words: a document nested too deeply is a tree nested too deeply.
std::string menuV2ParseError(const std::string& error);

// The fetch's outcome: a reply, or the error that explains why there is none.
struct MenuV2Fetch {
  MenuV2Reply reply;
  std::string error;
  bool ok() const { return reply != nullptr; }
};

// True when VT_TRAY_MENU_V2 is exactly "1" or an entry menu_v2.enabled exists in the install
// directory. Read anew on every call.
bool menuV2Enabled(App& app);
// Trimmed and lower-cased.
std::string normalizeMenuV2User(const std::string& user);

// The disk cache, in menu_v2_disk_cache.cpp (its record, budget and text: menu_v2_disk_cache.h).
// menu-v2-cache.json beside the tray log.
std::string menuV2DiskCachePath(App& app);
// The reply stored for user, or an error (unreadable, bad, expired, another user's, invalid).
MenuV2Fetch readMenuV2DiskCache(const std::string& path, TimePoint now, const std::string& user);
// Stores the reply for user (via ".tmp", mode 0600, folder 0700). Returns an error, empty on success.
std::string writeMenuV2DiskCache(App& app, const std::string& path, TimePoint now, const std::string& user,
                                 const menuV2Resp& reply);
// The address of the menu request: base URL without trailing "/", host name and user escaped.
std::string menuV2URL(const std::string& serverURL, const std::string& hostname, const std::string& user);

// The menu tree for the current user: from memory within 30 s unless forced, else from the
// server, else from the disk cache when it is fresh. A server's answer that comes once the exit
// has begun is handed back as it is, neither kept nor logged, and no cache is read for it. The
// caller must not hold stateMu.
MenuV2Fetch fetchMenuV2(App& app, bool force);

}  // namespace vt
