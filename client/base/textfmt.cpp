// PLACEHOLDER: replaced by the implementation of this topic.
#include "base/textfmt.h"
namespace vt {
std::string quoteQ(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string durationString(std::chrono::nanoseconds) { return {}; }
std::optional<int64_t> parseRFC3339(std::string_view) { return std::nullopt; }
std::optional<int64_t> parseDateTimeUTC(std::string_view) { return std::nullopt; }
std::string rfc3339UTCNano(int64_t) { return {}; }
std::string rfc3339Local(int64_t) { return {}; }
std::string localTimeText(int64_t, const char*) { return {}; }
std::string byteCut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }
std::string queryEscape(std::string_view s) { return std::string(s); }
std::string pathEscape(std::string_view s) { return std::string(s); }
std::string trimSpace(std::string_view s) { return std::string(s); }
std::string toLower(std::string_view s) { return std::string(s); }
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
std::string hexLower(std::string_view) { return {}; }
}  // namespace vt
