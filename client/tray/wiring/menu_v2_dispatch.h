// The one table that maps a clicked server-driven node to the tray's handlers, with the fallback
// by the node's kind ("url", "ticket", "command") for actions the table does not know.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "features/menu/menu_v2.h"

namespace vt {

struct App;

struct MenuV2Route {
  const char* action;                    // compared byte for byte
  std::function<void(App&)> run;         // the handler
  const char* managerSection = nullptr;  // set: opens the Agent Manager there when it is installed
};

// The table, one row per action.
const std::vector<MenuV2Route>& menuV2Routes();

// Runs the node's handler on the caller's task and returns when it returns. Checks nothing
// (admin mode and confirmation are the caller's).
void dispatchMenuV2(App& app, const menuV2Node& node);
// The same against another table (tests).
void dispatchMenuV2With(App& app, const menuV2Node& node, const std::vector<MenuV2Route>& routes);

// The address a "url" node opens: a value starting with "/" goes below the configured server.
std::string menuV2NodeURL(App& app, const std::string& value);

}  // namespace vt
