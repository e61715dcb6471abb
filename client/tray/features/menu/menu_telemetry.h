// Click counts of the server-driven menu, reported to the management server every 10 minutes.
#pragma once

#include <map>
#include <string>

namespace vt {

struct App;
struct menuV2Node;

// The node's click key: its action, else its key; empty when it has neither (not counted).
std::string menuClickKey(const menuV2Node& node);
// Adds one to the node's count. Takes stateMu.
void recordMenuClick(App& app, const menuV2Node& node);
// Sends the counts gathered since the last delivered report, once. Any 2xx reply delivers them;
// on a failure they are merged back into the counts kept meanwhile.
void reportMenuClicks(App& app);
// Reports every telemetry interval (10 minutes), first one interval after the start.
void menuClickReporter(App& app);

}  // namespace vt
