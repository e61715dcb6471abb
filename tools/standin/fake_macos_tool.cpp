// One stand-in executable for the macOS programs this machine lacks (osascript, open, pbcopy,
// launchctl, screencapture, netbird, route). It is installed as symlinks named after them in
// <build>/standin-bin; the name it was called by says which program it plays.
//
// It never does anything real (no dialog, no reboot, no browser). It only:
//  1. appends one JSON line to the file named by VT_STANDIN_LOG (when set):
//       {"program":"osascript","args":["-e","display dialog ..."],"stdin":"","pid":123,"time_ms":...}
//  2. answers from the reply file named by VT_STANDIN_REPLIES (when set), a JSON object keyed by
//     program name; each value is one reply or a list of replies, the first that fits wins:
//       {"osascript": [{"match": "display dialog", "stdout": "button returned:OK", "exit": 0},
//                      {"match": "with hidden answer", "call": 2, "stderr": "User canceled. (-128)", "exit":
//                      1}],
//        "open": {"exit": 0}}
//     Reply keys: "match" (a text that must occur in the arguments joined by blanks, or in the
//     standard input), "call" (fits only the Nth call of this program, counted in the log from 1),
//     "stdout", "stderr", "exit" (default 0), "sleep_ms" (wait before answering).
//  3. without a fitting reply: exit 0; osascript prints "button returned:OK" for a
//     "display dialog" script; screencapture writes a small placeholder image to the path it is
//     given last, so that callers that look for the file find one; pgrep (linked only where a
//     test wants no other tray found, such as the end-to-end harness) finds nothing (exit 1).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Json = nlohmann::json;

namespace {

std::string baseName(const char* p) {
  std::string s = p ? p : "";
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Reads standard input when it is a pipe or file. A terminal, or a pipe that stays silent, is
// not waited on for long: the callers give /dev/null or the whole input at once.
std::string readStdin() {
  if (isatty(STDIN_FILENO)) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, out.empty() ? 500 : 2000);
    if (r <= 0) break;
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many calls of this program the log holds already (the current one not yet written).
int previousCalls(const std::string& logPath, const std::string& program) {
  if (logPath.empty()) return 0;
  std::ifstream in(logPath);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("program", "") == program) ++n;
  }
  return n;
}

void appendLog(const std::string& logPath, const std::string& line) {
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  (void)!write(fd, line.data(), line.size());
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = baseName(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string input = readStdin();
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;

  const char* logEnv = std::getenv("VT_STANDIN_LOG");
  const std::string logPath = logEnv ? logEnv : "";
  const int callNumber = previousCalls(logPath, program) + 1;
  if (!logPath.empty()) {
    Json entry{{"program", program},
               {"args", args},
               {"stdin", input},
               {"pid", static_cast<int>(getpid())},
               {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()}};
    appendLog(logPath, entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  }

  Json reply;
  if (const char* r = std::getenv("VT_STANDIN_REPLIES"); r && *r) {
    Json all = Json::parse(readFile(r), nullptr, false);
    if (all.is_object() && all.contains(program)) {
      Json candidates = all[program].is_array() ? all[program] : Json::array({all[program]});
      for (const auto& c : candidates) {
        if (!c.is_object()) continue;
        if (c.contains("match") && c["match"].is_string()) {
          std::string m = c["match"].get<std::string>();
          if (joined.find(m) == std::string::npos && input.find(m) == std::string::npos) continue;
        }
        if (c.contains("call") && c["call"].is_number_integer() && c["call"].get<int>() != callNumber)
          continue;
        reply = c;
        break;
      }
    }
  }

  if (reply.is_object()) {
    if (int ms = reply.value("sleep_ms", 0); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::cout << reply.value("stdout", "");
    std::cerr << reply.value("stderr", "");
    return reply.value("exit", 0);
  }

  if (program == "pgrep") return 1;
  if (program == "osascript" && joined.find("display dialog") != std::string::npos)
    std::cout << "button returned:OK\n";
  if (program == "screencapture" && !args.empty() && !args.back().empty() && args.back()[0] != '-') {
    std::ofstream out(args.back(), std::ios::binary);
    out << "\xff\xd8\xff\xe0 stand-in screenshot \xff\xd9";
  }
  return 0;
}
