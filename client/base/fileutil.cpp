// PLACEHOLDER: replaced by the implementation of this topic.
#include "base/fileutil.h"
namespace vt {
std::optional<std::string> readFile(const std::string&, std::string*) { return std::nullopt; }
std::string writeFile(const std::string&, std::string_view, unsigned) { return "not available"; }
std::string writeFileAtomic(const std::string&, std::string_view, unsigned, const std::string&) { return "not available"; }
std::string joinPath(std::string_view a, std::string_view b) { return std::string(a) + "/" + std::string(b); }
std::string joinPath(std::string_view a, std::string_view b, std::string_view c) { return joinPath(joinPath(a, b), c); }
std::string cleanPath(std::string_view p) { return std::string(p); }
std::string dirName(std::string_view p) { return std::string(p); }
bool isRegularFileOrOther(const std::string&) { return false; }
bool isDirectory(const std::string&) { return false; }
bool pathExists(const std::string&) { return false; }
std::string makeDirs(const std::string&, unsigned) { return "not available"; }
}  // namespace vt
