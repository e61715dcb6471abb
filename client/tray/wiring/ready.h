// The ready sequence and the 5-second refresh loop.
#pragma once

namespace vt {
struct App;

// The tray library's ready callback, on a task of its own: the first face, the menu, the first
// status and the long-running loops (the two server pollers are started before, by the process
// start-up). It returns once every loop has started: a start the system refuses, the pollers'
// included, is tried again until it starts or the exit begins. Once the exit has begun (onExit)
// it starts nothing more.
void onReady(App& app);
// Sets every hook by which one feature reaches another or plugs into the shared services (the
// server-driven menu and the popover with their sections, the health report, the routes of
// agent commands, the legacy ticket entry, the About page's networks). Called first thing by
// onReady; tests that use the real features together call it on their own context.
void connectFeatures(App& app);
// Connects the server-driven menu with the features that draw into it or ask it to redraw (the
// VPN networks, photos, cloud drives). Part of connectFeatures; tests of the menu alone call it.
void wireMenuV2(App& app);
// One tick of the refresh loop: status, reboot policy, tray configuration, legacy menu,
// visibility and cloud-drive transitions.
void refreshTick(App& app);
void refreshLoop(App& app);
void startTrayPopupWatcher(App& app);
}  // namespace vt
