// The library's reading of the agent's status.json (fewer fields than the tray's own record).
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace localctl {

struct AgentStatus {
  std::string agentVersion;
  std::string hostname;
  std::string serverURL;
  bool connected = false;
  std::string transport;
  std::string lastCheckin;
  int64_t uptimeSeconds = 0;
  std::string lanIP;
  std::string primaryUser;
  std::string os;
  std::string status;
  std::string state;
  std::string version;
  int64_t pid = 0;
  std::string updated;
  std::string message;
};

inline void decodeFields(vt::json::Fields& f, AgentStatus& s) {
  f("agent_version", s.agentVersion)("hostname", s.hostname)("server_url", s.serverURL)(
      "connected", s.connected)("transport", s.transport)("last_checkin", s.lastCheckin)(
      "uptime_seconds", s.uptimeSeconds)("lan_ip", s.lanIP)("primary_user", s.primaryUser)("os", s.os)(
      "status", s.status)("state", s.state)("version", s.version)("pid", s.pid)("updated", s.updated)(
      "message", s.message);
}

struct StatusFileResult {
  AgentStatus status;  // empty when error is set
  std::string error;   // "status file unreadable: ..." or "status file unparseable: ..."
  bool ok() const { return error.empty(); }
};

StatusFileResult ReadStatusFile(const std::string& path);

}  // namespace localctl
