// One status refresh tick (without the health report's network step) and the menu glyph cache.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench refresh_bench
//   build/bench/bench/refresh_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// The tick's median is the figure to watch; a tick whose status did not change must not reach
// the tray backend at all, which the benchmark checks and reports as an error otherwise.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/fileutil.h"
#include "base/textfmt.h"
#include "bench_app.h"
#include "services/app.h"
#include "services/builtin_menu.h"
#include "services/menu_icons.h"
#include "services/status.h"

namespace vt {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A tray context over a private install directory holding the files an agent writes.
struct BenchTray : bench::BenchApp {
  BenchTray()
      : BenchApp([](const std::string& dir, AppDeps& deps) {
          Paths& p = deps.paths;
          p.netbirdStatusPath = dir + "/netbird_status.json";
          p.backupProgressPath = dir + "/backup_progress.json";
          p.configPath = dir + "/config.json";
          p.trayConfigPath = dir + "/tray_config.json";
        }) {
    if (!error.empty()) return;
    const Paths& p = app->paths;
    buildBuiltinMenu(*app, false);

    auto at = [&](Duration ago) {
      return rfc3339UTCNano(
          std::chrono::duration_cast<std::chrono::nanoseconds>((clock.now() - ago).time_since_epoch())
              .count());
    };
    // A status.json as the agent writes it, with the keys this tray ignores but must skip over.
    std::string commands;
    for (int i = 0; i < 10; ++i) {
      if (i) commands += ",";
      commands += R"({"command_id":)" + std::to_string(1000 + i) + R"(,"completed_at":")" +
                  at(std::chrono::minutes(i)) + R"(","exit_code":0})";
    }
    writeFile(p.statusPath,
              R"({"agent_version":"2.14.3","connected":true,"transport":"wss","last_checkin":")" +
                  at(std::chrono::seconds(42)) +
                  R"(","uptime_seconds":86400,"lan_ip":"192.168.1.23","primary_user":"ann",)"
                  R"("os":"macOS 15.1 arm64","status":"running","state":"idle","version":"2.14.3",)"
                  R"("pid":4242,"updated":")" +
                  at(std::chrono::seconds(3)) +
                  R"(","message":"","target_version":"2.14.3","update_progress":null,)"
                  R"("reboot_required":false,"policy_id":0,"remaining_defers":0,"hard_deadline":"",)"
                  R"("impact":"","reboot_message":"","requirement_id":"","can_defer":false,)"
                  R"("notification_due":false,"deferral_options_minutes":[],"tray_pid":777,)"
                  R"("tray_started_at":1799990000,"watchdog_ok":true,"last_commands":[)" +
                  commands + "]}");
    writeFile(p.netbirdStatusPath,
              R"({"installed":true,"connected":true,"netbird_ip":"100.64.3.7","peer_id":"p-1",)"
              R"("relay_address":"rel.example:443","latency_ms":23,"updated_at":")" +
                  at(std::chrono::seconds(5)) + R"(","error":"","reason":"","suspended":false})");
    writeFile(p.backupProgressPath,
              R"({"hostname":"mac-01","phase":"uploading","percent":42,)"
              R"("bytes_done":1610612736,"bytes_total":10737418240,"message":"3 of 9 folders"})");
    app->trayConfig.builtinVisibility = std::map<std::string, bool>{{"show_backup_progress", true}};
    app->agentConfig.hostname = "mac-01";
    app->agentConfig.serverURL = "https://rmm.example";
  }
};

void BM_RefreshTick(benchmark::State& state) {
  BenchTray b;
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  {
    std::lock_guard lock(b.app->stateMu);
    refreshStatusLocked(*b.app);  // the first tick fills the items
  }
  const uint64_t before = b.tray.changeCount();
  for (auto _ : state) {
    std::lock_guard lock(b.app->stateMu);
    refreshStatusLocked(*b.app);
  }
  if (b.tray.changeCount() != before) state.SkipWithError("an unchanged status reached the tray backend");
  state.counters["gui_changes"] = static_cast<double>(b.tray.changeCount() - before);
}
BENCHMARK(BM_RefreshTick)->Unit(benchmark::kMicrosecond);

// The tick's first piece on its own: read and decode status.json.
void BM_StatusReadDecode(benchmark::State& state) {
  BenchTray b;
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    auto text = readFile(b.app->paths.statusPath);
    if (!text) {
      state.SkipWithError(("cannot read " + b.app->paths.statusPath).c_str());
      break;
    }
    AgentStatus s;
    benchmark::DoNotOptimize(json::decode(*text, s));
  }
}
BENCHMARK(BM_StatusReadDecode)->Unit(benchmark::kMicrosecond);

// A miss draws and encodes one glyph.
void BM_MenuIconPNGMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(renderMenuIconPNG("vpn"));
}
BENCHMARK(BM_MenuIconPNGMiss)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// The same work as a miss for a real glyph, without touching the cache.
void BM_MenuGlyphDrawEncode(benchmark::State& state) {
  for (auto _ : state) {
    menuIconCanvas c(menuIconTemplateColor);
    drawMenuGlyph(c, "vpn");
    benchmark::DoNotOptimize(encodePNGRGBA(c.rgba().data(), menuIconCanvas::size, menuIconCanvas::size));
  }
}
BENCHMARK(BM_MenuGlyphDrawEncode)->Unit(benchmark::kMicrosecond);

void BM_MenuIconPNGHit(benchmark::State& state) {
  menuIconPNG("vpn");
  for (auto _ : state) benchmark::DoNotOptimize(menuIconPNG("vpn"));
}
BENCHMARK(BM_MenuIconPNGHit);

}  // namespace
}  // namespace vt
