// Peak memory of the tray's readers when the agent's files and the servers' replies are as large
// as the tray lets them be (anybody who can write the install directory, or answer in the
// server's place, can make them so), and of the agent probe against a listener on the agent's
// port that never ends its reply.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench oversized_files_bench
//   build/bench/bench/oversized_files_bench
//
// Each case gives freed memory back to the system, resets the process's peak resident set
// (/proc/self/clear_refs) and reports after the work how far the peak rose above the resident
// set before it (peak_rise_mib), and how much of that stayed resident (kept_mib).
//
// A file or reply at its cap comes in three shapes: one long text in a member the record keeps
// ("string"), as many tiny values as fit ("values": [{},{},...] in a list the record decodes into
// records where it has one, else in a member it ignores), and the largest document the decoder
// accepts ("budget": lists nested as deep as its budget allows, or as the reader's own allows where
// that is less deep, in a member the record ignores, then as many values and bytes of text as the
// budget allows, the rest blanks).
// The features are connected as the tray connects them; the agent's API refuses the health
// report, so every status refresh merges it into status.json.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/textfmt.h"
#include "bench_app.h"
#include "features/clouddrive/transitions.h"
#include "features/menu/legacy_menu.h"
#include "features/menu/menu_v2.h"
#include "features/menu/menu_v2_disk_cache.h"
#include "features/menu/menu_v2_live.h"
#include "features/reboot/reboot_policy.h"
#include "features/selfservice/messenger.h"
#include "features/selfservice/password_expiry.h"
#include "features/selfservice/ticket_notifier.h"
#include "features/vpn/vpn_networks.h"
#include "ipc/agent_status.h"
#include "services/app.h"
#include "services/builtin_menu.h"
#include "services/config.h"
#include "services/drive_status.h"
#include "services/server_post.h"
#include "services/status.h"
#include "services/visibility.h"
#include "wiring/ready.h"

namespace vt {
namespace {

double statusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  }
  return -1;
}

// The peak resident set starts again from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Measures work from a clean start: what earlier cases freed is handed back first, so that it
// cannot hide this case's growth.
// The listeners of an earlier case's menu rows may still be winding down: each case starts once
// they are gone, with the threads the program started with (the main one, and a tool's own
// when it runs under one such as heaptrack). False when they are still there after two minutes.
bool awaitOneThread() {
  auto threads = [] { return static_cast<int>(statusMiB("Threads:") * 1024.0 + 0.5); };
  static const int atStart = threads();  // the first case starts before any tray exists
  for (int i = 0; i < 12000 && threads() > atStart; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return threads() <= atStart;
}

// Ends a case that cannot measure what it names, with why: the run then fails.
void fail(benchmark::State& state, const std::string& what) { state.SkipWithError(what.c_str()); }

template <class Work>
void measure(benchmark::State& state, Work&& work) {
  ::malloc_trim(0);
  const double before = statusMiB("VmRSS:");
  resetPeak();
  for (auto _ : state) work();
  const double peak = statusMiB("VmHWM:");
  ::malloc_trim(0);
  state.counters["peak_rise_mib"] = peak - before;
  state.counters["kept_mib"] = statusMiB("VmRSS:") - before;
  state.counters["threads"] = statusMiB("Threads:") * 1024.0;
}

enum class Shape { String, Values, Budget };
const char* shapeName(Shape s) {
  return s == Shape::String ? "string" : s == Shape::Values ? "values" : "budget";
}

// Where a document is padded: an object (head holds the members before the padding, each
// followed by a comma) or a list of records.
struct DocShape {
  bool list = false;
  std::string head;
  std::string stringKey;         // the member that takes the long text
  std::string valuesKey;         // the member that takes the tiny values (objects only)
  int depth = json::maxNesting;  // the levels the reader's budget allows
};

std::string tinyValues(size_t n) {
  std::string out = "[";
  out.reserve(3 * n + 2);
  for (size_t i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out + "]";
}

// Values, bytes of text and levels of a document, counted as the decoder's budget counts them
// (levels: the objects and lists around v; depth: the most nested in one another).
struct Counted {
  size_t values = 0, text = 0;
  int depth = 0;
};
void countDoc(const json::Json& v, Counted& c, int levels = 0) {
  ++c.values;
  if (v.is_structured()) c.depth = std::max(c.depth, ++levels);
  if (v.is_string()) {
    c.text += v.get_ref<const std::string&>().size();
  } else if (v.is_number()) {
    c.text += v.dump().size();
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      c.text += k.size();
      countDoc(e, c, levels);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) countDoc(e, c, levels);
  }
}

// The document with `lists` lists nested in a member the record ignores, n tiny values and a text of
// textLen bytes, before blanks are added. The nested lists come first, so that a parse that
// refuses them as too deep stops there.
std::string budgetSkeleton(const DocShape& d, int lists, size_t n, size_t textLen) {
  const std::string nested = "\"nested\":" + std::string(static_cast<size_t>(lists), '[') +
                             std::string(static_cast<size_t>(lists), ']') + ",";
  const std::string text = "\"" + std::string(textLen, 'x') + "\"";
  if (d.list) {
    std::string values = tinyValues(n + 1);  // the first record holds the lists and the text
    return "[{" + d.head + nested + "\"" + d.stringKey + "\":" + text + "}" + values.substr(3);
  }
  return "{" + d.head + nested + "\"" + d.valuesKey + "\":" + tinyValues(n) + ",\"" + d.stringKey +
         "\":" + text + "}";
}

// A valid document of exactly `bytes` bytes; nullopt, with why, when the shape does not fit in
// them or the decoder does not take it as the shape says.
std::optional<std::string> paddedDocument(size_t bytes, Shape shape, const DocShape& d, std::string& why) {
  if (shape == Shape::Budget) {
    // As much of the budget as the cap leaves room for: the levels first (the lists lie within the
    // record, itself in a list for a list of records), then the values, then the text.
    const int lists = d.depth - (d.list ? 2 : 1);
    Counted base;
    const std::string empty = budgetSkeleton(d, lists, 0, 0);
    countDoc(json::Json::parse(empty), base);
    const size_t values = std::min(json::maxValues - base.values, (bytes - empty.size()) / 3 - 1);
    const size_t withValues = budgetSkeleton(d, lists, values, 0).size();
    const size_t text = std::min(json::maxTextBytes - base.text, bytes - withValues);
    std::string doc = budgetSkeleton(d, lists, values, text);
    if (doc.size() > bytes) {
      why = "the document has " + std::to_string(doc.size()) + " bytes, more than the cap of " +
            std::to_string(bytes);
      return std::nullopt;
    }
    const json::Budget budget{.depth = d.depth};
    const json::Parsed parsed = json::parseText(doc, budget);
    if (!parsed.ok()) {
      why = "the decoder refuses the document: " + parsed.error;
      return std::nullopt;
    }
    Counted c;
    countDoc(parsed.value, c);
    if (c.depth != d.depth || c.values != json::maxValues) {
      why = "the document nests " + std::to_string(c.depth) + " levels and holds " +
            std::to_string(c.values) + " values, the budget allows " + std::to_string(d.depth) + " and " +
            std::to_string(json::maxValues);
      return std::nullopt;
    }
    // One level more, in place of a tiny value: over the budget by its depth alone.
    if (const json::Parsed deeper = json::parseText(budgetSkeleton(d, lists + 1, values - 1, text), budget);
        deeper.error != json::tooDeepError) {
      why = "one level more is not refused as too deep" + (deeper.ok() ? "" : ": " + deeper.error);
      return std::nullopt;
    }
    return doc + std::string(bytes - doc.size(), ' ');
  }
  std::string open, close;
  if (d.list && shape == Shape::Values) {
    open = "";
    close = "";
  } else if (d.list) {
    open = "[{" + d.head + "\"" + d.stringKey + "\":";
    close = "}]";
  } else {
    open = "{" + d.head + "\"" + (shape == Shape::String ? d.stringKey : d.valuesKey) + "\":";
    close = "}";
  }
  const size_t room = bytes - open.size() - close.size();
  std::string pad;
  if (shape == Shape::String) {
    pad.reserve(room);
    pad += '"';
    pad.append(room - 2, 'x');
    pad += '"';
  } else {
    // [ {},{},...,{} ] with blanks before the bracket for what is left over.
    const size_t inner = room - 2, items = (inner + 1) / 3;
    pad = tinyValues(items);
    pad.insert(pad.size() - 1, inner - (3 * items - 1), ' ');
  }
  return open + pad + close;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

constexpr const char* kConfig = R"({"server_url":"http://server.invalid","api_key":"k","hostname":"bench"})";

// Answers the requests whose address holds `match` with body, made beforehand for a request that
// reads at most cap bytes (the reader's own cap); every other request fails as if nobody listened
// (so the health report falls back to the merge into status.json).
class PaddedServer final : public HttpClient {
 public:
  std::string match;
  size_t cap = 0;  // the request's read limit
  std::string body;
  int answered = 0;          // requests that matched
  size_t askedOtherCap = 0;  // the read limit of one that asked for another cap than `cap`

  HttpResponse send(const HttpRequest& req) override {
    HttpResponse r;
    if (match.empty() || req.url.find(match) == std::string::npos) {
      r.error = "connection refused";
      return r;
    }
    // A reader that reads less than the body it is meant to take would measure a refusal.
    if (req.maxBody != cap) {
      askedOtherCap = req.maxBody;
      r.error = "the request's read limit is not the cap the body was made for";
      return r;
    }
    ++answered;
    r.status = 200;
    r.statusReceived = true;
    r.body = body;
    return r;
  }
};

// A tray context with every agent file in place (small and valid), the built-in menu drawn and
// the features connected.
struct Tray : bench::BenchApp {
  Tray(HttpClient* http, bool menuV2 = false)
      : BenchApp(
            [](const std::string& dir, AppDeps& deps) {
              Paths& p = deps.paths;
              p.configPath = dir + "/config.json";
              p.trayConfigPath = dir + "/tray_config.json";
              p.menuPath = dir + "/menu.json";
              p.netbirdStatusPath = dir + "/netbird_status.json";
              p.backupProgressPath = dir + "/backup_progress.json";
              p.cloudDriveStatusPath = dir + "/clouddrive_status.json";
              p.roamingStatusPath = dir + "/roaming_status.json";
              p.pwExpiryPath = dir + "/pw_expiry.json";
              p.rebootDeferralPendingPath = dir + "/reboot_deferral_pending.json";
              p.trayLogPath = dir + "/tray.log";
              writeText(p.configPath, kConfig);
              writeText(p.statusPath,
                        R"({"agent_version":"2.14.3","connected":true,"primary_user":"bench"})");
              writeText(p.trayConfigPath, R"({"hide_exit_for_users":false})");
              writeText(p.menuPath, R"([{"label":"Portal","action":"url","value":"https://x.invalid"}])");
              writeText(p.netbirdStatusPath,
                        R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.1"})");
              writeText(p.backupProgressPath, R"({"phase":"idle"})");
              writeText(p.cloudDriveStatusPath, R"([{"id":"d1","name":"Files","mounted":true}])");
              writeText(p.roamingStatusPath, R"({"username":"bench"})");
              writeText(p.pwExpiryPath, R"({"enabled":true,"days_left":30})");
            },
            http) {
    if (!error.empty()) return;
    connectFeatures(*app);
    buildBuiltinMenu(*app, menuV2);
    if (menuV2) app->menuV2Active.store(true);
  }
};

// What the tray does with its files in one 5-second period: the refresh tick, the server-driven
// menu's signature, the password-expiry check, a server call's configuration read, the roaming
// status, the ticket notifier's state and the menu's disk cache.
void readAgentFiles(App& app) {
  refreshTick(app);
  benchmark::DoNotOptimize(menuV2Signature(app, "hash", false));
  benchmark::DoNotOptimize(readPwExpiry(app));
  benchmark::DoNotOptimize(getConfig(app));
  benchmark::DoNotOptimize(readRoamingStatus(app.paths.roamingStatusPath));
  benchmark::DoNotOptimize(readEndpointTicketSeen(endpointTicketSeenPath(app)));
  benchmark::DoNotOptimize(readMenuV2DiskCache(menuV2DiskCachePath(app), app.clock.now(), "bench"));
}

struct FileCase {
  const char* name;
  std::function<std::string(App&)> path;
  size_t cap;
  DocShape doc;
};

const std::vector<FileCase>& fileCases() {
  static const std::vector<FileCase> cases = {
      {"config.json",
       [](App& a) { return a.paths.configPath; },
       kAgentFileMaxBytes,
       {false, R"("server_url":"http://server.invalid","api_key":"k",)", "hostname", "x"}},
      {"status.json",
       [](App& a) { return a.paths.statusPath; },
       kAgentFileMaxBytes,
       {false, R"("agent_version":"2.14.3","connected":true,)", "message", "x"}},
      {"tray_config.json",
       [](App& a) { return a.paths.trayConfigPath; },
       kAgentFileMaxBytes,
       {false, R"("hide_exit_for_users":false,)", "admin_password_hash", "x"}},
      {"netbird_status.json",
       [](App& a) { return a.paths.netbirdStatusPath; },
       kAgentFileMaxBytes,
       {false, R"("installed":true,"connected":true,)", "netbird_ip", "x"}},
      {"menu.json",
       [](App& a) { return a.paths.menuPath; },
       kAgentFileMaxBytes,
       {true, R"("action":"url","value":"https://x.invalid",)", "label", ""}},
      {"clouddrive_status.json",
       [](App& a) { return a.paths.cloudDriveStatusPath; },
       kAgentFileMaxBytes,
       {true, R"("id":"d1","mounted":true,)", "name", ""}},
      {"backup_progress.json",
       [](App& a) { return a.paths.backupProgressPath; },
       kAgentFileMaxBytes,
       {false, R"("phase":"running","percent":5,)", "message", "x"}},
      {"roaming_status.json",
       [](App& a) { return a.paths.roamingStatusPath; },
       kAgentFileMaxBytes,
       {false, R"("has_conflict":true,)", "username", "conflicts"}},
      {"pw_expiry.json",
       [](App& a) { return a.paths.pwExpiryPath; },
       kAgentFileMaxBytes,
       {false, R"("enabled":true,"days_left":30,)", "username", "x"}},
      {"ticket-notify-state.json",
       [](App& a) { return endpointTicketSeenPath(a); },
       kTrayStateFileMaxBytes,
       {false, "", "x", "users"}},
      {"menu-v2-cache.json",
       [](App& a) { return menuV2DiskCachePath(a); },
       menuV2DiskCacheMaxBytes("bench"),
       {false, R"("user":"bench","response":{"active":true,"menu_tree":[{"kind":"item"}]},)", "saved_at", "x",
        menuV2DiskCacheBudget("bench").depth}},
  };
  return cases;
}

// One agent file at its cap in one shape (the others small), read as the tray reads it for a few
// periods.
void BM_AgentFileAtCap(benchmark::State& state) {
  const FileCase& c = fileCases()[static_cast<size_t>(state.range(0))];
  const auto shape = static_cast<Shape>(state.range(1));
  const std::string name = std::string(c.name) + ", " + shapeName(shape);
  state.SetLabel(name);
  if (!awaitOneThread()) return fail(state, name + ": an earlier case's threads did not end");
  PaddedServer refuseAll;
  Tray t(&refuseAll);
  if (!t.error.empty()) return fail(state, name + ": " + t.error);
  std::string why;
  const std::optional<std::string> doc = paddedDocument(c.cap, shape, c.doc, why);
  if (!doc) return fail(state, name + ": " + why);
  if (!writeText(c.path(*t.app), *doc)) return fail(state, name + ": cannot write " + c.path(*t.app));
  measure(state, [&] {
    for (int period = 0; period < 3; ++period) {
      readAgentFiles(*t.app);
      t.clock.advance(std::chrono::seconds(5));
    }
  });
}

void fileArgs(benchmark::internal::Benchmark* b) {
  for (int64_t i = 0; i < static_cast<int64_t>(fileCases().size()); ++i)
    for (int64_t shape = 0; shape < 3; ++shape) b->Args({i, shape});
}
BENCHMARK(BM_AgentFileAtCap)->Apply(fileArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every agent file at its cap at once, in one shape.
void BM_EveryAgentFileAtCap(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string name = std::string("every file, ") + shapeName(shape);
  state.SetLabel(shapeName(shape));
  if (!awaitOneThread()) return fail(state, name + ": an earlier case's threads did not end");
  PaddedServer refuseAll;
  Tray t(&refuseAll);
  if (!t.error.empty()) return fail(state, name + ": " + t.error);
  for (const FileCase& c : fileCases()) {
    std::string why;
    const std::optional<std::string> doc = paddedDocument(c.cap, shape, c.doc, why);
    if (!doc) return fail(state, name + ": " + c.name + ": " + why);
    if (!writeText(c.path(*t.app), *doc)) return fail(state, name + ": cannot write " + c.path(*t.app));
  }
  measure(state, [&] {
    for (int period = 0; period < 3; ++period) {
      readAgentFiles(*t.app);
      t.clock.advance(std::chrono::seconds(5));
    }
  });
}
BENCHMARK(BM_EveryAgentFileAtCap)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The server menu's disk cache of the largest replies the tray accepts, written as a fetch writes
// it and read back as its fallback reads it: as many nodes as a reply's budget of values allows
// ("values"), one label as long as its budget of text allows, in control characters that the
// cache escapes as long as the reply did ("string"), and both ("budget"). Read only: the largest
// file the reader takes ("cache budget": the cache's own budget of values in nodes with a text in
// every member, the rest of its budget of text in one label, blanks up to the file's cap).
enum class MenuCacheShape { Values, String, Budget, CacheBudget };
const char* menuCacheShapeName(MenuCacheShape s) {
  switch (s) {
    case MenuCacheShape::Values:
      return "values";
    case MenuCacheShape::String:
      return "string";
    case MenuCacheShape::Budget:
      return "budget";
    case MenuCacheShape::CacheBudget:
      return "cache budget";
  }
  return "";
}

std::string menuReplyAtBudget(bool tinyNodes, bool longLabel) {
  // The reply object, "schema" and its number, "menu_tree" and its list; a label's node and key.
  size_t values = 3 + (longLabel ? 2 : 0);
  const size_t text = std::string_view("schema2menu_tree").size() + (longLabel ? 5 : 0);
  std::string nodes;
  if (longLabel) {
    std::string label;
    const size_t room = json::maxTextBytes - text;
    for (size_t i = 0; i + 6 <= room; i += 6) label += "\\u0001";
    label.append(room % 6, 'x');
    nodes = R"({"label":")" + label + R"("})";
  }
  if (tinyNodes) {
    for (; values < json::maxValues; ++values) nodes += nodes.empty() ? "{}" : ",{}";
  }
  return R"({"schema":2,"menu_tree":[)" + nodes + "]}";
}

// The largest cache file the reader takes; nullopt, with why, when the file made does not hold
// exactly the cache's budget of values or would be refused.
std::optional<std::string> largestReadableMenuCache(const std::string& savedAt, const std::string& user,
                                                    std::string& why) {
  const size_t cap = menuV2DiskCacheMaxBytes(user);
  const json::Budget budget = menuV2DiskCacheBudget(user);
  menuV2Resp r;
  r.schema = 2;
  r.menuTree.assign(menuV2DiskCacheMaxNodes(), menuV2Node{.key = "k",
                                                          .kind = "k",
                                                          .label = "l",
                                                          .icon = "i",
                                                          .tooltip = "t",
                                                          .action = "a",
                                                          .requireAdmin = true,
                                                          .value = "v",
                                                          .confirm = "c",
                                                          .checkbox = true,
                                                          .checked = true,
                                                          .control = "c",
                                                          .subtitle = "s",
                                                          .profilePhotoURL = "u",
                                                          .profilePhotoHash = "h"});
  auto document = [&] {
    std::string doc = R"({"saved_at":")" + savedAt + R"(","user":")" + user + R"(","response":)";
    appendMenuV2RespText(doc, r);
    return doc + "}";
  };
  Counted c;
  countDoc(json::parseText(document(), json::Budget{.values = 1u << 30, .textBytes = 1u << 30}).value, c);
  r.menuTree[0].label.append(budget.textBytes - c.text, 'x');
  std::string doc = document();
  if (c.values != budget.values) {
    why = "its nodes hold " + std::to_string(c.values) + " values, the cache's budget is " +
          std::to_string(budget.values);
    return std::nullopt;
  }
  if (const json::Parsed parsed = json::parseText(doc, budget); !parsed.ok()) {
    why = "the reader's budget refuses it: " + parsed.error;
    return std::nullopt;
  }
  if (doc.size() > cap) {
    why = "it has " + std::to_string(doc.size()) + " bytes, more than the cache's cap of " +
          std::to_string(cap);
    return std::nullopt;
  }
  return doc + std::string(cap - doc.size(), ' ');
}

void BM_MenuCache(benchmark::State& state) {
  const bool write = state.range(0) == 0;
  const auto shape = static_cast<MenuCacheShape>(state.range(1));
  const std::string name =
      std::string("menu cache ") + (write ? "write, " : "read, ") + menuCacheShapeName(shape);
  state.SetLabel(name);
  if (!awaitOneThread()) return fail(state, name + ": an earlier case's threads did not end");
  PaddedServer refuseAll;
  Tray t(&refuseAll);
  if (!t.error.empty()) return fail(state, name + ": " + t.error);
  App& app = *t.app;
  const std::string path = menuV2DiskCachePath(app);
  menuV2Resp reply;
  if (shape == MenuCacheShape::CacheBudget) {
    const int64_t now = std::chrono::nanoseconds(app.clock.now().time_since_epoch()).count();
    std::string why;
    const std::optional<std::string> doc = largestReadableMenuCache(rfc3339UTCNano(now), "bench", why);
    if (!doc) return fail(state, name + ": no largest cache file: " + why);
    if (!writeText(path, *doc)) return fail(state, name + ": cannot write " + path);
  } else {
    const std::string text =
        menuReplyAtBudget(shape != MenuCacheShape::String, shape != MenuCacheShape::Values);
    if (const std::string why = decodeMenuV2Resp(text, reply); !why.empty())
      return fail(state, name + ": the reply at the budget does not decode: " + why);
    if (!write) {
      const std::string why = writeMenuV2DiskCache(app, path, app.clock.now(), "bench", reply);
      if (!why.empty()) return fail(state, name + ": the cache to read back was not written: " + why);
    }
  }
  std::string error;
  {
    MenuV2Fetch got;
    measure(state, [&] {
      if (write)
        error = writeMenuV2DiskCache(app, path, app.clock.now(), "bench", reply);
      else
        got = readMenuV2DiskCache(path, app.clock.now(), "bench");
    });
    if (!write && !got.ok()) error = got.error;
  }
  if (!error.empty()) fail(state, name + ": " + error);
}
BENCHMARK(BM_MenuCache)
    ->ArgsProduct({{0}, {0, 1, 2}})
    ->ArgsProduct({{1}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct ReplyCase {
  const char* name;
  const char* match;  // a part of the request's address
  size_t cap;         // the largest reply the reader takes: the limit its request reads up to
  bool menuV2;        // the server-driven menu is active
  DocShape doc;
  std::function<void(App&)> work;  // what asks for the reply and uses it, as the tray does
};

const std::vector<ReplyCase>& replyCases() {
  static const std::vector<ReplyCase> cases = {
      {"server menu",
       "/api/agent/menu/v",
       kMenuV2MaxBody,
       true,
       {false, R"("schema":2,"active":true,)", "menu_hash", "menu_tree", kMenuV2ReplyBudget.depth},
       [](App& a) { menuV2Tick(a); }},
      {"VPN networks list",
       "/api/agent/vpn/networks?",
       kVPNNetworksReplyCap,
       false,
       {true, R"("id":1,"state":"connected",)", "name", ""},
       [](App& a) { refreshVPNNetworks(a); }},
      {"ticket summary",
       "/api/agent/tickets/summary",
       kTicketReplyCap,
       false,
       {false, R"("enabled":true,"identity_status":"linked","resolved_user_id":1,"open_count":1,)", "x",
        "tickets"},
       [](App& a) { pollEndpointTickets(a); }},
      {"messenger notifications",
       "/api/agent/messenger/notifications",
       kMessengerReplyCap,
       false,
       {false, "", "x", "notifications"},
       [](App& a) { pollMessengerNotifications(a); }},
      {"reboot policy",
       "/api/reboot-policy/",
       kRebootPolicyReplyCap,
       false,
       {false, R"("reboot_required":true,"notification_due":false,)", "reboot_message", "x"},
       [](App& a) { refreshRebootPolicy(a); }},
      {"server POST reply",
       "/api/agent/backup-now",
       kServerPostReplyCap,
       false,
       {false, R"("status":"queued",)", "message", "x"},
       [](App& a) { benchmark::DoNotOptimize(postJSON(a, "/api/agent/backup-now", {})); }},
      {"agent probe",
       "/status",
       ipc::kProbeReplyCap,
       false,
       {false, R"("connected":true,)", "agent_version", "x"},
       [](App& a) {
         ipc::ProbeTarget target;
         target.base = "http://127.0.0.1:48620";
         target.http = &a.http;
         benchmark::DoNotOptimize(ipc::ProbeAgent(std::chrono::milliseconds(2000), target));
       }},
  };
  return cases;
}

// One reply at its cap in one shape, asked for and used as the tray does.
void BM_ReplyAtCap(benchmark::State& state) {
  const ReplyCase& c = replyCases()[static_cast<size_t>(state.range(0))];
  const auto shape = static_cast<Shape>(state.range(1));
  const std::string name = std::string(c.name) + ", " + shapeName(shape);
  state.SetLabel(name);
  if (!awaitOneThread()) return fail(state, name + ": an earlier case's threads did not end");
  PaddedServer server;
  server.match = c.match;
  server.cap = c.cap;
  std::string why;
  const std::optional<std::string> body = paddedDocument(c.cap, shape, c.doc, why);
  if (!body) return fail(state, name + ": " + why);
  server.body = *body;
  Tray t(&server, c.menuV2);
  if (!t.error.empty()) return fail(state, name + ": " + t.error);
  measure(state, [&] { c.work(*t.app); });
  if (server.askedOtherCap != 0)
    return fail(state, name + ": the request reads at most " + std::to_string(server.askedOtherCap) +
                           " bytes, the reply is made for " + std::to_string(server.cap));
  if (server.answered == 0) return fail(state, name + ": no request went to an address holding " + c.match);
}

void replyArgs(benchmark::internal::Benchmark* b) {
  for (int64_t i = 0; i < static_cast<int64_t>(replyCases().size()); ++i)
    for (int64_t shape = 0; shape < 3; ++shape) b->Args({i, shape});
}
BENCHMARK(BM_ReplyAtCap)->Apply(replyArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

// Files far beyond the cap (300 MiB each, links to one file): refused by their size.
void BM_RefreshWithFilesBeyondTheCap(benchmark::State& state) {
  const std::string name = "files beyond the cap";
  if (!awaitOneThread()) return fail(state, name + ": an earlier case's threads did not end");
  PaddedServer refuseAll;
  Tray t(&refuseAll);
  if (!t.error.empty()) return fail(state, name + ": " + t.error);
  const std::string big = t.dir + "/big.data";
  {
    std::ofstream out(big, std::ios::binary);
    out << R"({"agent_version":"2.14.3","connected":true,"message":")";
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 300; ++i) out << chunk;
    out << "\"}";
    if (!out.flush()) return fail(state, name + ": cannot write " + big);
  }
  const Paths& p = t.app->paths;
  for (const std::string* path :
       {&p.statusPath, &p.configPath, &p.trayConfigPath, &p.netbirdStatusPath, &p.backupProgressPath,
        &p.pwExpiryPath, &p.menuPath, &p.cloudDriveStatusPath}) {
    ::unlink(path->c_str());
    if (::symlink(big.c_str(), path->c_str()) != 0)
      return fail(state, name + ": cannot link " + *path + " to " + big + ": " + std::strerror(errno));
  }
  measure(state, [&] { readAgentFiles(*t.app); });
}
BENCHMARK(BM_RefreshWithFilesBeyondTheCap)->Iterations(1)->Unit(benchmark::kMillisecond);

// A listener that answers one request with the start of a JSON object and then sends text until
// the client goes away.
class EndlessReply {
 public:
  EndlessReply() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"pad\":\"";
      const std::string chunk(1 << 16, 'x');
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (ok) ok = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
      ::close(c);
    });
  }
  ~EndlessReply() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return port_ != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The watchdog's probe (2 s) against a reply that never ends.
void BM_ProbeAgainstEndlessReply(benchmark::State& state) {
  if (!awaitOneThread()) return fail(state, "endless reply: an earlier case's threads did not end");
  bool listening = true;
  measure(state, [&] {
    EndlessReply agent;
    listening = agent.listening();
    if (!listening) return;
    ipc::ProbeTarget target;
    target.base = agent.base();
    benchmark::DoNotOptimize(ipc::ProbeAgent(std::chrono::milliseconds(2000), target));
  });
  if (!listening) fail(state, "endless reply: no listener on the loopback address");
}
BENCHMARK(BM_ProbeAgainstEndlessReply)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt
