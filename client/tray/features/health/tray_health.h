// The tray's health reports to the agent, with a fallback merge into status.json, and the watchdog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vt {
struct App;

// The body of a report; encoded with its keys in this order.
struct trayHealthPayload {
  std::string trayVersion;        // tray_version
  int64_t trayPid = 0;            // tray_pid
  int64_t trayStartedAt = 0;      // tray_started_at (Unix seconds)
  bool watchdogIncluded = false;  // watchdog_included
  bool watchdogOK = true;         // watchdog_ok
};
std::string encodeTrayHealthPayload(const trayHealthPayload& p);

// Reports to url (the agent's /tray-health); when the agent does not take it, merges the key
// facts into the status file at statusPath. Safe to call with stateMu held (the status refresh
// does) and without any lock (the watchdog).
void mergeTrayHealthIntoStatusAt(App& app, const std::string& url, const std::string& statusPath,
                                 bool watchdogIncluded);
// POSTs the payload with the local-control token, 500 ms for the whole exchange. Returns an
// error text, empty on a 2xx reply.
std::string postTrayHealth(App& app, const std::string& url, const trayHealthPayload& payload);
// Sets tray_pid, tray_started_at (and watchdog_ok when included) in the status file through a
// temporary file and a rename; every other key keeps its value.
void mergeTrayHealthIntoStatusFile(App& app, const std::string& path, bool watchdogIncluded);
// Logs a failed write of the status file once per episode.
void logTrayHealthWriteFailure(App& app, const std::string& error);

// Runs for the life of the process when VT_TRAY_WATCHDOG is "1"; ends at once otherwise. After
// three failed probes in a row it runs restartAgent (the tray's agent restart).
void trayWatchdogLoop(App& app, std::function<void()> restartAgent);
}  // namespace vt
