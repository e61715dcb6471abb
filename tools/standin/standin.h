// A stand-in for the agent service and the management server, for tests and the demo.
//
// It serves, on loopback:
//  - the agent's loopback API ("/status" open to all; every other endpoint wants the
//    X-VT-Local-Token header holding the token of local-control.token);
//  - the management server's API under "/api/" (X-API-Key must match the configured key and an
//    X-Hostname header must be present, except on profile-photo downloads) and a few plain HTML
//    pages for the addresses it hands out;
// and keeps an install directory of agent files current as a running agent would (config.json,
// status.json refreshed every few seconds, local-control.token, tray_config.json, ...).
//
// Tests start it in-process on free ports:
//
//   standin::Options o;
//   o.installDir = dir.path();
//   o.agentPort = 0;                       // 0: any free port
//   standin::StandIn s(o);
//   s.start();                             // throws std::runtime_error when it cannot listen
//   s.script({"server", "GET", "/api/agent/vpn/networks", 500, "down"});
//   ... s.requests() ...
//
// Scripted replies (`Rule`) replace the built-in answer of an endpoint; a path ending in "*"
// matches by prefix; `times` > 0 uses a rule that many times. The same rules, and the switches
// below, can be given to the program through a JSON file that it re-reads when it changes
// (`loadScriptFile`, see README.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

using Json = nlohmann::json;

struct Options {
  std::string installDir;  // created when missing
  std::string host = "127.0.0.1";
  int agentPort = 48620;  // 0: a free port
  int serverPort = 0;     // 0: a free port
  std::string apiKey = "vt-standin-api-key";
  std::string hostname = "standin-mac";
  std::string localToken;                      // empty: a random one
  std::string adminPassword = "vantor-admin";  // its SHA-256 goes into tray_config.json
  std::string primaryUser = "demo";
  std::string agentVersion = "4.12.3";
  std::chrono::milliseconds statusEvery{2000};
  std::string requestLogPath;  // JSON lines, one per request; empty: none
  bool menuV2Active = false;   // the server switches its menu on
  bool writeFiles = true;      // false: leave the install directory alone
};

// One scripted reply.
struct Rule {
  std::string server;  // "agent" or "server"
  std::string method;  // "GET", "POST", ... or "*"
  std::string path;    // exact, or a prefix followed by "*"
  int status = 200;
  std::string body;
  int delayMs = 0;
  std::string contentType = "application/json";
  int times = 0;  // 0: for ever
  // >= 0: the reply announces the whole body but the connection closes after this many of its
  // bytes (a server that fails half way through a reply).
  int cutAfter = -1;
};

struct LoggedRequest {
  std::string server;  // "agent" or "server"
  std::string method;
  std::string path;   // as received (before collapsing doubled slashes)
  std::string query;  // the raw query text, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // what the stand-in answered (0: hung up)
  int64_t unixMillis = 0;
  int clientPort = 0;  // the client's end of the connection: requests on one connection share it

  // Header value by case-insensitive name; empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  Json toJson() const;
  static LoggedRequest fromJson(const Json& j);
};

// Reads a JSON-lines request log written by the program.
std::vector<LoggedRequest> readRequestLog(const std::string& path);

class StandIn {
 public:
  explicit StandIn(Options options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void start();
  void stop();

  int agentPort() const;
  int serverPort() const;
  std::string agentBase() const;  // "http://127.0.0.1:<agent port>"
  std::string serverURL() const;  // "http://127.0.0.1:<server port>"
  const Options& options() const;
  std::string localToken() const;
  std::string adminPasswordHash() const;  // lower-case hex SHA-256 of the admin password

  // --- scripting
  void script(Rule rule);
  void clearScripts();
  // false: the agent's port is closed (connection refused) until switched back on.
  void setAgentAnswering(bool on);
  // false: status.json is no longer rewritten, so its `updated` time goes stale.
  void setStatusRefreshing(bool on);
  // true: every "/api/" request of the server answers 503.
  void setServerFailing(bool on);
  // Keys merged into every status.json written from now on (a null value removes a key).
  void setStatusPatch(Json patch);
  // Replaces the server's reboot policy / network list / ticket summary / messenger list.
  void setServerState(const std::string& name, Json value);
  // A script file: {"rules": [...], "agent_answering": bool, "status_refreshing": bool,
  // "server_failing": bool, "status_patch": {...}, "server_state": {name: value}}. Each script
  // replaces the one before: its rules replace the rules, and a key (or server state name) that
  // the previous script set and this one leaves out goes back to what it was before a script set
  // it. Returns an error text, empty on success (then nothing of the script was taken).
  std::string loadScriptJson(const Json& doc);

  // --- request log
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(const std::string& server, const std::string& path) const;
  void clearRequests();

  // --- install directory
  void writeAllFiles();   // every agent file, as at start
  void writeStatusNow();  // status.json and netbird_status.json with fresh times
  // Writes (or replaces) one file below the install directory.
  void writeInstallFile(const std::string& name, const std::string& content);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
