// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/desktop.h"

#include "app.h"

namespace vt {

// The open and reveal calls return without acting.
void openURL(App&, const std::string&) {}
void openFile(App&, const std::string&) {}
void revealFile(App&, const std::string&) {}
void revealInFileManager(App&, const std::string&) {}
// Reports the error "not available" rather than an empty success string.
std::string copyToClipboard(App&, const std::string&) { return "not available"; }
// Returns the fallback f unchanged, whatever the status holds.
std::string traySessionUser(const AgentStatus&, const std::string& f) { return f; }
std::string currentTraySessionUser(App&, const AgentStatus&) { return {}; }
std::string fileURL(const std::string& p) { return p; }

}  // namespace vt
