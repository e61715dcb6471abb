// Reading back what the code under test wrote to disk.
#pragma once

#include <string>

namespace vt::test {

// The whole file; empty when it is missing.
std::string slurp(const std::string& path);
bool exists(const std::string& path);
// The permission bits (0777 part) of path; 0 when it is missing.
unsigned modeOf(const std::string& path);

}  // namespace vt::test
