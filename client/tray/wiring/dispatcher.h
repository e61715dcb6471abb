// The click dispatcher of the built-in menu: one task waits on every clickable built-in item and
// starts each action on a task of its own.
#pragma once

#include <functional>
#include <vector>

#include "services/builtin_menu.h"

namespace vt {
struct App;

// One built-in item and what its click does.
struct ClickRoute {
  systray::Item BuiltinMenu::*item = nullptr;
  bool adminOnly = false;
  // Started on a background task. Empty: the item is not listened to, so its clicks are dropped
  // like those of a busy item.
  std::function<void(App&)> action;
  bool exit = false;  // Exit Tray: quits the tray loop and ends the dispatcher instead
};

// The routes of the built-in menu, in menu order.
const std::vector<ClickRoute>& builtinClickRoutes();

// Serves the routes' clicks until Exit Tray, a tray quit or the context's stop.
void serveClicks(App& app, const std::vector<ClickRoute>& routes);

// Serves every built-in item's clicks; returns only after Exit Tray (or when the context stops).
void handleClicks(App& app);
}  // namespace vt
