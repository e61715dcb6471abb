/*
 * Implements the shared test doubles. RecordingRunner records each job, then answers it from a
 * script that can be swapped at any time. TempDir creates a unique temporary directory and removes
 * it with its content. testPaths and TestApp wire an App to these fakes with a private home and
 * install directory. ThreadGate lets a test make thread starts fail.
 */
#include "support/fakes.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace vt::test {

// The script is copied under the lock and called outside it, so a script can call calls() or
// setScript without deadlock and a slow script does not block other threads.
CommandResult RecordingRunner::run(const CommandSpec& job) {
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({job, true});
    script = script_;
  }
  return script ? script(job) : success();
}

std::string RecordingRunner::start(const CommandSpec& job) {
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({job, false});
    script = script_;
  }
  // start reports success as an empty string. A scripted result counts as started even with a
  // nonzero exit code; only an unstarted result returns its error text.
  if (!script) return {};
  CommandResult r = script(job);
  return r.started ? std::string() : r.error;
}

void RecordingRunner::setScript(Script s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

std::vector<RecordingRunner::Call> RecordingRunner::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordingRunner::Call> RecordingRunner::callsTo(const std::string& program) {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    const auto& p = c.job.program;
    // Matches the bare name or a path ending in "/name": "/bin/launchctl" matches "launchctl",
    // "xlaunchctl" does not.
    if (p == program || (p.size() > program.size() && p.compare(p.size() - program.size(), program.size(), program) == 0 &&
                         p[p.size() - program.size() - 1] == '/'))
      out.push_back(c);
  }
  return out;
}

void RecordingRunner::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

CommandResult RecordingRunner::success(std::string output) {
  CommandResult r;
  r.started = true;
  r.exitCode = 0;
  r.output = std::move(output);
  return r;
}

CommandResult RecordingRunner::failure(int exitCode, std::string output) {
  CommandResult r;
  r.started = true;
  r.exitCode = exitCode;
  r.output = std::move(output);
  // Gives the "exit status N" text, the same form the restart cases expect.
  r.error = "exit status " + std::to_string(exitCode);
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place to make a new directory name.
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored on the directory itself first, so a test that removed them does
  // not block its removal. All errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p.string();
}

Paths testPaths(const std::string& home, const std::string& installDir) {
  Paths p;
  p.home = home;
  p.installDir = installDir;
  // With an empty home, per-user files fall back to the install directory: for home "/h" and
  // install "/i" the lock is "/h/.vt-agent/tray.lock", while for home "" it is "/i/tray.lock" and
  // the log is "/i/logs/tray.log".
  p.userStateDir = home.empty() ? "" : home + "/.vt-agent";
  p.configPath = installDir + "/config.json";
  p.statusPath = installDir + "/status.json";
  p.menuPath = installDir + "/menu.json";
  p.trayConfigPath = installDir + "/tray_config.json";
  p.backupProgressPath = installDir + "/backup_progress.json";
  p.netbirdStatusPath = installDir + "/netbird_status.json";
  p.cloudDriveStatusPath = installDir + "/clouddrive_status.json";
  p.roamingStatusPath = installDir + "/roaming_status.json";
  p.pwExpiryPath = installDir + "/pw_expiry.json";
  const std::string stateDir = home.empty() ? installDir : p.userStateDir;
  p.rebootDeferralPendingPath = stateDir + "/reboot_deferral_pending.json";
  p.trayLogPath = home.empty() ? installDir + "/logs/tray.log" : p.userStateDir + "/tray.log";
  p.lockPath = stateDir + "/tray.lock";
  return p;
}

TestApp::TestApp(std::map<std::string, std::string> env, Endpoints endpoints)
    : tray(systray::makeMemoryBackend()) {
  // emplace does not overwrite, so a HOME or VT_INSTALL_DIR supplied by the test takes precedence
  // over the temporary directories.
  env.emplace("HOME", home.path());
  env.emplace("VT_INSTALL_DIR", install.path());
  AppDeps deps;
  deps.clock = &clock;
  deps.runner = &runner;
  deps.http = &http;
  deps.tray = &tray;
  deps.env = Env::fromMap(std::move(env));
  deps.paths = testPaths(home.path(), install.path());
  deps.endpoints = std::move(endpoints);
  deps.startThread = threads.starter();
  app = std::make_unique<App>(std::move(deps));
}

ThreadStarter ThreadGate::starter() {
  // While refusing, each start is counted and throws EAGAIN without running fn. Otherwise the
  // thread is detached and counted only after it is created.
  return [this](std::function<void()> fn) {
    if (refusing_) {
      ++refused_;
      throw std::system_error(EAGAIN, std::generic_category());
    }
    std::thread(std::move(fn)).detach();
    ++started_;
  };
}

TestApp::~TestApp() { app.reset(); }

}  // namespace vt::test
