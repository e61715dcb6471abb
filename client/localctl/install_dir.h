// Where the agent lives on this machine, and the local-control token it leaves there.
// The library keeps no state: every call looks at the environment and the file system afresh.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace localctl {

// How the library sees the machine. The defaults are the process environment and the real file
// system; tests (and the tray, which carries its own environment) pass their own.
struct Host {
  // Environment lookup; empty when unset. Unset member: std::getenv.
  std::function<std::string(const std::string&)> env;
  // Prefix for the fixed system locations ("/opt/vantor", "/Applications/..."); empty: "/".
  std::string root;
  // The running program's executable; empty: determined from the process.
  std::string selfExe;

  std::string Env(const std::string& name) const;
  // root + an absolute fixed location.
  std::string Path(std::string_view absolute) const;
  // Folder of the running executable, empty when it cannot be determined.
  std::string ExecutableDir() const;
};

// The running program's executable, empty when it cannot be determined.
std::string RunningExecutable();

// VT_INSTALL_DIR when set (unchanged), else "/opt/vantor" or the legacy "/opt/qmr", whichever
// holds a status.json file; "/opt/vantor" when neither does.
std::string DefaultInstallDir(const Host& host = {});

// "local-control.token" in dir, or in DefaultInstallDir() when dir is empty.
std::string LocalTokenPath(const std::string& dir, const Host& host = {});

// The token, trimmed; empty when the file cannot be read. A secret: never log, show or copy it.
std::string ReadLocalToken(const std::string& dir, const Host& host = {});

}  // namespace localctl
