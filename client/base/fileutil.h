// Small file helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Error texts in the usual lower-case form, from any thread: "open /x: no such file or directory".
std::string errnoText(const char* op, const std::string& path, int err);
// The most the program reads of a file that it does not write itself (or that sits where others
// may replace it). A larger file counts as unreadable, like a missing one, so that nobody who can
// write such a file can make the tray hold, parse and copy hundreds of megabytes.
inline constexpr size_t kAgentFileMaxBytes = 4u << 20;  // the agent's JSON files (status.json, ...)
inline constexpr size_t kTokenFileMaxBytes = 4u << 10;  // local-control.token
// The tray's own state files beside its log (the menu cache of the largest server menu the tray
// accepts takes under 3 MiB), which lie in the install directory when there is no home directory.
inline constexpr size_t kTrayStateFileMaxBytes = 8u << 20;
// Images made for the tray by a program (screenshot, About logo) in a private temporary folder.
inline constexpr size_t kImageFileMaxBytes = 64u << 20;

// Reads a whole regular file of at most maxBytes bytes: the size is checked before reading, and
// the read stops past the cap in case the file grows meanwhile. nullopt on any error, for a file
// that is not a regular file (a pipe, a device) and for one over the cap; err (if given) gets
// strerror-style text ("read /x: file too large (5000000 bytes, at most 4194304)").
std::optional<std::string> readFileBounded(const std::string& path, size_t maxBytes,
                                           std::string* err = nullptr);
// Reads a whole file without a cap: only for files the program itself has just written (tests,
// tools). nullopt on any error; err (if given) gets strerror-style text.
std::optional<std::string> readFile(const std::string& path, std::string* err = nullptr);
// Writes all of data to fd, again after a signal. Returns an error text naming path, empty on success.
std::string writeAll(int fd, std::string_view data, const std::string& path);
// Writes in place (create or truncate) with the given mode before the file-creation mask. A link,
// anything but a regular file, or a file with another name (a hard link) at path is refused, not
// written through. Returns an error text, empty on success.
std::string writeFile(const std::string& path, std::string_view data, unsigned mode);
// Writes to a new file beside path (tmpPath when given: whatever stands there is removed first),
// then renames it over path, which replaces a link at path rather than writing through it.
// Returns an error text, empty on success.
std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                            const std::string& tmpPath = {});
// Opens path for writing (O_WRONLY or O_RDWR in flags, O_CREAT and O_APPEND as wanted; never
// O_TRUNC) without following a link at path, and refuses anything but a regular file with this one
// name. Returns the descriptor, or -1 with *err (when given) and errno set (EPERM for a refused kind
// of file).
int openRegularForWrite(const std::string& path, int flags, unsigned mode, std::string* err);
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
