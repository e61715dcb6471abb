// Reading back what the code under test wrote to disk.
#pragma once

#include <cstddef>
#include <string>

namespace vt::test {

// The whole file; empty when it is missing.
std::string slurp(const std::string& path);
bool exists(const std::string& path);
// The permission bits (0777 part) of path; 0 when it is missing.
unsigned modeOf(const std::string& path);

// jsonText (an object or an array, as the agent writes its files) made just longer than maxBytes
// by blanks before its closing bracket: valid JSON of the same meaning, with nothing more for the
// decoder to build, so that only its size can keep a reader from taking it.
std::string paddedPast(const std::string& jsonText, size_t maxBytes);

}  // namespace vt::test
