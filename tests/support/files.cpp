/*
 * Helpers for reading files back and for building oversized JSON. paddedPast inserts blanks before
 * the last closing bracket, which keeps the JSON valid and its meaning unchanged while pushing its
 * length past the limit.
 */
#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vt::test {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // A failed stat, such as a missing file, gives 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string paddedPast(const std::string& jsonText, size_t maxBytes) {
  const size_t close = jsonText.find_last_of("}]");
  if (close == std::string::npos) return jsonText;
  // Example: `{"a":1}` has 7 bytes, and with maxBytes 10 four blanks go before the `}`, giving 11
  // bytes. Text with no `}` or `]` is returned unchanged.
  const size_t fill = maxBytes + 1 > jsonText.size() ? maxBytes + 1 - jsonText.size() : 0;
  return jsonText.substr(0, close) + std::string(fill, ' ') + jsonText.substr(close);
}

}  // namespace vt::test
