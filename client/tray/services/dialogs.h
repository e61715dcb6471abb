// Modal AppleScript dialogs. A cancelled dialog is a negative answer.
#pragma once

#include <string>
#include <vector>

namespace vt {
struct App;

struct DialogAnswer {
  std::string text;
  bool ok = false;
};

DialogAnswer promptPassword(App& app, const std::string& title, const std::string& prompt);
DialogAnswer promptInput(App& app, const std::string& title, const std::string& prompt,
                         const std::string& defaultAnswer);
DialogAnswer promptChoose(App& app, const std::string& title, const std::string& prompt,
                          const std::vector<std::string>& options, const std::string& defaultItem);
bool confirmDialog(App& app, const std::string& title, const std::string& message);
// Backslashes doubled first, then each double quote preceded by a backslash.
std::string escapeAppleScript(const std::string& text);
}  // namespace vt
