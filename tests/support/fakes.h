// Test doubles shared by the tests: a recording command runner, a temporary directory and a
// fresh tray context wired to fakes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/app.h"
#include "base/clock.h"
#include "base/http.h"
#include "base/runner.h"
#include "systray/tray.h"

namespace vt::test {

// Records every program run or started; answers from a script (default: success, no output).
class RecordingRunner final : public CommandRunner {
public:
  using Script = std::function<CommandResult(const CommandSpec&)>;
  CommandResult run(const CommandSpec& job) override;
  std::string start(const CommandSpec& job) override;

  void setScript(Script s);
  struct Call {
    CommandSpec job;
    bool waited = true;  // false for start()
  };
  std::vector<Call> calls();
  // Calls whose program is (or ends with "/") the given name.
  std::vector<Call> callsTo(const std::string& program);
  void clear();

  static CommandResult success(std::string output = {});
  static CommandResult failure(int exitCode, std::string output = {});

private:
  std::mutex mu_;
  Script script_;
  std::vector<Call> calls_;
};

// A fresh directory under the system temporary folder, removed with its content at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (folders created as needed); returns its path.
  std::string write(const std::string& name, const std::string& content) const;

private:
  std::string path_;
};

// Starts threads as std::thread does, or, while refusing, throws std::system_error (EAGAIN) as a
// system out of threads does.
class ThreadGate {
 public:
  ThreadStarter starter();
  void refuse(bool on) { refusing_ = on; }
  int refused() const { return refused_; }
  // A start is counted once its thread exists, which may have run by then: read this once the
  // code that starts the threads has returned.
  int started() const { return started_; }

 private:
  std::atomic<bool> refusing_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> started_{0};
};

// An agent address where nothing listens (the discard port, closed on a test machine).
inline Endpoints refusingAgent() { return Endpoints{"http://127.0.0.1:9"}; }

// Paths of a tray whose home is home and whose install directory is installDir.
Paths testPaths(const std::string& home, const std::string& installDir);

// A tray context wired to a fake clock, a recording runner, the real HTTP client and the
// in-memory tray library, with a private home and install directory. Unless a test names an
// agent address, the agent is one that refuses every connection, so that no test reaches an
// agent or stand-in that happens to listen on the real port.
struct TestApp {
  explicit TestApp(std::map<std::string, std::string> env = {}, Endpoints endpoints = refusingAgent());
  ~TestApp();

  TempDir home;
  TempDir install;
  ThreadGate threads;  // every task of the context starts through it
  FakeClock clock;
  RecordingRunner runner;
  CurlHttpClient http;
  systray::Tray tray;
  std::unique_ptr<App> app;

  // Writes a file into the install directory.
  std::string writeInstallFile(const std::string& name, const std::string& content) {
    return install.write(name, content);
  }
};

}  // namespace vt::test
