/*
 * Finds the Cleaning Agent's executable by checking a fixed, ordered list of candidates, then
 * starts it through a command runner. Starting goes through the bundle with /usr/bin/open when the
 * found path is the bundle executable, and runs the file directly otherwise.
 */
#include "localctl/cleaner_path.h"

#include <vector>

#include "base/fileutil.h"

namespace localctl {

namespace {

constexpr const char* kCleanerBundle = "/Applications/VT Cleaning Agent.app";
constexpr const char* kCleanerBundleExe = "/Applications/VT Cleaning Agent.app/Contents/MacOS/vt-cleaner";

// An empty name counts as darwin, so callers that pass no system name still search.
bool isDarwin(const std::string& osName) { return osName.empty() || osName == "darwin"; }

}  // namespace

std::string ResolveCleanerPath(const std::string& installDir, const std::string& osName, const Host& host) {
  if (!isDarwin(osName)) return {};
  std::vector<std::string> candidates;
  // The environment variable is checked first, so it wins over every fixed location.
  if (std::string env = host.Env("VT_CLEANER_PATH"); !env.empty()) candidates.push_back(env);
  candidates.push_back(host.Path(kCleanerBundleExe));
  candidates.push_back(host.Path("/usr/local/bin/vt-cleaner"));
  if (!installDir.empty()) candidates.push_back(vt::joinPath(installDir, "vt-cleaner"));
  if (std::string self = host.ExecutableDir(); !self.empty())
    candidates.push_back(vt::joinPath(self, "vt-cleaner"));
  for (const auto& c : candidates) {
    // Order decides: the first candidate that exists and is not a directory is returned, even if a
    // later one would also exist.
    if (vt::isRegularFileOrOther(c)) return c;
  }
  return {};
}

std::string LaunchCleaner(const std::string& installDir, const std::string& osName, vt::CommandRunner* runner,
                          const Host& host) {
  std::string path = ResolveCleanerPath(installDir, osName, host);
  if (path.empty()) return "VT Cleaning Agent not found";
  vt::ExecRunner real;
  // A null runner uses a local ExecRunner that lives only for this call.
  vt::CommandRunner& run = runner ? *runner : real;
  vt::CommandSpec job;
  // Exact string match with the root applied: with root "/r", "/r/Applications/VT Cleaning
  // Agent.app/Contents/MacOS/vt-cleaner" is opened as "/r/Applications/VT Cleaning Agent.app".
  if (path == host.Path(kCleanerBundleExe)) {
    // Started as an application bundle so that macOS gives it a proper app session.
    job.program = "/usr/bin/open";
    job.args = {"-a", host.Path(kCleanerBundle)};
  } else {
    job.program = path;
  }
  // The runner's start text is returned as is; empty means started.
  return run.start(job);
}

}  // namespace localctl
