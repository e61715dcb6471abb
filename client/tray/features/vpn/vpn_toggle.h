// The VPN's one-click actions: on/off, pause/resume through the agent, and copying its address.
#pragma once

#include <optional>
#include <string>

namespace vt {
struct App;
struct TrayNetbirdStatus;

// Paused by the user through the agent: suspended with a reason beginning "manual_bypass".
bool netbirdManuallyPaused(const std::optional<TrayNetbirdStatus>& status);

// Pauses a connected VPN, resumes a manually paused one, repairs one that is down.
void triggerNetbirdToggle(App& app);

// What the user asked for when the click was made; Auto decides from the status file.
enum class BypassIntent { Auto, Pause, Resume };
// Pauses or resumes NetBird routing through the agent's /netbird-bypass.
void triggerNetbirdBypass(App& app, BypassIntent intent = BypassIntent::Auto);
// The built-in Pause/Resume entry: acts on the title the entry showed when it was clicked.
void triggerNetbirdBypassFromMenu(App& app);

// Puts the machine's NetBird address on the clipboard.
void copyVPNIP(App& app);

}  // namespace vt
