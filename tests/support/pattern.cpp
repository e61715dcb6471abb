/*
 * Wraps the pattern in ^( )$ so that regexec must match all of the text, fails the calling test on
 * a pattern that does not compile, and rejects text holding a NUL byte.
 */
#include "pattern.h"

#include <gtest/gtest.h>
#include <regex.h>

namespace vt::test {

bool fullMatch(const std::string& text, const std::string& pattern) {
  regex_t re;
  const std::string anchored = "^(" + pattern + ")$";
  if (int rc = ::regcomp(&re, anchored.c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
    char why[256];
    ::regerror(rc, &re, why, sizeof why);
    ADD_FAILURE() << "pattern " << pattern << ": " << why;
    return false;
  }
  const bool matched = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  // regexec reads c_str() only up to the first NUL, so a text with an embedded NUL could otherwise
  // match on its prefix alone.
  return matched && text.find('\0') == std::string::npos;
}

}  // namespace vt::test
