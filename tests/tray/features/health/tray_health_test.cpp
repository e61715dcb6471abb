#include "features/health/tray_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "services/app.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agent's loopback API: /tray-health answers with a scripted status and body.
class StandInAgent {
 public:
  // Records the body and X-VT-Local-Token header of each /tray-health request and answers with the
  // scripted status and body. Other paths get 404 and are not recorded.
  StandInAgent()
      : srv_([this](const test::LoopbackServer::Request& req) {
          std::lock_guard lock(mu_);
          if (req.path != "/tray-health") return test::LoopbackServer::Reply{404, ""};
          reports_.push_back(req.body);
          tokens_.push_back(req.header("X-VT-Local-Token"));
          return test::LoopbackServer::Reply{status_, body_, "text/html"};
        }) {}
  std::string base() const { return srv_.base(); }
  // Changes the reply for later requests; until then the reply is 204 with an empty body.
  void answer(int status, std::string body = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Copies under the lock, since the server thread appends to the list concurrently.
  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  std::mutex mu_;
  int status_ = 204;
  std::string body_;
  std::vector<std::string> reports_, tokens_;
  test::LoopbackServer srv_;  // last: stopped before the state it records into goes away
};

// Seed status.json with a nested value and a tray_pid of 1, so tests can see that other keys
// survive and tray_pid is replaced.
constexpr const char* kStatus =
    R"({"agent_version":"2.4.1","connected":true,"nested":{"a":[1,2.5,null]},"tray_pid":1})";
// Log prefix of the write-failure message that is printed once per episode.
constexpr const char* kUnwritable =
    "tray health: status write unavailable; suppressing repeats for this tray run: ";

class TrayHealthTest : public ::testing::Test {
 protected:
  // Routes log lines into log_ so tests can count them, and fixes the start time that ends up as
  // tray_started_at.
  void SetUp() override {
    prevSink_ = setLogSink(log_);
    app().trayStartedUnix = 1'790'000'000;
    statusPath_ = t_.writeInstallFile("status.json", kStatus);
  }
  void TearDown() override { setLogSink(prevSink_); }
  App& app() { return *t_.app; }
  std::string url() const { return agent_.base() + "/tray-health"; }
  std::string statusText() { return readFile(statusPath_).value_or("<missing>"); }
  // Merges write this temporary file before replacing status.json; tests check it never stays
  // behind.
  std::string tempPath() const { return t_.install.file(".status.json.tray-tmp"); }

  std::shared_ptr<test::LogLines> log_ = std::make_shared<test::LogLines>();
  std::shared_ptr<LogSink> prevSink_;
  StandInAgent agent_;
  test::TestApp t_;
  std::string statusPath_;
};

TEST_F(TrayHealthTest, AcceptedReportTouchesNoFile) {
  // Preset to show that an accepted report clears the failure episode; watchdogOK 0 must come out
  // as watchdog_ok false.
  app().healthWriteFailureLogged = 1;
  app().watchdogOK = 0;
  // Comparing the inode before and after tells whether the file was replaced by a rename, even if
  // its text is the same.
  struct stat before {};
  ASSERT_EQ(::stat(statusPath_.c_str(), &before), 0);
  mergeTrayHealthIntoStatusAt(app(), url(), statusPath_, true);

  auto reports = agent_.reports();
  ASSERT_EQ(reports.size(), 1u);
  // The exact payload: key order, the real process id, the start time set in SetUp, and both
  // watchdog fields when the watchdog is included.
  EXPECT_EQ(reports[0], R"({"tray_version":"1.18.37","tray_pid":)" + std::to_string(::getpid()) +
                            R"(,"tray_started_at":1790000000,"watchdog_included":true,"watchdog_ok":false})");
  EXPECT_EQ(statusText(), kStatus);
  struct stat after {};
  ASSERT_EQ(::stat(statusPath_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "not replaced";
  EXPECT_EQ(app().healthWriteFailureLogged, 0) << "a successful report ends the failure episode";
}

TEST_F(TrayHealthTest, RefusedReportCarriesTheFirstKilobyteAndMerges) {
  // The page is 5013 characters long, so the error must carry only its first 1024 bytes.
  const std::string page = "<html>" + std::string(5000, 'x') + "</html>";
  agent_.answer(503, page);
  trayHealthPayload p;
  EXPECT_EQ(postTrayHealth(app(), url(), p), "tray health endpoint returned 503: " + page.substr(0, 1024));

  // A refused report falls back to merging; without the watchdog only tray_pid and tray_started_at
  // change.
  mergeTrayHealthIntoStatusAt(app(), url(), statusPath_, false);
  auto doc = json::Json::parse(statusText());
  auto want = json::Json::parse(kStatus);
  want["tray_pid"] = ::getpid();
  want["tray_started_at"] = 1'790'000'000;
  EXPECT_EQ(doc, want) << "every other key kept; no watchdog_ok without the watchdog";
  EXPECT_FALSE(pathExists(tempPath()));
  EXPECT_EQ(log_->size(), 0u) << "a refused report is not logged";
}

TEST_F(TrayHealthTest, AgentDownMergesWatchdogState) {
  app().watchdogOK = 0;
  // Nothing answers at this address, so the report fails and the merge runs.
  mergeTrayHealthIntoStatusAt(app(), test::closedLoopbackBase() + "/tray-health", statusPath_, true);
  auto doc = json::Json::parse(statusText());
  EXPECT_EQ(doc["watchdog_ok"], false);
  EXPECT_EQ(doc["tray_pid"], ::getpid());
  EXPECT_EQ(doc["agent_version"], "2.4.1");
  // tray_version and watchdog_included belong to the report only and are not merged into the file.
  EXPECT_FALSE(doc.contains("tray_version"));
  EXPECT_FALSE(doc.contains("watchdog_included"));
  struct stat st {};
  ASSERT_EQ(::stat(statusPath_.c_str(), &st), 0);
  // umask can only be read by setting it, so the old mask is restored at once. The file must have
  // mode 0644 with that mask applied.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(TrayHealthTest, StatusFileThatIsNotAnObjectIsLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
    const char* logged;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"array", "[1,2]", "tray health: status.json unparseable: "},
      {"number", "42", "tray health: status.json unparseable: "},
      {"text", "\"ok\"", "tray health: status.json unparseable: "},
      {"truncated", "{\"agent_version\":", "tray health: status.json unparseable: "},
      {"empty", "", "tray health: status.json unparseable: "},
      {"null", "null", nullptr},
  };
  // A 503 makes each call fall through to the file merge.
  agent_.answer(503);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.writeInstallFile("status.json", c.content);
    const size_t before = log_->size();
    // Counted before the call, so each case checks for exactly one new line of its own.
    const int loggedBefore = c.logged ? log_->count(c.logged) : 0;
    mergeTrayHealthIntoStatusAt(app(), url(), statusPath_, true);
    EXPECT_EQ(statusText(), c.content);
    EXPECT_FALSE(pathExists(tempPath()));
    if (c.logged) {
      EXPECT_EQ(log_->count(c.logged), loggedBefore + 1);
      EXPECT_EQ(log_->size(), before + 1);
    } else {
      EXPECT_EQ(log_->size(), before);
    }
  }
}

// A status.json padded with tiny values is refused like a damaged one, and the report comes every
// few seconds: each bad content is logged once, and again only after a sound file came between.
TEST_F(TrayHealthTest, BadStatusFileIsLoggedOncePerContent) {
  // More than 3 MiB of tiny {} values, which exceeds the 10000-value budget named in the expected
  // message.
  std::string padded = R"({"agent_version":"2.4.1","x":[{})";
  while (padded.size() < (3u << 20)) padded += ",{}";
  padded += "]}";
  const char* overBudget = "tray health: status.json unparseable: JSON holds more than 10000 values";
  agent_.answer(503);
  // Each pair is the content and the expected total of over-budget lines. Repeats of the same bad
  // content add nothing, while kStatus or a different bad file such as [1] in between makes the
  // next padded file log again.
  const std::vector<std::pair<std::string, int>> steps = {
      {padded, 1}, {padded, 1}, {padded, 1}, {kStatus, 1}, {padded, 2}, {"[1]", 2}, {padded, 3},
  };
  for (const auto& [content, logged] : steps) {
    t_.writeInstallFile("status.json", content);
    mergeTrayHealthIntoStatusAt(app(), url(), statusPath_, false);
    EXPECT_EQ(log_->count(overBudget), logged);
    if (content == padded) {
      EXPECT_TRUE(statusText() == padded) << "left as it was";
    }
  }
  // Three over-budget lines plus the one for [1].
  EXPECT_EQ(log_->count("tray health: status.json unparseable: "), 4);
}

TEST_F(TrayHealthTest, MissingStatusFileIsSkippedSilently) {
  ::unlink(statusPath_.c_str());
  // A missing file and an empty path are both skipped with no log line, and no file is created.
  mergeTrayHealthIntoStatusFile(app(), statusPath_, true);
  mergeTrayHealthIntoStatusFile(app(), "", true);
  EXPECT_FALSE(pathExists(statusPath_));
  EXPECT_EQ(log_->size(), 0u);
  // A file past the size cap counts as unreadable: neither read nor rewritten.
  const std::string big = test::paddedPast(R"({"agent_version":"2.0"})", kAgentFileMaxBytes);
  t_.writeInstallFile("status.json", big);
  mergeTrayHealthIntoStatusFile(app(), statusPath_, true);
  EXPECT_TRUE(statusText() == big) << "rewritten";
  EXPECT_EQ(log_->size(), 0u);
}

// Tests run as root, for whom directory permissions do not stop a write; a folder where the
// temporary file would go makes the write fail the same way for everyone.
TEST_F(TrayHealthTest, UnwritableDirectoryIsLoggedOncePerEpisode) {
  std::filesystem::create_directory(tempPath());
  // Two failing merges in one episode log only once, and status.json keeps its old text.
  mergeTrayHealthIntoStatusFile(app(), statusPath_, false);
  mergeTrayHealthIntoStatusFile(app(), statusPath_, false);
  EXPECT_EQ(log_->count(kUnwritable), 1);
  EXPECT_EQ(statusText(), kStatus);

  // A successful write ends the episode; the next failure is logged again.
  std::filesystem::remove(tempPath());
  // With the directory gone the merge succeeds, clears healthWriteFailureLogged and adds the tray
  // fields to the file.
  mergeTrayHealthIntoStatusFile(app(), statusPath_, false);
  EXPECT_EQ(app().healthWriteFailureLogged, 0);
  EXPECT_NE(statusText(), kStatus);
  std::filesystem::create_directory(tempPath());
  mergeTrayHealthIntoStatusFile(app(), statusPath_, false);
  EXPECT_EQ(log_->count(kUnwritable), 2);
}

TEST_F(TrayHealthTest, LogWriteFailureIgnoresNoError) {
  // An empty error is not a failure: it writes no log line and starts no episode.
  logTrayHealthWriteFailure(app(), "");
  EXPECT_EQ(app().healthWriteFailureLogged, 0);
  EXPECT_EQ(log_->size(), 0u);
}

// The status refresh and the watchdog report from different tasks through one temporary file.
TEST_F(TrayHealthTest, ConcurrentMergesNeverLeaveABrokenFile) {
  std::vector<std::thread> workers;
  // Four threads make 160 merges in all, alternating with and without the watchdog, and all share
  // the one temporary path.
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) mergeTrayHealthIntoStatusFile(app(), statusPath_, w % 2 == 0);
    });
  for (auto& w : workers) w.join();
  // No merge may fail on the shared temporary file, and the final file must parse with both the
  // kept and the merged keys.
  EXPECT_EQ(log_->count(kUnwritable), 0);
  auto doc = json::Json::parse(statusText());
  EXPECT_EQ(doc["agent_version"], "2.4.1");
  EXPECT_EQ(doc["tray_pid"], ::getpid());
  EXPECT_FALSE(pathExists(tempPath()));
}

// Only requests to the agent's own address carry the agent's token.
TEST(TrayHealthToken, SentOnlyToTheAgent) {
  StandInAgent agent, other;
  // The app's agent endpoint is agent's base, so only agent counts as the agent.
  test::TestApp t({}, Endpoints{agent.base()});
  // The trailing newline must not be part of the token that is sent.
  t.writeInstallFile("local-control.token", "tok-123\n");
  trayHealthPayload p;
  EXPECT_EQ(postTrayHealth(*t.app, agent.base() + "/tray-health", p), "");
  EXPECT_EQ(postTrayHealth(*t.app, other.base() + "/tray-health", p), "");
  EXPECT_EQ(agent.tokens(), std::vector<std::string>{"tok-123"});
  // The other server received the request with an empty token value.
  EXPECT_EQ(other.tokens(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace vt
