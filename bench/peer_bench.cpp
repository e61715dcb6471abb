// The peer recovery server over loopback: signed /health requests per second, quiet and while
// other callers flood it with bad signatures or slow connections.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench peer_bench
//   build/bench/bench/peer_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Each request is a new connection, as a technician's tool makes them. The tray's clock is a
// fake one that moves a second more per request than the rate limit's window divided by its
// count (7 s for 10 a minute), so that the benchmark's caller stays within the limit and every
// time stamp, hence every signature, is new; the time measured is real.
// The per-iteration time of the flood variants is the latency a real peer sees during a flood:
// of bad signatures from four other addresses, or of slow connections from 64 (below).
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench_app.h"
#include "features/peer/peer_guards.h"
#include "features/peer/peer_server.h"
#include "services/app.h"
#include "support/loopback_callers.h"

namespace vt {
namespace {

class DropLog final : public LogSink {
 public:
  void write(std::string_view) override {}
};

// Drops the log for as long as it lives, whichever way a case ends.
struct QuietLog {
  QuietLog() : previous(setLogSink(std::make_shared<DropLog>())) {}
  ~QuietLog() { setLogSink(previous); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
  std::shared_ptr<LogSink> previous;
};

const std::string kKey = "bench-api-key";

// Never more requests in one window than the rate limit lets through.
constexpr auto kStepPerRequest = peerRateWindow / peerRateLimit + std::chrono::seconds(1);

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
    if (!b.error.empty()) return;
    server = std::make_unique<PeerServer>(*b.app, PeerGuardConfig{kKey, true});
    if (const std::string why = server->listen(0); !why.empty()) {
      b.error = "the peer server does not listen on loopback: " + why;
      return;
    }
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~BenchPeer() {
    if (server) server->shutdown(std::chrono::seconds(5));
    server.reset();
  }

  long signedHealth() {
    clock.advance(kStepPerRequest);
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
  QuietLog quiet;
  BenchPeer peer;
  if (!peer.b.error.empty()) return state.SkipWithError(peer.b.error.c_str());
  std::atomic<bool> stop{false};
  std::atomic<long> floodSent{0};
  std::vector<std::thread> flood;
  // Forgers on machines of their own (127.0.0.3 onwards), a new connection for each request.
  for (int i = 0; i < floodThreads; ++i) {
    flood.emplace_back([&, from = "127.0.0." + std::to_string(3 + i)] {
      while (!stop) {
        const std::string request =
            "POST /restart-agent HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-VT-Timestamp: " +
            std::to_string(peer.clock.nowUnix()) + "\r\nX-VT-Signature: " + std::string(64, '0') + "\r\n\r\n";
        test::oneShotStatus(from, peer.server->port(), request);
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
}

void BM_SignedHealth(benchmark::State& state) { runSignedHealth(state, 0); }
void BM_SignedHealthDuringFlood(benchmark::State& state) { runSignedHealth(state, 4); }

// Signed /health requests while slow callers from range(0) addresses (64 in the attack, 0 for
// the same client on a quiet server) hold 16 connections each, sending a header byte every 100 ms
// and reopening what the server drops. Each request comes on a connection of its own from an
// address of its own in 127.1.0.0/16, as many per address as the rate limit lets through, so that
// the limit is never reached without moving the tray's monotonic clock: only its wall clock
// steps, a second a request, for new time stamps. The flood's connections stay until the server
// refuses them.
void BM_SignedHealthDuringSlowFlood(benchmark::State& state) {
  QuietLog quiet;
  BenchPeer peer;
  if (!peer.b.error.empty()) return state.SkipWithError(peer.b.error.c_str());
  std::optional<test::SlowFlood> flood;
  if (state.range(0) > 0) {
    flood.emplace(test::SlowFlood::Options{peer.server->port(), static_cast<int>(state.range(0)), 16,
                                           std::chrono::milliseconds(100)});
    if (!flood->waitUntilInPlace()) {
      const std::string why =
          "the slow flood from " + std::to_string(state.range(0)) + " addresses was not in place within 20 s";
      return state.SkipWithError(why.c_str());
    }
  }
  long sent = 0;
  for (auto _ : state) {
    peer.clock.stepWall(std::chrono::seconds(1));
    const std::string ts = std::to_string(peer.clock.nowUnix());
    const long caller = sent++ / peerRateLimit;
    const std::string from = "127.1." + std::to_string(caller / 250) + "." + std::to_string(caller % 250 + 1);
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "X-VT-Timestamp: " +
        ts + "\r\nX-VT-Signature: " + peerComputeHMAC(kKey, "GET:/health:" + ts) + "\r\n\r\n";
    if (test::oneShotStatus(from, peer.server->port(), request) != 200) {
      state.SkipWithError("a signed /health was not answered with 200");
      break;
    }
  }
  if (flood) {
    state.counters["slow_held"] = flood->held();
    state.counters["slow_dropped"] = static_cast<double>(flood->dropped());
  }
  flood.reset();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SignedHealth)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedHealthDuringFlood)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedHealthDuringSlowFlood)->Arg(0)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vt
