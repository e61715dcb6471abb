// What the self-service tests share: a configured tray context and readers of what reached the
// user (notifications posted through osascript, addresses handed to "open").
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fakes.h"

namespace vt::test {

inline std::string configFor(const std::string& url, const std::string& host = "mac-01",
                             const std::string& key = "k-1") {
  return json::Json({{"server_url", url}, {"api_key", key}, {"hostname", host}}).dump();
}

// The "display notification" scripts posted, in order.
inline std::vector<std::string> notices(TestApp& t) {
  std::vector<std::string> out;
  for (const auto& c : t.runner.callsTo("osascript"))
    out.push_back(c.job.args.size() > 1 ? c.job.args[1] : "");
  return out;
}

// The script of a notification with this title and text (no quotes or backslashes in them).
inline std::string notice(const std::string& title, const std::string& text) {
  return "display notification \"" + text + "\" with title \"" + title + "\"";
}

// Every argument list handed to "open".
inline std::vector<std::vector<std::string>> opened(TestApp& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : t.runner.callsTo("open")) out.push_back(c.job.args);
  return out;
}

}  // namespace vt::test
