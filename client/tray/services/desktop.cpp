#include "services/desktop.h"

#include "services/app.h"
#include "base/fileutil.h"
#include "base/textfmt.h"

namespace vt {

namespace {

// pbcopy ends as soon as its input is read; the limit only keeps a hung one from holding the caller.
constexpr std::chrono::seconds kClipboardTimeout{10};

// "open" hands the item to the desktop and its result is never looked at.
void startOpen(App& app, std::vector<std::string> args) {
  CommandSpec job;
  job.program = "open";
  job.args = std::move(args);
  (void)app.runner.start(job);
}

bool keptInFilePath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

void openURL(App& app, const std::string& url) { startOpen(app, {url}); }

void openFile(App& app, const std::string& path) { startOpen(app, {path}); }

void revealFile(App& app, const std::string& path) { startOpen(app, {"-R", path}); }

void revealInFileManager(App& app, const std::string& path) { revealFile(app, path); }

std::string copyToClipboard(App& app, const std::string& text) {
  CommandSpec job;
  job.program = "pbcopy";
  job.input = text;
  job.timeout = kClipboardTimeout;
  const CommandResult r = app.runner.run(job);
  if (!r.ok()) return r.error;
  if (!r.started) return "pbcopy could not be started";
  if (r.exitCode != 0) return "exit status " + std::to_string(r.exitCode);
  return {};
}

std::string traySessionUser(const AgentStatus& status, const std::string& fallback) {
  std::string user = trimSpace(status.primaryUser);
  if (!user.empty()) return user;
  return trimSpace(fallback);
}

std::string currentTraySessionUser(App& app, const AgentStatus& status) {
  // USERNAME wins whenever it is set and not empty, even if it trims to nothing.
  std::string fallback = app.env.get("USERNAME");
  if (fallback.empty()) fallback = app.env.get("USER");
  return traySessionUser(status, fallback);
}

std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string cleaned = cleanPath(path);
  std::string out = "file://";
  for (unsigned char c : cleaned) {
    if (keptInFilePath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace vt
