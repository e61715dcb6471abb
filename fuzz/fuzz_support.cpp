/*
 * Builds one shared fuzz context per process and installs a log sink that aborts on any broken
 * line. It also writes input files and clears the runner's record.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/log.h"
#include "services/builtin_menu.h"

namespace vt::fuzz {
namespace {

class OneLineSink final : public LogSink {
 public:
  void write(std::string_view line) override {
    const size_t end = line.size() - 1;
    // A line passes only when its first line break or carriage return is its final newline. For
    // example, "a\rb\n" aborts.
    if (line.empty() || line[end] != '\n' || line.find_first_of("\r\n") != end) {
      std::fprintf(stderr, "log line broken by outside text: %.*s\n", static_cast<int>(line.size()),
                   line.data());
      std::abort();
    }
  }
};

}  // namespace

test::TestApp& app() {
  // The pointer is made once and never deleted, so the context lasts the whole run. The sink is
  // installed before the app is made.
  static test::TestApp* t = [] {
    setLogSink(std::make_shared<OneLineSink>());
    auto* made = new test::TestApp();
    buildBuiltinMenu(*made->app, /*useV2=*/false);
    return made;
  }();
  return *t;
}

void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void settle() { app().runner.clear(); }

}  // namespace vt::fuzz
