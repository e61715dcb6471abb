/*
 * Resolves machine-dependent locations through Host, whose env, root and selfExe members let
 * callers replace the environment, the file system prefix and the executable path.
 * DefaultInstallDir picks the install folder from the environment or from which fixed folder holds
 * status.json. The token path and the token read are built on that folder.
 */
#include "localctl/install_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/fileutil.h"
#include "base/textfmt.h"

namespace localctl {

std::string Host::Env(const std::string& name) const {
  // A supplied lookup replaces getenv entirely and must return empty for unset names.
  if (env) return env(name);
  // The program never changes its own environment after start-up.
  const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  return v ? std::string(v) : std::string();
}

std::string Host::Path(std::string_view absolute) const {
  if (root.empty()) return std::string(absolute);
  return vt::joinPath(root, absolute);
}

std::string RunningExecutable() {
  std::error_code ec;
  // Any error reading the link, including its absence, gives an empty string.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return ec ? std::string() : exe;
}

std::string Host::ExecutableDir() const {
  // A set selfExe is used as is, without checking that it exists.
  const std::string exe = selfExe.empty() ? RunningExecutable() : selfExe;
  if (exe.empty()) return {};
  return vt::dirName(exe);
}

std::string DefaultInstallDir(const Host& host) {
  if (std::string dir = host.Env("VT_INSTALL_DIR"); !dir.empty()) return dir;
  std::string current = host.Path("/opt/vantor");
  // The current folder is preferred when both hold status.json.
  if (vt::isRegularFileOrOther(vt::joinPath(current, "status.json"))) return current;
  std::string legacy = host.Path("/opt/qmr");
  if (vt::isRegularFileOrOther(vt::joinPath(legacy, "status.json"))) return legacy;
  // With neither marked, the current folder is returned even if it does not exist.
  return current;
}

std::string LocalTokenPath(const std::string& dir, const Host& host) {
  return vt::joinPath(dir.empty() ? DefaultInstallDir(host) : dir, "local-control.token");
}

std::string ReadLocalToken(const std::string& dir, const Host& host) {
  // The read is capped at kTokenFileMaxBytes; a failed read gives an empty token.
  auto content = vt::readFileBounded(LocalTokenPath(dir, host), vt::kTokenFileMaxBytes);
  if (!content) return {};
  // Trimming drops the trailing newline that a token file usually ends with.
  return vt::trimSpace(*content);
}

}  // namespace localctl
