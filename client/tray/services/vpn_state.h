// The mesh-VPN subsystem's shared state and seams, held once per tray context (App::vpn).
//
// Locks: vpnReconcileMu comes after menuBuildMu and before stateMu; vpnUIMu and vpnLeaseMu are
// leaf locks held only for their map access. Members marked "stateMu" are guarded by App::stateMu.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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
#include "systray/tray.h"

namespace vt {

class menuRefreshCoordinator;

// The server state the tray expects once an action takes effect.
struct vpnNetworkStateOverride {
  std::string State;  // "pending", "connected" or "connectable"
  MonoTime ExpiresAt{};
};

// A row's transient phase while an action runs or after it failed.
struct vpnNetworkUIState {
  std::string Phase;   // "connecting", "disconnecting" or "failed"
  std::string Action;  // "join", "leave" or "request"
  std::string Error;
  std::optional<MonoTime> ExpiresAt;  // none: no expiry
};

struct vpnNetworkActionLease {
  std::string action;
  uint64_t token = 0;
};

// Where the repair script, run as root, finds its commands (PATH) and NetBird's LaunchDaemon.
struct VPNRepairPlaces {
  std::string searchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
  std::string daemonsDir = "/Library/LaunchDaemons";
};

struct VPNState {
  // --- guarded by stateMu
  std::string vpnNetworksMenuHash;                    // hash of the rows last seen by a refresh
  std::vector<systray::Item> vpnNetworkMenuItems;     // legacy rows, header first
  std::map<int64_t, systray::Item> vpnMenuItemsByID;  // network id -> its current row
  std::map<int64_t, vpnNetworkStateOverride> vpnStateOverrides;
  std::set<std::string> vpnTrackedSelectedIDs;  // NetBird ids the tray selected
  std::string vpnSelectionSignature;            // of the last completed reconcile
  // Whether the VPN was manually paused at the last good read of netbird_status.json: what a
  // bypass acts on when the file cannot be read at click time.
  std::optional<bool> lastManualPause;

  // --- smaller locks
  std::mutex vpnReconcileMu;  // after menuBuildMu, before stateMu
  std::mutex vpnUIMu;         // leaf
  std::map<int64_t, vpnNetworkUIState> vpnUIStates;
  std::mutex vpnLeaseMu;  // leaf
  std::map<int64_t, vpnNetworkActionLease> vpnActionLeases;
  uint64_t vpnLeaseSeq = 0;

  // The coalescing refresher of the network rows, made once on the first request.
  std::once_flag refresherOnce;
  std::shared_ptr<menuRefreshCoordinator> vpnMenuRefresher;

  // One VPN repair at a time.
  std::atomic<bool> repairRunning{false};

  // --- seams (tests replace them before any task uses them)
  // Runs one NetBird client command; returns the error text, empty on success.
  std::function<std::string(const std::vector<std::string>& args)> vpnSelectionExec;
  std::vector<Duration> vpnSelectionRetryDelays{400ms, 1s, 2s, 4s};
  std::vector<Duration> vpnActionRetryDelays{250ms, 750ms};
  std::chrono::milliseconds vpnActionAttemptTimeout{8000};  // per server attempt
  // Route lookups: interface holding an address, interface carrying an address, whether an
  // interface holds an address inside a prefix. Empty: the system's.
  std::function<std::string(const std::string& ip)> interfaceForIP;
  std::function<std::string(const std::string& address)> routeInterface;
  std::function<bool(const std::string& ifname, const std::string& route)> interfaceOwnsCIDR;
  // One route lookup at most this long, and all of one fetch's lookups within the budget.
  Duration vpnRouteLookupTimeout = 5s;
  Duration vpnRouteCheckBudget = 10s;
  // NetBird client candidates of the network selection, in order (then PATH).
  std::vector<std::string> netbirdCandidates{"/usr/local/bin/netbird",
                                             "/opt/homebrew/bin/netbird",
                                             "/usr/bin/netbird",
                                             "/Applications/NetBird.app/Contents/MacOS/netbird",
                                             "C:\\Program Files\\Netbird\\netbird.exe",
                                             "C:\\Program Files (x86)\\Netbird\\netbird.exe",
                                             "C:\\ProgramData\\chocolatey\\bin\\netbird.exe"};
  // The repair's candidates (then a login shell).
  std::vector<std::string> repairCandidates{"/usr/local/bin/netbird", "/opt/homebrew/bin/netbird",
                                            "/usr/bin/netbird",
                                            "/Applications/NetBird.app/Contents/MacOS/netbird"};
  // Examines a path for the repair's checks of the client and its folders (empty: stat(2)).
  std::function<int(const std::string& path, struct stat& st)> repairStat;
  // Where the repair script looks for its commands and for NetBird's LaunchDaemon.
  VPNRepairPlaces repairPlaces;

  // --- the server-driven menu's hooks, set by the wiring (connectFeatures); empty, as in a test of
  // the VPN alone: nothing to do
  std::function<void()> requestMenuV2Rebuild;
  // Clears the server-driven menu's change signature; the caller holds stateMu.
  std::function<void()> clearMenuV2SignatureLocked;
};

}  // namespace vt
