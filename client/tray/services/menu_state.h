// What the menu room keeps in the tray's context (App): the server-driven menu's records, memory
// cache, drawn items and hooks; the legacy menu's state; the popover card's state and hooks; the
// profile photos. The functions that use them are the menu room's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_memo.h"
#include "systray/tray.h"

namespace vt {

struct App;
class PopoverRowList;

// ---- the server-driven menu

// The key of the account node, whose entry carries the user's photo.
inline constexpr const char* kProfileNodeKey = "profile.current_user";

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

// The reply of GET /api/agent/menu/v2.
struct menuV2Resp {
  std::vector<menuV2Node> menuTree;  // menu_tree
  std::string platform;
  std::string adminPasswordHash;  // admin_password_hash: carried along, never used here
  bool active = false;
  std::string menuHash;  // menu_hash
  int64_t schema = 0;
};

using MenuV2Reply = std::shared_ptr<const menuV2Resp>;  // shared, read-only once stored

// What other features contribute to the server-driven menu. The wiring sets each one
// (connectFeatures) before the ready sequence goes on, and they are only read afterwards; one left
// empty, as in a test of the menu alone, leaves its part out.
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
  // Runs a clicked node's action through the tray's action table, on the caller's task; checks
  // nothing (admin mode and confirmation are the caller's).
  std::function<void(App&, const menuV2Node&)> dispatch;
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

  // Guarded by menuBuildMu: the built-in entries have given way to the server's (done by the
  // first rebuild after activation, in the step that draws the server's entries).
  bool builtinHidden = false;

  // One disk-cache write (rename included) at a time; taken after stateMu, never with it held.
  std::mutex diskWriteMu;
};

// ---- the legacy menu.json entries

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

// State of the legacy menu; the items themselves are App::legacyDynamicItems.
struct LegacyMenuState {
  // Lower-case hex SHA-256 of the content last looked at, guarded by stateMu; emptied to force a
  // reload.
  std::string lastMenuJSONHash;
  // Whether menu.json may be left unread this time; guarded by menuBuildMu.
  FileWatch file;
  // What a "ticket" entry opens (the support ticket form); set by the wiring (connectFeatures).
  std::function<void(App&)> openTicketForm;
};

// ---- the popover card

using PopoverAction = std::function<void()>;

// One customer network as the networks section shows it.
struct PopoverNetwork {
  std::string label;    // the network's menu title
  std::string state;    // "connected", "pending", ...
  std::string uiPhase;  // "", "connecting", "disconnecting"
  PopoverAction action;
};

// What other features contribute to the popover. The wiring sets each one (connectFeatures) before
// the ready sequence goes on, and they are only read afterwards; one left empty, as in a test of
// the card alone, leaves its rows out.
struct PopoverHooks {
  // The rows of a "cloud_drives" section at this depth and admin state.
  std::function<void(App&, int depth, bool adminUnlocked, PopoverRowList& rows)> cloudDrivesRows;
  // The customer networks of a "vpn.networks" section; nullopt on a fetch error.
  std::function<std::optional<std::vector<PopoverNetwork>>(App&)> vpnNetworks;
  // The number of open support tickets, and what a click on their row does.
  std::function<int(App&)> openTicketCount;
  std::function<void(App&)> openEndpointTickets;
};

// The popover's state in the context (App::popover).
struct PopoverState {
  PopoverHooks hooks;
  std::mutex mu;                                 // trayPopoverMu: never held together with stateMu
  bool installed = false;                        // the left-click hook is in place (never cleared)
  std::map<std::string, PopoverAction> actions;  // of the opening whose rows the card shows
  uint64_t publishedGeneration = 0;              // that opening's number
  std::atomic<uint64_t> actionSeq{0};            // behind the row ids; never reset
  std::atomic<uint64_t> generation{0};           // numbers the openings
  // The customer networks as last fetched for a card, for a card that opens before the server
  // has answered again; nullopt until one fetch succeeded. Guarded by mu.
  std::optional<std::vector<PopoverNetwork>> lastNetworks;
};

// ---- profile photos

// Finished pictures by lower-case digest; only successes are kept, for the life of the process.
struct ProfilePhotoCache {
  std::mutex mu;  // held only for a look-up or a store
  std::map<std::string, std::vector<uint8_t>> byDigest;
  // Digests whose image was refused and logged: a photo tried at every rebuild and every opening
  // of the card is logged once. Guarded by mu; forgotten whole when it reaches its bound.
  std::set<std::string> refusalLogged;
};
inline constexpr size_t kProfilePhotoRefusalsRemembered = 256;

}  // namespace vt
