/*
 * Chooses the tray log path: under the home's .vt-agent folder, else the install directory's logs
 * folder.
 */
#include "localctl/logs.h"

#include "base/fileutil.h"

namespace localctl {

std::string TrayLogPath(const std::string& installDir, const std::string& home) {
  if (home.empty()) return vt::joinPath(installDir, "logs", "tray.log");
  return vt::joinPath(home, ".vt-agent", "tray.log");
}

}  // namespace localctl
