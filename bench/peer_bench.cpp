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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "base/log.h"
#include "bench_app.h"
#include "peer/peer_server.h"

namespace vt {
namespace {

class DropLog final : public LogSink {
 public:
  void write(std::string_view) override {}
};

const std::string kKey = "bench-api-key";

struct BenchPeer {
  BenchPeer()
      : b(
            [](const std::string& dir, AppDeps& deps) {
              std::ofstream(dir + "/config.json") << R"({"api_key":"bench-api-key","hostname":"mac-01"})";
              deps.env = Env::fromMap({{"HOME", dir}});
              deps.paths.configPath = dir + "/config.json";
            },
            &http, "vt-peer-bench"),
        clock(b.clock) {
    server = std::make_unique<PeerServer>(*b.app, PeerGuardConfig{kKey, true});
    if (!server->listen(0).empty()) std::abort();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~BenchPeer() {
    server->shutdown(std::chrono::seconds(5));
    server.reset();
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

  CurlHttpClient http;
  bench::BenchApp b;
  FakeClock& clock;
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
