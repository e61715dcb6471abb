// Notifications read back from the recorded osascript runs, and the endpoints of a tray whose
// agent is a scripted loopback server.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/loopback_server.h"

namespace vt::test {

struct Note {
  std::string title, text;
  bool operator==(const Note&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Note& n) {
  return os << "[" << n.title << "] " << n.text;
}

// Notifications posted through osascript (texts as escaped for AppleScript).
inline std::vector<Note> notes(RecordingRunner& runner) {
  std::vector<Note> out;
  const std::string head = "display notification \"";
  const std::string mid = "\" with title \"";
  for (const auto& c : runner.callsTo("osascript")) {
    if (c.job.args.size() != 2 || c.job.args[1].rfind(head, 0) != 0) continue;
    const std::string& s = c.job.args[1];
    size_t m = s.rfind(mid);
    out.push_back(
        {s.substr(m + mid.size(), s.size() - m - mid.size() - 1), s.substr(head.size(), m - head.size())});
  }
  return out;
}

inline Endpoints agentAt(const std::string& base) {
  Endpoints e;
  e.agentBase = base;
  return e;
}

}  // namespace vt::test
