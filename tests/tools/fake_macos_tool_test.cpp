#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/files.h"

namespace {

using vt::test::slurp;

using Json = nlohmann::json;

struct ToolRun {
  int exit;
  std::string out;
};

// Runs one stand-in program by name through the shell, with the log and reply files set.
ToolRun runTool(const vt::test::TempDir& dir, const std::string& commandLine) {
  std::string cmd = "cd '" + dir.path() + "' && export VT_STANDIN_LOG='" + dir.file("calls.jsonl") +
                    "' VT_STANDIN_REPLIES='" + dir.file("replies.json") +
                    "' PATH='" VT_BINARY_DIR "/standin-bin':\"$PATH\" && (" + commandLine +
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

}  // namespace
