// One-shot self-service actions of the RMM menu: software catalogue, backup now, remote-access
// repair and the dashboard.
#pragma once

#include <string>

namespace vt {
struct App;

void doInstallApp(App& app);
void doBackupNow(App& app);
void doFixRemoteAccess(App& app);
void openDashboard(App& app);

// The helper file named by the agent's remote-access reply, resolved: empty unless it is a
// document (not a program) lying inside the agent's install directory.
std::string checkedHelperFile(const std::string& installDir, const std::string& named);

}  // namespace vt
