/*
 * Restarts the agent's launchd service, trying an unprivileged `launchctl kickstart -k` under each
 * configured label in turn and, only if all three fail, one osascript call that asks for an
 * administrator and restarts or reinstalls the service. RestartAgent checks every label and the
 * property-list path before any program runs, because they are put into a root shell script. Every
 * program goes through a Commander: one injected commander for all calls, or two ExecCommanders
 * that differ only in their time-out.
 */
#include "localctl/restart.h"

#include "base/log.h"
#include "base/textfmt.h"

namespace localctl {

namespace {

// Labels and the property-list path end up in a script run as root: only plain characters pass.
bool isSafeWord(const std::string& s, bool path) {
  // An empty word is rejected. A path must also start with '/'. For example,
  // "/Library/LaunchDaemons/x.plist" passes as a path, while "a b" fails on the space.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || (path && c == '/');
    if (!ok) return false;
  }
  return !path || s.front() == '/';
}

std::string checkConfig(const LaunchdConfig& cfg) {
  // All three labels are checked, and the first one that fails is reported.
  for (const auto* label : {&cfg.currentLabel, &cfg.legacyLabel, &cfg.alternateLabel}) {
    if (!isSafeWord(*label, false)) return "invalid launchd label " + vt::quoteQ(*label);
  }
  if (!isSafeWord(cfg.plistPath, true))
    return "invalid launchd property list path " + vt::quoteQ(cfg.plistPath);
  return {};
}

}  // namespace

ExecCommander::ExecCommander(vt::CommandRunner* runner, std::chrono::milliseconds timeout)
    : runner_(runner), timeout_(timeout) {}

// A real runner is built locally for each call and is used only when no runner was injected.
std::string ExecCommander::Run(const std::string& program, const std::vector<std::string>& args) {
  vt::ExecRunner real;
  vt::CommandRunner& run = runner_ ? *runner_ : real;
  vt::CommandSpec job;
  job.program = program;
  job.args = args;
  job.timeout = timeout_;
  vt::CommandResult r = run.run(job);
  // A time-out gets its own message; otherwise the runner's error is returned, which is empty on
  // success.
  if (r.timedOut) return "timed out after " + vt::durationString(timeout_);
  return r.error;
}

std::string AdminRestartStatement(const LaunchdConfig& cfg) {
  const std::string& label = cfg.currentLabel;
  // kickstart -k restarts a loaded service. If that fails, bootout clears any stale entry (its
  // failure is ignored), bootstrap loads the definition from the property list, and kickstart runs
  // again.
  std::string script = vt::strf(
      "/bin/launchctl kickstart -k system/%s 2>/dev/null || { /bin/launchctl bootout system/%s 2>/dev/null "
      "|| true; "
      "/bin/launchctl bootstrap system %s; /bin/launchctl kickstart -k system/%s; }",
      label.c_str(), label.c_str(), cfg.plistPath.c_str(), label.c_str());
  return "do shell script " + vt::quoteQ(script) + " with administrator privileges";
}

RestartOutcome RestartAgent(const RestartOptions& options) {
  RestartOutcome out;
  const LaunchdConfig& cfg = options.launchd;
  // The validation must come first: nothing reaches a shell until the labels and path are known to
  // be plain.
  if (out.error = checkConfig(cfg); !out.error.empty()) return out;

  ExecCommander kick(options.runner, options.kickstartTimeout);
  ExecCommander admin(options.runner, options.adminTimeout);
  // An injected commander replaces both ExecCommanders, so neither time-out applies to it.
  Commander& kickRun = options.commander ? *options.commander : kick;
  Commander& adminRun = options.commander ? *options.commander : admin;

  // Labels are tried in the order current, legacy, alternate. The first success returns, and
  // earlier failures are dropped.
  for (const std::string* label : {&cfg.currentLabel, &cfg.legacyLabel, &cfg.alternateLabel}) {
    if (kickRun.Run("launchctl", {"kickstart", "-k", "system/" + *label}).empty()) {
      out.result = {"launchctl", "Restarted " + *label + " via launchctl"};
      return out;
    }
  }

  // Unprivileged restarts are refused for system daemons on most machines: ask for an
  // administrator and reinstall the definition if launchd lost it.
  if (std::string err = adminRun.Run("osascript", {"-e", AdminRestartStatement(cfg)}); !err.empty()) {
    out.error = "restart " + cfg.currentLabel + " with administrator privileges: " + err;
    return out;
  }
  out.result = {"launchctl-admin", "Restarted agent via authenticated launchctl"};
  return out;
}

}  // namespace localctl
