// The tray context the benchmarks run on: a fake clock, no programs, an in-memory tray and a
// private folder in /tmp for the files the context reads, removed afterwards.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "services/app.h"

namespace vt::bench {

class NoRunner final : public CommandRunner {
 public:
  CommandResult run(const CommandSpec&) override { return {}; }
  std::string start(const CommandSpec&) override { return {}; }
};

class NoHttp final : public HttpClient {
 public:
  HttpResponse send(const HttpRequest&) override { return {}; }
};

struct BenchApp {
  // The context's home and install directory are dir (made already), with status.json there and
  // the user "bench"; setup adds the other paths the benchmark reads, may change these and may
  // write files first. http, when given, takes the place of the client that answers nothing.
  // Without a folder there is no context: error says why and app stays empty.
  explicit BenchApp(const std::function<void(const std::string& dir, AppDeps& deps)>& setup,
                    HttpClient* http = nullptr, const std::string& prefix = "vt-bench")
      : tray(systray::makeMemoryBackend()) {
    const std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    std::string tmpl = pattern;
    if (!::mkdtemp(tmpl.data())) {
      error = "cannot make the tray's folder " + pattern + ": " + std::strerror(errno);
      return;
    }
    dir = tmpl;
    AppDeps deps;
    deps.clock = &clock;
    deps.runner = &runner;
    deps.http = http ? http : &noHttp;
    deps.tray = &tray;
    deps.env = Env::fromMap({{"HOME", dir}, {"USER", "bench"}});
    deps.paths.home = dir;
    deps.paths.installDir = dir;
    deps.paths.statusPath = dir + "/status.json";
    setup(dir, deps);
    app = std::make_unique<App>(std::move(deps));
  }
  ~BenchApp() {
    app.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  // Why the context cannot serve a case; empty when it can. A context built on this one stops
  // making itself at a non-empty one and may set it on a failure of its own; the case ends with it.
  std::string error;
  std::string dir;
  FakeClock clock;
  NoRunner runner;
  NoHttp noHttp;
  systray::Tray tray;
  std::unique_ptr<App> app;
};

}  // namespace vt::bench
