// Modal AppleScript dialogs. A cancelled dialog is a negative answer. Every text is cut to what a
// dialog can show (see dialogMessage), the caller's own texts too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt {
struct App;

struct DialogAnswer {
  std::string text;
  bool ok = false;
};

DialogAnswer promptPassword(App& app, const std::string& title, const std::string& prompt);
// A default answer that had to be cut, left as offered, is answered whole.
DialogAnswer promptInput(App& app, const std::string& title, const std::string& prompt,
                         const std::string& defaultAnswer);
// The option chosen comes back whole, as the caller gave it, however its entry was shown (cut, or
// numbered apart from another cut to the same text). Options too many for one dialog are offered
// in pages, each but the last ending in "More…".
DialogAnswer promptChoose(App& app, const std::string& title, const std::string& prompt,
                          const std::vector<std::string>& options, const std::string& defaultItem);
bool confirmDialog(App& app, const std::string& title, const std::string& message);
// A message as every dialog shows it: its lines kept, control characters and invalid UTF-8
// replaced, cut with "…" to a length a dialog can show and one osascript argument can hold. For a
// dialog scripted elsewhere (the About text); the four above apply it themselves.
std::string dialogMessage(std::string_view text);
// Backslashes doubled first, then each double quote preceded by a backslash.
std::string escapeAppleScript(const std::string& text);
}  // namespace vt
