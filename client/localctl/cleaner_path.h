// Finding and starting the Cleaning Agent, a companion application installed beside the agent.
#pragma once

#include <string>

#include "base/runner.h"
#include "localctl/install_dir.h"

namespace localctl {

// The first existing candidate that is not a directory, or empty: VT_CLEANER_PATH, the
// application bundle, /usr/local/bin, the install directory (when given), the tray's own folder.
// osName "darwin" or empty; no other system has candidates.
std::string ResolveCleanerPath(const std::string& installDir, const std::string& osName,
                               const Host& host = {});

// Starts the Cleaning Agent without waiting for it (the application bundle through "open -a").
// Returns "VT Cleaning Agent not found" or the start error; empty on success.
// runner: nullptr runs real processes.
std::string LaunchCleaner(const std::string& installDir, const std::string& osName,
                          vt::CommandRunner* runner = nullptr, const Host& host = {});

}  // namespace localctl
