// The ready sequence and the 5-second refresh loop.
#pragma once

namespace vt {
struct App;

void onReady(App& app);
void refreshLoop(App& app);
void startTrayPopupWatcher(App& app);
}  // namespace vt
