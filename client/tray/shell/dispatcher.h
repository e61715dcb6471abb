#pragma once
namespace vt {
struct App;
// Serves every built-in item's clicks; returns only after Exit Tray (or when the context stops).
void handleClicks(App& app);
}  // namespace vt
