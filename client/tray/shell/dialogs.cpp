// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/dialogs.h"

#include "app.h"

namespace vt {

// Each prompt returns a default-constructed DialogAnswer, whatever its title, message or choices.
DialogAnswer promptPassword(App&, const std::string&, const std::string&) { return {}; }
DialogAnswer promptInput(App&, const std::string&, const std::string&, const std::string&) { return {}; }
DialogAnswer promptChoose(App&, const std::string&, const std::string&, const std::vector<std::string>&, const std::string&) { return {}; }
// Answers false, so a caller that waits for confirmation does not go ahead.
bool confirmDialog(App&, const std::string&, const std::string&) { return false; }
// Returns its argument as given.
std::string escapeAppleScript(const std::string& t) { return t; }

}  // namespace vt
