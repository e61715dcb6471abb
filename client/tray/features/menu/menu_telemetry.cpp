#include "features/menu/menu_telemetry.h"

#include "services/app.h"
#include "base/ticker.h"
#include "features/menu/menu_v2.h"
#include "services/server_post.h"

namespace vt {

std::string menuClickKey(const menuV2Node& node) { return node.action.empty() ? node.key : node.action; }

void recordMenuClick(App& app, const menuV2Node& node) {
  const std::string key = menuClickKey(node);
  if (key.empty()) return;
  std::lock_guard lock(app.stateMu);
  ++app.menuV2.clickCounts[key];
}

void reportMenuClicks(App& app) {
  std::map<std::string, int64_t> snapshot;
  {
    std::lock_guard lock(app.stateMu);
    if (app.menuV2.clickCounts.empty()) return;
    snapshot.swap(app.menuV2.clickCounts);
  }
  std::map<std::string, std::string> body;
  for (const auto& [key, count] : snapshot) body[key] = std::to_string(count);

  const PostReply reply = postJSON(app, "/api/agent/menu/telemetry", body);
  // A server that stored the counts may answer 204 or an empty 200: that is delivered too.
  // Merging those counts back would send them again and again.
  if (reply.ok() || (reply.status >= 200 && reply.status < 300)) return;

  std::lock_guard lock(app.stateMu);
  for (const auto& [key, count] : snapshot) app.menuV2.clickCounts[key] += count;
}

void menuClickReporter(App& app) {
  // Ticks missed while a report ran are dropped, not queued.
  runTicker(app.clock, app.stop, app.intervals.telemetry, app.intervals.telemetry, MissedTicks::OneAtOnce,
            [&app] { reportMenuClicks(app); });
}

}  // namespace vt
