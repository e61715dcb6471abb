// What drawn menu rows cost the process: threads and memory, for each kind of clickable row the
// tray draws from outside data (the server menu's leaves, the customer VPN networks, the entries
// of the agent's menu.json, the cloud-drive rows with admin unlocked), for lists of 10, 1,000 and
// as many as the JSON decoder's value budget lets that reply or file hold.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench menu_rows_bench
//   build/bench/bench/menu_rows_bench
//
// Each iteration goes from the text to the drawn rows as the tray does (the reply or file decoded
// by the tray's own decoder, then drawn by the feature's own functions on the in-memory tray),
// and is timed up to there; then the rows are removed and the context's tasks waited for, so that
// nothing a case started is left for the next one. Counters:
//   threads        threads of the process while the rows are shown, less those before;
//   peak_rise_mib  how far the peak resident set rose above the resident set before the case;
//   kept_mib       how much more is resident while the rows are shown (freed memory given back).
//
// Every row is the smallest record that the tray still draws as a clickable row of its kind, so
// that the budget-sized list holds as many rows as a reply or file can. A list whose rows would
// start more threads than the machine has room for is not drawn: the case reports the estimate
// (from the 10-row list) as an error instead of failing to start threads halfway.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/json.h"
#include "bench_app.h"
#include "features/clouddrive/menu_rows.h"
#include "features/menu/legacy_menu.h"
#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_live.h"
#include "features/vpn/vpn_networks.h"
#include "services/app.h"
#include "services/builtin_menu.h"
#include "services/drive_status.h"
#include "wiring/ready.h"

namespace vt {
namespace {

long statusValue(const char* path, const char* key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

long threadsNow() { return statusValue("/proc/self/status", "Threads:"); }
double statusMiB(const char* key) {
  return static_cast<double>(statusValue("/proc/self/status", key)) / 1024.0;
}

// The peak resident set starts again from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long readLong(const char* path) {
  std::ifstream in(path);
  long v = -1;
  in >> v;
  return v;
}

// How many more threads this process may start without crowding the machine (other builds and
// tests share it): half of the process ids still free and of the mappings a process may hold
// (a thread's stack takes two).
long threadRoom() {
  std::ifstream loadavg("/proc/loadavg");
  std::string a, b, c, runningOfTotal;
  loadavg >> a >> b >> c >> runningOfTotal;
  const long inUse = std::stol(runningOfTotal.substr(runningOfTotal.find('/') + 1));
  long room = readLong("/proc/sys/kernel/pid_max") - inUse;
  room = std::min(room, readLong("/proc/sys/kernel/threads-max") - inUse);
  room = std::min(room, readLong("/proc/sys/vm/max_map_count") / 2);
  rlimit procs{};
  if (::getrlimit(RLIMIT_NPROC, &procs) == 0 && procs.rlim_cur != RLIM_INFINITY)
    room = std::min(room, static_cast<long>(procs.rlim_cur) - inUse);
  return room / 2;
}

// Until the threads of removed rows have ended; false when they did not within a minute.
bool awaitThreads(long atMost) {
  for (int i = 0; i < 6000; ++i) {
    if (threadsNow() <= atMost) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// "[row,row,...]" with n rows.
std::string list(size_t n, const std::string& row) {
  std::string out = "[";
  out.reserve(n * (row.size() + 1) + 2);
  for (size_t i = 0; i < n; ++i) (out += i ? "," : "") += row;
  return out + "]";
}

constexpr const char* kConfig = R"({"server_url":"http://server.invalid","api_key":"k","hostname":"bench"})";
const std::string kListPath = "/api/agent/vpn/networks?";

// Answers the networks list with body; every other request fails as if nobody listened.
class ListServer final : public HttpClient {
 public:
  std::string body;
  HttpResponse send(const HttpRequest& req) override {
    HttpResponse r;
    if (req.url.find(kListPath) == std::string::npos) {
      r.error = "connection refused";
      return r;
    }
    r.status = 200;
    r.statusReceived = true;
    r.body = body;
    return r;
  }
};

struct Tray : bench::BenchApp {
  explicit Tray(HttpClient* http)
      : BenchApp(
            [](const std::string& dir, AppDeps& deps) {
              Paths& p = deps.paths;
              p.configPath = dir + "/config.json";
              p.menuPath = dir + "/menu.json";
              p.cloudDriveStatusPath = dir + "/clouddrive_status.json";
              p.trayLogPath = dir + "/tray.log";
              std::ofstream(p.configPath) << kConfig;
              std::ofstream(p.statusPath) << R"({"agent_version":"2.14.3","connected":true})";
            },
            http) {
    if (!error.empty()) return;
    connectFeatures(*app);
  }
  // The items that the networks and the drives are drawn below, as the server menu's sections.
  std::vector<systray::Item> sections;
};

// One kind of row: the text of a list of n rows, whether the tray's reader takes it, what draws
// it from the text (empty, or why nothing was drawn) and what takes the drawn rows away again.
struct RowKind {
  const char* name;
  std::function<std::string(size_t n)> text;
  std::function<bool(const std::string& text)> accepted;
  std::function<std::string(Tray& t, const std::string& text)> draw;
  std::function<void(Tray& t)> remove;
};

// The largest n whose text the reader takes (it takes every smaller one as well); nullopt, with
// why, when the search has no bounds: the reader refuses the empty list or takes one beyond the
// decoder's budget.
std::optional<size_t> largestAccepted(const RowKind& k, std::string& why) {
  size_t lo = 0, hi = json::maxValues + 1;  // lo is taken, hi is not
  if (!k.accepted(k.text(lo))) {
    why = "the reader refuses the empty list";
    return std::nullopt;
  }
  if (k.accepted(k.text(hi))) {
    why = "the reader takes a list of " + std::to_string(hi) + " rows, beyond the decoder's budget";
    return std::nullopt;
  }
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (k.accepted(k.text(mid)) ? lo : hi) = mid;
  }
  return lo;
}

void removeAll(Tray& t, std::vector<systray::Item>& items) {
  std::vector<systray::Item> old;
  {
    std::lock_guard lock(t.app->stateMu);
    old.swap(items);
  }
  for (const systray::Item& item : old) safeRemove(item);
}

const std::vector<RowKind>& kinds() {
  static const std::vector<RowKind> all = {
      {"server menu leaves",
       // A node of no kind is a clickable leaf.
       [](size_t n) {
         return R"({"schema":2,"active":true,"menu_hash":"bench","menu_tree":)" + list(n, "{}") + "}";
       },
       [](const std::string& text) {
         menuV2Resp r;
         return text.size() <= kMenuV2MaxBody && decodeMenuV2Resp(text, r).empty();
       },
       [](Tray& t, const std::string& text) {
         menuV2Resp reply;
         std::string error = decodeMenuV2Resp(text, reply);
         if (error.empty()) rebuildMenuV2(*t.app, reply, false);
         return error;
       },
       [](Tray& t) { removeAll(t, t.app->menuV2.items); }},
      {"VPN networks",
       // A network in no state offers to request access.
       [](size_t n) { return list(n, "{}"); },
       [](const std::string& text) {
         std::vector<vpnNetwork> nets;
         return text.size() <= kVPNNetworksReplyCap && decodeVPNNetworks(text, nets).empty();
       },
       [](Tray& t, const std::string& text) {
         static_cast<ListServer&>(t.app->http).body = text;
         t.sections.push_back(t.app->tray.addMenuItem("Networks", ""));
         renderVPNNetworksSection(*t.app, t.sections.back());
         return std::string();
       },
       [](Tray& t) {
         removeAll(t, t.sections);
         std::lock_guard lock(t.app->stateMu);
         t.app->vpn.vpnMenuItemsByID.clear();
       }},
      {"menu.json entries", [](size_t n) { return list(n, R"({"action":"url"})"); },
       [](const std::string& text) {
         std::vector<MenuItem> items;
         return text.size() <= kAgentFileMaxBytes && json::decode(text, items).empty();
       },
       [](Tray& t, const std::string& text) {
         std::ofstream(t.app->paths.menuPath, std::ios::trunc) << text;
         {
           std::lock_guard lock(t.app->stateMu);
           t.app->legacyMenu.lastMenuJSONHash.clear();  // read it again
         }
         loadDynamicMenu(*t.app);
         return std::string();
       },
       [](Tray& t) { removeAll(t, t.app->legacyDynamicItems); }},
      {"cloud drives (admin unlocked)",
       // A drive that is not connected: Connect, Refresh index, View Logs, and for the admin the
       // connection options and the cache settings.
       [](size_t n) { return list(n, "{}"); },
       [](const std::string& text) {
         return text.size() <= kAgentFileMaxBytes && decodeCloudDriveSnaps(text).ok();
       },
       [](Tray& t, const std::string& text) {
         std::ofstream(t.app->paths.cloudDriveStatusPath, std::ios::trunc) << text;
         t.sections.push_back(t.app->tray.addMenuItem("Cloud Drives", ""));
         addCloudDriveMenuSection(*t.app, t.sections.back(), true, [](systray::Item) {});
         return std::string();
       },
       [](Tray& t) { removeAll(t, t.sections); }},
  };
  return all;
}

// Draws the list and takes it away again; the threads its rows held meanwhile, or why nothing
// was drawn.
std::optional<long> drawOnce(Tray& t, const RowKind& k, const std::string& text, long before,
                             std::string& why) {
  why = k.draw(t, text);
  const long threads = threadsNow() - before;
  k.remove(t);
  t.app->tasks.wait();
  if (!why.empty()) return std::nullopt;
  return threads;
}

// range(0): the kind; range(1): the number of rows, 0 for as many as the budget allows.
void BM_MenuRows(benchmark::State& state) {
  const RowKind& k = kinds()[static_cast<size_t>(state.range(0))];
  // Every message names the kind: the case's own name only has its number.
  auto fail = [&](const std::string& why) {
    state.SkipWithError((std::string(k.name) + ": " + why).c_str());
  };
  std::string why;
  const std::optional<size_t> rows =
      state.range(1) ? std::optional<size_t>(static_cast<size_t>(state.range(1))) : largestAccepted(k, why);
  if (!rows) return fail("no budget-sized list: " + why);
  const std::string text = k.text(*rows);
  state.SetLabel(std::string(k.name) + ", " + std::to_string(*rows) + (state.range(1) ? "" : " (budget)"));
  if (!k.accepted(text)) return fail("the reader refuses the list of " + std::to_string(*rows) + " rows");

  ListServer server;
  Tray t(&server);
  if (!t.error.empty()) return fail(t.error);
  const long base = threadsNow();
  if (*rows > 10) {
    const std::optional<long> perTen = drawOnce(t, k, k.text(10), base, why);
    if (!perTen) return fail("the 10-row list that the estimate of threads comes from was not drawn: " + why);
    const long estimate = *perTen * static_cast<long>(*rows) / 10;
    if (!awaitThreads(base)) return fail("the rows' threads did not end");
    if (estimate > threadRoom())
      return fail("not drawn: its rows would start about " + std::to_string(estimate) +
                  " threads, more than this machine has room for (" + std::to_string(threadRoom()) + ")");
  }

  ::malloc_trim(0);
  const double before = statusMiB("VmRSS:");
  resetPeak();
  long threads = 0;
  double kept = 0;
  for (auto _ : state) {
    why = k.draw(t, text);
    state.PauseTiming();
    threads = std::max(threads, threadsNow() - base);
    ::malloc_trim(0);
    kept = statusMiB("VmRSS:") - before;
    k.remove(t);
    t.app->tasks.wait();
    const bool ended = awaitThreads(base);
    state.ResumeTiming();
    if (!why.empty()) {
      fail("the list was not drawn: " + why);
      break;
    }
    if (!ended) {
      fail("the rows' threads did not end");
      break;
    }
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["peak_rise_mib"] = statusMiB("VmHWM:") - before;
  state.counters["kept_mib"] = kept;
}

void smallLists(benchmark::internal::Benchmark* b) {
  for (int64_t kind = 0; kind < static_cast<int64_t>(kinds().size()); ++kind)
    for (int64_t rows : {10, 1000}) b->Args({kind, rows});
}
BENCHMARK(BM_MenuRows)->Apply(smallLists)->Unit(benchmark::kMillisecond);

void budgetLists(benchmark::internal::Benchmark* b) {
  for (int64_t kind = 0; kind < static_cast<int64_t>(kinds().size()); ++kind) b->Args({kind, 0});
}
BENCHMARK(BM_MenuRows)->Apply(budgetLists)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt
