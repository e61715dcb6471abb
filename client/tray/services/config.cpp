#include "services/config.h"

#include <mutex>
#include <string>

#include "services/app.h"
#include "base/digest.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"

namespace vt {

namespace {

// One key decoded on its own: a value of the wrong type is skipped, so it costs only its own
// field and the other keys of the document still apply (the agent's writer and ours may drift
// apart by one field without the whole server configuration going dark).
template <class T>
void decodeKeyTolerant(const json::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  T value{};
  std::string err;
  if (json::decodeValue(*it, value, err)) out = std::move(value);
}

// Overlays the keys present in text onto cfg. Text that is not JSON, or not an object, changes
// nothing.
void overlayAgentConfig(const std::string& text, AgentConfig& cfg) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return;
  decodeKeyTolerant(*doc, "server_url", cfg.serverURL);
  decodeKeyTolerant(*doc, "api_key", cfg.apiKey);
  decodeKeyTolerant(*doc, "hostname", cfg.hostname);
}

}  // namespace

void loadConfig(App& app) {
  std::lock_guard lock(app.stateMu);
  auto text = readFileBounded(app.paths.configPath, kAgentFileMaxBytes);
  if (!text) return;
  overlayAgentConfig(*text, app.agentConfig);
}

AgentConfig getConfig(App& app) {
  std::lock_guard lock(app.stateMu);
  // Every server call asks: the file is decoded again only when it changed.
  if (app.configFile.unchanged(app.paths.configPath, app.clock.mono())) return app.agentConfig;
  auto text = readFileBounded(app.paths.configPath, kAgentFileMaxBytes);
  // The agent rewrites the file now and then; a moment without it must not unconfigure the tray.
  if (!text) return app.agentConfig;
  AgentConfig fresh;
  overlayAgentConfig(*text, fresh);
  text.reset();
  app.agentConfig = std::move(fresh);
  return app.agentConfig;
}

void loadTrayConfig(App& app) {
  if (app.tickFiles.trayConfig.unchanged(app.paths.trayConfigPath, app.clock.mono())) return;
  auto text = readFileBounded(app.paths.trayConfigPath, kAgentFileMaxBytes);
  if (!text) return;

  std::string digest = sha256Hex(*text);
  if (digest == app.lastTrayConfigHash) return;
  // Stored before decoding, so that one bad content is reported once and not on every tick.
  app.lastTrayConfigHash = digest;

  TrayConfig fresh;
  std::string err = json::decode(*text, fresh);
  if (!err.empty()) {
    logf("Failed to parse tray_config.json: %s", err.c_str());
    return;
  }
  std::lock_guard lock(app.stateMu);
  app.trayConfig = std::move(fresh);
}

}  // namespace vt
