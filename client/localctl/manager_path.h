// Finding and starting the Agent Manager, a companion application installed beside the agent.
#pragma once

#include <string>

#include "base/runner.h"
#include "localctl/install_dir.h"

namespace localctl {

// The first existing candidate that is not a directory, or empty: VT_MANAGER_PATH, the
// application bundle, the install directory (when given), the tray's own folder.
// osName "darwin" or empty; no other system has candidates.
std::string ResolveManagerPath(const std::string& installDir, const std::string& osName,
                               const Host& host = {});

// Starts the Agent Manager without waiting for it, with "-path" and the normalised section when
// there is one. Returns "Vantor Agent Manager not found" or the start error; empty on success.
// runner: nullptr runs real processes.
std::string LaunchManager(const std::string& installDir, const std::string& osName,
                          const std::string& section, vt::CommandRunner* runner = nullptr,
                          const Host& host = {});

}  // namespace localctl
