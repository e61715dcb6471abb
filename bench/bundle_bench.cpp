// The support bundle of a large logs folder: time, and the process's peak memory, which must stay
// far below the folder's size (entries are read into the archive a chunk at a time).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench bundle_bench
//   build/bench/bench/bundle_bench
//
// Counters: peak_rss_MiB (the process's peak resident memory once the bundle is written) and
// growth_MiB (how much of it the bundle added over the peak before it). VT_BUNDLE_BENCH_MB sets
// the folder's size (default 200).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "localctl/bundle.h"

namespace {

double peakRssMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A logs folder of about totalMB: log-like lines, 10 MB a file, written 1 MiB at a time. An
// error text, empty once it is all written.
std::string writeLogs(const std::string& dir, int totalMB) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot make " + dir + ": " + ec.message();
  std::mt19937 rng(7);
  const char* words[] = {"sync", "upload", "checkin", "policy", "drive", "error", "ok", "retry", "tunnel"};
  std::string chunk;
  for (int file = 0; file * 10 < totalMB; ++file) {
    const std::string path = dir + "/agent-" + std::to_string(file) + ".log";
    std::ofstream out(path, std::ios::binary);
    for (int mb = 0; mb < 10 && file * 10 + mb < totalMB; ++mb) {
      chunk.clear();
      while (chunk.size() < (1u << 20)) {
        chunk += "2026/12/12 10:00:" + std::to_string(rng() % 60) + " " + words[rng() % 9] +
                 " id=" + std::to_string(rng()) + " " + words[rng() % 9] + "\n";
      }
      out << chunk;
    }
    if (!out.flush()) return "cannot write " + path;
  }
  chunk.clear();
  chunk.shrink_to_fit();
  return {};
}

void BM_SupportBundleOfALargeLogsFolder(benchmark::State& state) {
  const char* mb = std::getenv("VT_BUNDLE_BENCH_MB");
  const int totalMB = mb ? std::max(1, std::atoi(mb)) : 200;
  char tmpl[] = "/tmp/vt-bundle-bench-XXXXXX";
  if (!::mkdtemp(tmpl))
    return state.SkipWithError(
        (std::string("cannot make the bench's folder: ") + std::strerror(errno)).c_str());
  const std::string dir = tmpl;
  const std::string install = dir + "/install", out = dir + "/out";
  std::string why = writeLogs(install + "/logs", totalMB);
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (why.empty() && ec) why = "cannot make " + out + ": " + ec.message();
  if (!why.empty()) {
    std::filesystem::remove_all(dir, ec);
    return state.SkipWithError(why.c_str());
  }
  std::ofstream(install + "/status.json") << R"({"hostname":"bench-mac","status":"running"})";

  const double before = peakRssMiB();
  for (auto _ : state) {
    localctl::SupportBundleOptions o;
    o.InstallDir = install;
    o.OutputDir = out;
    o.TrayLogPath = dir + "/tray.log";
    localctl::BundleResult r = localctl::CreateSupportBundle(o);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    std::filesystem::remove(r.path);
  }
  const double peak = peakRssMiB();
  state.counters["folder_MiB"] = totalMB;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["growth_MiB"] = peak - before;
  std::printf("logs folder %d MB: peak memory %.1f MiB (%.1f MiB more than before the bundle)\n", totalMB,
              peak, peak - before);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SupportBundleOfALargeLogsFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
