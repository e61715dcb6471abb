// The Go-compatible text formats: RFC 3339 and date-time parsing, duration and quoting texts.
// Beyond not crashing: a parsed time formats back to a text that parses to the same instant, and
// a quoted text is one line of printable characters.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/textfmt.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = vt::fuzz::text(data, size);

  if (auto t = vt::parseRFC3339(s)) {
    const std::string back = vt::rfc3339UTCNano(*t);
    auto again = vt::parseRFC3339(back);
    if (!again || *again != *t) std::abort();
    (void)vt::durationString(std::chrono::nanoseconds(*t));
    (void)vt::rfc3339Local(*t / 1'000'000'000);
  }
  if (auto t = vt::parseDateTimeUTC(s)) (void)vt::rfc3339UTCNano(*t);

  const std::string q = vt::quoteQ(s);
  for (unsigned char c : q)
    if (c < 0x20 || c == 0x7f) std::abort();

  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    (void)vt::durationString(std::chrono::nanoseconds(n));
    (void)vt::rfc3339UTCNano(n);
    (void)vt::rfc3339Local(n / 1'000'000'000);  // the program formats seconds of such a time
  }
  (void)vt::queryEscape(s);
  (void)vt::pathEscape(s);
  (void)vt::trimSpace(s);
  return 0;
}
