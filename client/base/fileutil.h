// Small file helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Error texts in the usual lower-case form, from any thread: "open /x: no such file or directory".
std::string errnoText(const char* op, const std::string& path, int err);
// Reads a whole file. nullopt on any error; err (if given) gets strerror-style text.
std::optional<std::string> readFile(const std::string& path, std::string* err = nullptr);
// Writes all of data to fd, again after a signal. Returns an error text naming path, empty on success.
std::string writeAll(int fd, std::string_view data, const std::string& path);
// Writes in place (create or truncate) with the given mode before the file-creation mask.
// Returns an error text, empty on success.
std::string writeFile(const std::string& path, std::string_view data, unsigned mode);
// Writes to path + suffix, then renames over path. Returns an error text, empty on success.
std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                            const std::string& tmpPath = {});
// Joins with "/" and cleans the result ("a//b/../c" -> "a/c").
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
std::string cleanPath(std::string_view p);
std::string dirName(std::string_view p);
bool isRegularFileOrOther(const std::string& path);  // exists and is not a directory
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);
// mkdir -p with the given mode for created folders. Returns an error text, empty on success.
std::string makeDirs(const std::string& path, unsigned mode);

}  // namespace vt
