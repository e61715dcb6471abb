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
//  3. without a fitting reply: exit 0; osascript answers as a person pressing OK would:
//     "button returned:OK" for a "display dialog" script, followed by ", text returned:" and the
//     dialog's default answer when it asks for text (so a password prompt, whose default answer is
//     empty, gets an empty one), and the first entry for a "choose from list" script ("false", as
//     on Cancel, when the list is empty); screencapture writes a small placeholder image to the
//     path it is given last, so that callers that look for the file find one; pgrep (linked only
//     where a test wants no other tray found, such as the end-to-end harness) finds nothing (exit 1).
//  4. only when VT_STANDIN_DESKTOP is "1" and there is a display (DISPLAY or WAYLAND_DISPLAY), and
//     no reply fits: osascript also shows a "display notification" on the desktop and asks a
//     "choose from list" with a real chooser, through the Qt helper vt-standin-desktop beside this
//     program (VT_STANDIN_DESKTOP_HELPER names another). The notification does not wait for its
//     window; the chooser's answer is printed, or the first entry when the helper cannot run. The
//     demo switches this on; tests never do, so that nothing waits for a person.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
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

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One string literal of an AppleScript, its escapes undone, with the bare words before it
// ("with title", ",", "choose from list {"), trimmed.
struct Literal {
  std::string lead;
  std::string text;
};

std::vector<Literal> scriptLiterals(const std::string& script) {
  std::vector<Literal> out;
  std::string lead;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '"') {
      lead += script[i];
      continue;
    }
    std::string text;
    for (++i; i < script.size() && script[i] != '"'; ++i) {
      if (script[i] == '\\' && i + 1 < script.size()) {
        const char c = script[++i];
        text += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      } else {
        text += script[i];
      }
    }
    out.push_back({trim(lead), std::move(text)});
    lead.clear();
  }
  return out;
}

// The script osascript runs: the text after -e, else its standard input.
std::string scriptOf(const std::vector<std::string>& args, const std::string& input) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-e") return args[i + 1];
  return input;
}

struct Notice {
  std::string title, text;
};

// display notification "text" with title "title"
std::optional<Notice> parseNotice(const std::string& script) {
  const auto lits = scriptLiterals(script);
  if (lits.empty() || lits[0].lead != "display notification") return std::nullopt;
  Notice n{"", lits[0].text};
  for (size_t i = 1; i < lits.size(); ++i)
    if (endsWith(lits[i].lead, "with title")) n.title = lits[i].text;
  return n;
}

struct ListChoice {
  std::vector<std::string> options;
  std::string title, prompt, defaultItem;
};

// display dialog "p" with title "t" default answer "20" buttons {...}: the default answer, or
// nothing for a dialog that asks for no text.
std::optional<std::string> dialogDefaultAnswer(const std::string& script) {
  for (const auto& lit : scriptLiterals(script))
    if (endsWith(lit.lead, "default answer")) return lit.text;
  return std::nullopt;
}

// choose from list {"a", "b"} with title "t" with prompt "p" default items {"a"}
std::optional<ListChoice> parseListChoice(const std::string& script) {
  if (trim(script).rfind("choose from list", 0) != 0) return std::nullopt;
  const auto lits = scriptLiterals(script);
  ListChoice c;
  size_t i = 0;
  for (; i < lits.size() && lits[i].lead == (i == 0 ? "choose from list {" : ","); ++i)
    c.options.push_back(lits[i].text);
  for (; i < lits.size(); ++i) {
    if (endsWith(lits[i].lead, "with title"))
      c.title = lits[i].text;
    else if (endsWith(lits[i].lead, "with prompt"))
      c.prompt = lits[i].text;
    else if (endsWith(lits[i].lead, "default items {"))
      c.defaultItem = lits[i].text;
  }
  return c;
}

bool desktopShown() {
  const char* on = std::getenv("VT_STANDIN_DESKTOP");
  if (!on || std::string(on) != "1") return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::string desktopHelper() {
  if (const char* h = std::getenv("VT_STANDIN_DESKTOP_HELPER"); h && *h) return h;
  // Called through a link named after the program it plays: the helper sits beside the target.
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "vt-standin-desktop";
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Starts the helper on its own, with nothing of ours open: the tray reads osascript's output
// until every copy of the pipe is closed, and a notification must not wait for its window.
void startDetached(std::vector<std::string> args) {
  std::vector<char*> argv = argvOf(args);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// Runs the helper and returns what it prints, or nothing when it fails. It stays in our process
// group, so a caller that gives up on the dialog ends the chooser with us.
std::optional<std::string> runHelper(std::vector<std::string> args) {
  std::vector<char*> argv = argvOf(args);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// osascript's answers where no reply fits: a dialog is OKed with its default answer, a list
// choice takes its first entry (or, on the desktop, what the person chose), a notification is
// shown on the desktop if any.
void answerScript(const std::string& script) {
  const bool desktop = desktopShown();
  if (auto choice = parseListChoice(script)) {
    if (desktop) {
      std::vector<std::string> args = {desktopHelper(), "choose", choice->title, choice->prompt,
                                       choice->defaultItem};
      args.insert(args.end(), choice->options.begin(), choice->options.end());
      if (auto answer = runHelper(std::move(args))) {
        std::cout << *answer;
        return;
      }
    }
    std::cout << (choice->options.empty() ? "false" : choice->options.front()) << "\n";
    return;
  }
  if (script.find("display dialog") != std::string::npos) {
    std::cout << "button returned:OK";
    if (auto answer = dialogDefaultAnswer(script)) std::cout << ", text returned:" << *answer;
    std::cout << "\n";
    return;
  }
  if (desktop) {
    if (auto notice = parseNotice(script))
      startDetached({desktopHelper(), "notify", notice->title, notice->text});
  }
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
  if (program == "osascript") answerScript(scriptOf(args, input));
  if (program == "screencapture" && !args.empty() && !args.back().empty() && args.back()[0] != '-') {
    std::ofstream out(args.back(), std::ios::binary);
    out << "\xff\xd8\xff\xe0 stand-in screenshot \xff\xd9";
  }
  return 0;
}
