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
#include "services/menu_state.h"
#include "systray/tray.h"

namespace vt {

struct App;

void decodeFields(json::Fields& f, menuV2Node& n);
void decodeFields(json::Fields& f, menuV2Resp& r);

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
