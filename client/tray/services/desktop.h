// Desktop helpers: open, reveal, clipboard, the session user.
#pragma once

#include <string>

namespace vt {
struct App;
struct AgentStatus;

void openURL(App& app, const std::string& url);
void openFile(App& app, const std::string& path);
void revealFile(App& app, const std::string& path);
void revealInFileManager(App& app, const std::string& path);
// Runs pbcopy with the text on standard input; returns its failure, empty on success.
std::string copyToClipboard(App& app, const std::string& text);
std::string traySessionUser(const AgentStatus& status, const std::string& fallback);
std::string currentTraySessionUser(App& app, const AgentStatus& status);
std::string fileURL(const std::string& path);
}  // namespace vt
