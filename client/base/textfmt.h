// Text formats used across the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Go-style "%q": the text in double quotes with backslash escapes; newlines, control characters
// and invalid UTF-8 bytes are escaped (\n, \t, \x01, \u00ad ...), so no outside text can forge a line.
std::string quoteQ(std::string_view s);
// Outside text for one log line: quoteQ's escapes without its quotes.
std::string logText(std::string_view s);

// Go-style Duration text: "0s", "1.5s", "5m0s", "1h0m0s", "250ms", "-3s".
std::string durationString(std::chrono::nanoseconds d);

// RFC 3339 parse: "2006-01-02T15:04:05Z07:00" with an optional fraction of up to nine digits.
// Returns nanoseconds since the Unix epoch; a time those cannot hold (before 1678 or after 2262)
// does not parse.
std::optional<int64_t> parseRFC3339(std::string_view s);
// "2006-01-02 15:04:05", taken as UTC.
std::optional<int64_t> parseDateTimeUTC(std::string_view s);

// Formats a time (nanoseconds since the epoch):
//  - rfc3339UTCNano: UTC, fraction with trailing zeros dropped, "Z" ("2026-12-12T18:50:05.12Z");
//  - rfc3339Local: local time, whole seconds, "Z" or "+hh:mm" offset.
std::string rfc3339UTCNano(int64_t unixNanos);
std::string rfc3339Local(int64_t unixSeconds);
// strftime-style local time text ("%Y%m%d-%H%M%S" and the like).
std::string localTimeText(int64_t unixSeconds, const char* strftimeFormat);

// The first n bytes of s (a multi-byte character may be split).
std::string byteCut(std::string_view s, size_t n);

// True when s holds an ASCII control character (below 0x20, or DEL).
bool hasControlChar(std::string_view s);

// Outside text made safe for one log or notification line: control characters (C0, DEL, C1 and
// the Unicode line and paragraph separators) become escapes such as \n, \t or \x01; everything
// else, backslashes and quotes included, stays as it is.
std::string escapeControls(std::string_view s);

// A bounded one-line excerpt of outside text: trimmed, cut to at most maxBytes bytes (never inside a
// UTF-8 character) with the mark ("..." unless given) after a cut, then its control characters
// escaped.
std::string oneLineExcerpt(std::string_view s, size_t maxBytes = 240, std::string_view mark = "...");

// A bounded excerpt of outside text that keeps its lines, for a window that shows them: line
// breaks (LF, CR LF, a lone CR) come out as LF and tabs stay, while other control characters (C0,
// DEL, C1) and invalid UTF-8 bytes become U+FFFD; cut to at most maxBytes bytes of that (never
// inside a UTF-8 character) with the mark after a cut. Reads no further into s than it keeps.
std::string multiLineExcerpt(std::string_view s, size_t maxBytes, std::string_view mark = "...");

// Form-style query escaping (url.QueryEscape): blank as "+", unreserved kept, the rest %XX.
std::string queryEscape(std::string_view s);
// Path-segment escaping (url.PathEscape): blank as "%20", "/" escaped.
std::string pathEscape(std::string_view s);

// Surrounding white space (space, tab, CR, LF, VT, FF) removed.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// Lower-case hexadecimal of bytes.
std::string hexLower(std::string_view bytes);

}  // namespace vt
