// PLACEHOLDER: replaced by the implementation of this topic.
#include "base/runner.h"
namespace vt {
CommandResult ExecRunner::run(const CommandSpec&) { CommandResult r; r.error = "not available"; return r; }
std::string ExecRunner::start(const CommandSpec&) { return "not available"; }
}  // namespace vt
