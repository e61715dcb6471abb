/*
 * Exercises doRequestHelp end to end. A scripted screencapture writes a screenshot into a fresh
 * private folder under TMPDIR. The screenshot is then uploaded as a multipart form along with the
 * host, user, tray version and diagnostics. Afterwards the file is removed with its folder, and
 * the form address the server returns is opened with a notice. Failure cases check the single
 * notice the user gets and that nothing is opened; captureScreenshotToTemp and removeScreenshot
 * are also called directly.
 */
#include "features/selfservice/help_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/textfmt.h"
#include "selfservice_fixture.h"
#include "standin.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TempDir;
using test::TestApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A screencapture that writes these bytes where it is told (its last argument).
test::RecordingRunner::Script capturing(std::string bytes, std::vector<std::string>* paths = nullptr) {
  // Succeeds for every command; only a screencapture call with arguments writes the bytes to its
  // last argument and, when paths is given, records that path.
  return [bytes, paths](const CommandSpec& job) {
    if (job.program == "screencapture" && !job.args.empty()) {
      std::ofstream(job.args.back(), std::ios::binary) << bytes;
      if (paths) paths->push_back(job.args.back());
    }
    return test::RecordingRunner::success();
  };
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(RequestHelp, UploadAsTheServerParsesItThenTheFormOpens) {
  TempDir tmp;
  // TMPDIR points at tmp so the screenshot's folder can be checked, and USER supplies the user
  // part of the form.
  TestApp t(std::map<std::string, std::string>{{"TMPDIR", tmp.path()}, {"USER", "erin"}});
  standin::Options o;
  o.installDir = t.install.path();
  o.agentPort = 0;
  o.statusEvery = std::chrono::hours(1);
  standin::StandIn server(o);
  server.start();
  std::vector<std::string> shots;
  t.runner.setScript(capturing(std::string("\xff\xd8jpeg\0bytes", 11), &shots));

  doRequestHelp(*t.app);

  ASSERT_EQ(shots.size(), 1u);
  const std::string shot = shots[0];
  EXPECT_THAT(shot, StartsWith(tmp.path() + "/vt-help-"));
  // The file name is vt-help-, eight digits, a dash, six digits and .jpg.
  EXPECT_THAT(shot.substr(shot.find_last_of('/') + 1),
              ::testing::MatchesRegex("vt-help-[0-9]{8}-[0-9]{6}\\.jpg"));
  auto capture = t.runner.callsTo("screencapture");
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_THAT(capture[0].job.args, ElementsAre("-x", "-C", "-t", "jpg", shot));
  // The capture is run with a timeout set.
  EXPECT_GT(capture[0].job.timeout.count(), 0);
  EXPECT_FALSE(exists(shot)) << "the screenshot is removed after the upload";
  EXPECT_FALSE(exists(shot.substr(0, shot.find_last_of('/')))) << "and so is its private folder";

  auto uploads = server.requests("server", "/api/agent/request-help/stage");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(uploads[0].header("X-Hostname"), "standin-mac");
  auto body = json::parse(uploads[0].body);
  ASSERT_TRUE(body && body->contains("multipart")) << uploads[0].body;
  std::map<std::string, json::Json> parts;
  for (const auto& p : (*body)["multipart"]) parts[p["name"].get<std::string>()] = p;
  ASSERT_EQ(parts.size(), 5u) << uploads[0].body;
  EXPECT_EQ(parts["hostname"]["content"], "standin-mac");
  EXPECT_EQ(parts["user"]["content"], "erin");
  EXPECT_EQ(parts["tray_version"]["content"], "1.18.37");
  EXPECT_EQ(parts["diagnostics"]["content"], R"({"state":"unknown","os":"darwin"})");
  EXPECT_EQ(parts["screenshot"]["filename"], shot.substr(shot.find_last_of('/') + 1));
  EXPECT_EQ(parts["screenshot"]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts["screenshot"]["size"], 11);

  auto opens = test::opened(t);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_THAT(opens[0][0], StartsWith(server.serverURL() + "/help/new?stage="));
  EXPECT_THAT(test::notices(t),
              ElementsAre(test::notice("Vantor Agent", "Opening help form in your browser…")));
}

TEST(RequestHelp, WithoutAScreenshotTheFourFieldsStillGo) {
  struct Case {
    const char* name;
    test::RecordingRunner::Script script;
  };
  const std::vector<Case> cases = {
      {"refused", [](const CommandSpec&) { return test::RecordingRunner::failure(1, "not permitted"); }},
      {"empty file", capturing("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request gets this reply, so the upload succeeds and the returned url is opened.
    LoopbackServer server(LoopbackServer::reply(200, R"({"url":"https://s.example/help"})"));
    TestApp t;  // no TMPDIR: /tmp
    t.writeInstallFile("config.json", test::configFor(server.base()));
    std::vector<std::string> shots;
    // Wraps the case's script to record the capture path even when no file gets written.
    t.runner.setScript([&](const CommandSpec& job) {
      if (job.program == "screencapture") shots.push_back(job.args.back());
      return c.script(job);
    });
    doRequestHelp(*t.app);
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_THAT(shots[0], StartsWith("/tmp/vt-help-"));
    // The private folder is removed even when no screenshot was kept.
    EXPECT_FALSE(exists(shots[0].substr(0, shots[0].find_last_of('/'))));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].body, HasSubstr("name=\"diagnostics\""));
    // No screenshot part, because the capture was refused or left an empty file.
    EXPECT_THAT(seen[0].body, ::testing::Not(HasSubstr("name=\"screenshot\"")));
    EXPECT_EQ(test::opened(t).size(), 1u);
  }
}

TEST(RequestHelp, FailuresReachTheUser) {
  struct Case {
    const char* name;
    std::string config;  // empty: a configured one for the server
    int status;
    std::string body;
    std::string notice;
  };
  // The two incomplete configs fail before the user sees anything but a notice; the other cases go
  // to the loopback server.
  const std::vector<Case> cases = {
      {"no host name", test::configFor("http://127.0.0.1:9", ""), 200, "{}",
       "Agent not configured yet — try again in a minute."},
      {"no api key", test::configFor("http://127.0.0.1:9", "mac-01", ""), 200, "{}",
       "Could not start help request: agent not configured"},
      {"200 with an empty body", "", 200, "",
       "Could not start help request: bad json response: unexpected end of JSON input"},
      {"rejected", "", 413, "too big\n", "Could not start help request: http 413: too big"},
      // 240 bytes of the error shown, the line break as \n (whose backslash the AppleScript text
      // doubles).
      {"rejected with a page: one short line of it", "", 500, "<h1>down</h1>\n" + std::string(1 << 20, 'p'),
       "Could not start help request: http 500: <h1>down</h1>\\\\n" + std::string(215, 'p') + "..."},
      {"no url", "", 200, R"({"url":null})", "Server did not return a help URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the page case the shown error is "http 500: " (10) plus the 13-character heading plus
    // the escaped break (2) plus 215 p's, which makes 240, then "...".
    LoopbackServer server(LoopbackServer::reply(c.status, c.body));
    TestApp t;
    t.writeInstallFile("config.json", c.config.empty() ? test::configFor(server.base()) : c.config);
    doRequestHelp(*t.app);
    EXPECT_THAT(test::notices(t), ElementsAre(test::notice("Vantor Agent", c.notice)));
    // No failure case opens a browser.
    EXPECT_TRUE(test::opened(t).empty());
  }
}

TEST(RequestHelp, TwoAtOnceNeverShareAFile) {
  TestApp t;
  std::vector<std::string> paths;
  t.runner.setScript(capturing("x", &paths));
  const std::string a = captureScreenshotToTemp(*t.app);
  // Both captures fall in the same fake-clock second yet still get distinct paths.
  const std::string b = captureScreenshotToTemp(*t.app);  // the same second on the fake clock
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  struct stat st {};
  ASSERT_EQ(::stat(a.substr(0, a.find_last_of('/')).c_str(), &st), 0);
  // The folder holding the capture is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  removeScreenshot(a);
  removeScreenshot(b);
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
}

}  // namespace
}  // namespace vt
