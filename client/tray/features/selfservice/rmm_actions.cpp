/*
 * Handlers for the RMM menu items. Each one reads a snapshot of the config, asks the server or the
 * local agent, and reports the result through showOutcomeNotification. The catalogue opens a URL
 * returned by the server, and backup reports whether the job was queued online or offline. The
 * remote-access repair runs an agent command and opens a helper document only after
 * checkedHelperFile finds that it is a regular file with a document extension inside the install
 * directory.
 */
#include "features/selfservice/rmm_actions.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "base/log.h"
#include "base/textfmt.h"
#include "features/selfservice/user_output.h"
#include "services/agent_commands.h"
#include "services/app.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/notifications.h"
#include "services/server_post.h"

namespace vt {

namespace {

constexpr const char* kRmmTitle = "Vantor Agent";
constexpr const char* kNotConfigured = "Agent not configured yet — try again in a minute.";

// What the remote-access helper may be: something a viewer shows, never something that runs.
constexpr const char* kHelperKinds[] = {".txt", ".rtf", ".pdf", ".html", ".htm"};

// realpath resolves symlinks and "..", so the later prefix check compares real locations; a path
// that does not resolve (a missing file, say) gives empty.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// Accepts only a non-empty string; a number, null or "" under the key returns false and leaves out
// untouched.
bool nonEmptyText(const json::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

void doInstallApp(App& app) {
  logLine("Install Software clicked");
  const AgentConfig cfg = getConfig(app);
  if (cfg.hostname.empty()) {
    showOutcomeNotification(app, kRmmTitle, kNotConfigured);
    return;
  }
  const PostReply reply = postJSON(app, "/api/agent/software-catalog/token", {{"hostname", cfg.hostname}});
  if (!reply.ok()) {
    showOutcomeNotification(app, kRmmTitle, "Could not load catalog: " + oneLineExcerpt(reply.error));
    return;
  }
  std::string url;
  if (!nonEmptyText(reply.object, "url", &url)) {
    showOutcomeNotification(app, kRmmTitle, "Server did not return a catalog URL.");
    return;
  }
  openWebURL(app, url, kRmmTitle);
}

void doBackupNow(App& app) {
  logLine("Backup Now clicked");
  const AgentConfig cfg = getConfig(app);
  if (cfg.hostname.empty()) {
    showOutcomeNotification(app, kRmmTitle, kNotConfigured);
    return;
  }
  const PostReply reply = postJSON(app, "/api/agent/backup-now", {{"hostname", cfg.hostname}});
  if (!reply.ok()) {
    showOutcomeNotification(app, kRmmTitle, "Backup request failed: " + oneLineExcerpt(reply.error));
    return;
  }
  auto status = reply.object.find("status");
  // Only the exact status "queued_offline" gets the offline wording; any other or missing status
  // gets the dashboard wording.
  if (status != reply.object.end() && status->is_string() && status->get<std::string>() == "queued_offline") {
    showOutcomeNotification(app, kRmmTitle, "Backup queued (will run when the agent reconnects).");
  } else {
    showOutcomeNotification(app, kRmmTitle, "Backup queued. You'll see progress on the dashboard.");
  }
}

std::string checkedHelperFile(const std::string& installDir, const std::string& named) {
  // Relative names are refused before resolving, so they are never resolved against the tray's
  // working directory.
  if (named.empty() || named[0] != '/') return {};
  const std::string root = realPath(installDir);
  const std::string file = realPath(named);
  // The trailing "/" keeps a sibling such as /opt/agent-x from passing for /opt/agent, and the
  // install directory itself is refused.
  if (root.empty() || file.empty() || !hasPrefix(file, root + "/")) return {};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Extensions match case-insensitively: "Guide.PDF" is accepted, "tool.app" is not.
  const std::string lower = toLower(file);
  for (const char* kind : kHelperKinds) {
    if (hasSuffix(lower, kind)) return file;
  }
  return {};
}

void doFixRemoteAccess(App& app) {
  logLine("Fix Remote Access clicked");
  const CommandReply reply =
      runAgentDispatchCommandResult(app, "Fix Remote Access", "__RUSTDESK_HELPER__TRAY");
  if (!reply.ok()) {
    showOutcomeNotification(app, kRmmTitle, "Fix Remote Access failed: " + oneLineExcerpt(reply.error));
    return;
  }
  size_t start = 0;
  // `<=` lets a last line without a newline be examined: "a\nb" yields "a" and "b", and an empty
  // reply yields one empty line.
  while (start <= reply.text.size()) {
    size_t end = reply.text.find('\n', start);
    if (end == std::string::npos) end = reply.text.size();
    const std::string line = reply.text.substr(start, end - start);
    if (hasPrefix(line, "HELPER_FILE=")) {
      // 12 is the length of "HELPER_FILE=".
      const std::string named = trimSpace(line.substr(12));
      const std::string file = checkedHelperFile(app.paths.installDir, named);
      if (file.empty()) {
        logf("Fix Remote Access: helper file %s refused (not a document inside the agent's folder)",
             quoteQ(named).c_str());
        showOutcomeNotification(
            app, kRmmTitle, "Fix Remote Access: the agent named a helper file that cannot be opened safely.");
        return;
      }
      openFile(app, file);
      // The first HELPER_FILE line decides; later lines are ignored and the reply text is not
      // shown.
      return;
    }
    start = end + 1;
  }
  // Without a HELPER_FILE line, the whole reply is shown as it came.
  if (!reply.text.empty()) showOutcomeNotification(app, kRmmTitle, reply.text);
}

void openDashboard(App& app) {
  const AgentConfig cfg = getConfig(app);
  // An unconfigured server falls back to the default dashboard address.
  openWebURL(app, cfg.serverURL.empty() ? app.endpoints.defaultDashboard : cfg.serverURL, kRmmTitle);
}

}  // namespace vt
