/*
 * Implements environment lookup, the background task group and App's start, retry and exit rules.
 * Every task goes through App::go, which refuses once beginExit runs. Starts that the system
 * refuses can be kept by goForLife and retried by startKeptTasks. The destructor stops, detaches
 * the tray's starter and waits for all tasks.
 */
#include "services/app.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/native_bridge.h"

namespace vt {

Env::Env()
    : lookup_([](const std::string& name) -> std::optional<std::string> {
        // Unset gives nullopt, which has() tells apart from a variable set to "".
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      }) {}

std::string Env::get(const std::string& name) const { return lookup_(name).value_or(""); }
bool Env::has(const std::string& name) const { return lookup_(name).has_value(); }

Env Env::fromMap(std::map<std::string, std::string> vars) {
  return Env([vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TaskGroup::TaskGroup(ThreadStarter startThread) : startThread_(std::move(startThread)) {
  // Without a starter, each task runs on a detached std::thread.
  if (!startThread_) startThread_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
}

bool TaskGroup::go(std::function<void()> fn, bool again) {
  {
    std::lock_guard lock(mu_);
    // Counted before the start so wait() cannot return while a task is being launched.
    ++active_;
  }
  bool started = true;
  std::string why;
  try {
    startThread_([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        logf("background task failed: %s", e.what());
      } catch (...) {
        logLine("background task failed");
      }
      std::lock_guard lock(mu_);
      // Decrements after fn, so wait() covers the whole task.
      if (--active_ == 0) cv_.notify_all();
    });
  } catch (const std::exception& e) {
    started = false;
    why = e.what();
  } catch (...) {
    started = false;
    why = "unknown error";
  }
  int refusedBefore;
  {
    std::lock_guard lock(mu_);
    refusedBefore = refused_;
    if (started) {
      refused_ = 0;
    } else {
      // The thread never came to be: the task counts as none.
      if (!again || refused_ == 0) ++refused_;
      if (--active_ == 0) cv_.notify_all();
    }
  }
  if (!started && refusedBefore == 0) logf("background task not started: %s", why.c_str());
  if (started && refusedBefore > 0) logf("background tasks start again (%d not started)", refusedBefore);
  return started;
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_ == 0; });
}

int TaskGroup::active() {
  std::lock_guard lock(mu_);
  return active_;
}

App::App(AppDeps deps)
    : clock(*deps.clock),
      runner(*deps.runner),
      http(*deps.http),
      tray(*deps.tray),
      env(std::move(deps.env)),
      paths(std::move(deps.paths)),
      intervals(deps.intervals),
      endpoints(std::move(deps.endpoints)),
      tasks(std::move(deps.startThread)) {
  // Clicks on served menu rows start their tasks here, as every other task of the tray does.
  tray.setTaskStarter([this](std::function<void()> fn) { return go(std::move(fn)); });
}

bool App::go(std::function<void()> fn, bool again) {
  // exitMu is held across the start, so no task begins after beginExit.
  std::lock_guard lock(exitMu);
  if (exiting) return false;
  return tasks.go(std::move(fn), again);
}

void App::goForLife(std::function<void()> fn) {
  // keptMu then exitMu, the same order as retryKeptStarts.
  std::lock_guard kept(keptMu);
  std::lock_guard lock(exitMu);
  // The task group is handed a copy: a refused start gives nothing back.
  if (!exiting && !tasks.go(fn)) keptStarts.push_back(std::move(fn));
}

size_t App::retryKeptStarts() {
  std::lock_guard kept(keptMu);
  std::lock_guard lock(exitMu);
  // When exiting, kept starts are dropped and 0 is returned.
  if (exiting) keptStarts.clear();
  size_t started = 0;
  // While the system still refuses, one try a round is enough to learn it.
  while (started < keptStarts.size() && tasks.go(keptStarts[started], true)) ++started;
  keptStarts.erase(keptStarts.begin(), keptStarts.begin() + static_cast<std::ptrdiff_t>(started));
  return keptStarts.size();
}

void App::startKeptTasks() {
  size_t left;
  {
    std::lock_guard kept(keptMu);
    left = keptStarts.size();
  }
  while (left > 0 && sleep(intervals.taskRetry)) left = retryKeptStarts();
}

void App::beginExit(std::string_view lastLine) {
  std::lock_guard lock(exitMu);
  exiting = true;
  logLastLine(lastLine);
}

bool App::exitBegun() {
  std::lock_guard lock(exitMu);
  return exiting;
}

App::~App() {
  // The tray stops handing clicks to go before the wait, so no task that uses this App is still
  // running when it goes.
  stop.requestStop();
  tray.quit();
  tray.setTaskStarter(nullptr);
  tasks.wait();
}

}  // namespace vt

extern "C" void* vt_tray_status_item(void* ctx) {
  // A null context gives a null item.
  return ctx ? static_cast<vt::App*>(ctx)->tray.nativeStatusItem() : nullptr;
}
