#include "e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace vt::e2e {

namespace {

using test::exists;
using test::slurp;

const std::string kTray = VT_BINARY_DIR "/vt-tray";
const std::string kStandin = VT_BINARY_DIR "/vt-standin";
const std::string kFakeTool = VT_BINARY_DIR "/standin-bin/vt-fake-macos-tool";
const std::string kStandinDesktop = VT_BINARY_DIR "/standin-bin/vt-standin-desktop";
const char* kUser = "vtuser";
// Started beside the virtual display on a session bus of the harness's own: it offers the bus
// where Qt shows the tray's menus to assistive programs (and to the menu driver).
const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
// pgrep is real on this machine, but a tray under test must not find (and take over) the trays
// of other tests running at the same time, so the harness gives it one that finds nothing.
const char* kFakePrograms[] = {"osascript",     "open",    "pbcopy", "launchctl",
                               "screencapture", "netbird", "route",  "pgrep"};

void writeText(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// Single-quoted for the POSIX shell.
std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool validEnvName(const std::string& n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program quietly and returns its exit status (-1 when it could not run).
int runQuiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A session bus that starts no services of its own: the harness starts what the tray may ask for.
std::string sessionBusConfig(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

std::string tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

Harness::Harness(HarnessOptions options) : opt_(std::move(options)) {
  virtualDisplay_ = opt_.virtualDisplay && onPath("Xvfb") && onPath("trayer") && onPath("xwininfo");
  accessibility_ = virtualDisplay_ && onPath("dbus-daemon") && ::access(kBusLauncher, X_OK) == 0;
}

std::string Harness::accessibilityUnavailableReason() {
  if (!onPath("dbus-daemon")) return "dbus-daemon is missing";
  if (::access(kBusLauncher, X_OK) != 0) return std::string(kBusLauncher) + " is missing (at-spi2-core)";
  return {};
}

Harness::~Harness() { stop(); }

std::string Harness::unavailableReason() {
  static const std::string reason = [] {
    if (!exists(kTray)) return "vt-tray is not built (" + kTray + ")";
    if (!exists(kStandin)) return "vt-standin is not built (" + kStandin + ")";
    if (!exists(kFakeTool)) return "the stand-in macOS programs are not built (" + kFakeTool + ")";
    if (!onPath("unshare") || !onPath("ip")) return std::string("unshare or ip is missing");
    if (runQuiet({"unshare", "-n", "-m", "ip", "link", "set", "lo", "up"}) != 0)
      return std::string(
          "network and mount namespaces are not permitted here (unshare -n -m failed; run as root)");
    return std::string();
  }();
  return reason;
}

std::string Harness::file(const std::string& rel) const { return work_.path() + "/" + rel; }

std::string Harness::launcherScript() const {
  const std::string W = shq(work_.path());
  std::ostringstream s;
  s << "#!/bin/sh\n"
       "# Runs inside the harness's own network namespace.\n"
       "W="
    << W
    << "\n"
       "STANDIN= XVFB= TRAYER= DBUS= ATSPI= NOTICES= TRAY= WATCH=\n"
       "cleanup() { for p in $TRAY $NOTICES $ATSPI $DBUS $TRAYER $XVFB $STANDIN $WATCH; do "
       "kill $p 2>/dev/null; done; wait; }\n"
       "trap 'cleanup; exit 143' TERM INT\n"
       // Should the test process die without stopping us, take everything down with it.
       "( while kill -0 "
    << ::getpid()
    << " 2>/dev/null; do sleep 1; done; kill -TERM $$ ) &\n"
       "WATCH=$!\n"
       "ip link set lo up || { echo 'cannot bring up loopback' >&2; exit 90; }\n"
       "waitfile() { i=0; while [ ! -s \"$1\" ]; do i=$((i+1)); [ $i -gt 400 ] && return 1; sleep 0.05; "
       "done; }\n";
  if (opt_.startStandin) {
    s << shq(kStandin) << " --install-dir \"$W/install\" --agent-port " << agentPort << " --server-port "
      << serverPort << " --status-every-ms " << opt_.statusEveryMs << " --admin-password "
      << shq(opt_.adminPassword) << " --user " << kUser
      << " --request-log \"$W/requests.jsonl\" --script \"$W/standin-script.json\" --ready-file "
         "\"$W/standin.ready\"";
    for (const auto& a : opt_.standinArgs) s << " " << shq(a);
    s << " >\"$W/standin.log\" 2>&1 &\n"
         "STANDIN=$!\n"
         "waitfile \"$W/standin.ready\" || { echo 'stand-in not ready' >&2; cleanup; exit 91; }\n";
  }
  if (virtualDisplay_) {
    // The display is private to the namespaces: the abstract socket lives in the network
    // namespace, and the socket file in a directory mounted here alone. Without it every
    // harness's Xvfb (each free to take :0) would replace, and on exit remove, the socket file of
    // whichever server held /tmp/.X11-unix/X0 before, and clients outside would reach any of them.
    s << "[ -d /tmp/.X11-unix ] || install -d -m 1777 /tmp/.X11-unix\n"
         "mount -t tmpfs -o mode=1777,size=1m vt-x11 /tmp/.X11-unix || "
         "{ echo 'cannot mount a private X socket directory' >&2; cleanup; exit 93; }\n"
         "Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>\"$W/display\" 2>\"$W/xvfb.log\" &\n"
         "XVFB=$!\n"
         "waitfile \"$W/display\" || { echo 'Xvfb did not start' >&2; cleanup; exit 92; }\n"
         "DISPLAY=\":$(tr -d ' \\n' < \"$W/display\")\"; export DISPLAY\n"
         // The tray host runs under a keeper that starts it again should it die (a tray host
         // can fall over on an X error of its own); each exit is written to trayer.log, which the
         // diagnostics show.
         "( C=; trap 'kill $C 2>/dev/null; exit 0' TERM; n=0; while [ $n -lt 3 ]; do "
         "trayer --edge top --align right --widthtype request --height 24 --SetDockType true "
         ">>\"$W/trayer.log\" 2>&1 & C=$!; wait $C; echo \"vt-harness: trayer exited ($?)\" "
         ">>\"$W/trayer.log\"; "
         "n=$((n+1)); sleep 0.2; done ) &\n"
         "TRAYER=$!\n"
         // The tray host should own the system-tray selection before Qt looks for it (Qt also
         // docks into a host that comes later).
         "i=0; until xwininfo -root -tree 2>/dev/null | grep -q '\"trayer\"'; do i=$((i+1)); "
         "[ $i -gt 400 ] && break; sleep 0.05; done\n"
         "DISPLAYENV=\"DISPLAY=$DISPLAY\"\n";
    if (accessibility_) {
      // The tray reaches the accessibility bus through the session bus, where the launcher
      // answers for it; Qt then lists the tray's menus there even without a screen reader.
      s << "dbus-daemon --nofork --config-file=\"$W/session-bus.conf\" --print-address=4 "
           "4>\"$W/session-bus.address\" >\"$W/dbus.log\" 2>&1 &\n"
           "DBUS=$!\n"
           "waitfile \"$W/session-bus.address\" || { echo 'no session bus' >&2; cleanup; exit 94; }\n"
           "DBUS_SESSION_BUS_ADDRESS=\"unix:path=$W/session-bus\"; export DBUS_SESSION_BUS_ADDRESS\n"
           "HOME=\"$W/home\" XDG_RUNTIME_DIR=\"$W/xdg\" "
        << kBusLauncher
        << " --launch-immediately >\"$W/at-spi.log\" 2>&1 &\n"
           "ATSPI=$!\n";
      if (exists(kStandinDesktop)) {
        // The desktop's notification service, where the tray's clickable notices go: it records
        // each in the stand-in programs' call log.
        s << shq(kStandinDesktop)
          << " notifications \"$W/tools.jsonl\" >\"$W/notifications.ready\" 2>\"$W/notifications.log\" &\n"
             "NOTICES=$!\n"
             "waitfile \"$W/notifications.ready\" || echo 'vt-harness: no notification service' >&2\n";
      }
    }
  } else {
    s << "DISPLAYENV=QT_QPA_PLATFORM=offscreen\n";
  }
  s << "env -i HOME=\"$W/home\" VT_INSTALL_DIR=\"$W/install\" PATH=\"$W/bin:/usr/local/bin:/usr/bin:/bin\" "
    << "USER=" << kUser << " LOGNAME=" << kUser
    << " LANG=C.UTF-8 TMPDIR=\"$W/tmp\" XDG_RUNTIME_DIR=\"$W/xdg\" "
    << "VT_STANDIN_LOG=\"$W/tools.jsonl\" VT_STANDIN_REPLIES=\"$W/replies.json\" \"$DISPLAYENV\"";
  if (accessibility_)
    s << " DBUS_SESSION_BUS_ADDRESS=\"$DBUS_SESSION_BUS_ADDRESS\" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1";
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(pass)) s << " " << pass << "=" << shq(v);
  for (const auto& [k, v] : opt_.env) s << " " << k << "=" << shq(v);
  s << " " << shq(kTray);
  for (const auto& a : opt_.trayArgs) s << " " << shq(a);
  s << " >\"$W/tray.stdout\" 2>\"$W/tray.stderr\" &\n"
       "TRAY=$!\n"
       "echo $TRAY > \"$W/tray.pid.tmp\" && mv \"$W/tray.pid.tmp\" \"$W/tray.pid\"\n"
       "wait $TRAY\n"
       "echo $? > \"$W/tray.exit.tmp\" && mv \"$W/tray.exit.tmp\" \"$W/tray.exit\"\n"
       "TRAY=\n"
       "cleanup\n";
  return s.str();
}

bool Harness::start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why + "\n" + diagnostics();
    stop();
    return false;
  };
  if (launcherPid_ > 0) return fail("already started");
  if (auto why = unavailableReason(); !why.empty()) return fail(why);
  for (const auto& [k, v] : opt_.env)
    if (!validEnvName(k)) return fail("bad environment name: " + k);

  for (const char* dir : {"home", "install", "bin", "tmp", "xdg"}) ::mkdir(file(dir).c_str(), 0700);
  for (const char* prog : kFakePrograms) {
    if (::symlink(kFakeTool.c_str(), file(std::string("bin/") + prog).c_str()) != 0)
      return fail(std::string("cannot link the stand-in ") + prog);
  }
  writeText(file("standin-script.json"), opt_.script.is_null() ? "{}" : opt_.script.dump(2));
  writeText(file("replies.json"), opt_.replies.is_null() ? "{}" : opt_.replies.dump(2));
  if (accessibility_) writeText(file("session-bus.conf"), sessionBusConfig(file("session-bus")));
  writeText(file("launch.sh"), launcherScript());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = file("launcher.log");
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that stop() reaches every process the launcher started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string script = file("launch.sh");
  std::vector<std::string> argv = {"unshare", "-n", "-m", "sh", script};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "unshare", &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("cannot start unshare");
  launcherPid_ = pid;
  reaped_ = false;

  bool launched = waitFor(
      [&] {
        if (exists(file("tray.pid"))) return true;
        int status = 0;
        if (::waitpid(launcherPid_, &status, WNOHANG) == launcherPid_) {
          reaped_ = true;
          return true;
        }
        return false;
      },
      30s);
  if (!launched) return fail("the launcher did not start the tray in time");
  if (!exists(file("tray.pid"))) return fail("the launcher ended before starting the tray");
  return true;
}

void Harness::stop() {
  if (launcherPid_ <= 0) return;
  if (trayRunning()) {
    ::kill(trayPid(), SIGTERM);
    waitFor([&] { return !trayRunning(); }, 10s);
  }
  auto launcherGone = [&] {
    if (reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(launcherPid_, &status, WNOHANG);
    if (r == launcherPid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  };
  if (!waitFor(launcherGone, 5s)) {
    ::kill(-launcherPid_, SIGTERM);
    if (!waitFor(launcherGone, 5s)) {
      ::kill(-launcherPid_, SIGKILL);
      waitFor(launcherGone, 5s);
    }
  }
  // Anything of the group still about (a stand-in that ignored the launcher's request).
  ::kill(-launcherPid_, SIGKILL);
  launcherPid_ = -1;
}

int Harness::trayPid() const { return std::atoi(slurp(file("tray.pid")).c_str()); }

bool Harness::trayRunning() const { return exists(file("tray.pid")) && !exists(file("tray.exit")); }

std::optional<int> Harness::trayExitStatus() const {
  if (!exists(file("tray.exit"))) return std::nullopt;
  return std::atoi(slurp(file("tray.exit")).c_str());
}

std::string Harness::display() const {
  if (!virtualDisplay_) return {};
  std::string d = slurp(file("display"));
  while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
  return d.empty() ? d : ":" + d;
}

bool Harness::waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool Harness::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return trayLog().find(text) != std::string::npos; }, timeout);
}

bool Harness::waitForRefreshes(int n, std::chrono::milliseconds timeout) const {
  const size_t before = requests("agent", "/tray-health").size();
  return waitFor([&] { return requests("agent", "/tray-health").size() >= before + static_cast<size_t>(n); },
                 timeout);
}

std::string Harness::trayLog() const { return homeFile(".vt-agent/tray.log"); }
std::string Harness::trayStderr() const { return slurp(file("tray.stderr")); }
std::string Harness::homeFile(const std::string& rel) const { return slurp(home() + "/" + rel); }
std::string Harness::installFile(const std::string& rel) const { return slurp(installDir() + "/" + rel); }
void Harness::writeInstallFile(const std::string& rel, const std::string& content) const {
  writeText(installDir() + "/" + rel, content);
}

std::vector<standin::LoggedRequest> Harness::requests() const {
  return standin::readRequestLog(file("requests.jsonl"));
}

std::vector<standin::LoggedRequest> Harness::requests(const std::string& server,
                                                      const std::string& path) const {
  std::vector<standin::LoggedRequest> out;
  for (auto& r : requests())
    if (r.server == server && r.path == path) out.push_back(std::move(r));
  return out;
}

std::vector<Json> Harness::desktopNotices() const {
  std::vector<Json> out;
  for (auto& line : toolCalls())
    if (line.value("service", "") == "org.freedesktop.Notifications") out.push_back(std::move(line));
  return out;
}

std::vector<Json> Harness::toolCalls(const std::string& program) const {
  std::vector<Json> out;
  std::istringstream in(slurp(file("tools.jsonl")));
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && (program.empty() || j.value("program", "") == program)) out.push_back(std::move(j));
  }
  return out;
}

bool Harness::setScript(const Json& script, std::chrono::milliseconds timeout) const {
  // The stand-in says on its output each time it reads the file: whether it took it, or why not.
  const std::string path = file("standin-script.json");
  const std::string taken = "vt-standin: script loaded from " + path;
  const std::string refused = "vt-standin: " + path + ": ";
  auto readings = [&] {
    std::vector<bool> out;  // taken or not, in order
    std::istringstream lines(slurp(file("standin.log")));
    for (std::string line; std::getline(lines, line);) {
      if (line == taken)
        out.push_back(true);
      else if (line.rfind(refused, 0) == 0)
        out.push_back(false);
    }
    return out;
  };
  const size_t before = readings().size();
  writeText(path, script.dump(2));
  std::vector<bool> now;
  if (!waitFor([&] { return (now = readings()).size() > before; }, timeout)) return false;
  return now.back();
}

void Harness::setReplies(const Json& replies) const { writeText(file("replies.json"), replies.dump(2)); }

int Harness::runInNetwork(const std::vector<std::string>& argv, std::string* out) const {
  if (!trayRunning() || argv.empty()) return -1;
  const std::string outPath = file("net-client.out");
  std::string cmd = "exec nsenter --net=/proc/" + std::to_string(trayPid()) + "/ns/net";
  for (const auto& a : argv) cmd += " " + shq(a);
  cmd += " >" + shq(outPath) + " 2>/dev/null";
  int rc = runQuiet({"sh", "-c", cmd});
  if (out) *out = slurp(outPath);
  return rc;
}

int Harness::runOnDisplay(const std::vector<std::string>& argv, std::string* out) const {
  if (!virtualDisplay_ || launcherPid_ <= 0 || display().empty() || argv.empty()) return -1;
  // The display is reachable only inside the launcher's namespaces.
  std::string cmd = "exec nsenter --target " + std::to_string(launcherPid_) +
                    " --net --mount env DISPLAY=" + shq(display());
  for (const auto& a : argv) cmd += " " + shq(a);
  cmd += " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = std::move(text);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// One window of `xwininfo -root -tree`: its id, how deep it sits, and its WM_CLASS text.
struct TreeLine {
  std::string id;
  size_t depth = 0;
  std::string line;
};

std::vector<TreeLine> windowTree(const std::string& tree) {
  std::vector<TreeLine> out;
  std::istringstream lines(tree);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("0x");
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    std::istringstream words(line.substr(at));
    TreeLine t;
    words >> t.id;
    t.depth = at;
    t.line = line;
    out.push_back(std::move(t));
  }
  return out;
}

// The whole window tree, and the ids of the tray's shown windows; false when either is unreadable.
bool readTrayWindows(const Harness& h, std::vector<TreeLine>& windows, std::set<unsigned long>& shown) {
  std::string tree, visible;
  if (h.runOnDisplay({"xwininfo", "-root", "-tree"}, &tree) != 0) return false;
  if (h.runOnDisplay({"xdotool", "search", "--onlyvisible", "--classname", "vt-tray"}, &visible) != 0)
    return false;
  std::istringstream ids(visible);
  for (std::string id; ids >> id;) shown.insert(std::stoul(id));
  windows = windowTree(tree);
  return true;
}

bool isTrayClass(const std::string& line) {
  return line.find("(\"vt-tray\" \"vt-tray\")") != std::string::npos;
}

}  // namespace

std::vector<std::string> Harness::statusItemWindows() const {
  std::vector<TreeLine> windows;
  std::set<unsigned long> shown;
  if (!readTrayWindows(*this, windows, shown)) return {};
  // The status item is the tray's window embedded in trayer's panel: the windows below the
  // panel's line, down to the next line no deeper than it.
  std::vector<std::string> out;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].line.find("(\"panel\" \"trayer\")") == std::string::npos) continue;
    for (size_t j = i + 1; j < windows.size() && windows[j].depth > windows[i].depth; ++j)
      if (isTrayClass(windows[j].line) && shown.count(std::stoul(windows[j].id, nullptr, 16)))
        out.push_back(windows[j].id);
  }
  return out;
}

std::vector<std::string> Harness::openMenus() const {
  std::vector<TreeLine> windows;
  std::set<unsigned long> shown;
  if (!readTrayWindows(*this, windows, shown)) return {};
  // Menus are the tray's shown top-level windows, tooltips and notification balloons aside (Qt
  // marks its menus as plain windows); the status item sits inside trayer's panel.
  std::vector<std::string> out;
  const size_t top = windows.empty() ? 0 : windows.front().depth;
  for (const auto& w : windows) {
    if (w.depth != top || !isTrayClass(w.line) || !shown.count(std::stoul(w.id, nullptr, 16))) continue;
    std::string type;
    if (runOnDisplay({"xprop", "-id", w.id, "_NET_WM_WINDOW_TYPE"}, &type) != 0) continue;
    if (type.find("_TOOLTIP") == std::string::npos && type.find("_NOTIFICATION") == std::string::npos)
      out.push_back(w.id);
  }
  return out;
}

bool Harness::clickStatusItem(std::chrono::milliseconds timeout) const {
  if (!virtualDisplay_) return false;
  // Exactly one window: while trayer still holds an old embedding, a click might land on it.
  std::string window;
  const bool found = waitFor(
      [&] {
        auto ids = statusItemWindows();
        if (ids.size() != 1) return false;
        window = ids.front();
        return true;
      },
      timeout);
  if (!found) return false;
  std::string geometry;
  if (runOnDisplay({"xdotool", "getwindowgeometry", "--shell", window}, &geometry) != 0) return false;
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  int x = value("X"), y = value("Y"), w = value("WIDTH"), h = value("HEIGHT");
  if (x < 0 || y < 0 || w <= 0 || h <= 0) return false;
  return runOnDisplay({"xdotool", "mousemove", "--sync", std::to_string(x + w / 2), std::to_string(y + h / 2),
                       "click", "1"}) == 0;
}

bool Harness::screenshot(const std::string& path) const {
  return runOnDisplay({"import", "-window", "root", path}) == 0 && exists(path);
}

std::string Harness::sessionBus() const {
  if (!accessibility_ || launcherPid_ <= 0 || !exists(file("session-bus.address"))) return {};
  return "unix:path=" + file("session-bus");
}

std::string Harness::diagnostics() const {
  std::ostringstream d;
  d << "--- work dir: " << work_.path() << (virtualDisplay_ ? " (Xvfb " + display() + ")" : " (offscreen)")
    << "\n";
  d << "--- tray.log (tail)\n" << tail(trayLog(), 3000) << "\n";
  d << "--- tray stderr (tail)\n" << tail(trayStderr(), 2000) << "\n";
  d << "--- launcher\n" << tail(slurp(file("launcher.log")), 1000) << "\n";
  d << "--- stand-in\n" << tail(slurp(file("standin.log")), 1000) << "\n";
  if (virtualDisplay_) {
    d << "--- Xvfb\n" << tail(slurp(file("xvfb.log")), 1000) << "\n";
    d << "--- trayer\n" << tail(slurp(file("trayer.log")), 1500) << "\n";
  }
  if (accessibility_) {
    d << "--- session bus\n" << tail(slurp(file("dbus.log")), 1000) << "\n";
    d << "--- accessibility bus launcher\n" << tail(slurp(file("at-spi.log")), 1000) << "\n";
    d << "--- notification service\n" << tail(slurp(file("notifications.log")), 1000) << "\n";
  }
  if (auto st = trayExitStatus()) d << "--- tray exit status " << *st << "\n";
  // What was on the display: which windows the tray and trayer had, and which were menus.
  std::string tree;
  if (virtualDisplay_ && runOnDisplay({"xwininfo", "-root", "-tree"}, &tree) == 0) {
    d << "--- windows of the tray and trayer\n";
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);)
      if (line.find("vt-tray") != std::string::npos || line.find("trayer") != std::string::npos)
        d << line << "\n";
    d << "--- status item windows: " << statusItemWindows().size() << ", menus up: " << openMenus().size()
      << "\n";
  }
  return d.str();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vt::e2e
