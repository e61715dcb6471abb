// The server-driven menu: decoding a 200-node reply, drawing it (a whole rebuild: the old items
// go, the new ones get their icons and click listeners) and one loop tick whose signature did not
// change (live titles only).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench menu_v2_bench
//   build/bench/bench/menu_v2_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// A rebuild must stay well under a frame (16 ms); the unchanged tick must not reach the tray
// backend at all, which the benchmark checks and reports as an error otherwise.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_app.h"
#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_live.h"
#include "services/app.h"

namespace vt {
namespace {

// 20 submenus of 9 nodes each (info lines, clickable items, a separator), plus the live items.
std::string replyText() {
  json::Json tree = json::Json::array();
  auto node = [](std::string key, const char* kind, std::string label, std::string action) {
    return json::Json{{"key", key},
                      {"kind", kind},
                      {"label", label},
                      {"icon", ""},
                      {"tooltip", label},
                      {"action", action},
                      {"require_admin", false},
                      {"value", ""},
                      {"confirm", ""},
                      {"checkbox", false},
                      {"checked", false},
                      {"control", ""},
                      {"subtitle", ""},
                      {"profile_photo_url", ""},
                      {"profile_photo_hash", ""},
                      {"children", json::Json::array()}};
  };
  tree.push_back(node("admin.unlock", "item", "Admin", "admin.unlock"));
  tree.push_back(node("agent", "info", "Agent", "agent.status"));
  tree.push_back(node("vpn.status", "info", "VPN", "vpn.status"));
  tree.push_back(node("vpn.toggle", "item", "VPN On", "vpn.toggle"));
  for (int s = 0; s < 20; ++s) {
    json::Json sub = node("sub." + std::to_string(s), "submenu", "Section " + std::to_string(s), "");
    for (int i = 0; i < 9; ++i) {
      const std::string id = std::to_string(s) + "." + std::to_string(i);
      const char* kind = i == 4 ? "separator" : i % 2 ? "info" : "item";
      sub["children"].push_back(node("n." + id, kind, "Entry " + id, i % 2 ? "" : "rmm.dashboard"));
    }
    tree.push_back(sub);
  }
  return json::Json{{"menu_tree", tree}, {"platform", "darwin"}, {"admin_password_hash", ""},
                    {"active", true},    {"menu_hash", "bench"}, {"schema", 2}}
      .dump();
}

struct BenchTray : bench::BenchApp {
  BenchTray()
      : BenchApp([](const std::string& dir, AppDeps& deps) {
          Paths& p = deps.paths;
          p.netbirdStatusPath = dir + "/netbird_status.json";
          p.cloudDriveStatusPath = dir + "/clouddrive_status.json";
          p.trayLogPath = dir + "/tray.log";
          std::ofstream(p.netbirdStatusPath)
              << R"({"installed":true,"connected":true,"netbird_ip":"100.64.3.7"})";
          std::ofstream(p.cloudDriveStatusPath) << R"([{"id":"d1","name":"Team","state":"mounted"}])";
        }) {
    if (!error.empty()) return;
    if (const std::string why = json::decode(replyText(), reply); !why.empty())
      error = "the 200-node reply does not decode: " + why;
  }

  menuV2Resp reply;
};

void BM_MenuV2Decode(benchmark::State& state) {
  const std::string text = replyText();
  for (auto _ : state) {
    menuV2Resp r;
    benchmark::DoNotOptimize(decodeMenuV2Resp(text, r));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MenuV2Decode)->Unit(benchmark::kMicrosecond);

void BM_MenuV2Rebuild200(benchmark::State& state) {
  BenchTray b;
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) rebuildMenuV2(*b.app, b.reply, false);
}
BENCHMARK(BM_MenuV2Rebuild200)->Unit(benchmark::kMicrosecond);

void BM_MenuV2UnchangedTick(benchmark::State& state) {
  BenchTray b;
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  App& app = *b.app;
  app.menuV2Active = true;
  auto serve = [&] {
    std::lock_guard lock(app.stateMu);
    app.menuV2.cache = std::make_shared<const menuV2Resp>(b.reply);
    app.menuV2.cacheAt = app.clock.mono();
    app.menuV2.cacheUser = "bench";
  };
  serve();
  menuV2Tick(app);  // draws once
  const uint64_t before = b.tray.changeCount();
  for (auto _ : state) menuV2Tick(app);
  if (b.tray.changeCount() != before) state.SkipWithError("an unchanged menu reached the tray backend");
  state.counters["gui_changes"] = static_cast<double>(b.tray.changeCount() - before);
}
BENCHMARK(BM_MenuV2UnchangedTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vt
