// The peer recovery server over loopback: signed /health requests per second, quiet and while
// other callers flood it with bad signatures.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench peer_bench
//   build/bench/bench/peer_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Each request is a new connection, as a technician's tool makes them. The tray's clock is a
// fake one that moves 7 s per request, so that the benchmark's caller stays within the rate limit
// (10 a minute) and every time stamp, hence every signature, is new; the time measured is real.
// The per-iteration time of the flood variant is the latency a real peer sees during a flood.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "base/log.h"
#include "peer/peer_server.h"

namespace vt {
namespace {

class NoRunner final : public CommandRunner {
 public:
  CommandResult run(const CommandSpec&) override { return {}; }
  std::string start(const CommandSpec&) override { return {}; }
};

class DropLog final : public LogSink {
 public:
  void write(std::string_view) override {}
};

const std::string kKey = "bench-api-key";

struct BenchPeer {
  BenchPeer() : tray(systray::makeMemoryBackend()) {
    char tmpl[] = "/tmp/vt-peer-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/config.json") << R"({"api_key":"bench-api-key","hostname":"mac-01"})";
    AppDeps deps;
    deps.clock = &clock;
    deps.runner = &runner;
    deps.http = &http;
    deps.tray = &tray;
    deps.env = Env::fromMap({{"HOME", dir}});
    deps.paths.home = dir;
    deps.paths.installDir = dir;
    deps.paths.configPath = dir + "/config.json";
    deps.paths.statusPath = dir + "/status.json";
    app = std::make_unique<App>(std::move(deps));
    server = std::make_unique<PeerServer>(*app, PeerGuardConfig{kKey, true});
    if (!server->listen(0).empty()) std::abort();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~BenchPeer() {
    server->shutdown(std::chrono::seconds(5));
    server.reset();
    app.reset();
    std::filesystem::remove_all(dir);
  }

  long signedHealth() {
    clock.advance(std::chrono::seconds(7));
    const std::string ts = std::to_string(clock.nowUnix());
    HttpRequest req;
    req.url = base + "/health";
    req.timeout = std::chrono::seconds(10);
    req.setHeader("X-VT-Timestamp", ts);
    req.setHeader("X-VT-Signature", peerComputeHMAC(kKey, "GET:/health:" + ts));
    HttpResponse r = http.send(req);
    return r.ok() ? r.status : -1;
  }

  std::string dir;
  FakeClock clock;
  NoRunner runner;
  CurlHttpClient http;
  systray::Tray tray;
  std::unique_ptr<App> app;
  std::unique_ptr<PeerServer> server;
  std::string base;
};

void runSignedHealth(benchmark::State& state, int floodThreads) {
  auto previous = setLogSink(std::make_shared<DropLog>());
  BenchPeer peer;
  std::atomic<bool> stop{false};
  std::atomic<long> floodSent{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < floodThreads; ++i) {
    flood.emplace_back([&] {
      CurlHttpClient http;
      while (!stop) {
        HttpRequest req;
        req.method = "POST";
        req.url = peer.base + "/restart-agent";
        req.timeout = std::chrono::seconds(10);
        req.setHeader("X-VT-Timestamp", std::to_string(peer.clock.nowUnix()));
        req.setHeader("X-VT-Signature", std::string(64, '0'));
        http.send(req);
        ++floodSent;
      }
    });
  }
  for (auto _ : state) {
    if (peer.signedHealth() != 200) {
      state.SkipWithError("a signed /health was not answered with 200");
      break;
    }
  }
  stop = true;
  for (auto& t : flood) t.join();
  state.SetItemsProcessed(state.iterations());
  if (floodThreads) state.counters["flood_requests"] = static_cast<double>(floodSent.load());
  setLogSink(previous);
}

void BM_SignedHealth(benchmark::State& state) { runSignedHealth(state, 0); }
void BM_SignedHealthDuringFlood(benchmark::State& state) { runSignedHealth(state, 4); }

BENCHMARK(BM_SignedHealth)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedHealthDuringFlood)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vt
