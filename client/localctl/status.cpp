/*
 * Reads the agent's status file, up to the agent-file size limit, and decodes its JSON into
 * AgentStatus. On a read or parse failure, only the prefixed error is set.
 */
#include "localctl/status.h"

#include "base/fileutil.h"

namespace localctl {

StatusFileResult ReadStatusFile(const std::string& path) {
  StatusFileResult out;
  std::string err;
  auto content = vt::readFileBounded(path, vt::kAgentFileMaxBytes, &err);
  if (!content) {
    out.error = "status file unreadable: " + err;
    return out;
  }
  AgentStatus st;
  if (std::string derr = vt::json::decode(*content, st); !derr.empty()) {
    out.error = "status file unparseable: " + derr;
    return out;
  }
  out.status = std::move(st);
  return out;
}

}  // namespace localctl
