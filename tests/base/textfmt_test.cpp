/*
 * Checks the text and time helpers: quoting and log escaping of arbitrary bytes, duration text,
 * RFC 3339 parsing and formatting in UTC and in the local zone, byte cuts, control-character
 * detection, one-line excerpts, URL query and path escaping, and small string utilities. Each test
 * is a table of input and expected output run through one or two functions. The RFC 3339 cases
 * also parse formatted text back, so formatting and parsing must agree to the nanosecond. The
 * LocalZone fixture changes TZ for a test and puts back the old value, or its absence, afterwards.
 */
#include "base/textfmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(QuoteQ, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"forged\r\n2026/01/01 00:00:00 ok", R"("forged\r\n2026/01/01 00:00:00 ok")"},
      {"\a\b\f\t\v", R"("\a\b\f\t\v")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},  // héllo 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                                            // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"cut \xc3", R"("cut \xc3")"},                  // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // NEL
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteQ(c.in), c.want) << c.want;
    // The log form: the same escapes, no quotes around them.
    EXPECT_EQ(logText(c.in), c.want.substr(1, c.want.size() - 2)) << c.want;
  }
}

// Below one second a single unit is used with trailing fraction zeros dropped; from one second up
// the text is hours, minutes and seconds, and zero minutes or seconds stay ("5m0s"). INT64_MAX ns
// is 9223372036 s plus a fraction, which is 2562047 h and 2836 s, or 47 m 16 s; the INT64_MIN case
// is one nanosecond larger in size, so negation must not overflow.
TEST(DurationString, MatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {5min, "5m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-3s, "-3s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationString(c.d), c.want) << c.want;
}

// Nanoseconds per second; the cases write seconds since the epoch times kSec.
constexpr int64_t kSec = 1'000'000'000;

// The parser gives nanoseconds since the epoch or nullopt. It needs an uppercase T and Z, a colon
// in the offset, real calendar days, hours under 24, minutes and seconds under 60, and offsets
// under 24 hours. Fraction digits past nine are cut, not rounded. An offset is subtracted:
// 11:20:05-07:30 plus 7:30 gives 18:50:05 UTC. The range edges are INT64_MAX and INT64_MIN
// nanoseconds: adding one minute via -00:01 passes the top, and :43 is -9223372037 s, below
// INT64_MIN's -9223372036.85 s.
TEST(RFC3339, Parse) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2026-12-12T18:50:05Z", 1797101405 * kSec},
      {"2026-12-12T18:50:05.5Z", 1797101405 * kSec + 500'000'000},
      {"2026-12-12T18:50:05.123456789Z", 1797101405 * kSec + 123'456'789},
      {"2026-12-12T18:50:05.1234567891Z", 1797101405 * kSec + 123'456'789},  // below a nanosecond
      {"2026-12-12T20:50:05+02:00", 1797101405 * kSec},
      {"2026-12-12T11:20:05.25-07:30", 1797101405 * kSec + 250'000'000},
      {"2024-02-29T00:00:00Z", 1709164800 * kSec},
      {"1969-07-20T20:17:40Z", -14182940 * kSec},
      {"1970-01-01T00:00:00Z", 0},
      {"", std::nullopt},
      {"2026-12-12", std::nullopt},
      {"2026-12-12T18:50:05", std::nullopt},
      {"2026-12-12 18:50:05Z", std::nullopt},
      {"2026-12-12t18:50:05Z", std::nullopt},
      {"2026-12-12T18:50:05z", std::nullopt},
      {"2026-12-12T18:50:05+0200", std::nullopt},
      {"2026-12-12T18:50:05+02:00x", std::nullopt},
      {"2026-12-12T18:50:05.Z", std::nullopt},
      {"2026-12-12T18:50:05ZZ", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-12-12T24:00:00Z", std::nullopt},
      {"2026-12-12T18:60:00Z", std::nullopt},
      {"2026-12-12T18:50:60Z", std::nullopt},
      {"2026-12-12T18:50:05+24:00", std::nullopt},
      {"+026-12-12T18:50:05Z", std::nullopt},
      {"2026-1a-12T18:50:05Z", std::nullopt},
      // Nanoseconds since the epoch end in 1677 and 2262: beyond them nothing parses.
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-09-21T00:12:44Z", -9223372036 * kSec},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

// Date and time are separated by a space, with no zone mark; the text is read as UTC, may carry a
// fraction and has the same range limit.
TEST(RFC3339, DateTimeUTC) {
  EXPECT_EQ(parseDateTimeUTC("2026-12-12 18:50:05"), 1797101405 * kSec);
  EXPECT_EQ(parseDateTimeUTC("2026-12-12 18:50:05.25"), 1797101405 * kSec + 250'000'000);
  EXPECT_EQ(parseDateTimeUTC("2026-12-12T18:50:05"), std::nullopt);
  EXPECT_EQ(parseDateTimeUTC("2026-12-12 18:50:05Z"), std::nullopt);
  EXPECT_EQ(parseDateTimeUTC("2026-12-12 18:50"), std::nullopt);
  EXPECT_EQ(parseDateTimeUTC("9999-12-31 23:59:59"), std::nullopt);
}

TEST(RFC3339, FormatUTCNano) {
  struct Case {
    int64_t nanos;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797101405 * kSec, "2026-12-12T18:50:05Z"},
      {1797101405 * kSec + 120'000'000, "2026-12-12T18:50:05.12Z"},
      {1797101405 * kSec + 1, "2026-12-12T18:50:05.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1709164800 * kSec, "2024-02-29T00:00:00Z"},
  };
  // Each formatted text must parse back to the same nanoseconds; the fraction drops trailing zeros
  // (120000000 gives .12), and -1 ns formats as the last nanosecond before the epoch rather than
  // as a negative fraction.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339UTCNano(c.nanos), c.want);
    EXPECT_EQ(parseRFC3339(c.want), c.nanos) << c.want;
  }
}

// Runs a check with the process's zone set to tz (POSIX zone strings need no zone database).
class LocalZone : public ::testing::Test {
 protected:
  // Records both whether TZ was set and its value, so TearDown can restore either one.
  void SetUp() override {
    const char* old = getenv("TZ");
    hadTZ_ = old != nullptr;
    if (old) oldTZ_ = old;
  }
  void TearDown() override {
    if (hadTZ_)
      setenv("TZ", oldTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library re-read TZ; without it the local-time functions keep the zone they
    // read before.
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty value.
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(LocalZone, RFC3339Local) {
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2026-12-12T18:50:05Z"},
      {"EST5", "2026-12-12T13:50:05-05:00"},
      {"IST-5:30", "2026-12-13T00:20:05+05:30"},
      {"NPT-5:45", "2026-12-13T00:35:05+05:45"},
  };
  // A POSIX zone string counts west as positive: EST5 is five hours behind UTC, so 18:50:05
  // becomes 13:50:05-05:00, and IST-5:30 is ahead, crossing midnight to 00:20:05+05:30;
  // rfc3339Local takes seconds while the parser returns nanoseconds, hence kSec.
  for (const auto& c : cases) {
    use(c.tz);
    EXPECT_EQ(rfc3339Local(1797101405), c.want) << c.tz;
    EXPECT_EQ(parseRFC3339(c.want), 1797101405 * kSec) << c.tz;
  }
  use("EST5");
  EXPECT_EQ(localTimeText(1797101405, "%Y%m%d-%H%M%S"), "20261212-135005");
}

TEST(ByteCut, CutsBytesEvenInsideACharacter) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"hello", 3, "hel"}, {"hello", 5, "hello"},     {"hello", 99, "hello"},
      {"", 4, ""},         {"h\xc3\xa9", 2, "h\xc3"}, {"abc", 0, ""},
  };
  // The cut counts bytes, so cutting "h\xc3\xa9" to 2 leaves a lone lead byte; n past the end
  // returns the whole text and 0 returns empty.
  for (const auto& c : cases) EXPECT_EQ(byteCut(c.in, c.n), c.want);
}

// Bytes of UTF-8 text (0x80 and up) are not control characters, however char is signed.
TEST(HasControlChar, AsciiControlsAndDelOnly) {
  // 0x00-0x1F and 0x7F count, an embedded NUL included, which the 3-byte std::string keeps; the
  // encoded C1 NEL does not count.
  const struct {
    std::string s;
    bool want;
  } cases[] = {
      {"", false},       {"plain text ~", false}, {"tab\there", true}, {"\x1f", true},
      {"end\x7f", true}, {"caf\xc3\xa9", false},  {"\xc2\x85", false}, {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasControlChar(c.s), c.want) << quoteQ(c.s);
}

// Surrounding blanks are trimmed, then controls and line or paragraph separators are escaped. The
// limit counts input bytes before escaping: "ab\n" fits 3 and prints as ab\n with the mark. A cut
// that would split é backs off to 4 bytes.
TEST(OneLineExcerpt, EscapesControlsAndCutsAtACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain \"text\" \\ kept", 240, "plain \"text\" \\ kept"},
      {"  two\nlines\r\n ", 240, "two\\nlines"},
      {"a\tb\x01"
       "c\x7f",
       240, "a\\tb\\x01c\\x7f"},
      {"nel\xc2\x85"
       "ls\xe2\x80\xa8"
       "ps\xe2\x80\xa9"
       "end",
       240, "nel\\u0085ls\\u2028ps\\u2029end"},
      {"caf\xc3\xa9 ok", 240, "caf\xc3\xa9 ok"},
      {"abcdefgh", 5, "abcde..."},
      {"abcd\xc3\xa9", 5, "abcd..."},  // never half a character
      {"ab\ncd", 3, "ab\\n..."},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLineExcerpt(c.in, c.max), c.want) << c.in;
  // 243 is a 240-byte default limit plus the three-dot mark.
  EXPECT_EQ(oneLineExcerpt(std::string(1000, 'x')).size(), 243u);
  EXPECT_EQ(oneLineExcerpt("abcdef", 3, "\xE2\x80\xA6"), "abc\xE2\x80\xA6") << "a mark of the caller's";
  // The mark is added only when text is cut, so text of exactly max bytes comes back alone.
  EXPECT_EQ(oneLineExcerpt("abc", 3, "\xE2\x80\xA6"), "abc");
  EXPECT_EQ(escapeControls(" a\n"), " a\\n") << "no trimming";
}

// queryEscape turns a space into '+' and escapes every reserved byte; pathEscape writes %20 and
// keeps & = $ + : @ but escapes ? / , ;; both keep letters, digits and -_.~ and use uppercase hex.
TEST(Escape, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  } cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a&b=c?d/e", "a%26b%3Dc%3Fd%2Fe", "a&b=c%3Fd%2Fe"},
      {"$+,:;@", "%24%2B%2C%3A%3B%40", "$+%2C:%3B@"},
      {"100%", "100%25", "100%25"},
      {"h\xc3\xa9", "h%C3%A9", "h%C3%A9"},
      {"\n#!*'()", "%0A%23%21%2A%27%28%29", "%0A%23%21%2A%27%28%29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
  }
}

TEST(SmallText, TrimLowerHex) {
  struct Case {
    std::string in, want;
  } trims[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break and ideographic spaces
      {"\xe2\x80\x83x\xc2\x85", "x"},  // em space, NEL
      {"\xffx \xff", "\xffx \xff"},    // invalid bytes are not space
      {"   ", ""},
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  // Unicode spaces such as no-break, ideographic, em and NEL are trimmed as well as ASCII ones;
  // invalid bytes never count as space.
  for (const auto& c : trims) EXPECT_EQ(trimSpace(c.in), c.want) << quoteQ(c.in);
  // Only ASCII letters are lowered; the two bytes of É pass through.
  EXPECT_EQ(toLower("MiXeD-Case \xc3\x89"), "mixed-case \xc3\x89");
  // Two lowercase hex digits per byte, NUL included.
  EXPECT_EQ(hexLower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_TRUE(hasPrefix("status.json", "status"));
  // A prefix longer than the text never matches.
  EXPECT_FALSE(hasPrefix("st", "status"));
  EXPECT_TRUE(hasSuffix("status.json", ".json"));
  EXPECT_FALSE(hasSuffix("n", ".json"));
}

}  // namespace
}  // namespace vt
