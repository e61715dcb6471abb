/*
 * Tests RestartAgent against fake command runners. The expected calls show it trying `launchctl
 * kickstart -k` on three service labels in turn and stopping at the first that succeeds. When all
 * three fail, it makes one `osascript` call that runs a shell script with administrator
 * privileges. The tests also check that an unfit launchd configuration stops it before any program
 * runs, and that each program gets its own time limit.
 */
#include "localctl/restart.h"

#include <gtest/gtest.h>

#include "base/textfmt.h"
#include "support/fakes.h"

namespace localctl {
namespace {

// Answers from a list of outcomes, in order, and records every call.
class FakeCommander final : public Commander {
 public:
  // Results are handed out in call order, one per call. In the cases below, an empty result lets
  // RestartAgent stop, while any text counts as a failure and moves it on to the next step.
  explicit FakeCommander(std::vector<std::string> results) : results_(std::move(results)) {}
  std::string Run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    // Once the list is used up, each extra call gets a non-empty text, so an unplanned call fails
    // both the recorded-calls check and the outcome checks.
    return next_ < results_.size() ? results_[next_++] : std::string("unexpected call");
  }
  std::vector<std::vector<std::string>> calls;

 private:
  std::vector<std::string> results_;
  size_t next_ = 0;
};

// The three kickstart commands, in the order RestartAgent tries the labels; `-k` makes launchctl
// kill a running instance before it starts the service again.
const std::vector<std::string> kKick1 = {"launchctl", "kickstart", "-k", "system/com.vantor.agent"};
const std::vector<std::string> kKick2 = {"launchctl", "kickstart", "-k", "system/com.qmr.agent"};
const std::vector<std::string> kKick3 = {"launchctl", "kickstart", "-k", "system/com.vantor.vt-agent"};

TEST(RestartAgent, Order) {
  // One shell line run as administrator: kickstart the first label, and only if that fails,
  // bootout (its failure ignored by `|| true`), bootstrap from the plist and kickstart again.
  const std::string kStatement =
      "do shell script \"/bin/launchctl kickstart -k system/com.vantor.agent 2>/dev/null || { /bin/launchctl "
      "bootout system/com.vantor.agent 2>/dev/null || true; /bin/launchctl bootstrap system "
      "/Library/LaunchDaemons/com.vantor.agent.plist; /bin/launchctl kickstart -k system/com.vantor.agent; "
      "}\" "
      "with administrator privileges";
  const std::vector<std::string> kAdmin = {"osascript", "-e", kStatement};
  struct Case {
    const char* name;
    std::vector<std::string> results;
    std::vector<std::vector<std::string>> calls;
    std::string method, message, error;
  };
  // Traces: in "third label" the first two kickstarts fail and the third succeeds, so three calls
  // and a message naming the third label. In "administrator" all three fail and the admin call
  // succeeds. In "cancelled dialog" the admin call fails and its error is prefixed with the first
  // label.
  const std::vector<Case> cases = {
      {"first label", {""}, {kKick1}, "launchctl", "Restarted com.vantor.agent via launchctl", ""},
      {"third label",
       {"exit status 1", "exit status 113", ""},
       {kKick1, kKick2, kKick3},
       "launchctl",
       "Restarted com.vantor.vt-agent via launchctl",
       ""},
      {"administrator",
       {"e", "e", "e", ""},
       {kKick1, kKick2, kKick3, kAdmin},
       "launchctl-admin",
       "Restarted agent via authenticated launchctl",
       ""},
      {"cancelled dialog",
       {"e", "e", "e", "exit status 1"},
       {kKick1, kKick2, kKick3, kAdmin},
       "",
       "",
       "restart com.vantor.agent with administrator privileges: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander cmd(c.results);
    // InstallDir is set here, yet the expected admin script uses a plist under
    // /Library/LaunchDaemons, so the install directory does not enter the script.
    RestartOptions o;
    o.InstallDir = "/opt/vantor";
    o.commander = &cmd;
    RestartOutcome r = RestartAgent(o);
    EXPECT_EQ(cmd.calls, c.calls);
    EXPECT_EQ(r.result.Method, c.method);
    EXPECT_EQ(r.result.Message, c.message);
    EXPECT_EQ(r.error, c.error);
  }
}

// Each mutation alone makes the configuration unfit: shell metacharacters, a quote, an empty
// label, command substitution in the path, or a relative path. RestartAgent must then fail without
// a single call, not even a kickstart.
TEST(RestartAgent, ConfigurationCannotReachTheRootScript) {
  for (auto mutate : std::vector<void (*)(LaunchdConfig&)>{
           [](LaunchdConfig& c) { c.currentLabel = "com.x; rm -rf /"; },
           [](LaunchdConfig& c) { c.legacyLabel = "a\"b"; },
           [](LaunchdConfig& c) { c.alternateLabel = ""; },
           [](LaunchdConfig& c) { c.plistPath = "/Library/$(id).plist"; },
           [](LaunchdConfig& c) { c.plistPath = "relative.plist"; },
       }) {
    FakeCommander cmd({});
    RestartOptions o;
    mutate(o.launchd);
    o.commander = &cmd;
    RestartOutcome r = RestartAgent(o);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(cmd.calls.empty()) << "nothing runs with an unsafe configuration";
  }
}

// Uses a RecordingRunner instead of a commander: every launchctl call fails with exit 1 and
// osascript times out. This checks which time limit each call carries and how a timeout is
// reported.
TEST(RestartAgent, ProgramsRunWithTimeLimits) {
  vt::test::RecordingRunner runner;
  runner.setScript([](const vt::CommandSpec& job) {
    if (job.program == "osascript") {
      vt::CommandResult r = vt::test::RecordingRunner::failure(-1);
      r.timedOut = true;
      r.error = "signal: killed";
      return r;
    }
    return vt::test::RecordingRunner::failure(1);
  });
  RestartOptions o;
  o.runner = &runner;
  RestartOutcome r = RestartAgent(o);
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].job.program, "launchctl");
    EXPECT_EQ(calls[i].job.timeout, o.kickstartTimeout);
  }
  EXPECT_EQ(calls[3].job.program, "osascript");
  EXPECT_EQ(calls[3].job.timeout, o.adminTimeout);
  EXPECT_GT(o.adminTimeout, o.kickstartTimeout) << "the user needs time for the password dialog";
  // With default options the admin time limit is reported as five minutes.
  EXPECT_EQ(r.error, "restart com.vantor.agent with administrator privileges: timed out after 5m0s");
}

}  // namespace
}  // namespace localctl
