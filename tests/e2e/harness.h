// End-to-end harness: runs the real vt-tray against the stand-in agent and management server
// (the vt-standin program) inside a network namespace of its own, so that 127.0.0.1:48620 is
// free and nothing leaves the machine, under Xvfb with the trayer tray host (or Qt's offscreen
// platform when Xvfb or trayer is missing), with a private HOME and install directory and the
// stand-in macOS programs first on PATH.
//
//   e2e::Harness h;                              // or e2e::Harness h(options)
//   if (auto why = e2e::Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(h.start()) << h.diagnostics();
//   ASSERT_TRUE(h.waitForLog("Vantor Tray v")) << h.diagnostics();
//   ASSERT_TRUE(h.setScript({{"server_failing", true}}));  // returns once the stand-in has taken it
//   ... h.requests("agent", "/tray-health") ... h.toolCalls("osascript") ... h.homeFile(...)
//   h.stop();                                    // also done by the destructor
//
// One launcher shell runs inside the namespace: it brings up loopback, starts the stand-in on the
// agent's real port 48620 (server on 48680), then Xvfb and trayer with a session bus, the
// accessibility bus launcher and the stand-in notification service beside them, then vt-tray,
// and writes what the harness needs into the work directory (the stand-in's ready file, the
// tray's pid and exit status). The harness talks to all of them only through files there (the
// buses' sockets among them).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "standin.h"
#include "support/fakes.h"

namespace vt::e2e {

using Json = standin::Json;
using namespace std::chrono_literals;

struct HarnessOptions {
  std::map<std::string, std::string> env;  // more environment for vt-tray (VT_TRAY_WATCHDOG, ...)
  std::vector<std::string> trayArgs;
  std::vector<std::string> standinArgs;  // more arguments for vt-standin (--menu-v2-active, ...)
  bool startStandin = true;              // false: nothing listens on the agent's or server's port
  bool virtualDisplay = true;            // false: Qt's offscreen platform even when Xvfb exists
  int statusEveryMs = 1000;              // how often the stand-in rewrites status.json
  Json script;                           // the stand-in's first script (null: none)
  Json replies;                          // the stand-in macOS programs' replies (null: defaults)
  std::string adminPassword = "vantor-admin";
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Empty when this machine can run the harness (network namespaces permitted, `ip` present);
  // otherwise the reason, for GTEST_SKIP.
  static std::string unavailableReason();

  // Starts everything and waits until the stand-in is ready and vt-tray has been started.
  bool start(std::string* error = nullptr);
  // Asks the tray to end (SIGTERM), waits for it, then ends everything else.
  void stop();

  bool trayRunning() const;
  std::optional<int> trayExitStatus() const;  // once the tray has ended
  int trayPid() const;
  bool usesVirtualDisplay() const { return virtualDisplay_; }
  std::string display() const;  // ":N" under Xvfb, empty otherwise

  // Polls (every 50 ms) until cond holds or the time-out passes.
  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s);
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
  // Waits until the tray has reported its health to the agent n more times. Each status refresh
  // ends with one report (while the agent answers), so after two the refresh that was under way
  // and one whole refresh, everything it checks included, are over.
  bool waitForRefreshes(int n, std::chrono::milliseconds timeout = 30s) const;

  std::string trayLog() const;  // ~/.vt-agent/tray.log
  std::string trayStderr() const;
  std::string homeFile(const std::string& rel) const;     // "" when missing
  std::string installFile(const std::string& rel) const;  // "" when missing
  void writeInstallFile(const std::string& rel, const std::string& content) const;

  std::vector<standin::LoggedRequest> requests() const;
  std::vector<standin::LoggedRequest> requests(const std::string& server, const std::string& path) const;
  // Calls of the stand-in macOS programs, each {"program", "args", "stdin", ...}; all when empty.
  std::vector<Json> toolCalls(const std::string& program = {}) const;
  // The notices handed to the desktop's notification service (the stand-in's, on the session bus
  // beside the display), each {"service", "app", "title", "body", "actions", ...}.
  std::vector<Json> desktopNotices() const;

  // Rewrites the stand-in's script file and waits until the stand-in has taken it; false when it
  // did not in time or refused it (its output in diagnostics() tells why).
  [[nodiscard]] bool setScript(const Json& script, std::chrono::milliseconds timeout = 20s) const;
  void setReplies(const Json& replies) const;  // rewrites the macOS programs' reply file (read per call)

  const std::string& workDir() const { return work_.path(); }
  std::string home() const { return work_.path() + "/home"; }
  std::string installDir() const { return work_.path() + "/install"; }
  static constexpr int agentPort = 48620;
  static constexpr int serverPort = 48680;
  std::string serverURL() const { return "http://127.0.0.1:" + std::to_string(serverPort); }

  // Runs a program inside the tray's network namespace (a peer on the tray's network, such as a
  // technician's tool); its exit status (-1 when it could not run), standard output in *out.
  int runInNetwork(const std::vector<std::string>& argv, std::string* out = nullptr) const;

  // --- on the virtual display (all false or empty without Xvfb)
  // The display is private to the harness's namespaces: X clients reach it only through this.
  // Runs an X client (xdotool, xwininfo, import ...) against the tray's display; its exit status
  // (-1 when it could not run), with standard output in *out when given.
  int runOnDisplay(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // The shown windows of the status item: the tray's windows embedded in trayer's panel (more
  // than one for a moment while trayer still holds an old embedding).
  std::vector<std::string> statusItemWindows() const;
  // The tray's menus on screen, submenus included.
  std::vector<std::string> openMenus() const;
  // Waits until the status item sits in trayer's panel, alone, and clicks it, which opens its menu.
  bool clickStatusItem(std::chrono::milliseconds timeout = 20s) const;
  // Saves the whole screen as a PNG.
  bool screenshot(const std::string& path) const;
  // The address of the session bus beside the display, on which the accessibility bus is found;
  // empty without one. Qt lists the tray's menus, their entries and their states there.
  std::string sessionBus() const;
  // Empty when this machine can start that bus; otherwise the reason.
  static std::string accessibilityUnavailableReason();

  // Everything worth reading when a test fails: the tail of the tray log, its standard error,
  // the launcher's and the stand-in's output.
  std::string diagnostics() const;

 private:
  std::string launcherScript() const;
  std::string file(const std::string& rel) const;

  HarnessOptions opt_;
  test::TempDir work_;
  bool virtualDisplay_ = false;
  bool accessibility_ = false;  // the session and accessibility buses beside the display
  int launcherPid_ = -1;        // the unshare process, leader of its own process group
  bool reaped_ = false;
};

// Wall-clock seconds since the epoch, as peers sign their requests with.
int64_t unixNow();

}  // namespace vt::e2e
