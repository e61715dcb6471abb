// What the fuzz targets share: one tray context for the whole run, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fakes.h"

namespace vt::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A tray context wired to the test doubles (fake clock, recording runner, in-memory tray, an
// agent address that refuses connections), with the built-in menu built, made on first use and
// kept for the run. Every logged line is checked: outside text must never break a log line, so
// a line with a line break or carriage return inside it ends the run as a crash.
test::TestApp& app();

// Replaces the file at path with content, making its folder when missing.
void writeFile(const std::string& path, std::string_view content);

// Forgets what the runner recorded, so a long run does not grow.
void settle();

}  // namespace vt::fuzz
