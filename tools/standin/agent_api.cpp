// The stand-in agent: its loopback API and the files it keeps in its install directory.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "standin_internal.h"

namespace standin {

namespace {

// The only actions /tray/v1/security-action accepts; any other action gets a 400 "rejected" reply.
const char* kSecurityActions[] = {"posture", "quick_scan", "full_scan", "verify_protection",
                                  "ransomware_selftest"};

// rfind from position 0 can only match at the start, so this is a prefix test.
bool hasPrefix(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Formats the current local time with strftime into a 64-byte buffer. With "%Y%m%d" the result is
// eight digits.
std::string localDate(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Returns two drives: a mounted SMB drive and an unmounted S3 drive. Mounting decides mount_point,
// auto_mount, persistent_connection and desired_state. For user "u", the mount point of the first
// drive is "/Users/u/CloudDrives/Team Share", and the second drive's mount point is "".
Json defaultDrives(const std::string& user) {
  auto drive = [&](const char* id, const char* name, const char* backend, const char* protocol,
                   bool mounted) {
    return Json{{"id", id},
                {"name", name},
                {"backend", backend},
                {"protocol", protocol},
                {"mounted", mounted},
                {"mount_point", mounted ? "/Users/" + user + "/CloudDrives/" + name : ""},
                {"last_error", ""},
                {"operation", ""},
                {"connection_mode", "smart"},
                {"cache_max_gb", 20},
                {"purge_age_hours", 72},
                {"buffer_mb", 16},
                {"poll_interval_secs", 60},
                {"bwlimit", ""},
                {"cache_dir", ""},
                {"has_override", false},
                {"auto_mount", mounted},
                {"persistent_connection", mounted},
                {"desired_state", mounted ? "connected" : "disconnected"},
                {"auto_mount_source", "template"},
                {"persistent_connection_source", "template"},
                {"has_policy_override", false},
                {"last_reconnect_error", ""},
                {"last_reconnect_at", ""}};
  };
  return Json::array({drive("drv-team", "Team Share", "smb", "SMB", true),
                      drive("drv-archive", "Archive", "s3", "", false)});
}

}  // namespace

// The caller must hold mu. Each queued security action becomes a receipt whose completed_at stays
// empty until its due time has passed. Three tray-health keys are then copied in, and statusPatch
// is applied last, so it overrides every other field.
Json StandIn::Impl::statusDoc() {
  int64_t now = nowUnix();
  Json receipts = Json::array();
  for (const auto& c : lastCommands) {
    Json r{{"command_id", c["command_id"]}, {"action", c["action"]}, {"completed_at", ""}, {"exit_code", 0}};
    // Example: an action queued at 100 is due at 103. At now=102 completed_at is "", and from 103
    // on it holds the due time in RFC 3339 form.
    if (now >= c["due"].get<int64_t>()) r["completed_at"] = rfc3339UTC(c["due"].get<int64_t>());
    receipts.push_back(r);
  }
  Json s{{"agent_version", opt.agentVersion},
         {"version", opt.agentVersion},
         {"hostname", opt.hostname},
         {"server_url", serverURL()},
         {"connected", true},
         {"transport", "websocket"},
         {"last_checkin", rfc3339UTC(now - 4)},
         {"uptime_seconds", now - startedUnix + int64_t{3} * 86400 + 4321},
         {"lan_ip", "192.168.1.23"},
         {"primary_user", opt.primaryUser},
         {"os", "macOS 14.5 (23F79)"},
         {"status", "running"},
         {"state", "running"},
         {"pid", static_cast<int64_t>(::getpid())},
         {"updated", rfc3339UTC(now)},
         {"message", ""},
         {"target_version", opt.agentVersion},
         {"last_commands", receipts}};
  // Only these three keys are taken from the tray's report; any other field it sent is ignored.
  for (auto it = trayHealth.begin(); it != trayHealth.end(); ++it)
    if (it.key() == "tray_pid" || it.key() == "tray_started_at" || it.key() == "watchdog_ok")
      s[it.key()] = it.value();
  for (auto it = statusPatch.begin(); it != statusPatch.end(); ++it) {
    // A null value in the patch removes the key instead of writing null.
    if (it.value().is_null())
      s.erase(it.key());
    else
      s[it.key()] = it.value();
  }
  return s;
}

// connected is the inverse of netbirdSuspended, and both reason fields are non-empty only while
// routing is paused.
Json StandIn::Impl::netbirdDoc() {
  return Json{{"installed", true},
              {"connected", !netbirdSuspended},
              {"netbird_ip", "100.92.14.7"},
              {"peer_id", "peer-7f3a2c"},
              {"relay_address", "rels://relay.vantor.example:443"},
              {"latency_ms", 23},
              {"updated_at", rfc3339UTC(nowUnix())},
              {"error", ""},
              {"reason", netbirdSuspended ? "paused from the tray" : ""},
              {"suspended", netbirdSuspended},
              {"suspended_reason", netbirdSuspended ? "manual_bypass" : ""}};
}

// The caller must hold mu. The pointer points into drives and is only usable while the lock is
// held and drives is not reassigned. An unknown id, including an empty one, gives nullptr.
Json* StandIn::Impl::driveLocked(const std::string& id) {
  for (auto& d : drives)
    if (d["id"] == id) return &d;
  return nullptr;
}

// fileMu serialises every file write. The JSON is indented by two spaces and ends with a newline.
void StandIn::Impl::writeJSONFile(const std::string& name, const Json& j, unsigned mode) {
  std::lock_guard lock(fileMu);
  writeFileAtomic(opt.installDir + "/" + name, j.dump(2) + "\n", mode);
}

// statusWriteMu is held across the whole read, build and write, so two writers cannot interleave
// their two files. The documents are built under mu but written after mu is released.
void StandIn::Impl::writeStatus(bool loopOnly) {
  std::lock_guard writing(statusWriteMu);
  Json status, netbird;
  {
    std::lock_guard lock(mu);
    // Checked under the write lock, which whoever stops the refreshing takes too: once that has
    // returned, no write of the loop is still on its way to the file.
    if (loopOnly && !statusRefreshing) return;
    // The tray falls back to merging its health into status.json itself; an agent keeps that.
    bool ok = false;
    // Parsing without exceptions gives a discarded value for an unreadable or malformed file, and
    // such a value fails is_object and is skipped. Values already on disk are adopted only for
    // keys the tray has not reported over the API.
    Json onDisk = Json::parse(readWholeFile(opt.installDir + "/status.json", &ok), nullptr, false);
    if (ok && onDisk.is_object())
      for (const char* k : {"tray_pid", "tray_started_at", "watchdog_ok"})
        if (onDisk.contains(k) && !trayHealth.contains(k)) trayHealth[k] = onDisk[k];
    status = statusDoc();
    netbird = netbirdDoc();
  }
  writeJSONFile("status.json", status);
  writeJSONFile("netbird_status.json", netbird);
}

// Creates the install and logs directories, ignoring errors such as "already exists". It then
// writes every file the tray reads; the config and the token get mode 0600.
void StandIn::Impl::writeFiles() {
  ::mkdir(opt.installDir.c_str(), 0755);
  ::mkdir((opt.installDir + "/logs").c_str(), 0755);
  const std::string now = rfc3339UTC(nowUnix());
  const std::string& user = opt.primaryUser;
  Json drivesNow;
  {
    std::lock_guard lock(mu);
    // Drives are seeded only while the list is empty, so a later call keeps the changes made
    // through the cloud-drive endpoints.
    if (drives.empty()) drives = defaultDrives(user);
    drivesNow = drives;
  }

  writeJSONFile("config.json",
                Json{{"server_url", serverURL()},
                     {"api_key", opt.apiKey},
                     {"hostname", opt.hostname},
                     {"agent_id", "agt-" + sha256Hex(opt.hostname).substr(0, 12)}},
                0600);
  {
    std::lock_guard lock(fileMu);
    // A plain text file rather than JSON, so writeFileAtomic is called directly, under the same
    // fileMu.
    writeFileAtomic(opt.installDir + "/local-control.token", token + "\n", 0600);
  }
  writeJSONFile(
      "tray_config.json",
      Json{
          {"admin_password_hash", adminHash},
          {"hide_exit_for_users", false},
          {"builtin_visibility",
           {{"show_backup_progress", true}, {"show_mac_cleaning_agent", false}, {"hide_install_app", false}}},
          {"pulled_at", now}});
  // Also writes netbird_status.json.
  writeStatus();
  writeJSONFile("backup_progress.json", Json{{"hostname", opt.hostname},
                                             {"phase", "complete"},
                                             {"percent", 100},
                                             {"bytes_done", int64_t{7516192768}},
                                             {"bytes_total", int64_t{7516192768}},
                                             {"message", "Backup finished"},
                                             {"updated", rfc3339UTC(nowUnix() - 3600)}});
  writeJSONFile("clouddrive_status.json", drivesNow);
  writeJSONFile("roaming_status.json",
                Json{{"username", user}, {"has_conflict", false}, {"conflicts", Json::array()}});
  writeJSONFile("pw_expiry.json", Json{{"enabled", true},
                                       {"lead_days", 14},
                                       {"urgent_days", 3},
                                       {"username", user},
                                       {"expires_at", rfc3339UTC(nowUnix() + int64_t{30} * 86400)},
                                       {"days_left", 30},
                                       {"password_stale", false}});
  writeJSONFile("menu.json", Json::array({Json{{"action", "separator"}},
                                          Json{{"action", "url"},
                                               {"label", "Company Portal"},
                                               {"value", serverURL() + "/portal"},
                                               {"icon", "globe"},
                                               {"tooltip", "Open the company portal"}},
                                          Json{{"action", "info"}, {"label", "Managed by Vantor IT"}}}));
  writeJSONFile("cloud_drive_smoke_report.json",
                Json{{"generated_at", now},
                     {"drives_checked", drivesNow.size()},
                     {"results", Json::array({Json{{"id", "drv-team"}, {"ok", true}},
                                              Json{{"id", "drv-archive"}, {"ok", true}}})}});
  // This lock is held to the end of the function and covers both log writes.
  std::lock_guard lock(fileMu);
  writeFileAtomic(opt.installDir + "/logs/agent-go.log",
                  now + " agent " + opt.agentVersion + " started\n" + now + " check-in ok (websocket)\n",
                  0644);
  writeFileAtomic(opt.installDir + "/logs/sync-" + localDate("%Y%m%d") + ".log",
                  now + " sync finished: 0 changes\n", 0644);
}

// /status and the log viewer need no token. Every other path first checks the token header
// (missing gives 401, wrong gives 403) and only then the method, so a GET with a wrong token gets
// 403, not 405.
Reply StandIn::Impl::agentAnswer(const Call& c) {
  if (c.path == "/status") {
    std::lock_guard lock(mu);
    return jsonReply(200, statusDoc());
  }
  if (c.path == "/cloud-drive/log-viewer") {
    // The token travels in the address fragment, which browsers never send.
    return htmlReply(
        "<!doctype html><title>Cloud drive log</title><h1>Cloud drive log</h1><pre id=log></pre>");
  }
  std::string got = c.req->get_header_value("X-VT-Local-Token");
  if (got.empty()) return textReply(401, "missing local-control token");
  if (got != token) return textReply(403, "invalid local-control token");
  if (c.method != "POST") return textReply(405, "method not allowed");

  Json body = Json::parse(c.body, nullptr, false);
  // Returns "" when the body is not an object or the key is missing or not a string, so every one
  // of these cases ends as "missing cmd" or "unknown action".
  auto field = [&](const char* k) {
    return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>()
                                                                       : std::string();
  };

  if (c.path == "/run-command") {
    std::string cmd = field("cmd");
    if (cmd.empty()) return textReply(400, "missing cmd");
    // driveOperation gets the first chance at the command and fills r when it handles it.
    if (Reply r; driveOperation(cmd, r)) return r;
    // Any command that starts with this prefix succeeds, whatever follows it.
    if (hasPrefix(cmd, "__CLOUD_DRIVE_INDEX__")) return jsonReply(200, Json{{"ok", true}});
    if (cmd == "__PW_CHANGE_URL__")
      return textReply(200, "https://" + opt.host + ":" + std::to_string(serverPort) +
                                "/password/change?session=" + randomHex(8));
    if (cmd == "__RUSTDESK_HELPER__TRAY") {
      std::string helper = opt.installDir + "/logs/remote-access-helper.txt";
      {
        std::lock_guard lock(fileMu);
        writeFileAtomic(helper, "Screen Recording: granted\nAccessibility: granted\n", 0644);
      }
      return textReply(200, "Remote access permissions checked.\nHELPER_FILE=" + helper + "\n");
    }
    if (cmd == "__ROAMING_SYNC_ALL__") return jsonReply(200, Json{{"ok", true}});
    // Each known command is answered with its own name followed by " queued".
    for (const char* known :
         {"__DIAGNOSTICS__", "__INVENTORY__", "__UPDATE__", "__SPEEDTEST__", "__APPLY_POLICIES__"})
      if (cmd == known) return textReply(200, std::string(known) + " queued");
    return textReply(400, "unknown command");
  }

  if (c.path == "/tray-health") {
    // The stored report is replaced as a whole; the next statusDoc copies three of its keys.
    if (!body.is_object()) return textReply(400, "bad tray health report");
    std::lock_guard lock(mu);
    trayHealth = body;
    return jsonReply(200, Json{{"ok", true}});
  }

  if (c.path == "/netbird-bypass") {
    std::string action = field("action");
    if (action != "pause" && action != "resume") return textReply(400, "unknown action");
    {
      std::lock_guard lock(mu);
      netbirdSuspended = action == "pause";
    }
    // writeStatus takes mu itself, so it runs only after the scoped lock above has ended.
    writeStatus();
    return textReply(200, action == "pause" ? "NetBird routing paused" : "NetBird routing resumed");
  }

  if (c.path == "/netbird-repair") return textReply(200, "NetBird daemon restarted");

  if (c.path == "/cloud-drive/cache-config" || c.path == "/cloud-drive/policy") {
    std::string id = field("drive_id");
    Json all;
    {
      std::lock_guard lock(mu);
      Json* d = driveLocked(id);
      if (!d) return jsonReply(404, Json{{"error", "unknown drive " + id}});
      // Only keys the drive already has are overwritten; drive_id and unknown keys are ignored.
      for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "drive_id" && d->contains(it.key())) (*d)[it.key()] = it.value();
      // The policy path marks has_policy_override and the cache-config path marks has_override, so
      // the two kinds of override stay apart.
      if (c.path == "/cloud-drive/policy")
        (*d)["has_policy_override"] = true;
      else
        (*d)["has_override"] = true;
      // The list is copied under mu and written to the file after the lock is released.
      all = drives;
    }
    writeJSONFile("clouddrive_status.json", all);
    return jsonReply(200, Json{{"ok", true}});
  }

  if (c.path == "/tray/v1/security-action") {
    std::string action = field("action");
    bool known = false;
    for (const char* a : kSecurityActions) known = known || action == a;
    if (!known) return jsonReply(400, Json{{"status", "rejected"}, {"error", "unknown action"}});
    int64_t id;
    {
      std::lock_guard lock(mu);
      // Ids rise by one per queued action. The due time, three seconds ahead, is what statusDoc
      // compares against to fill completed_at.
      id = nextCommandID++;
      lastCommands.push_back(Json{{"command_id", id}, {"action", action}, {"due", nowUnix() + 3}});
    }
    return jsonReply(200, Json{{"status", "queued"}, {"command_id", id}});
  }

  // Reached for every path not matched above, with both the token and POST already checked.
  return textReply(404, "404 page not found");
}

}  // namespace standin
