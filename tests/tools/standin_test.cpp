#include "standin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/fakes.h"
#include "support/files.h"
#include "support/polling.h"

namespace {

using vt::test::slurp;

using standin::Json;

// Hashes with OpenSSL's EVP_Digest and prints each of the n digest bytes as two lowercase hex
// digits; for SHA-256, n is 32, giving 64 characters.
std::string sha256(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits plus the terminator that snprintf writes.
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// The install folder sits under a fresh temp folder, status is refreshed every 100 ms, and each
// request is also logged to requests.jsonl.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options o;
    o.installDir = dir_.path() + "/install";
    o.agentPort = 0;
    o.statusEvery = std::chrono::milliseconds(100);
    o.requestLogPath = dir_.file("requests.jsonl");
    s_ = std::make_unique<standin::StandIn>(o);
    s_->start();
  }

  // The token header is added only when the token is non-empty, so an empty string tests the
  // no-token path. Any method other than GET is sent as a JSON POST.
  httplib::Result agent(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token) {
    httplib::Client c("127.0.0.1", s_->agentPort());
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(std::chrono::seconds(5));
    httplib::Headers h;
    if (!token.empty()) h.emplace("X-VT-Local-Token", token);
    if (method == "GET") return c.Get(path, h);
    return c.Post(path, h, body, "application/json");
  }

  // A nullopt key or host leaves that header out, so the 401 and 400 checks can each drop one
  // header.
  httplib::Result server(const std::string& method, const std::string& path, const std::string& body,
                         std::optional<std::string> key, std::optional<std::string> host) {
    httplib::Client c("127.0.0.1", s_->serverPort());
    c.set_read_timeout(std::chrono::seconds(5));
    httplib::Headers h;
    if (key) h.emplace("X-API-Key", *key);
    if (host) h.emplace("X-Hostname", *host);
    if (method == "GET") return c.Get(path, h);
    return c.Post(path, h, body, "application/json");
  }

  std::string installFile(const std::string& name) { return slurp(s_->options().installDir + "/" + name); }

  vt::test::TempDir dir_;
  std::unique_ptr<standin::StandIn> s_;
};

TEST_F(StandInTest, WritesTheAgentFiles) {
  Json config = Json::parse(installFile("config.json"));
  EXPECT_EQ(config["server_url"], s_->serverURL());
  EXPECT_EQ(config["api_key"], s_->options().apiKey);
  EXPECT_EQ(config["hostname"], s_->options().hostname);

  // The token file holds the token followed by a newline.
  EXPECT_EQ(installFile("local-control.token"), s_->localToken() + "\n");
  Json tray = Json::parse(installFile("tray_config.json"));
  // The tray's admin password hash is the hex SHA-256 of the plain password.
  EXPECT_EQ(tray["admin_password_hash"], sha256(s_->options().adminPassword));

  for (const char* name :
       {"status.json", "netbird_status.json", "backup_progress.json", "clouddrive_status.json",
        "roaming_status.json", "pw_expiry.json", "menu.json", "cloud_drive_smoke_report.json"})
    EXPECT_FALSE(Json::parse(installFile(name), nullptr, false).is_discarded()) << name;
  Json status = Json::parse(installFile("status.json"));
  for (const char* key :
       {"agent_version", "connected", "transport", "last_checkin", "updated", "primary_user"})
    EXPECT_TRUE(status.contains(key)) << key;
}

TEST_F(StandInTest, KeepsStatusFreshUntilToldToStop) {
  const std::string path = s_->options().installDir + "/status.json";
  std::remove(path.c_str());
  // Polls up to 50 times at 20 ms, so the file has one second (about ten 100 ms refreshes) to come
  // back.
  auto reappears = [&] {
    for (int i = 0; i < 50; ++i) {
      if (!slurp(path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(reappears());

  s_->setStatusRefreshing(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a write already under way
  std::remove(path.c_str());
  // Four refresh intervals with refreshing off, so a file that came back would show the switch had
  // no effect.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(slurp(path), "");

  // The patch is written at once, since the file is read without waiting; a null value removes the
  // key.
  s_->setStatusPatch(Json{{"updated", "2020-01-01T00:00:00Z"}, {"message", nullptr}});
  Json status = Json::parse(slurp(path));
  EXPECT_EQ(status["updated"], "2020-01-01T00:00:00Z");
  EXPECT_FALSE(status.contains("message"));
}

TEST_F(StandInTest, AgentEndpointsAnswerAndWantTheToken) {
  const std::string token = s_->localToken();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string token;
    int want;
    const char* wantInBody;
  };
  // Without a token the agent answers 401 and with a wrong one 403, while GET /status and the log
  // viewer need none. An unknown command gets 400 and an unknown drive 404.
  const Case cases[] = {
      {"GET", "/status", "", "", 200, "\"agent_version\""},
      {"POST", "/run-command", R"({"cmd":"__INVENTORY__"})", "", 401, ""},
      {"POST", "/run-command", R"({"cmd":"__INVENTORY__"})", "wrong", 403, ""},
      {"POST", "/run-command", R"({"cmd":"__INVENTORY__"})", token, 200, ""},
      {"POST", "/run-command", R"({"cmd":"__PW_CHANGE_URL__"})", token, 200, "https://"},
      {"POST", "/run-command", R"({"cmd":"__RUSTDESK_HELPER__TRAY"})", token, 200, "HELPER_FILE="},
      {"POST", "/run-command", R"({"cmd":"__CLOUD_DRIVE_MOUNT__drv-archive"})", token, 200,
       "\"accepted\":true"},
      {"POST", "/run-command", R"({"cmd":"__CLOUD_DRIVE_MOUNT__nope"})", token, 404, "\"error\""},
      {"POST", "/run-command", R"({"cmd":"__NO_SUCH__"})", token, 400, ""},
      {"POST", "/tray-health",
       R"({"tray_version":"1.18.37","tray_pid":7,"tray_started_at":1,"watchdog_included":false,"watchdog_ok":true})",
       "", 401, ""},
      {"POST", "/tray-health",
       R"({"tray_version":"1.18.37","tray_pid":7,"tray_started_at":1,"watchdog_included":false,"watchdog_ok":true})",
       token, 200, ""},
      {"POST", "/netbird-bypass", R"({"action":"pause"})", token, 200, "paused"},
      {"POST", "/netbird-bypass", R"({"action":"sideways"})", token, 400, ""},
      {"POST", "/netbird-repair", "", token, 200, ""},
      {"POST", "/netbird-repair", "", "", 401, ""},
      {"POST", "/cloud-drive/cache-config", R"({"drive_id":"drv-team","cache_max_gb":5})", token, 200, ""},
      {"POST", "/cloud-drive/policy", R"({"drive_id":"drv-team","auto_mount":false})", token, 200, ""},
      {"POST", "/tray/v1/security-action", R"({"action":"quick_scan"})", token, 200, "\"command_id\""},
      {"POST", "/tray/v1/security-action", R"({"action":"rm -rf"})", token, 400, "\"error\""},
      {"GET", "/cloud-drive/log-viewer", "", "", 200, "<h1>"},
  };
  for (const auto& c : cases) {
    auto r = agent(c.method, c.path, c.body, c.token);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.want) << c.method << " " << c.path << " " << c.body;
    // An empty wantInBody is found at position 0, so those cases check only the status.
    EXPECT_NE(r->body.find(c.wantInBody), std::string::npos) << c.path << ": " << r->body;
  }
  // What the agent did shows in its files.
  Json netbird = Json::parse(installFile("netbird_status.json"));
  EXPECT_EQ(netbird["suspended"], true);
  EXPECT_EQ(netbird["suspended_reason"], "manual_bypass");
  Json drives = Json::parse(installFile("clouddrive_status.json"));
  // Entry 1 is drv-archive and entry 0 is drv-team, matching the mount and cache-config cases
  // above.
  EXPECT_EQ(drives[1]["operation"], "connecting") << "the mount runs in the background";
  EXPECT_EQ(drives[0]["cache_max_gb"], 5);
  // Forces a status write so the tray PID posted to /tray-health shows without waiting for a
  // refresh.
  s_->writeStatusNow();
  EXPECT_EQ(Json::parse(installFile("status.json"))["tray_pid"], 7);
}

// From 3 remaining deferrals, the first request id takes one (2 left), its retry changes nothing,
// and a new id takes another (1 left), which the policy endpoint then reports too.
TEST_F(StandInTest, DeferralRetryWithTheSameRequestIDCountsOnce) {
  const std::string key = s_->options().apiKey;
  auto defer = [&](const std::string& id) {
    auto r = server("POST", "/api/reboot-deferral/standin-mac", Json{{"client_request_id", id}}.dump(), key,
                    "standin-mac");
    EXPECT_TRUE(r && r->status == 200);
    // -1 stands for no reply or no remaining_defers member, so it never equals an expected count.
    return r ? Json::parse(r->body, nullptr, false).value("remaining_defers", -1) : -1;
  };
  const int before = 3;
  s_->setServerState("reboot_policy",
                     Json{{"reboot_required", true}, {"can_defer", true}, {"remaining_defers", before}});
  EXPECT_EQ(defer("reboot-aaaa"), before - 1);
  EXPECT_EQ(defer("reboot-aaaa"), before - 1) << "a retry is the same deferral";
  EXPECT_EQ(defer("reboot-bbbb"), before - 2);
  auto after = server("GET", "/api/reboot-policy/standin-mac", "", key, "standin-mac");
  EXPECT_EQ(Json::parse(after->body).value("remaining_defers", 0), before - 2);
}

TEST_F(StandInTest, DriveOperationsRunLikeAnAgents) {
  const std::string token = s_->localToken();
  // Each drive gets its own delay in ms, and busy_processes makes an unmount of drv-team fail
  // while leaving it mounted.
  s_->setServerState("clouddrive_behaviour",
                     Json{{"drv-archive", {{"delay_ms", 50}}},
                          {"drv-team", {{"delay_ms", 300}, {"busy_processes", "Finder (412)"}}}});
  auto drive = [&](int i) { return Json::parse(installFile("clouddrive_status.json"))[i]; };
  auto settled = [&](int i) {
    // Waits up to 250 × 20 ms = 5 s for the drive's operation to clear.
    for (int n = 0; n < 250 && drive(i)["operation"] != ""; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return drive(i);
  };
  auto run = [&](const std::string& cmd) {
    return agent("POST", "/run-command", Json{{"cmd", cmd}}.dump(), token)->status;
  };

  EXPECT_EQ(run("__CLOUD_DRIVE_MOUNT__drv-archive"), 200);
  Json archive = settled(1);
  EXPECT_EQ(archive["mounted"], true);
  EXPECT_EQ(archive["mount_point"], "/Users/demo/CloudDrives/Archive");

  EXPECT_EQ(run("__CLOUD_DRIVE_UNMOUNT__drv-team"), 200);
  // The 300 ms delay keeps drv-team disconnecting, so a second unmount sent during it gets 409.
  EXPECT_EQ(drive(0)["operation"], "disconnecting");
  EXPECT_EQ(run("__CLOUD_DRIVE_UNMOUNT__drv-team"), 409) << "busy with the first";
  Json team = settled(0);
  EXPECT_EQ(team["mounted"], true) << "busy processes keep it mounted";
  EXPECT_EQ(team["last_error"], "unmount failed: still mounted; busy processes: Finder (412)");

  // Replaces the behaviour map, so drv-team now fails its mount after 10 ms.
  s_->setServerState("clouddrive_behaviour",
                     Json{{"drv-team", {{"delay_ms", 10}, {"fail", "mount failed: timeout"}}}});
  EXPECT_EQ(run("__CLOUD_DRIVE_RECONNECT__drv-team"), 200);
  team = settled(0);
  EXPECT_EQ(team["mounted"], false);
  EXPECT_EQ(team["last_error"], "mount failed: timeout");
}

TEST_F(StandInTest, ServerEndpointsAnswerAndWantKeyAndHostName) {
  const std::string key = s_->options().apiKey;
  struct Case {
    const char* method;
    const char* path;
    const char* wantKey;  // a member of the JSON reply
  };
  // The double-slash path is listed on purpose: it must reach the same handler. An empty wantKey
  // checks only that the reply is JSON.
  const Case cases[] = {
      {"GET", "/api/reboot-policy/standin-mac", "reboot_required"},
      {"POST", "/api/reboot-deferral/standin-mac", "remaining_defers"},
      {"GET", "/api/agent/menu/v2?hostname=standin-mac&user=demo", "menu_tree"},
      {"POST", "/api/agent/menu/telemetry", "ok"},
      {"GET", "/api/agent/vpn/networks?hostname=standin-mac", ""},
      {"POST", "/api/agent/vpn/networks/2/join?hostname=standin-mac", "ok"},
      {"POST", "/api/agent/ticket-token", "url"},
      {"GET", "/api/agent/tickets/summary?hostname=standin-mac", "open_count"},
      {"POST", "/api/agent/tickets/launch", "url"},
      {"GET", "/api/agent/messenger/notifications?hostname=standin-mac", "notifications"},
      {"GET", "//api/agent/messenger/notifications?hostname=standin-mac", "notifications"},
      {"POST", "/api/agent/messenger/session-token", "launch_url"},
      {"POST", "/api/agent/request-help/stage", "url"},
      {"POST", "/api/agent/software-catalog/token", "url"},
      {"POST", "/api/agent/backup-now", "status"},
  };
  for (const auto& c : cases) {
    auto ok = server(c.method, c.path, "{}", key, "standin-mac");
    ASSERT_TRUE(ok) << c.path;
    EXPECT_EQ(ok->status, 200) << c.path << ": " << ok->body;
    Json reply = Json::parse(ok->body, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << c.path;
    if (*c.wantKey) {
      EXPECT_TRUE(reply.contains(c.wantKey)) << c.path << ": " << ok->body;
    }

    // A missing or wrong key gives 401, while a right key with no host gives 400.
    auto noKey = server(c.method, c.path, "{}", std::nullopt, "standin-mac");
    EXPECT_EQ(noKey->status, 401) << c.path;
    auto badKey = server(c.method, c.path, "{}", std::string("nope"), "standin-mac");
    EXPECT_EQ(badKey->status, 401) << c.path;
    auto noHost = server(c.method, c.path, "{}", key, std::nullopt);
    EXPECT_EQ(noHost->status, 400) << c.path;
    // The HTTP library drops empty header values, so an empty host name reads as none.
    auto emptyHost = server(c.method, c.path, "{}", key, std::string());
    EXPECT_EQ(emptyHost->status, 400) << c.path;
  }

  // The account node's photo: only the key is sent, and the digest matches the file.
  auto menu = Json::parse(server("GET", "/api/agent/menu/v2", "", key, "h")->body);
  EXPECT_EQ(menu["schema"], 2);
  const Json& profile = menu["menu_tree"][0];
  EXPECT_EQ(profile["key"], "profile.current_user");
  // The photo URL needs the key but no host header, and it still refuses a request with neither.
  auto photo = server("GET", profile["profile_photo_url"].get<std::string>(), "", key, std::nullopt);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->status, 200);
  EXPECT_EQ(sha256(photo->body), profile["profile_photo_hash"]);
  EXPECT_EQ(
      server("GET", profile["profile_photo_url"].get<std::string>(), "", std::nullopt, std::nullopt)->status,
      401);

  // Joining moved the network to "connected".
  auto nets = Json::parse(server("GET", "/api/agent/vpn/networks", "", key, "h")->body);
  // The join sent in the loop above changed the second network's state.
  EXPECT_EQ(nets[1]["state"], "connected");
}

TEST_F(StandInTest, ScriptedRepliesFailuresAndTheRequestLog) {
  // A scripted rule matches the wildcard path and answers before any key check, so even a request
  // without key or host gets the scripted 500.
  s_->script({"server", "GET", "/api/agent/vpn/*", 500, "boom", 0, "text/plain", 1});
  auto first = server("GET", "/api/agent/vpn/networks", "", std::nullopt, std::nullopt);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, "boom");
  auto second = server("GET", "/api/agent/vpn/networks", "", s_->options().apiKey, "h");
  EXPECT_EQ(second->status, 200) << "a rule used up gives way to the built-in answer";

  // No use count is given here; the 300 ms delay is what the timing check measures, and the rule
  // answers even without a token.
  s_->script({"agent", "POST", "/run-command", 204, "", 300});
  auto start = std::chrono::steady_clock::now();
  auto slow = agent("POST", "/run-command", R"({"cmd":"x"})", "");
  EXPECT_EQ(slow->status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  s_->setServerFailing(true);
  EXPECT_EQ(server("GET", "/api/agent/tickets/summary", "", s_->options().apiKey, "h")->status, 503);
  s_->setServerFailing(false);

  s_->setAgentAnswering(false);
  EXPECT_FALSE(agent("GET", "/status", "", "")) << "connection refused while the agent is down";
  s_->setAgentAnswering(true);
  EXPECT_EQ(agent("GET", "/status", "", "")->status, 200);

  auto posted = agent("POST", "/tray-health", R"({"tray_pid":1})", s_->localToken());
  EXPECT_EQ(posted->status, 200);
  auto logged = s_->requests("agent", "/tray-health");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].body, R"({"tray_pid":1})");
  // Header lookup ignores case: the token is found under its lowercase name here and under its
  // mixed-case name below.
  EXPECT_EQ(logged[0].header("x-vt-local-token"), s_->localToken());
  EXPECT_EQ(logged[0].status, 200);

  // The log file read back holds as many entries as the in-memory log, ending with the last
  // request.
  auto fromFile = standin::readRequestLog(s_->options().requestLogPath);
  EXPECT_EQ(fromFile.size(), s_->requests().size());
  EXPECT_EQ(fromFile.back().path, "/tray-health");
  EXPECT_EQ(fromFile.back().header("X-VT-Local-Token"), s_->localToken());
}

// A rule with cut_after answers a status line and part of the body, then hangs up.
TEST_F(StandInTest, CutReplyEndsMidBody) {
  // cut_after 4 sends the status line and four bytes of the serialised {"ok":true}, which is {"ok,
  // then closes the connection.
  ASSERT_EQ(s_->loadScriptJson(Json::parse(R"({"rules": [{"server": "server", "method": "POST",
      "path": "/api/agent/vpn/networks/2/join", "status": 200, "body": {"ok": true}, "cut_after": 4}]})")),
            "");
  vt::CurlHttpClient client;
  vt::HttpRequest req;
  req.method = "POST";
  req.url = s_->serverURL() + "/api/agent/vpn/networks/2/join";
  req.timeout = std::chrono::seconds(5);
  const vt::HttpResponse resp = client.send(req);
  // The status arrived, but the cut body makes the response fail as a whole.
  EXPECT_FALSE(resp.ok());
  EXPECT_TRUE(resp.statusReceived);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"ok)");
  EXPECT_EQ(s_->requests("server", "/api/agent/vpn/networks/2/join").size(), 1u);
}

// Like the agent, the stand-in keeps a client's connection open across requests; switching the
// agent off still refuses that client at once, without waiting for the connection to go idle.
TEST_F(StandInTest, KeptConnectionsEndWhenTheAgentStops) {
  vt::CurlHttpClient client;
  vt::HttpRequest req;
  req.url = s_->agentBase() + "/status";
  req.timeout = std::chrono::seconds(5);
  ASSERT_EQ(client.send(req).status, 200);
  ASSERT_EQ(client.send(req).status, 200);

  // Switching the agent off must return well within the client's 5 s timeout, even with a
  // connection kept open.
  const auto start = std::chrono::steady_clock::now();
  s_->setAgentAnswering(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
      << "stopping waited for the kept connection";
  EXPECT_FALSE(client.send(req).ok()) << "answered on a kept connection while the agent is down";
  s_->setAgentAnswering(true);
  EXPECT_EQ(client.send(req).status, 200);
}

TEST_F(StandInTest, ScriptJsonDrivesTheSameSwitches) {
  // One script sets all four switches at once: a rule, server failure, a status patch and server
  // state.
  std::string err = s_->loadScriptJson(Json::parse(R"({
    "rules": [{"server": "agent", "method": "GET", "path": "/status", "status": 500, "body": {"agent_version": "9"}}],
    "server_failing": true,
    "status_patch": {"connected": false},
    "server_state": {"backup_now": {"status": "queued_offline"}}
  })"));
  ASSERT_EQ(err, "");
  auto st = agent("GET", "/status", "", "");
  EXPECT_EQ(st->status, 500);
  EXPECT_EQ(Json::parse(st->body)["agent_version"], "9");
  EXPECT_EQ(Json::parse(installFile("status.json"))["connected"], false);
  EXPECT_EQ(server("POST", "/api/agent/backup-now", "{}", s_->options().apiKey, "h")->status, 503);
  // This script has no rules, so the earlier /status rule is gone, and server_failing false lets
  // the backup state show.
  ASSERT_EQ(
      s_->loadScriptJson(Json::parse(
          R"({"server_failing": false, "server_state": {"backup_now": {"status": "queued_offline"}}})")),
      "");
  EXPECT_EQ(
      Json::parse(server("POST", "/api/agent/backup-now", "{}", s_->options().apiKey, "h")->body)["status"],
      "queued_offline");
  EXPECT_EQ(agent("GET", "/status", "", "")->status, 200) << "a new script replaces the rules";
  // An unknown server name, a non-boolean flag, a non-object patch and a non-object state are each
  // refused with an error.
  for (const char* bad :
       {R"({"rules": [{"server": "elsewhere", "path": "/x"}]})", R"({"server_failing": "yes"})",
        R"({"status_patch": [1]})", R"({"server_state": "none"})"}) {
    EXPECT_NE(s_->loadScriptJson(Json::parse(bad)), "") << bad;
  }
  EXPECT_EQ(
      Json::parse(server("POST", "/api/agent/backup-now", "{}", s_->options().apiKey, "h")->body)["status"],
      "queued_offline")
      << "a refused script changes nothing";
}

// The script is the whole of what is scripted: a key taken out of it gives its setting back,
// as it was before a script set it; what was set otherwise, or never scripted, stays.
TEST_F(StandInTest, AKeyLeftOutOfTheScriptStopsApplying) {
  const std::string key = s_->options().apiKey;
  // Reports "HTTP error" for a missing or non-200 reply, so a failing server can be told apart
  // from a status value.
  auto backupStatus = [&] {
    auto r = server("POST", "/api/agent/backup-now", "{}", key, "h");
    return r && r->status == 200 ? Json::parse(r->body).value("status", "") : "HTTP error";
  };
  auto networks = [&] { return Json::parse(server("GET", "/api/agent/vpn/networks", "", key, "h")->body); };
  const Json defaultNetworks = networks();
  const Json connected = Json::parse(installFile("status.json"))["connected"];
  // Set in-process, not by script, so no later script may undo it.
  s_->setServerState("messenger_notifications", Json::array({"set in-process"}));

  ASSERT_EQ(s_->loadScriptJson(Json::parse(R"({
    "agent_answering": false, "status_refreshing": false, "server_failing": true,
    "status_patch": {"connected": "patched"},
    "server_state": {"backup_now": {"status": "queued_offline"}, "vpn_networks": []}
  })")),
            "");
  EXPECT_FALSE(agent("GET", "/status", "", ""));
  EXPECT_EQ(Json::parse(installFile("status.json"))["connected"], "patched");
  EXPECT_EQ(backupStatus(), "HTTP error");

  // Rewritten with one key less at a time, as a person edits the file while the demo runs.
  ASSERT_EQ(s_->loadScriptJson(Json::parse(R"({
    "status_refreshing": false, "server_failing": false,
    "server_state": {"backup_now": {"status": "queued_offline"}}
  })")),
            "");
  EXPECT_EQ(agent("GET", "/status", "", "")->status, 200) << "agent_answering left out";
  EXPECT_EQ(Json::parse(installFile("status.json"))["connected"], connected) << "status_patch left out";
  EXPECT_EQ(backupStatus(), "queued_offline");
  EXPECT_EQ(networks(), defaultNetworks) << "vpn_networks left out";

  // An empty script drops every scripted key: backup_now returns to its built-in "queued", and
  // refreshing starts rewriting status.json again.
  ASSERT_EQ(s_->loadScriptJson(Json::object()), "");
  EXPECT_EQ(backupStatus(), "queued") << "server_state.backup_now left out";
  const std::string before = installFile("status.json");
  EXPECT_TRUE(vt::test::eventually([&] { return installFile("status.json") != before; }))
      << "status_refreshing left out";

  // A setting made in-process that no script named is not the script's to give back.
  auto messages = server("GET", "/api/agent/messenger/notifications", "", key, "h");
  ASSERT_TRUE(messages);
  EXPECT_NE(messages->body.find("set in-process"), std::string::npos) << messages->body;
}

}  // namespace
