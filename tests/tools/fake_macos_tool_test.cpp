#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/files.h"
#include "support/polling.h"

namespace {

using vt::test::slurp;

using Json = nlohmann::json;

struct ToolRun {
  int exit;
  std::string out;
};

// Runs one stand-in program by name through the shell, with the log and reply files set and,
// unless env says otherwise (more "NAME=value" words for export), no desktop to show things on.
ToolRun runTool(const vt::test::TempDir& dir, const std::string& commandLine, const std::string& env = "") {
  std::string cmd = "cd '" + dir.path() +
                    "' && unset VT_STANDIN_DESKTOP VT_STANDIN_DESKTOP_HELPER && export VT_STANDIN_LOG='" +
                    dir.file("calls.jsonl") + "' VT_STANDIN_REPLIES='" + dir.file("replies.json") +
                    "' PATH='" VT_BINARY_DIR "/standin-bin':\"$PATH\" " + env + " && (" + commandLine +
                    ") > out.txt 2>&1";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir.file("out.txt"))};
}

std::vector<Json> calls(const vt::test::TempDir& dir) {
  std::vector<Json> out;
  std::istringstream in(slurp(dir.file("calls.jsonl")));
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

TEST(FakeMacosTool, LogsEveryCallAndAnswersFromTheReplyFile) {
  vt::test::TempDir dir;
  dir.write("replies.json", R"js({
    "osascript": [
      {"match": "with hidden answer", "call": 3, "stderr": "User canceled. (-128)", "exit": 1},
      {"match": "display dialog", "stdout": "button returned:Later\n"}
    ],
    "launchctl": {"stdout": "gui/501/com.vantor.agent", "exit": 3}
  })js");
  struct Case {
    const char* commandLine;
    int wantExit;
    const char* wantOut;
  };
  const Case cases[] = {
      {"osascript -e 'display dialog \"Restart?\" buttons {\"Later\",\"OK\"}'", 0, "button returned:Later\n"},
      {"osascript -e 'display notification \"hi\" with title \"Vantor Agent\"'", 0, ""},
      {"osascript -e 'display dialog \"Password\" with hidden answer'", 1, "User canceled. (-128)"},
      {"launchctl kickstart -k system/com.vantor.agent", 3, "gui/501/com.vantor.agent"},
      {"open https://example.invalid/", 0, ""},
      {"printf 'copied text' | pbcopy", 0, ""},
      {"screencapture -x -C -t jpg shot.jpg", 0, ""},
  };
  for (const auto& c : cases) {
    ToolRun r = runTool(dir, c.commandLine);
    EXPECT_EQ(r.exit, c.wantExit) << c.commandLine;
    EXPECT_EQ(r.out, c.wantOut) << c.commandLine;
  }
  auto log = calls(dir);
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0]["program"], "osascript");
  EXPECT_EQ(log[0]["args"], Json::array({"-e", "display dialog \"Restart?\" buttons {\"Later\",\"OK\"}"}));
  EXPECT_EQ(log[4]["program"], "open");
  EXPECT_EQ(log[5]["stdin"], "copied text");
  EXPECT_FALSE(slurp(dir.file("shot.jpg")).empty()) << "callers that look for the screenshot find a file";
}

TEST(FakeMacosTool, DefaultsWithoutReplies) {
  vt::test::TempDir dir;
  ToolRun r = runTool(dir, "osascript -e 'display dialog \"x\"'");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "button returned:OK\n");
  EXPECT_EQ(runTool(dir, "netbird networks select -a nb-1").exit, 0);
  EXPECT_EQ(calls(dir).size(), 2u);
}

// Single-quoted for sh: the scripts below hold double quotes and backslashes.
std::string osascript(const std::string& script) {
  std::string q = "'";
  for (char c : script) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "osascript -e " + q + "'";
}

TEST(FakeMacosTool, AnswersAListChoiceWithItsFirstEntryWithoutADesktop) {
  vt::test::TempDir dir;
  struct Case {
    const char* script;
    const char* wantOut;
  };
  const Case cases[] = {
      {R"(choose from list {"Cloud Drives"} with title "Vantor Agent Settings" with prompt "Choose a settings area:" default items {"Cloud Drives"})",
       "Cloud Drives\n"},
      // The first entry, not the default one; its escapes undone, quotes and commas inside kept.
      {R"(choose from list {"say \"hi\", \\ then {go}", "Close"} with title "T" with prompt "P" default items {"Close"})",
       "say \"hi\", \\ then {go}\n"},
      {"choose from list {\"Disconnect\", \"Show Folder\"} with title \"Cloud Drive Settings\" with prompt "
       "\"Drive\nProtocol: SMB\n\nChoose an action:\" default items {\"Disconnect\"}",
       "Disconnect\n"},
      // Nothing to choose: what choose from list prints on Cancel.
      {R"(choose from list {} with title "T" with prompt "P" default items {""})", "false\n"},
      // Other scripts keep their answers.
      {R"(display dialog "Restart?" with title "T" buttons {"Cancel","OK"} default button "OK")",
       "button returned:OK\n"},
      {R"(display notification "Done" with title "Vantor Agent")", ""},
  };
  for (const auto& c : cases) {
    ToolRun r = runTool(dir, osascript(c.script));
    EXPECT_EQ(r.exit, 0) << c.script;
    EXPECT_EQ(r.out, c.wantOut) << c.script;
  }
  // The switch alone, with no display to show a chooser on, answers the same way at once.
  ToolRun r = runTool(dir, osascript(cases[0].script), "VT_STANDIN_DESKTOP=1 DISPLAY= WAYLAND_DISPLAY=");
  EXPECT_EQ(r.out, "Cloud Drives\n");
  // Every call is recorded as before.
  auto log = calls(dir);
  ASSERT_EQ(log.size(), std::size(cases) + 1);
  EXPECT_EQ(log[0]["args"][1], cases[0].script);
}

// A text prompt is OKed with the answer it offers, as a person pressing Return would: the cache
// settings go through with the drive's values, a password prompt gets the empty answer it offers.
TEST(FakeMacosTool, AnswersATextPromptWithItsDefaultAnswer) {
  vt::test::TempDir dir;
  struct Case {
    const char* script;
    const char* wantOut;
  };
  const Case cases[] = {
      {R"(display dialog "Max cache size (GB). Leave blank = server default:" with title "Cache Settings — Team Share" default answer "20" buttons {"Cancel","OK"} default button "OK")",
       "button returned:OK, text returned:20\n"},
      {R"(display dialog "Enter maintenance password:" with title "Vantor Agent — Admin" default answer "" with hidden answer buttons {"Cancel","OK"} default button "OK")",
       "button returned:OK, text returned:\n"},
      // The words in the prompt are not the keyword; the answer's escapes are undone.
      {R"(display dialog "Leave the default answer \"x\" as it is:" with title "T" default answer "/Volumes/Team \"A\" \\ cache" buttons {"Cancel","OK"})",
       "button returned:OK, text returned:/Volumes/Team \"A\" \\ cache\n"},
      // A dialog that asks for no text.
      {R"(display dialog "Restart now?" with title "T" buttons {"Cancel","OK"} default button "OK")",
       "button returned:OK\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = runTool(dir, osascript(c.script));
    EXPECT_EQ(r.exit, 0) << c.script;
    EXPECT_EQ(r.out, c.wantOut) << c.script;
  }
  dir.write(
      "replies.json",
      R"js({"osascript": [{"match": "Max cache size", "stdout": "button returned:OK, text returned:50\n"}]})js");
  EXPECT_EQ(runTool(dir, osascript(cases[0].script)).out, "button returned:OK, text returned:50\n")
      << "a reply wins over the default answer";
}

TEST(FakeMacosTool, AReplyForAListChoiceWinsOverTheFirstEntry) {
  vt::test::TempDir dir;
  dir.write("replies.json",
            R"js({"osascript": [{"match": "Choose a drive", "stdout": "Team — SMB — Connected\n"},
                                {"match": "Choose an action", "stdout": "false\n"}]})js");
  EXPECT_EQ(
      runTool(
          dir,
          osascript(
              R"(choose from list {"Home", "Team — SMB — Connected"} with title "T" with prompt "Choose a drive to manage:" default items {"Home"})"))
          .out,
      "Team — SMB — Connected\n");
  EXPECT_EQ(
      runTool(
          dir,
          osascript(
              R"(choose from list {"Connect"} with title "T" with prompt "Choose an action:" default items {"Connect"})"))
          .out,
      "false\n");
}

// With the desktop switched on and a display, notifications and list choices go to the desktop
// helper (here a script that records how it was called): a notification returns at once, its
// output closed, while the helper still shows it; the chooser's answer is relayed; a helper that
// fails leaves the first entry.
TEST(FakeMacosTool, ShowsNotificationsAndListChoicesOnTheDesktopWhenSwitchedOn) {
  vt::test::TempDir dir;
  const std::string helper =
      dir.write("helper.sh",
                "#!/bin/sh\n"
                "d=$(dirname \"$0\")\n"
                "if [ \"$1\" = notify ]; then\n"
                "  i=0; while [ ! -e \"$d/release\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                "fi\n"
                "for a in \"$@\"; do printf '%s|' \"$a\"; done >> \"$d/helper.args\"\n"
                "echo >> \"$d/helper.args\"\n"
                "[ \"$1\" = choose ] || exit 0\n"
                "[ -e \"$d/helper.fails\" ] && exit 3\n"
                "echo 'Show Folder'\n");
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  const std::string env = "VT_STANDIN_DESKTOP=1 DISPLAY=:99 VT_STANDIN_DESKTOP_HELPER='" + helper + "'";

  // Through a pipe, as the tray reads it: the pipe closes although the helper is still waiting.
  ToolRun shown = runTool(
      dir,
      osascript(R"(display notification "Backup \"nightly\" queued" with title "Vantor Agent")") + " | cat",
      env);
  EXPECT_EQ(shown.exit, 0);
  EXPECT_EQ(shown.out, "");
  EXPECT_EQ(slurp(dir.file("helper.args")), "") << "the notification did not wait for its window";
  dir.write("release", "");
  ASSERT_TRUE(vt::test::eventually([&] { return !slurp(dir.file("helper.args")).empty(); }));
  EXPECT_EQ(slurp(dir.file("helper.args")), "notify|Vantor Agent|Backup \"nightly\" queued|\n");

  std::remove(dir.file("helper.args").c_str());
  const std::string choose = osascript(
      R"(choose from list {"Disconnect", "Show Folder"} with title "Cloud Drive Settings" with prompt "Choose an action:" default items {"Disconnect"})");
  ToolRun chosen = runTool(dir, choose, env);
  EXPECT_EQ(chosen.exit, 0);
  EXPECT_EQ(chosen.out, "Show Folder\n");
  EXPECT_EQ(slurp(dir.file("helper.args")),
            "choose|Cloud Drive Settings|Choose an action:|Disconnect|Disconnect|Show Folder|\n");

  dir.write("helper.fails", "");
  EXPECT_EQ(runTool(dir, choose, env).out, "Disconnect\n");
  EXPECT_EQ(calls(dir).size(), 3u) << "the desktop adds nothing to the recorded calls";
}

}  // namespace
