// Shared inside the stand-in: its state, the default content of the agent's files and the built-in
// answers of both servers.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"

namespace standin {

// What a handler answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;
  int cutAfter = -1;  // see Rule::cutAfter
};

inline Reply jsonReply(int status, const Json& j) { return {status, j.dump(), "application/json", 0}; }
inline Reply textReply(int status, std::string text) {
  return {status, std::move(text), "text/plain; charset=utf-8", 0};
}
inline Reply htmlReply(std::string html) { return {200, std::move(html), "text/html; charset=utf-8", 0}; }

// A request as the built-in handlers see it: the path with doubled slashes collapsed.
struct Call {
  std::string method;
  std::string path;
  const httplib::Request* req = nullptr;
  std::string body;
};

// Time helpers.
int64_t nowUnix();
std::string rfc3339UTC(int64_t unixSeconds);
std::string sha256Hex(const std::string& data);
std::string randomHex(size_t bytes);
// A small opaque PNG (solid colour), for the profile photo.
std::string solidPNG(int size, uint8_t r, uint8_t g, uint8_t b);
// Writes through a temporary file in the same folder. Returns false on failure.
bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode);
std::string readWholeFile(const std::string& path, bool* ok = nullptr);

struct StandIn::Impl {
  explicit Impl(Options o);

  Options opt;
  std::string token;
  std::string adminHash;
  std::string photoPNG;
  int64_t startedUnix = 0;

  std::unique_ptr<httplib::Server> agentSrv, serverSrv;
  std::thread agentThread, serverThread, statusThread;
  int agentPort = 0, serverPort = 0;
  std::atomic<bool> stopping{false};
  bool running = false;

  // Guards everything below. Never held while sleeping or waiting on a peer.
  mutable std::mutex mu;
  std::condition_variable cv;  // wakes the status writer
  std::vector<Rule> rules;
  bool agentAnswering = true;
  bool statusRefreshing = true;
  bool serverFailing = false;
  Json statusPatch = Json::object();
  std::map<std::string, Json> serverState;
  // What the settings the current script holds were before a script first set them, keyed
  // "status_refreshing", "server_failing", "status_patch", "agent_answering" and
  // "server_state/<name>" (null: the name had no state): a key that leaves the script gets its
  // setting back.
  std::map<std::string, Json> beforeScript;
  std::vector<LoggedRequest> log;
  Json trayHealth = Json::object();   // last accepted /tray-health report
  Json lastCommands = Json::array();  // receipts of security actions
  int64_t nextCommandID = 1001;
  bool netbirdSuspended = false;
  Json drives = Json::array();  // clouddrive_status.json

  std::mutex agentControlMu;  // serialises switching the agent's listener off and on
  std::mutex fileMu;          // serialises writes into the install directory
  std::mutex statusWriteMu;   // one status write at a time, so a stale snapshot never lands last
  std::mutex logFileMu;       // serialises appends to the request log file

  // Servers.
  void startAgentServer(int port);
  void stopAgentServer();
  std::unique_ptr<httplib::Server> makeServer(const std::string& which);
  void serve(const std::string& which, const httplib::Request& req, httplib::Response& res);
  void record(LoggedRequest entry);

  // Built-in answers.
  Reply agentAnswer(const Call& c);
  Reply serverAnswer(const Call& c);
  std::string serverURL() const;

  // Agent files.
  Json statusDoc();   // status.json content (mu held by the caller)
  Json netbirdDoc();  // netbird_status.json content (mu held by the caller)
  Json* driveLocked(const std::string& id);  // the drive record with that id, or null (mu held)
  // Mount, unmount, reconnect and repair as an agent carries them out (drive_ops.cpp); false
  // when cmd is none of them.
  bool driveOperation(const std::string& cmd, Reply& reply);
  std::vector<std::thread> driveThreads;  // finishing drive operations; joined by stop()
  Json menuV2Doc(bool active);
  std::optional<Reply> menuAnswer(const Call& c);  // menu_api.cpp
  void writeFiles();
  // loopOnly: a write of the refresh loop, which stops once status_refreshing is off.
  void writeStatus(bool loopOnly = false);
  void writeJSONFile(const std::string& name, const Json& j, unsigned mode = 0644);
  void statusLoop();
};

}  // namespace standin
