/*
 * Keeps the NetBird CLI's network selection in line with the ids of connected rows.
 * reconcileVPNNetworkSelections collects the wanted ids and stops when their SHA-256 signature
 * equals the last completed reconcile. Otherwise it deselects ids the tray tracked earlier but no
 * longer wants, then selects the wanted ones. Both steps go through applyVPNNetworkSelectionRetry,
 * which builds vetted arguments and runs them through vpnSelectionExec when set, or through the
 * CLI located by vpnNetbirdCLIPath. trackVPNSelectedIDs records single actions and clears the
 * signature, so the next reconcile runs in full.
 */
#include "features/vpn/vpn_selection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "services/app.h"
#include "base/digest.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "features/vpn/vpn_row_state.h"

namespace vt {

namespace {

// A client that does not answer within this is ended, so it never holds the reconcile.
constexpr std::chrono::seconds kClientTimeout{30};

// True only for a regular file that this process may execute.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string runSelection(App& app, const std::vector<std::string>& args) {
  // A set vpnSelectionExec replaces starting a real process.
  if (app.vpn.vpnSelectionExec) return app.vpn.vpnSelectionExec(args);
  return execNetbirdNetworkSelection(app, args);
}

}  // namespace

bool vpnSelectionIDAcceptable(const std::string& id) {
  // An id starting with '-' would be read by the CLI as an option, so it is refused, like an empty
  // id or one holding control characters.
  if (id.empty() || id[0] == '-') return false;
  return !hasControlChar(id);
}

VPNSelectionArgs vpnNetworkSelectionArgs(const std::string& action, const std::vector<std::string>& ids) {
  VPNSelectionArgs out;
  std::vector<std::string> clean;
  for (const std::string& raw : ids) {
    std::string id = trimSpace(raw);
    // Ids that are empty after trimming are dropped silently, but a single refused id aborts the
    // whole batch with an error and no arguments.
    if (id.empty()) continue;
    if (!vpnSelectionIDAcceptable(id)) {
      logf("vpn_network_selection refused id=%s", quoteQ(id).c_str());
      out.error = "refused NetBird network id " + quoteQ(id);
      return out;
    }
    clean.push_back(std::move(id));
  }
  // Both args and error stay empty here, which applyVPNNetworkSelectionRetry treats as nothing to
  // run and success.
  if (clean.empty()) return out;
  if (action == "join") {
    out.args = {"networks", "select", "-a"};
  } else if (action == "leave") {
    out.args = {"networks", "deselect"};
  } else {
    out.error = "unsupported NetBird network selection action " + quoteQ(action);
    return out;
  }
  out.args.insert(out.args.end(), clean.begin(), clean.end());
  return out;
}

std::string vpnNetbirdCLIPath(App& app) {
  // Configured candidates win as soon as stat succeeds on them, without an execute check; entries
  // found through PATH must pass executableFile.
  for (const std::string& c : app.vpn.netbirdCandidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  const std::string path = app.env.get("PATH");
  size_t start = 0;
  // The test uses <= so that a final empty segment is visited too: for PATH "/usr/bin:" it checks
  // "/usr/bin" and then skips "". The loop ends when start passes size().
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    // Only absolute folders: a relative entry would depend on the working directory.
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = joinPath(dir, "netbird");
      if (executableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string execNetbirdNetworkSelection(App& app, const std::vector<std::string>& args) {
  const std::string cli = vpnNetbirdCLIPath(app);
  if (cli.empty()) return "NetBird CLI is not installed";
  CommandSpec job;
  job.program = cli;
  job.args = args;
  job.timeout = kClientTimeout;
  job.combineOutput = true;
  const CommandResult r = app.runner.run(job);
  // Success needs all three: the runner reports ok, the process started, and it exited with 0.
  if (r.ok() && r.started && r.exitCode == 0) return {};
  // The error is the runner's own text, or "exit status N" when it has none. The combined output,
  // trimmed and cut to 240 bytes, is appended after ": ".
  std::string runErr = r.error.empty() ? "exit status " + std::to_string(r.exitCode) : r.error;
  const std::string out = byteCut(trimSpace(r.output), 240);
  if (out.empty()) return runErr;
  return runErr + ": " + out;
}

bool vpnRouteNotAvailable(const std::string& error) {
  return !error.empty() && toLower(error).find("is not available") != std::string::npos;
}

std::string applyVPNNetworkSelectionRetry(App& app, const std::string& action,
                                          const std::vector<std::string>& ids,
                                          const std::vector<Duration>& delays) {
  const VPNSelectionArgs built = vpnNetworkSelectionArgs(action, ids);
  if (!built.error.empty()) return built.error;
  if (built.args.empty()) return {};
  // Each delay is the wait before one retry, so two delays allow up to three attempts.
  const size_t attempts = delays.size() + 1;
  for (size_t attempt = 1; attempt <= attempts; ++attempt) {
    const std::string err = runSelection(app, built.args);
    if (err.empty()) return {};
    // A leave that is told the route is not available counts as done.
    if (action == "leave" && vpnRouteNotAvailable(err)) return {};
    // Only a join retries, only on "is not available", and never after the last attempt.
    const bool retry = action == "join" && vpnRouteNotAvailable(err) && attempt < attempts;
    logf("vpn_network_selection action=%s attempt=%zu/%zu retry=%s error=%s", action.c_str(), attempt,
         attempts, retry ? "true" : "false", quoteQ(err).c_str());
    if (!retry) return err;
    // When app.sleep returns false the wait was cut short, and the last error is returned without
    // another attempt.
    if (!app.sleep(delays[attempt - 1])) return err;
  }
  return {};
}

void reconcileVPNNetworkSelections(App& app, const std::vector<vpnNetwork>& rows) {
  std::vector<std::string> desired;
  for (const vpnNetwork& row : rows) {
    if (row.state != "connected") continue;
    for (const std::string& raw : row.netbird_network_ids) {
      std::string id = trimSpace(raw);
      // Ids are trimmed and deduplicated in first-seen order across rows, so the signature also
      // depends on row order.
      if (id.empty() || std::find(desired.begin(), desired.end(), id) != desired.end()) continue;
      if (!vpnSelectionIDAcceptable(id)) {
        logf("vpn_network_selection refused id=%s network_id=%lld", quoteQ(id).c_str(),
             static_cast<long long>(row.id));
        continue;
      }
      desired.push_back(std::move(id));
    }
  }
  std::string joined;
  for (size_t i = 0; i < desired.size(); ++i) {
    // The NUL separator keeps ["ab","c"] and ["a","bc"] from hashing alike.
    if (i) joined += '\0';
    joined += desired[i];
  }
  const std::string signature = sha256Hex(joined);

  // vpnReconcileMu serialises whole reconciles, CLI runs included; stateMu is held only for the
  // brief read and the final store.
  std::lock_guard reconcile(app.vpn.vpnReconcileMu);
  std::set<std::string> tracked;
  {
    std::lock_guard lock(app.stateMu);
    if (signature == app.vpn.vpnSelectionSignature) return;
    tracked = app.vpn.vpnTrackedSelectedIDs;
  }
  std::vector<std::string> stale;
  for (const std::string& id : tracked) {
    if (std::find(desired.begin(), desired.end(), id) == desired.end()) stale.push_back(id);
  }
  // A failed deselect is only logged, and the join still runs.
  if (!stale.empty()) {
    const std::string err =
        applyVPNNetworkSelectionRetry(app, "leave", stale, app.vpn.vpnSelectionRetryDelays);
    if (!err.empty())
      logf("vpn_network_selection action=reconcile_deselect result=error error=%s", quoteQ(err).c_str());
  }
  if (!desired.empty()) {
    const std::string err =
        applyVPNNetworkSelectionRetry(app, "join", desired, app.vpn.vpnSelectionRetryDelays);
    if (!err.empty()) {
      logf("vpn_network_selection action=reconcile result=error error=%s", quoteQ(err).c_str());
      // The signature is not stored on a failed join, so the next call with the same rows tries
      // again.
      return;
    }
    clearVPNNetworkFailedAfterSelect(app, rows);
  }
  // The tracked set becomes exactly the desired ids, even when the deselect failed.
  std::lock_guard lock(app.stateMu);
  app.vpn.vpnSelectionSignature = signature;
  app.vpn.vpnTrackedSelectedIDs = std::set<std::string>(desired.begin(), desired.end());
}

void trackVPNSelectedIDs(App& app, const std::string& action, const std::vector<std::string>& ids) {
  std::lock_guard lock(app.stateMu);
  std::set<std::string> set;
  // Ids already tracked are trimmed again, and empty ones are dropped.
  for (const std::string& id : app.vpn.vpnTrackedSelectedIDs) {
    std::string t = trimSpace(id);
    if (!t.empty()) set.insert(t);
  }
  for (const std::string& raw : ids) {
    std::string id = trimSpace(raw);
    if (id.empty()) continue;
    if (action == "join") set.insert(id);
    if (action == "leave") set.erase(id);
  }
  app.vpn.vpnTrackedSelectedIDs = std::move(set);
  // With the signature cleared, the next reconcile runs even for unchanged rows.
  app.vpn.vpnSelectionSignature.clear();
}

std::string compactVPNError(const std::string& error) {
  if (error.empty()) return {};
  const std::string whole = trimSpace(error);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = whole.find('\n', start);
    lines.push_back(whole.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Lines are scanned from the last one up. Leading '*' bullets are stripped, and empty lines and
  // lines ending in "error occurred:" (any case) are skipped. Then "exit status 1: " and "Error: "
  // are removed, so "* exit status 1: Error: x is not available" yields "x is not available".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = trimSpace(*it);
    size_t stars = 0;
    while (stars < line.size() && line[stars] == '*') ++stars;
    line = trimSpace(line.substr(stars));
    if (line.empty() || hasSuffix(toLower(line), "error occurred:")) continue;
    if (hasPrefix(line, "exit status 1: ")) line = line.substr(15);
    if (hasPrefix(line, "Error: ")) line = line.substr(7);
    return trimSpace(line);
  }
  // Reached only when every line was skipped. The whole trimmed text is returned, cut to 177 bytes
  // plus "..." when it is longer than 180.
  if (whole.size() > 180) return byteCut(whole, 177) + "...";
  return whole;
}

}  // namespace vt
