/*
 * Finds other trays by running pgrep through the injected runner and turns its output into pids
 * other than this process. It sends each pid SIGTERM, waits the grace period once for all of them,
 * then sends SIGKILL to any that a null signal still reaches. The App overload uses the app's
 * runner with the default grace.
 */
#include "wiring/takeover.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "services/app.h"

namespace vt {
namespace {

// Splits the output on whitespace. Each field must be wholly a decimal number from 1 to INT_MAX
// and differ from self, else it is skipped. One leading '+' is dropped first because from_chars
// refuses it. Example: " 12 +34 abc 0 99\n" with self 99 gives [12, 34].
std::vector<int> parsePids(std::string_view out, int self) {
  std::vector<int> pids;
  size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < out.size()) {
    while (i < out.size() && isSpace(out[i])) ++i;
    size_t start = i;
    while (i < out.size() && !isSpace(out[i])) ++i;
    std::string_view field = out.substr(start, i - start);
    if (field.empty()) continue;
    if (field.front() == '+') field.remove_prefix(1);
    long long pid = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
    if (ec != std::errc() || end != field.data() + field.size()) continue;
    if (pid <= 0 || pid > INT_MAX || pid == self) continue;
    pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

std::string pidList(const std::vector<int>& pids) {
  std::string s = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(pids[i]);
  }
  return s + "]";
}

}  // namespace

std::vector<int> terminateOtherTrayInstances(CommandRunner& runner, std::chrono::milliseconds grace) {
  CommandSpec job;
  job.program = "pgrep";
  job.args = {"-x", trayProcessName};
  job.combineOutput = false;
  CommandResult res = runner.run(job);
  // A non-zero status includes "no process matched".
  if (!res.started || !res.ok() || res.exitCode != 0) return {};

  std::vector<int> pids = parsePids(res.output, static_cast<int>(::getpid()));
  for (int pid : pids) ::kill(pid, SIGTERM);
  if (pids.empty()) return pids;

  std::this_thread::sleep_for(grace);
  for (int pid : pids) {
    // Signal 0 only tests whether the process can still be signalled, so only those still present
    // after the grace get SIGKILL.
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  logf("single-instance: stopped duplicate vt-tray process(es): %s", pidList(pids).c_str());
  return pids;
}

void terminateOtherTrayInstances(App& app) { terminateOtherTrayInstances(app.runner); }

}  // namespace vt
