// The tray's context: every piece of shared state, the named locks and the injected seams
// (clock, command runner, HTTP client, tray library, environment, paths, intervals). Tests
// create a fresh one per case; the program creates one at start-up (trayMain).
//
// Lock order: menuBuildMu, then vpnReconcileMu, then stateMu, then the features' smaller locks;
// the logger's lock and the log writer's are the innermost. The tray library's own lock comes
// before exitMu and the task count's: a click on a served menu row starts its task under it; the
// kept starts' lock (keptMu) comes before exitMu too. No dialog or notification is shown while
// stateMu is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/file_memo.h"
#include "base/http.h"
#include "base/runner.h"
#include "localctl/cleaner_path.h"
#include "localctl/manager_path.h"
#include "services/about_state.h"
#include "services/agent_commands.h"
#include "services/builtin_menu.h"
#include "services/config.h"
#include "services/drive_state.h"
#include "services/menu_state.h"
#include "services/peer_state.h"
#include "services/selfservice_state.h"
#include "services/status.h"
#include "services/tick_files.h"
#include "services/vpn_state.h"
#include "systray/tray.h"

namespace vt {

inline constexpr const char* trayVersion = "1.18.37";

// Paths fixed at start-up and only read afterwards.
struct Paths {
  std::string home;  // the user's home directory, empty when there is none
  std::string installDir;
  std::string userStateDir;  // home + "/.vt-agent", empty without a home directory
  std::string configPath, statusPath, menuPath, trayConfigPath, backupProgressPath, netbirdStatusPath,
      cloudDriveStatusPath, roamingStatusPath, pwExpiryPath, rebootDeferralPendingPath, trayLogPath, lockPath;
};

// Environment lookups go through here so that tests can give each context its own.
class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string&)>;
  Env();  // the process environment
  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}
  std::string get(const std::string& name) const;  // empty when unset
  bool has(const std::string& name) const;
  // A fixed table (for tests).
  static Env fromMap(std::map<std::string, std::string> vars);

 private:
  Lookup lookup_;
};

// Every interval of the program, shortened by tests that drive loops with a fake clock.
struct Intervals {
  Duration refresh = 5s;
  Duration adminWatch = 15s;
  Duration watchdog = 30s;
  Duration passwordExpiry = 15min;
  Duration menuV2Loop = 5s;
  Duration telemetry = 10min;
  Duration vpnFirst = 8s, vpnEvery = 30s;
  Duration messengerFirst = 3s, ticketFirst = 4s, pollEvery = 20s;
  Duration popoverCachedAfter = 300ms;  // a popover opening waits this long for the server's menu
  // A loop the system refused to start is tried again after this.
  Duration taskRetry = 1s;
};

// Where the outside peers live. Tests point these at stand-ins on free ports.
struct Endpoints {
  std::string agentBase = "http://127.0.0.1:48620";
  // Opened by Open Dashboard when no server URL is configured.
  std::string defaultDashboard = "https://rmm.vantor.com/";
};

// Starts fn on a new thread of the operating system, detached; throws (std::system_error, as
// std::thread does) when the system refuses one. Never runs fn on the calling thread: a caller
// may hold locks that fn takes.
using ThreadStarter = std::function<void(std::function<void()> fn)>;

// Background tasks of one context: started detached, counted so that a context can wait for
// them before it goes away.
class TaskGroup {
 public:
  explicit TaskGroup(ThreadStarter startThread = {});
  // Starts fn as a task; false when the system refused the thread: fn never runs, nothing is
  // counted and the caller goes on. The first refusal of a run of them is logged, and so is the
  // first start that succeeds after it, with the number of tasks refused meanwhile; a start tried
  // again (again = true) that is refused once more is not counted a second time.
  bool go(std::function<void()> fn, bool again = false);
  void wait();  // until every task has returned
  int active();

 private:
  ThreadStarter startThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  int refused_ = 0;  // starts refused since the last one that succeeded
};

struct AppDeps {
  Clock* clock = nullptr;
  CommandRunner* runner = nullptr;
  HttpClient* http = nullptr;
  systray::Tray* tray = nullptr;
  Env env;
  Paths paths;
  Intervals intervals;
  Endpoints endpoints;
  ThreadStarter startThread;  // empty: std::thread
};

struct App {
  explicit App(AppDeps deps);
  ~App();  // requests stop and waits for the background tasks
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts fn as a background task of this context; false when it was not started, and the
  // caller goes on without it: once the exit has begun (quietly: the caller stops what it was
  // about), or when the system refused the thread (see TaskGroup::go; again as there).
  bool go(std::function<void()> fn, bool again = false);
  // Starts fn as a task that must run for the life of the tray (a loop, a poller). A start the
  // system refuses is kept, to be tried again by retryKeptStarts or startKeptTasks; once the exit
  // has begun nothing starts. Never waits.
  void goForLife(std::function<void()> fn);
  // Tries the kept starts once, in the order they were kept, until one is refused again; returns
  // how many are still kept. Once the exit has begun they are dropped. Never waits.
  size_t retryKeptStarts();
  // Tries the kept starts every intervals.taskRetry until every one has started, the exit begins
  // or the context stops. Waits on the calling task: never to be called on the GUI thread.
  void startKeptTasks();
  // The operating system ends the tray: from here on no task starts, and lastLine ends the log
  // (later lines go to standard error).
  void beginExit(std::string_view lastLine);
  bool exitBegun();
  // Sleeps on the injected clock; false once the context is stopping.
  bool sleep(Duration d) { return clock.sleepFor(d, stop); }

  Clock& clock;
  CommandRunner& runner;
  HttpClient& http;
  systray::Tray& tray;
  Env env;
  const Paths paths;
  Intervals intervals;
  Endpoints endpoints;
  StopToken stop;
  TaskGroup tasks;

  // --- what the features plug into the shared services (set by the wiring, connectFeatures)
  StatusHooks statusHooks;
  AgentCommandRoutes commandRoutes;

  // --- process-wide values
  int64_t trayStartedUnix = 0;  // written once by main before any reader exists
  std::atomic<int32_t> watchdogOK{1};
  std::atomic<int32_t> healthWriteFailureLogged{0};
  std::atomic<bool> menuV2Active{false};  // set once, never cleared

  // --- locks
  std::mutex menuBuildMu;  // before stateMu
  std::mutex stateMu;
  // Held while a task starts and while the exit begins, so that no start slips past the exit;
  // only the task count's lock and the logger's are taken under it (and the tray library's lock
  // is held around it when a menu row starts its task).
  std::mutex exitMu;
  bool exiting = false;  // guarded by exitMu; set once, never cleared
  // Starts of life-long tasks that the system refused, oldest first; taken before exitMu.
  std::mutex keptMu;
  std::vector<std::function<void()>> keptStarts;  // guarded by keptMu

  // --- guarded by stateMu
  AgentStatus lastStatus;
  std::string lastAgentState;
  bool notRespondingNotified = false;
  bool serverUnreachableNotified = false;
  AgentConfig agentConfig;
  FileWatch configFile;  // config.json as getConfig last read it
  TrayConfig trayConfig;
  bool adminUnlocked = false;
  MonoTime adminUntil{};
  AgentStatus rebootPolicyStatus;
  MonoTime lastRebootPolicyFetch{};  // MonoTime{}: never
  std::string lastNotifiedRebootRequirement;

  // Touched only by loadTrayConfig, which never runs twice at once.
  std::string lastTrayConfigHash;

  // --- the agent's files as last decoded by the refresh (their own locks, after every other)
  TickFiles tickFiles;

  // --- the built-in menu's handles (written while building, read without a lock after)
  BuiltinMenu menu;

  // --- notification throttle, guarded by notifMu
  std::mutex notifMu;
  std::map<std::string, MonoTime> notifLastByText;
  MonoTime notifLastAny{};  // MonoTime{}: never
  // Each notice that takes the throttle's slot gets a number; a notice whose posting failed gives
  // the slot back only while no later notice has taken it.
  uint64_t notifClaims = 0;
  uint64_t notifLastAnyClaim = 0;

  // --- reboot deferrals and tray health (smaller locks, after stateMu)
  std::mutex rebootPendingMu;    // one read-or-create / removal of the pending deferral at a time
  std::mutex trayHealthMergeMu;  // one merge into status.json at a time
  std::string healthUnparseableDigest;  // the bad status.json last logged, guarded by trayHealthMergeMu

  // --- clickable notifications
  // Where clickable notifications go instead of the tray library's own native status item
  // (tray.nativeStatusItem()); tests put the recording bridge here. Null: the tray's.
  std::atomic<void*> nativeStatusItem{nullptr};

  // --- visibility: companion application look-ups, replaceable by tests
  // How the companion look-ups see this machine: the context's own environment, and the
  // executable as found at start-up (looked for beside it on every refresh).
  const std::string selfExe = localctl::RunningExecutable();
  localctl::Host localctlHost() const {
    localctl::Host h;
    h.env = [this](const std::string& name) { return env.get(name); };
    h.selfExe = selfExe;
    return h;
  }
  // The Cleaning Agent's executable, or empty when it is not installed.
  std::function<std::string(const std::string& installDir, const std::string& osName)> resolveCleanerPath =
      [this](const std::string& dir, const std::string& os) {
        return localctl::ResolveCleanerPath(dir, os, localctlHost());
      };
  // Whether the Agent Manager is installed.
  std::function<bool()> managerInstalled = [this] {
    return !localctl::ResolveManagerPath(paths.installDir, "darwin", localctlHost()).empty();
  };

  // --- cloud drives: pending actions, transition memory, redraws of the drive rows
  CloudDriveState cloudDrive;

  // --- self-service: ticket notifier, Messenger, password expiry (their own locks, after stateMu)
  SelfServiceState selfService;

  // --- built-in menu
  // The legacy menu.json items, guarded by stateMu; dropped when the server-driven menu takes over.
  std::vector<systray::Item> legacyDynamicItems;
  LegacyMenuState legacyMenu;  // guarded by stateMu

  // --- peer recovery server: rate limit, replays, refusal log and the restart flag
  PeerState peer;

  // --- mesh VPN: overrides, phases, leases, selection, rows and seams (services/vpn_state.h)
  VPNState vpn;

  // --- the About page: its temporary folder when there is no state folder (about.folder.mu,
  // leaf), and what the VPN side tells it
  AboutState about;

  // --- profile photos (profilePhotos.mu, after every other lock)
  ProfilePhotoCache profilePhotos;

  // --- the popover (popover.mu after stateMu, never held with it)
  PopoverState popover;

  // --- server-driven menu (its own locking notes in services/menu_state.h)
  MenuV2State menuV2;
};

}  // namespace vt
