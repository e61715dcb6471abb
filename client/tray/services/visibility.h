#pragma once
namespace vt {
struct App;
// Shows or hides built-in items by the tray policy and the admin state. Takes stateMu.
void applyVisibilityPolicy(App& app);
}  // namespace vt
