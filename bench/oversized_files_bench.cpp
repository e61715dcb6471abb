// Peak memory of the tray's readers when the agent's files are far larger than the agent ever
// writes them (anybody who can write the install directory can make them so), and of the agent
// probe against a listener on the agent's port that never ends its reply.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench oversized_files_bench
//   build/bench/bench/oversized_files_bench
//
// Each case resets the process's peak resident set (/proc/self/clear_refs) and reports it after
// the work as peak_rss_mib, beside the resident set before it (rss_before_mib). The files are
// valid JSON of the agent's shapes, padded with one long text to the size given (MiB); the
// object-shaped files are links to one file, the list-shaped ones to another.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "services/app.h"
#include "bench_app.h"
#include "ipc/agent_status.h"
#include "features/menu/legacy_menu.h"
#include "features/menu/menu_v2_live.h"
#include "features/selfservice/password_expiry.h"
#include "services/builtin_menu.h"
#include "services/config.h"
#include "features/reboot/reboot_policy.h"
#include "services/status.h"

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

void writePadded(const std::string& path, const std::string& head, const std::string& tail, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  const std::string chunk(1 << 20, 'x');
  for (size_t i = 0; i < mib; ++i) out << chunk;
  out << tail;
}

struct OversizedTray : bench::BenchApp {
  // all: every agent file is oversized; otherwise only status.json.
  OversizedTray(size_t mib, bool all)
      : BenchApp([](const std::string& dir, AppDeps& deps) {
          Paths& p = deps.paths;
          p.configPath = dir + "/config.json";
          p.trayConfigPath = dir + "/tray_config.json";
          p.menuPath = dir + "/menu.json";
          p.netbirdStatusPath = dir + "/netbird_status.json";
          p.backupProgressPath = dir + "/backup_progress.json";
          p.cloudDriveStatusPath = dir + "/clouddrive_status.json";
          p.roamingStatusPath = dir + "/roaming_status.json";
          p.pwExpiryPath = dir + "/pw_expiry.json";
        }) {
    const Paths& p = app->paths;
    buildBuiltinMenu(*app, false);
    const std::string object = dir + "/object.data", list = dir + "/list.data";
    writePadded(object, R"({"agent_version":"2.14.3","connected":true,"message":")", "\"}", mib);
    ::symlink(object.c_str(), p.statusPath.c_str());
    if (!all) return;
    writePadded(list, R"([{"name":")", "\"}]", mib);
    for (const std::string* path :
         {&p.configPath, &p.trayConfigPath, &p.netbirdStatusPath, &p.backupProgressPath, &p.pwExpiryPath})
      ::symlink(object.c_str(), path->c_str());
    for (const std::string* path : {&p.menuPath, &p.cloudDriveStatusPath})
      ::symlink(list.c_str(), path->c_str());
  }
};

// One tick of the refresh loop (the status refresh with its health report, which falls back to
// the file merge here, the reboot policy with its configuration read, the tray configuration and
// menu.json); with every file oversized also the server-driven menu's signature and the
// password-expiry check.
void BM_RefreshWithOversizedFiles(benchmark::State& state) {
  const auto mib = static_cast<size_t>(state.range(0));
  const bool all = state.range(1) != 0;
  OversizedTray t(mib, all);
  const double before = statusMiB("VmRSS:");
  resetPeak();
  for (auto _ : state) {
    refreshStatus(*t.app);
    refreshRebootPolicy(*t.app);
    loadTrayConfig(*t.app);
    loadDynamicMenu(*t.app);
    if (all) {
      benchmark::DoNotOptimize(menuV2Signature(*t.app, "hash", false));
      benchmark::DoNotOptimize(readPwExpiry(*t.app));
      benchmark::DoNotOptimize(getConfig(*t.app));
    }
  }
  state.counters["rss_before_mib"] = before;
  state.counters["peak_rss_mib"] = statusMiB("VmHWM:");
  state.SetLabel(all ? "every agent file oversized" : "status.json oversized");
}
BENCHMARK(BM_RefreshWithOversizedFiles)
    ->Args({300, 0})
    ->Args({300, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
      std::abort();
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
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The watchdog's probe (2 s) against a reply that never ends.
void BM_ProbeAgainstEndlessReply(benchmark::State& state) {
  const double before = statusMiB("VmRSS:");
  resetPeak();
  for (auto _ : state) {
    EndlessReply agent;
    ipc::ProbeTarget target;
    target.base = agent.base();
    benchmark::DoNotOptimize(ipc::ProbeAgent(std::chrono::milliseconds(2000), target));
  }
  state.counters["rss_before_mib"] = before;
  state.counters["peak_rss_mib"] = statusMiB("VmHWM:");
}
BENCHMARK(BM_ProbeAgainstEndlessReply)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt
