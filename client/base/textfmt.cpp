/*
 * Text helpers that mirror Go's formatting. A UTF-8 decoder and two rune classifiers (printable,
 * space) drive quoteQ and logText, trimSpace, and the one- and multi-line excerpts. Civil-date
 * arithmetic in both directions underlies the RFC 3339 and space-separated parsers, which yield
 * Unix nanoseconds, and the formatters, which take seconds or nanoseconds. Durations, URL escaping
 * and hex round it out. Nothing here keeps state; the only shared data is the read-only table of
 * printable ranges, which isPrintRune searches.
 */
#include "base/textfmt.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace vt {

namespace {

// A closed interval [lo, hi] of code points. The table built from these must be sorted by lo and
// must not overlap, because isPrintRune depends on that for its binary search.
struct RuneRange {
  char32_t lo, hi;
};
// Defined at the end of this file and declared here so that isPrintRune can search them.
extern const RuneRange kPrintRanges[];
extern const size_t kPrintRangeCount;

// The lowercase digits serve appendHex, and so quoteQ, escapeControls and hexLower; the uppercase
// digits serve only percent-escaping.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets width; an invalid or
// truncated sequence (overlong, surrogate, beyond U+10FFFF) gives U+FFFD with width 1, like Go.
char32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  constexpr char32_t kError = 0xFFFD;
  // The caller must pass i below s.size(); every caller here loops while i is in range.
  auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t cp;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 or higher would
  // exceed U+10FFFF, so they fall to the error case, as do stray continuation bytes. Each branch
  // keeps the payload bits of the lead byte and the smallest code point its length may encode.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kError;
  }
  // A sequence cut off by the end of s is an error of width 1, so callers advance one byte and
  // resynchronise on the next.
  if (i + n > s.size()) return kError;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kError;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC, and
    // width becomes 3.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms fail the min test. E0 80 80 decodes to 0, which is below 0x800, so it yields
  // U+FFFD with width 1.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kError;
  width = n;
  return cp;
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintRune(char32_t r) {
  // ASCII is decided without the table: space through tilde are printable, while the controls and
  // DEL are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const RuneRange* end = kPrintRanges + kPrintRangeCount;
  // upper_bound finds the first range whose lo is above r, so the range before it is the only one
  // that can contain r.
  const RuneRange* it =
      std::upper_bound(kPrintRanges, end, r, [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  // An r below the first range's lo lies in no range.
  if (it == kPrintRanges) return false;
  --it;
  return r <= it->hi;
}

// Go's unicode.IsSpace.
bool isSpaceRune(char32_t r) {
  // The non-ASCII cases are listed one by one; the default adds the whole run U+2000 through
  // U+200A.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  // Writes the low digits*4 bits of v as lowercase hex, most significant first and zero padded;
  // higher bits are dropped. So v 0x41 with 4 digits gives 0041, and 0x1F600 with 8 digits gives
  // 0001f600.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexLower[(v >> shift) & 0xF];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Moves to a year that starts in March, so the leap day falls last; January and February count
  // toward the previous year. For y 1970, m 1, d 1: y becomes 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division by 400 for negative years; each 400-year era holds 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of daysFromCivil. It rebases to the March-based epoch, splits into eras, then
  // recovers the year of era, the day of year and the month. Day 0 gives doe 135080, yoe 369, doy
  // 306 and mp 10, so d is 1, m is 1 and y is 1969 + 1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The Gregorian rule: 2000 is a leap year, 1900 is not.
bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(unsigned month, int64_t year) {
  // month must be 1 to 12; parseDateTime range-checks it before calling.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Parses s[pos, pos+n) as decimal digits within [lo, hi].
bool parseDigits(std::string_view s, size_t pos, size_t n, int lo, int hi, int& out) {
  // A fixed width with no sign or spaces; with at most four digits v cannot overflow. On failure
  // out is left as it was.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// "2006-01-02?15:04:05[.fraction]" with sep as the date/time separator; the rest goes to rest.
std::optional<int64_t> parseDateTime(std::string_view s, char sep, std::string_view& rest) {
  int year, month, day, hour, min, sec;
  // Fixed positions: a four-digit year, then two digits each for month, day, hour, minute and
  // second, so at least 19 bytes are needed.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != sep || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!parseDigits(s, 0, 4, 0, 9999, year) || !parseDigits(s, 5, 2, 1, 12, month) ||
      !parseDigits(s, 8, 2, 1, 31, day) || !parseDigits(s, 11, 2, 0, 23, hour) ||
      !parseDigits(s, 14, 2, 0, 59, min) || !parseDigits(s, 17, 2, 0, 59, sec)) {
    return std::nullopt;
  }
  // The field ranges alone would accept day 31 in every month. This check rejects 31 in a 30-day
  // month, 30 in February, and 29 in February of a non-leap year such as 1900.
  if (static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year)) return std::nullopt;
  s.remove_prefix(19);
  int64_t nanos = 0;
  // A fraction needs at least one digit after the point; a bare point is left in rest for the
  // caller to reject.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    // scale steps from 100000000 down to 1 and then to 0. So .5 gives 500000000, and any digit
    // after the ninth adds nothing.
    int64_t scale = 100'000'000;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Digits past the ninth are below a nanosecond and dropped, as Go does.
      nanos += (s[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    s.remove_prefix(n);
  }
  // Whatever follows the seconds and fraction, whether a zone or nothing at all, is left for the
  // caller to judge.
  rest = s;
  // The clock fields are taken as UTC; parseRFC3339 applies any zone offset afterwards.
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  int64_t unixNanos;
  // int64 nanoseconds reach only from 1677 to 2262, so years outside that span, though allowed by
  // the 0 to 9999 field check, overflow here and parse as nullopt.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &unixNanos) ||
      __builtin_add_overflow(unixNanos, nanos, &unixNanos)) {
    return std::nullopt;
  }
  return unixNanos;
}

std::string formatDateTime(int64_t secs, char sep) {
  // Floor division, so a negative second lands on the previous day with a non-negative second of
  // day. secs -1 gives days -1 and sod 86399, printed as 1969-12-31 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  // The year is padded to four digits; sod lies in 0..86399, so the hour is 00 to 23.
  snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02d:%02d:%02d", static_cast<long long>(y), m, d, sep,
           static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  return buf;
}

bool localTm(int64_t unixSeconds, struct tm& tm) {
  // False when localtime_r cannot convert the value. Callers then fall back to UTC or to an empty
  // string.
  auto t = static_cast<time_t>(unixSeconds);
  return localtime_r(&t, &tm) != nullptr;
}

bool isUnreserved(unsigned char c) {
  // The unreserved URL characters, which neither escape function percent-encodes.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  // Always two uppercase hex digits: byte 0x2F becomes %2F.
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0xF];
}

// Go's fmtFrac: the fraction of v / 10^prec without trailing zeros (and without the point when
// zero) is prepended to out; returns v / 10^prec.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  // Digits are taken from the lowest up. print turns on at the first non-zero digit, so the
  // fraction's trailing zeros drop while inner zeros stay. v 1050 with prec 3 gives .05 and
  // returns 1; v 1000 adds nothing and returns 1.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

}  // namespace

std::string quoteQ(std::string_view s) {
  // Like Go's %q: the string goes in double quotes, and quotes, backslashes, invalid bytes and
  // non-printable runes are backslash-escaped.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t width;
    char32_t r = decodeRune(s, i, width);
    // Only a byte that starts no valid sequence becomes \x with its value. A genuine U+FFFD
    // arrives with width 3 and takes the paths below.
    if (width == 1 && r == 0xFFFD) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string logText(std::string_view s) {
  // quoteQ always adds exactly two quote characters, so dropping the first and last leaves just
  // the escaped body. A quote followed by a newline becomes \" and \n.
  const std::string q = quoteQ(s);
  return q.substr(1, q.size() - 2);
}

std::string durationString(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Unsigned negation keeps the most negative duration printable.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second the unit depends on size: ns with no fraction, µs with three fraction digits,
  // ms with six. 1500 ns gives 1.5µs, and 2500000 ns gives 2.5ms.
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000) {
      prec = 3, out = "\xC2\xB5s";  // µs, the micro sign
    } else {
      prec = 6, out = "ms";
    }
    u = prependFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    // From one second up, the value splits into h, m and s, with up to nine fraction digits on the
    // seconds. Higher units appear only when non-zero, but lower zero parts stay: 90 s gives
    // 1m30s, and 3600 s gives 1h0m0s.
    out = "s";
    u = prependFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  // The sign is added once, after all the work on the unsigned magnitude.
  if (n < 0) out.insert(0, "-");
  return out;
}

std::optional<int64_t> parseRFC3339(std::string_view s) {
  std::string_view rest;
  // Requires the T separator. The only zone forms accepted are Z and a ±hh:mm offset, with nothing
  // after them.
  auto t = parseDateTime(s, 'T', rest);
  if (!t) return std::nullopt;
  if (rest == "Z") return t;
  int oh, om;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
      !parseDigits(rest, 1, 2, 0, 23, oh) || !parseDigits(rest, 4, 2, 0, 59, om)) {
    return std::nullopt;
  }
  // Local time minus a positive offset gives UTC: 12:00:00+02:00 becomes 10:00:00Z, and a minus
  // offset is added instead.
  int64_t offset = (oh * 3600LL + om * 60LL) * 1'000'000'000LL;
  int64_t utc;
  if (rest[0] == '+' ? __builtin_sub_overflow(*t, offset, &utc) : __builtin_add_overflow(*t, offset, &utc)) {
    return std::nullopt;
  }
  return utc;
}

std::optional<int64_t> parseDateTimeUTC(std::string_view s) {
  std::string_view rest;
  // The space-separated form with no zone suffix, read as UTC; any trailing text, even Z, makes it
  // fail.
  auto t = parseDateTime(s, ' ', rest);
  if (!t || !rest.empty()) return std::nullopt;
  return t;
}

std::string rfc3339UTCNano(int64_t unixNanos) {
  // C++ division truncates toward zero, so for negative input the remainder is moved into
  // 0..999999999. -1 gives secs -1 and nanos 999999999.
  int64_t secs = unixNanos / 1'000'000'000;
  int64_t nanos = unixNanos % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000, --secs;
  std::string out = formatDateTime(secs, 'T');
  if (nanos != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string rfc3339Local(int64_t unixSeconds) {
  struct tm tm {};
  // When the local conversion fails, the UTC form with Z is returned instead.
  if (!localTm(unixSeconds, tm)) return formatDateTime(unixSeconds, 'T') + "Z";
  long off = tm.tm_gmtoff;
  // tm_gmtoff is the local offset east of UTC, in seconds, and adding it formats the wall-clock
  // time. An offset of -5400 gives mins 90 and the suffix -01:30.
  std::string out = formatDateTime(unixSeconds + off, 'T');
  if (off == 0) return out + "Z";
  char zone[32];
  long mins = (off < 0 ? -off : off) / 60;
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', mins / 60, mins % 60);
  return out + zone;
}

std::string localTimeText(int64_t unixSeconds, const char* strftimeFormat) {
  struct tm tm {};
  if (!localTm(unixSeconds, tm)) return {};
  char buf[256];
  // strftime returns 0 when the result does not fit in 256 bytes, so such formats give an empty
  // string.
  size_t n = strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

// Cuts at a byte count and can end inside a multibyte character; an n past the size returns the
// whole string.
std::string byteCut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

bool hasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    // Only C0 controls and DEL count; C1 controls encoded as UTF-8 are not reported here.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // next is 0 at the last byte, which matches none of the multibyte tests below.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls, NEL among them
      out += "\\u00";
      appendHex(out, next, 2);
      ++i;
    } else if (c == 0xE2 && next == 0x80 && i + 2 < s.size() &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029; all three bytes are consumed.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // Every other byte passes through unchanged, including non-ASCII text and the bytes of
      // invalid UTF-8.
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string oneLineExcerpt(std::string_view s, size_t maxBytes, std::string_view mark) {
  // Surrounding Unicode spaces are removed before measuring, so maxBytes counts trimmed raw bytes,
  // not the escaped result, which can be longer.
  const std::string text = trimSpace(s);
  if (text.size() <= maxBytes) return escapeControls(text);
  size_t cut = maxBytes;
  // Back to the start of a character: UTF-8 continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The mark is added only when the text was cut. With maxBytes 5 and a three-byte character at
  // bytes 4 to 6, text[5] is a continuation byte, so cut backs up to 4 and four bytes plus the
  // mark remain.
  return escapeControls(std::string_view(text).substr(0, cut)) + std::string(mark);
}

std::string multiLineExcerpt(std::string_view s, size_t maxBytes, std::string_view mark) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // maxBytes bounds the text and the mark is appended beyond it, so the result is at most maxBytes
  // plus mark.size() bytes.
  out.reserve(std::min(s.size(), maxBytes) + mark.size());
  for (size_t i = 0; i < s.size();) {
    size_t width;
    const char32_t r = decodeRune(s, i, width);
    std::string_view piece = s.substr(i, width);
    // CR and CRLF both become one LF; width 2 skips the LF of a pair.
    if (r == '\r') {
      piece = "\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') width = 2;
    } else if ((r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7F && r <= 0x9F) ||
               (r == 0xFFFD && width == 1)) {
      piece = kReplacement;  // a control character, or a byte that starts no character
    }
    // Stops at the first piece that would overflow, so a character is never split, and a string
    // that fits whole gets no mark. With maxBytes 4, ab followed by a replaced control would need
    // 5 bytes, so the result is ab plus the mark.
    if (out.size() + piece.size() > maxBytes) return out.append(mark);
    out += piece;
    i += width;
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  // Form-style escaping: unreserved bytes stay, space becomes +, and every other byte, including
  // each byte of a UTF-8 character, becomes %XX. a b&c gives a+b%26c.
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  // Unlike queryEscape, space becomes %20 and + stays literal, and / is escaped as well, so a/b c
  // gives a%2Fb%20c.
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Reserved characters that a path segment may hold as they are.
    bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  // Leading runes are skipped while they decode to a Unicode space; an invalid byte stops the scan
  // and is kept.
  size_t start = 0;
  while (start < s.size()) {
    size_t width;
    char32_t r = decodeRune(s, start, width);
    if (r == 0xFFFD || !isSpaceRune(r)) break;
    start += width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t width;
    char32_t r = decodeRune(s, begin, width);
    // The tail is trimmed only while the bytes from begin to end form exactly one valid space
    // character. A stray continuation byte or an incomplete sequence ends the trimming, and the
    // backward step looks at most four bytes back.
    if (begin + width != end || r == 0xFFFD || !isSpaceRune(r)) break;
    end = begin;
  }
  return std::string(s.substr(start, end - start));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only; all other bytes, UTF-8 included, are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps its length, so a prefix longer than s simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first because substr throws when its start position is past the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two lowercase digits per byte, in order: bytes 01 and FF give 01ff.
  for (char ch : bytes) appendHex(out, static_cast<unsigned char>(ch), 2);
  return out;
}

namespace {

// Printable code points from U+0080 on (general categories L, M, N, P and S), sorted ranges.
// Generated from the Unicode 14 character database.
// clang-format off
const RuneRange kPrintRanges[] = {
    {0xA1, 0xAC}, {0xAE, 0x377}, {0x37A, 0x37F}, {0x384, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1},
    {0x3A3, 0x52F}, {0x531, 0x556}, {0x559, 0x58A}, {0x58D, 0x58F}, {0x591, 0x5C7}, {0x5D0, 0x5EA},
    {0x5EF, 0x5F4}, {0x606, 0x61B}, {0x61D, 0x6DC}, {0x6DE, 0x70D}, {0x710, 0x74A}, {0x74D, 0x7B1},
    {0x7C0, 0x7FA}, {0x7FD, 0x82D}, {0x830, 0x83E}, {0x840, 0x85B}, {0x85E, 0x85E}, {0x860, 0x86A},
    {0x870, 0x88E}, {0x898, 0x8E1}, {0x8E3, 0x983}, {0x985, 0x98C}, {0x98F, 0x990}, {0x993, 0x9A8},
    {0x9AA, 0x9B0}, {0x9B2, 0x9B2}, {0x9B6, 0x9B9}, {0x9BC, 0x9C4}, {0x9C7, 0x9C8}, {0x9CB, 0x9CE},
    {0x9D7, 0x9D7}, {0x9DC, 0x9DD}, {0x9DF, 0x9E3}, {0x9E6, 0x9FE}, {0xA01, 0xA03}, {0xA05, 0xA0A},
    {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30}, {0xA32, 0xA33}, {0xA35, 0xA36}, {0xA38, 0xA39},
    {0xA3C, 0xA3C}, {0xA3E, 0xA42}, {0xA47, 0xA48}, {0xA4B, 0xA4D}, {0xA51, 0xA51}, {0xA59, 0xA5C},
    {0xA5E, 0xA5E}, {0xA66, 0xA76}, {0xA81, 0xA83}, {0xA85, 0xA8D}, {0xA8F, 0xA91}, {0xA93, 0xAA8},
    {0xAAA, 0xAB0}, {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABC, 0xAC5}, {0xAC7, 0xAC9}, {0xACB, 0xACD},
    {0xAD0, 0xAD0}, {0xAE0, 0xAE3}, {0xAE6, 0xAF1}, {0xAF9, 0xAFF}, {0xB01, 0xB03}, {0xB05, 0xB0C},
    {0xB0F, 0xB10}, {0xB13, 0xB28}, {0xB2A, 0xB30}, {0xB32, 0xB33}, {0xB35, 0xB39}, {0xB3C, 0xB44},
    {0xB47, 0xB48}, {0xB4B, 0xB4D}, {0xB55, 0xB57}, {0xB5C, 0xB5D}, {0xB5F, 0xB63}, {0xB66, 0xB77},
    {0xB82, 0xB83}, {0xB85, 0xB8A}, {0xB8E, 0xB90}, {0xB92, 0xB95}, {0xB99, 0xB9A}, {0xB9C, 0xB9C},
    {0xB9E, 0xB9F}, {0xBA3, 0xBA4}, {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBBE, 0xBC2}, {0xBC6, 0xBC8},
    {0xBCA, 0xBCD}, {0xBD0, 0xBD0}, {0xBD7, 0xBD7}, {0xBE6, 0xBFA}, {0xC00, 0xC0C}, {0xC0E, 0xC10},
    {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3C, 0xC44}, {0xC46, 0xC48}, {0xC4A, 0xC4D}, {0xC55, 0xC56},
    {0xC58, 0xC5A}, {0xC5D, 0xC5D}, {0xC60, 0xC63}, {0xC66, 0xC6F}, {0xC77, 0xC8C}, {0xC8E, 0xC90},
    {0xC92, 0xCA8}, {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBC, 0xCC4}, {0xCC6, 0xCC8}, {0xCCA, 0xCCD},
    {0xCD5, 0xCD6}, {0xCDD, 0xCDE}, {0xCE0, 0xCE3}, {0xCE6, 0xCEF}, {0xCF1, 0xCF2}, {0xD00, 0xD0C},
    {0xD0E, 0xD10}, {0xD12, 0xD44}, {0xD46, 0xD48}, {0xD4A, 0xD4F}, {0xD54, 0xD63}, {0xD66, 0xD7F},
    {0xD81, 0xD83}, {0xD85, 0xD96}, {0xD9A, 0xDB1}, {0xDB3, 0xDBB}, {0xDBD, 0xDBD}, {0xDC0, 0xDC6},
    {0xDCA, 0xDCA}, {0xDCF, 0xDD4}, {0xDD6, 0xDD6}, {0xDD8, 0xDDF}, {0xDE6, 0xDEF}, {0xDF2, 0xDF4},
    {0xE01, 0xE3A}, {0xE3F, 0xE5B}, {0xE81, 0xE82}, {0xE84, 0xE84}, {0xE86, 0xE8A}, {0xE8C, 0xEA3},
    {0xEA5, 0xEA5}, {0xEA7, 0xEBD}, {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xEC8, 0xECD}, {0xED0, 0xED9},
    {0xEDC, 0xEDF}, {0xF00, 0xF47}, {0xF49, 0xF6C}, {0xF71, 0xF97}, {0xF99, 0xFBC}, {0xFBE, 0xFCC},
    {0xFCE, 0xFDA}, {0x1000, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x1248}, {0x124A, 0x124D},
    {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288}, {0x128A, 0x128D},
    {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0}, {0x12C2, 0x12C5},
    {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135A}, {0x135D, 0x137C},
    {0x1380, 0x1399}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD}, {0x1400, 0x167F}, {0x1681, 0x169C},
    {0x16A0, 0x16F8}, {0x1700, 0x1715}, {0x171F, 0x1736}, {0x1740, 0x1753}, {0x1760, 0x176C},
    {0x176E, 0x1770}, {0x1772, 0x1773}, {0x1780, 0x17DD}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9},
    {0x1800, 0x180D}, {0x180F, 0x1819}, {0x1820, 0x1878}, {0x1880, 0x18AA}, {0x18B0, 0x18F5},
    {0x1900, 0x191E}, {0x1920, 0x192B}, {0x1930, 0x193B}, {0x1940, 0x1940}, {0x1944, 0x196D},
    {0x1970, 0x1974}, {0x1980, 0x19AB}, {0x19B0, 0x19C9}, {0x19D0, 0x19DA}, {0x19DE, 0x1A1B},
    {0x1A1E, 0x1A5E}, {0x1A60, 0x1A7C}, {0x1A7F, 0x1A89}, {0x1A90, 0x1A99}, {0x1AA0, 0x1AAD},
    {0x1AB0, 0x1ACE}, {0x1B00, 0x1B4C}, {0x1B50, 0x1B7E}, {0x1B80, 0x1BF3}, {0x1BFC, 0x1C37},
    {0x1C3B, 0x1C49}, {0x1C4D, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CC7}, {0x1CD0, 0x1CFA},
    {0x1D00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FC4}, {0x1FC6, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FDD, 0x1FEF}, {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFE}, {0x2010, 0x2027}, {0x2030, 0x205E}, {0x2070, 0x2071}, {0x2074, 0x208E},
    {0x2090, 0x209C}, {0x20A0, 0x20C0}, {0x20D0, 0x20F0}, {0x2100, 0x218B}, {0x2190, 0x2426},
    {0x2440, 0x244A}, {0x2460, 0x2B73}, {0x2B76, 0x2B95}, {0x2B97, 0x2CF3}, {0x2CF9, 0x2D25},
    {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D70}, {0x2D7F, 0x2D96},
    {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE}, {0x2DE0, 0x2E5D}, {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB}, {0x3001, 0x303F}, {0x3041, 0x3096},
    {0x3099, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E}, {0x3190, 0x31E3}, {0x31F0, 0x321E},
    {0x3220, 0xA48C}, {0xA490, 0xA4C6}, {0xA4D0, 0xA62B}, {0xA640, 0xA6F7}, {0xA700, 0xA7CA},
    {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9}, {0xA7F2, 0xA82C}, {0xA830, 0xA839},
    {0xA840, 0xA877}, {0xA880, 0xA8C5}, {0xA8CE, 0xA8D9}, {0xA8E0, 0xA953}, {0xA95F, 0xA97C},
    {0xA980, 0xA9CD}, {0xA9CF, 0xA9D9}, {0xA9DE, 0xA9FE}, {0xAA00, 0xAA36}, {0xAA40, 0xAA4D},
    {0xAA50, 0xAA59}, {0xAA5C, 0xAAC2}, {0xAADB, 0xAAF6}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E},
    {0xAB11, 0xAB16}, {0xAB20, 0xAB26}, {0xAB28, 0xAB2E}, {0xAB30, 0xAB6B}, {0xAB70, 0xABED},
    {0xABF0, 0xABF9}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFB1D, 0xFB36}, {0xFB38, 0xFB3C},
    {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBC2}, {0xFBD3, 0xFD8F},
    {0xFD92, 0xFDC7}, {0xFDCF, 0xFDCF}, {0xFDF0, 0xFE19}, {0xFE20, 0xFE52}, {0xFE54, 0xFE66},
    {0xFE68, 0xFE6B}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC}, {0xFF01, 0xFFBE}, {0xFFC2, 0xFFC7},
    {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0xFFE0, 0xFFE6}, {0xFFE8, 0xFFEE},
    {0xFFFC, 0xFFFD}, {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D},
    {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102}, {0x10107, 0x10133},
    {0x10137, 0x1018E}, {0x10190, 0x1019C}, {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C},
    {0x102A0, 0x102D0}, {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9},
    {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056F, 0x1057A},
    {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1},
    {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767},
    {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10857, 0x1089E},
    {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B}, {0x1091F, 0x10939},
    {0x1093F, 0x1093F}, {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06},
    {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48},
    {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35},
    {0x10B39, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF},
    {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27},
    {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x1104D},
    {0x11052, 0x11075}, {0x1107F, 0x110BC}, {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9},
    {0x11100, 0x11134}, {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4},
    {0x11200, 0x11211}, {0x11213, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D},
    {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9}, {0x11300, 0x11303},
    {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333},
    {0x11335, 0x11339}, {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350},
    {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B},
    {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5}, {0x115B8, 0x115DD},
    {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9},
    {0x11700, 0x1171A}, {0x1171D, 0x1172B}, {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2},
    {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7},
    {0x119DA, 0x119E4}, {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A},
    {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68},
    {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8},
    {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474},
    {0x12480, 0x12543}, {0x12F90, 0x12FF2}, {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38},
    {0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED},
    {0x16AF0, 0x16AF5}, {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77},
    {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F},
    {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88},
    {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3},
    {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245},
    {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C},
    {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9},
    {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514},
    {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546},
    {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F},
    {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149},
    {0x1E14E, 0x1E14F}, {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E7E0, 0x1E7E6},
    {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6},
    {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D},
    {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27},
    {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42},
    {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52},
    {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D},
    {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72},
    {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B},
    {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B},
    {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5},
    {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6DD, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773},
    {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B}, {0x1F810, 0x1F847},
    {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53},
    {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC},
    {0x1FAB0, 0x1FABA}, {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6},
    {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0xE0100, 0xE01EF},
};
// clang-format on
const size_t kPrintRangeCount = sizeof kPrintRanges / sizeof kPrintRanges[0];

}  // namespace

}  // namespace vt
