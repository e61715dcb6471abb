/*
 * Finds the Agent Manager executable by checking an ordered candidate list, the same way as the
 * Cleaning Agent, and starts it directly. A requested section is cleaned by
 * NormalizeManagerSection and passed as "-path" with that name only when it survives.
 */
#include "localctl/manager_path.h"

#include <vector>

#include "base/fileutil.h"
#include "localctl/deeplink.h"

namespace localctl {

std::string ResolveManagerPath(const std::string& installDir, const std::string& osName, const Host& host) {
  // An empty system name counts as darwin; any other name finds nothing.
  if (!osName.empty() && osName != "darwin") return {};
  std::vector<std::string> candidates;
  if (std::string env = host.Env("VT_MANAGER_PATH"); !env.empty()) candidates.push_back(env);
  // The bundle executable is placed under the root, e.g. "/r/Applications/Vantor Agent
  // Manager.app/Contents/MacOS/vt-agent-manager" with root "/r".
  candidates.push_back(vt::joinPath(host.Path("/Applications/Vantor Agent Manager.app"), "Contents/MacOS",
                                    "vt-agent-manager"));
  if (!installDir.empty()) candidates.push_back(vt::joinPath(installDir, "vt-agent-manager"));
  if (std::string self = host.ExecutableDir(); !self.empty()) {
    candidates.push_back(vt::joinPath(self, "vt-agent-manager"));
  }
  for (const auto& c : candidates) {
    // The first candidate that exists and is not a directory wins, so VT_MANAGER_PATH overrides
    // the rest.
    if (vt::isRegularFileOrOther(c)) return c;
  }
  return {};
}

std::string LaunchManager(const std::string& installDir, const std::string& osName,
                          const std::string& section, vt::CommandRunner* runner, const Host& host) {
  std::string path = ResolveManagerPath(installDir, osName, host);
  if (path.empty()) return "Vantor Agent Manager not found";
  vt::ExecRunner real;
  // A null runner uses a local ExecRunner that lives only for this call.
  vt::CommandRunner& run = runner ? *runner : real;
  vt::CommandSpec job;
  job.program = path;
  // The section reaches the manager only as one argument, and only as a plain name.
  if (std::string name = NormalizeManagerSection(section); !name.empty()) job.args = {"-path", name};
  return run.start(job);
}

}  // namespace localctl
