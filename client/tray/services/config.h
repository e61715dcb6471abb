// The agent's configuration (config.json) and the tray policy (tray_config.json).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace vt {

struct App;

struct AgentConfig {
  std::string serverURL;  // server_url
  std::string apiKey;     // api_key: a credential, never logged or shown
  std::string hostname;   // hostname
};

inline void decodeFields(json::Fields& f, AgentConfig& c) {
  f("server_url", c.serverURL)("api_key", c.apiKey)("hostname", c.hostname);
}

struct TrayConfig {
  std::string adminPasswordHash;  // admin_password_hash
  bool hideExitForUsers = false;  // hide_exit_for_users
  std::optional<std::map<std::string, bool>> builtinVisibility;  // builtin_visibility (may be absent)
  std::string pulledAt;           // pulled_at
};

inline void decodeFields(json::Fields& f, TrayConfig& c) {
  f("admin_password_hash", c.adminPasswordHash)("hide_exit_for_users", c.hideExitForUsers)(
      "builtin_visibility", c.builtinVisibility)("pulled_at", c.pulledAt);
}

void loadConfig(App& app);
// config.json as it is now: read and decoded again when the file changed since the last call (see
// base/file_memo.h), else the record decoded then. The caller must not hold stateMu.
AgentConfig getConfig(App& app);
void loadTrayConfig(App& app);

}  // namespace vt
