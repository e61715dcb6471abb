// The ready sequence and the 5-second refresh loop.
#pragma once

namespace vt {
struct App;

void onReady(App& app);
// Connects the server-driven menu with the features that draw into it or ask it to redraw (the
// VPN networks, photos, cloud drives). Called first thing by onReady.
void wireMenuV2(App& app);
void refreshLoop(App& app);
void startTrayPopupWatcher(App& app);
}  // namespace vt
