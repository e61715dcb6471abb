/*
 * Maps free text or a "vt-agent-manager:" link onto a manager section name. The text is trimmed
 * and lowercased, then the scheme, the outer slashes and any query or fragment are stripped. The
 * rest is looked up in the alias table, and an unlisted name passes through only when it is made
 * of plain characters.
 */
#include "localctl/deeplink.h"

#include <array>
#include <utility>

#include "base/textfmt.h"

namespace localctl {

namespace {

struct Alias {
  std::string_view input;
  std::string_view section;
};

// Scanned in order with exact comparison against the cleaned text, so inputs must be lowercase and
// slash-free; the array size must equal the entry count, so adding an alias means raising it.
constexpr std::array<Alias, 36> kAliases{{
    {"", ""},
    {"home", ""},
    {"open", ""},
    {"manager", ""},
    {"overview", ""},
    {"log", "logs"},
    {"logs", "logs"},
    {"log-viewer", "logs"},
    {"vpn", "settings"},
    {"network", "settings"},
    {"networks", "settings"},
    {"setting", "settings"},
    {"settings", "settings"},
    {"auth", "unlock"},
    {"admin", "unlock"},
    {"unlock", "unlock"},
    {"diag", "diagnostics"},
    {"tasks", "diagnostics"},
    {"diagnostics", "diagnostics"},
    {"about", "advanced"},
    {"audit", "advanced"},
    {"history", "advanced"},
    {"update", "advanced"},
    {"updates", "advanced"},
    {"self-update", "advanced"},
    {"actions-log", "advanced"},
    {"advanced", "advanced"},
    {"bundle", "support"},
    {"support", "support"},
    {"support-bundle", "support"},
    {"health", "watchdog"},
    {"recovery", "watchdog"},
    {"watchdog", "watchdog"},
    {"restart", "services"},
    {"service", "services"},
    {"services", "services"},
}};

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isPlainName(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string NormalizeManagerSection(std::string_view section) {
  std::string text = vt::toLower(vt::trimSpace(section));
  std::string_view s = text;
  constexpr std::string_view kLink = "vt-agent-manager://";
  constexpr std::string_view kScheme = "vt-agent-manager:";
  if (vt::hasPrefix(s, kLink)) s.remove_prefix(kLink.size());
  // Checked after the "//" form, so "vt-agent-manager:logs" also loses its scheme.
  if (vt::hasPrefix(s, kScheme)) s.remove_prefix(kScheme.size());
  s = trimSlashes(s);
  if (size_t cut = s.find_first_of("?#"); cut != std::string_view::npos) s = s.substr(0, cut);
  // A link such as "vt-agent-manager://logs/?tail=1" leaves a slash before its query.
  s = trimSlashes(s);
  for (const auto& a : kAliases) {
    // Empty text, for example a bare link, matches the "" entry and means the overview.
    if (a.input == s) return std::string(a.section);
  }
  // Lowercasing already happened, so only characters such as '/', '.' or blanks reject a name;
  // "logs/x" gives "".
  return isPlainName(s) ? std::string(s) : std::string();
}

}  // namespace localctl
