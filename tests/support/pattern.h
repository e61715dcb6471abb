// Whole-text matches against a POSIX extended regular expression, for checking the shape of
// generated names, ids and times. <regex> would do the same but costs each test file that uses it
// several seconds to compile.
#pragma once

#include <string>

namespace vt::test {

// True when all of text matches pattern (POSIX extended syntax: [0-9]{4}, (a|b), x?, ...).
// A pattern that does not compile fails the calling test.
bool fullMatch(const std::string& text, const std::string& pattern);

}  // namespace vt::test
