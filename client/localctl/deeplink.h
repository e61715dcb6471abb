// Agent Manager sections: names, aliases and "vt-agent-manager://" deep links.
#pragma once

#include <string>
#include <string_view>

namespace localctl {

// One of "", "logs", "settings", "unlock", "diagnostics", "advanced", "support", "watchdog",
// "services"; an unknown name made only of [a-z0-9_-] passes through; anything else is "".
std::string NormalizeManagerSection(std::string_view section);

}  // namespace localctl
