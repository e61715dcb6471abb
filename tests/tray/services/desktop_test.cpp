/*
 * Tests the desktop helpers through the fake app's recording runner. Opening, revealing and
 * clipboard copies are checked by the command each one records, its arguments and whether the
 * caller waited for it. The session user and file URL builders are checked as plain functions over
 * tables of inputs.
 */
#include "services/desktop.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace vt {
namespace {

// Open and reveal start "open" without waiting, and the reveal helpers put "-R" before the path.
// Each path or URL is passed as one argument, so spaces, '?' and '&' reach the command unsplit and
// unquoted.
TEST(DesktopHelpers, OpenAndRevealStartWithoutWaiting) {
  test::TestApp t;
  openURL(*t.app, "https://rmm.example.com/x?a=1&b=2");
  openFile(*t.app, "/tmp/a file.log");
  revealFile(*t.app, "/Users/me/Drive");
  revealInFileManager(*t.app, "/tmp/bundle.zip");
  // callsTo keeps only the calls to the named program, in call order, so indexes 0 to 3 match the
  // four helpers above.
  auto calls = t.runner.callsTo("open");
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_FALSE(c.waited);
  EXPECT_EQ(calls[0].job.args, std::vector<std::string>{"https://rmm.example.com/x?a=1&b=2"});
  EXPECT_EQ(calls[1].job.args, std::vector<std::string>{"/tmp/a file.log"});
  EXPECT_EQ(calls[2].job.args, (std::vector<std::string>{"-R", "/Users/me/Drive"}));
  EXPECT_EQ(calls[3].job.args, (std::vector<std::string>{"-R", "/tmp/bundle.zip"}));
}

// An error that stops "open" from starting is dropped: openURL returns nothing, so the test can
// only confirm that exactly one attempt was made.
TEST(DesktopHelpers, OpenFailureIsIgnored) {
  test::TestApp t;
  t.runner.setScript([](const CommandSpec&) {
    CommandResult r;
    r.error = "exec: \"open\": executable file not found in $PATH";
    return r;
  });
  openURL(*t.app, "https://x");  // nothing to report, nothing thrown
  EXPECT_EQ(t.runner.callsTo("open").size(), 1u);
}

// copyToClipboard returns an empty string on success and an error text otherwise. A non-zero exit
// becomes "exit status 1", and a start failure returns the runner's own error unchanged.
TEST(DesktopHelpers, CopyToClipboard) {
  struct Case {
    const char* name;
    CommandResult result;
    std::string want;
  } cases[] = {
      {"copied", test::RecordingRunner::success(), ""},
      {"non-zero exit", test::RecordingRunner::failure(1), "exit status 1"},
      {"not started",
       [] {
         CommandResult r;
         r.error = "exec: \"pbcopy\": executable file not found in $PATH";
         return r;
       }(),
       "exec: \"pbcopy\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    test::TestApp t;
    // The script lambda holds c by reference; that is sound because it only runs inside this
    // iteration.
    t.runner.setScript([&](const CommandSpec&) { return c.result; });
    EXPECT_EQ(copyToClipboard(*t.app, "100.64.0.7"), c.want) << c.name;
    auto calls = t.runner.callsTo("pbcopy");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].waited);
    EXPECT_EQ(calls[0].job.input, std::optional<std::string>("100.64.0.7"));
    EXPECT_TRUE(calls[0].job.args.empty());
  }
}

// The order is the trimmed primary user if not blank, then USERNAME if set and non-empty, then
// USER. A USERNAME of blanks still wins and trims to nothing, so presence is tested before
// trimming.
TEST(DesktopHelpers, SessionUser) {
  struct Case {
    const char* name;
    std::string primary;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"primary user wins", " alice ", {{"USERNAME", "bob"}, {"USER", "carol"}}, "alice"},
      {"blank primary user, USERNAME trimmed", "   ", {{"USERNAME", " bob "}, {"USER", "carol"}}, "bob"},
      {"USERNAME before USER", "", {{"USERNAME", "bob"}, {"USER", "carol"}}, "bob"},
      {"empty USERNAME falls to USER", "", {{"USERNAME", ""}, {"USER", "carol"}}, "carol"},
      {"blank USERNAME wins and trims to nothing", "", {{"USERNAME", "   "}, {"USER", "carol"}}, ""},
      {"nothing set", "", {}, ""},
  };
  for (const auto& c : cases) {
    test::TestApp t(c.env);
    AgentStatus s;
    s.primaryUser = c.primary;
    EXPECT_EQ(currentTraySessionUser(*t.app, s), c.want) << c.name;
  }
  AgentStatus none;
  // traySessionUser takes the fallback text directly and trims its blanks and newline the same
  // way.
  EXPECT_EQ(traySessionUser(none, "  dave\n"), "dave");
}

TEST(DesktopHelpers, FileURL) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/Users/me/My Folder/about.html", "file:///Users/me/My%20Folder/about.html"},
      {"/tmp/what?.html", "file:///tmp/what%3F.html"},
      {"/tmp/dir/", "file:///tmp/dir"},
      {"/tmp//a/./b/../c", "file:///tmp/a/c"},
      {"/tmp/100%#1", "file:///tmp/100%25%231"},
      {"/tmp/keep-_.~$&+,:;=@", "file:///tmp/keep-_.~$&+,:;=@"},
      {"/tmp/é", "file:///tmp/%C3%A9"},
      {"rel/page.html", "file://rel/page.html"},
      {"", "file://."},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vt
