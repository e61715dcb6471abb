// Where the tray keeps its log, as the support bundle looks for it.
#pragma once

#include <string>

namespace localctl {

// home/.vt-agent/tray.log; installDir/logs/tray.log when home is empty.
std::string TrayLogPath(const std::string& installDir, const std::string& home);

}  // namespace localctl
