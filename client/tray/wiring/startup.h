// Process start-up and shutdown: the install directory and data-file paths, the version flag, the
// single-instance lock, the take-over of duplicates, the tray log, and the tray loop.
//
// trayMain is main's whole sequence with its pieces injected, so that tests drive it with an
// in-memory tray and a private HOME and install directory; main only supplies the real ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/app.h"
#include "wiring/takeover.h"
#include "services/tray_lock.h"
#include "services/tray_log.h"

namespace vt {

inline constexpr int trayLogMaxMB = 5;
inline constexpr const char* anotherInstanceText = "Another tray instance is already running.";

// VT_INSTALL_DIR when non-empty (as is), else "/opt/vantor" when its status.json exists and is not a
// directory, else "/opt/qmr". probeRoot is prefixed to the probed file only (tests).
std::string chooseInstallDir(const Env& env, const std::string& probeRoot = {});
// installDir and every data-file path. With a home directory, creates "<home>/.vt-agent" (0700;
// a failure is ignored and the paths still point there).
Paths startupPaths(const Env& env, const std::string& probeRoot = {});
// The first argument (after the program name) is exactly "--version", "-version" or "-v".
bool isVersionFlag(const std::vector<std::string>& args);
// "tray.lock" in the user's state directory (created 0755 when missing), or in installDir without
// a home directory.
std::string trayLockPath(const Env& env, const std::string& installDir);

// The tray library's exit callback (the operating system ends the application): begins the exit,
// with "Tray exiting" as the log's last line; the ready sequence, should it still run, starts no
// further task.
void onExit(App& app);
// Keeps the operating system from terminating a tray that shows no window.
void holdTrayApplicationLifetime();

struct TrayMainParts {
  // --- supplied by the caller
  Env env;
  std::string probeRoot;  // see chooseInstallDir
  Clock* clock = nullptr;
  CommandRunner* runner = nullptr;
  HttpClient* http = nullptr;
  // Made only once the lock is held, so that "--version" and a refused start never touch the GUI.
  std::function<std::unique_ptr<systray::Backend>()> makeBackend;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(App&)> ready;            // default: onReady
  std::function<void()> holdLifetime;         // default: holdTrayApplicationLifetime
  std::function<void(App&)> exit;             // default: onExit
  std::chrono::milliseconds takeoverGrace = vt::takeoverGrace;
  Intervals intervals;
  Endpoints endpoints;
  ThreadStarter startThread;  // how tasks start; empty: std::thread

  // --- built by trayMain; the caller decides when they go (App waits for its background tasks)
  Paths paths;
  std::unique_ptr<systray::Tray> tray;
  std::unique_ptr<App> app;
  // Set when the operating system ended the loop (the exit callback ran). The log has had its last
  // line, and the lock stays held here with its file: the caller ends the process at once, so the
  // next start finds the file and treats it as a leftover.
  bool terminated = false;
  std::unique_ptr<TrayLock> lock;
};

// main's sequence; returns the exit status. args are the arguments after the program name.
int trayMain(const std::vector<std::string>& args, TrayMainParts& parts);

}  // namespace vt
