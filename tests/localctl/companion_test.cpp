#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "localctl/cleaner_path.h"
#include "localctl/deeplink.h"
#include "localctl/manager_path.h"
#include "support/fakes.h"

namespace localctl {
namespace {

using vt::test::RecordingRunner;
using vt::test::TempDir;

constexpr const char* kCleanerExe = "/Applications/VT Cleaning Agent.app/Contents/MacOS/vt-cleaner";
constexpr const char* kManagerExe = "/Applications/Vantor Agent Manager.app/Contents/MacOS/vt-agent-manager";

// A machine below a temporary root, with its own environment and executable folder.
struct Machine {
  TempDir root, install, self;
  std::map<std::string, std::string> vars;
  Host host() {
    Host h;
    h.root = root.path();
    h.selfExe = self.file("vt-tray");
    h.env = [this](const std::string& n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
    return h;
  }
  std::string at(const std::string& abs) { return root.path() + abs; }
};

TEST(ResolveCleanerPath, CandidateOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // "env", "bundle", "usr", "install", "self", "envdir"
    std::string want;
  };
  const std::vector<Case> cases = {
      {"env file first", {"env", "bundle", "usr", "install", "self"}, "env"},
      {"env naming a directory is skipped", {"envdir", "usr", "install"}, "usr"},
      {"bundle before /usr/local/bin", {"bundle", "usr"}, "bundle"},
      {"install directory", {"install", "self"}, "install"},
      {"own folder last", {"self"}, "self"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::map<std::string, std::string> paths = {
        {"env", m.install.file("custom-cleaner")},  {"bundle", m.at(kCleanerExe)},
        {"usr", m.at("/usr/local/bin/vt-cleaner")}, {"install", m.install.file("vt-cleaner")},
        {"self", m.self.file("vt-cleaner")},
    };
    for (const auto& p : c.present) {
      if (p == "envdir") {
        m.vars["VT_CLEANER_PATH"] = m.install.path();
        continue;
      }
      if (p == "env") m.vars["VT_CLEANER_PATH"] = paths["env"];
      std::string file = paths[p];
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream(file) << "#!/bin/sh\n";
    }
    EXPECT_EQ(ResolveCleanerPath(m.install.path(), "darwin", m.host()), c.want.empty() ? "" : paths[c.want]);
  }
}

TEST(ResolveManagerPath, CandidateOrderAndNoUsrLocal) {
  Machine m;
  auto touch = [](const std::string& file) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "x";
  };
  touch(m.at("/usr/local/bin/vt-agent-manager"));
  EXPECT_EQ(ResolveManagerPath(m.install.path(), "darwin", m.host()), "") << "no /usr/local/bin candidate";

  m.vars["VT_MANAGER_PATH"] = m.install.file("does-not-exist");
  touch(m.self.file("vt-agent-manager"));
  EXPECT_EQ(ResolveManagerPath(m.install.path(), "", m.host()), m.self.file("vt-agent-manager"));
  EXPECT_EQ(ResolveManagerPath("", "darwin", m.host()), m.self.file("vt-agent-manager"));
  touch(m.install.file("vt-agent-manager"));
  EXPECT_EQ(ResolveManagerPath(m.install.path(), "darwin", m.host()), m.install.file("vt-agent-manager"));
  touch(m.at(kManagerExe));
  EXPECT_EQ(ResolveManagerPath(m.install.path(), "darwin", m.host()), m.at(kManagerExe));
  m.vars["VT_MANAGER_PATH"] = m.install.file("vt-agent-manager");
  EXPECT_EQ(ResolveManagerPath(m.install.path(), "darwin", m.host()), m.install.file("vt-agent-manager"));
}

TEST(LaunchCleaner, BundleThroughOpenOtherwiseDirect) {
  Machine m;
  RecordingRunner runner;
  EXPECT_EQ(LaunchCleaner(m.install.path(), "darwin", &runner, m.host()), "VT Cleaning Agent not found");
  EXPECT_TRUE(runner.calls().empty());

  std::filesystem::create_directories(m.at("/usr/local/bin"));
  std::ofstream(m.at("/usr/local/bin/vt-cleaner")) << "x";
  EXPECT_EQ(LaunchCleaner(m.install.path(), "darwin", &runner, m.host()), "");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].job.program, m.at("/usr/local/bin/vt-cleaner"));
  EXPECT_TRUE(runner.calls()[0].job.args.empty());
  EXPECT_FALSE(runner.calls()[0].waited);

  runner.clear();
  std::filesystem::create_directories(std::filesystem::path(m.at(kCleanerExe)).parent_path());
  std::ofstream(m.at(kCleanerExe)) << "x";
  EXPECT_EQ(LaunchCleaner(m.install.path(), "darwin", &runner, m.host()), "");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].job.program, "/usr/bin/open");
  EXPECT_EQ(runner.calls()[0].job.args,
            (std::vector<std::string>{"-a", m.at("/Applications/VT Cleaning Agent.app")}));

  runner.setScript([](const vt::CommandSpec&) {
    vt::CommandResult r;
    r.error = "fork/exec: permission denied";
    return r;
  });
  EXPECT_EQ(LaunchCleaner(m.install.path(), "darwin", &runner, m.host()), "fork/exec: permission denied");
}

TEST(LaunchManager, SectionArguments) {
  Machine m;
  RecordingRunner runner;
  EXPECT_EQ(LaunchManager(m.install.path(), "darwin", "logs", &runner, m.host()),
            "Vantor Agent Manager not found");
  std::ofstream(m.install.file("vt-agent-manager")) << "x";
  struct Case {
    std::string section;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {" Logs/ ", {"-path", "logs"}},
      {"vt-agent-manager://settings?tab=vpn", {"-path", "settings"}},
      {"", {}},
      {"overview", {}},
      {"two words", {}},
      {"vpn_status", {"-path", "vpn_status"}},
      {"; rm -rf /", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    runner.clear();
    EXPECT_EQ(LaunchManager(m.install.path(), "darwin", c.section, &runner, m.host()), "");
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].job.program, m.install.file("vt-agent-manager"));
    EXPECT_EQ(runner.calls()[0].job.args, c.args);
    EXPECT_FALSE(runner.calls()[0].waited);
  }
}

TEST(NormalizeManagerSection, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"home", ""},
      {"open", ""},
      {"manager", ""},
      {"overview", ""},
      {"log", "logs"},
      {"logs", "logs"},
      {"log-viewer", "logs"},
      {"vpn", "settings"},
      {"network", "settings"},
      {"networks", "settings"},
      {"setting", "settings"},
      {"settings", "settings"},
      {"auth", "unlock"},
      {"admin", "unlock"},
      {"unlock", "unlock"},
      {"diag", "diagnostics"},
      {"tasks", "diagnostics"},
      {"diagnostics", "diagnostics"},
      {"about", "advanced"},
      {"audit", "advanced"},
      {"history", "advanced"},
      {"update", "advanced"},
      {"updates", "advanced"},
      {"self-update", "advanced"},
      {"actions-log", "advanced"},
      {"advanced", "advanced"},
      {"bundle", "support"},
      {"support", "support"},
      {"support-bundle", "support"},
      {"health", "watchdog"},
      {"recovery", "watchdog"},
      {"watchdog", "watchdog"},
      {"restart", "services"},
      {"service", "services"},
      {"services", "services"},
      // Normalisation steps.
      {"  Logs/ ", "logs"},
      {"vt-agent-manager://settings?x=1", "settings"},
      {"vt-agent-manager:diag", "diagnostics"},
      {"vt-agent-manager://vt-agent-manager:bundle", "support"},
      {"VT-AGENT-MANAGER://Support-Bundle#top", "support"},
      {"vt-agent-manager://logs/?tail=1", "logs"},
      {"//history//", "advanced"},
      // Pass-through and rejection.
      {"vpn_status", "vpn_status"},
      {"custom-2", "custom-2"},
      {"two words", ""},
      {"a/b", ""},
      {"ünï", ""},
      {"x;y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeManagerSection(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace localctl
