/*
 * Tests the dialog-driven Cloud Drive settings flows. Dialogs stands in for osascript: prompts are
 * recorded and answered from a queue, with a nullopt or an empty queue acting as Cancel, and
 * notifications are recorded as "title: text". The fixture points the app at a loopback agent
 * whose reply can be swapped between cases, and installs a two-drive status file and a local
 * token. The tests cover cancelling at each prompt, the cache-config body, number checks that
 * re-ask, locked admin actions, labels and summaries, leading-integer parsing, the log-viewer
 * address and the short-lived page that carries the token.
 */
#include "features/clouddrive/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "base/textfmt.h"
#include "services/notifications.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/polling.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::RecordingRunner;
using test::TestApp;

// Answers the dialogs in turn (nothing = Cancel) and records what they asked.
struct Dialogs {
  std::mutex mu;
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> asked;
  std::vector<std::string> notices;  // "title: text"

  CommandResult answer(const CommandSpec& job) {
    // Only osascript calls are dialogs; any other program succeeds without being recorded.
    if (job.program != "osascript") return RecordingRunner::success();
    // Argument 1 is the script text, compared by prefix below.
    const std::string& s = job.args.at(1);
    std::lock_guard lock(mu);
    if (hasPrefix(s, "display notification ")) {
      const size_t mid = s.find("\" with title \"");
      // For display notification "Hi" with title "T": the text starts after the 22-character
      // prefix, and the title starts 14 characters after mid, stopping before the closing quote.
      // The record is "T: Hi".
      notices.push_back(s.substr(mid + 14, s.size() - mid - 15) + ": " + s.substr(22, mid - 22));
      return RecordingRunner::success();
    }
    asked.push_back(s);
    // A nullopt is consumed as one Cancel. An empty queue cancels every further prompt, which ends
    // a flow with a failure the way a user's Cancel does.
    if (answers.empty() || !answers.front()) {
      if (!answers.empty()) answers.pop_front();
      return RecordingRunner::failure(1, "User canceled. (-128)");
    }
    std::string a = *answers.front();
    answers.pop_front();
    // List choices reply with the bare item; text prompts get the button and text-returned form.
    if (hasPrefix(s, "choose from list")) return RecordingRunner::success(a + "\n");
    return RecordingRunner::success("button returned:OK, text returned:" + a + "\n");
  }
};

// The team drive carries cache values that the dialogs must offer as defaults. The archive drive
// is unmounted and uses a backend instead of a protocol.
const char* kTwoDrives = R"([
  {"id":"drv-team","name":"Team Share","protocol":"SMB","mounted":true,"connection_mode":"smart",
   "cache_max_gb":20,"purge_age_hours":72,"buffer_mb":0,"poll_interval_secs":60,"bwlimit":"10M"},
  {"id":"drv-archive","name":"Archive","backend":"s3","mounted":false}])";

struct SettingsTest : ::testing::Test {
  // Members are built in declaration order (reply, dialogs, agent, t), so agent.base() exists
  // before t uses it. The handler reads reply at request time, so a test can change it between
  // requests.
  SettingsTest()
      : agent([this](const LoopbackServer::Request&) { return reply; }), t({}, Endpoints{agent.base()}) {
    t.runner.setScript([this](const CommandSpec& job) { return dialogs.answer(job); });
    t.writeInstallFile("clouddrive_status.json", kTwoDrives);
    // The '+', '/' and trailing newline check that the token is trimmed but sent otherwise
    // unchanged.
    t.writeInstallFile("local-control.token", "tok+en/1\n");
  }
  // Admin mode lasts five minutes from the fake clock's now, set under stateMu like the app's own
  // state.
  void unlock() {
    std::lock_guard lock(app.stateMu);
    app.adminUnlocked = true;
    app.adminUntil = t.clock.mono() + 5min;
  }
  // Also clears the records, so each run's checks see only its own prompts and notices.
  void answer(std::vector<std::optional<std::string>> a) {
    std::lock_guard lock(dialogs.mu);
    dialogs.answers.assign(a.begin(), a.end());
    dialogs.asked.clear();
    dialogs.notices.clear();
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(dialogs.mu);
    return dialogs.notices;
  }

  LoopbackServer::Reply reply{200, R"({"ok":true})"};
  Dialogs dialogs;
  LoopbackServer agent;
  TestApp t;
  App& app = *t.app;
};

// The picker's label for the first drive, with em-dash separators.
const std::string kTeam = "Team Share — SMB — Connected";
// Prompt order: menu, drive, action, mode, then max cache, purge age, buffer, poll interval,
// bwlimit and cache dir, ten prompts in all. The values test leading-integer parsing ("12abc"
// gives 12, "x" gives 0), blanks and trimming.
const std::vector<std::optional<std::string>> kCacheAnswers = {
    "Cloud Drives", kTeam,         "Cache Settings (admin)", "integrated", "12abc", "", "x", " -0 ",
    " 1G ",         " /Volumes/c "};

TEST_F(SettingsTest, CancelAtAnyPromptSendsNothing) {
  unlock();
  // Each pass answers the first cancelAt prompts and cancels the next one, walking Cancel across
  // all ten positions.
  for (size_t cancelAt = 0; cancelAt < kCacheAnswers.size(); ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    std::vector<std::optional<std::string>> a(kCacheAnswers.begin(),
                                              kCacheAnswers.begin() + static_cast<long>(cancelAt));
    a.push_back(std::nullopt);
    answer(a);
    openAgentSettings(app);
    // Waits for the app's background tasks, so a late request or notice would still be seen.
    app.tasks.wait();
    EXPECT_EQ(dialogs.asked.size(), cancelAt + 1) << "the sequence ends at the Cancel";
    EXPECT_TRUE(notices().empty());
  }
  EXPECT_TRUE(agent.seen().empty());
}

TEST_F(SettingsTest, CacheSettingsPostEveryKey) {
  unlock();
  answer(kCacheAnswers);
  openAgentSettings(app);
  ASSERT_EQ(agent.seen().size(), 1u);
  const auto req = agent.seen()[0];
  EXPECT_EQ(req.path, "/cloud-drive/cache-config");
  // The token goes into the header without its trailing newline and without encoding.
  EXPECT_EQ(req.header("X-VT-Local-Token"), "tok+en/1");
  // Blank purge age becomes 0 even though 72 was stored; " -0 " is 0; the strings are trimmed.
  EXPECT_EQ(json::parse(req.body), json::Json::parse(R"({"drive_id":"drv-team","connection_mode":"integrated",
      "cache_max_gb":12,"purge_age_hours":0,"buffer_mb":0,"poll_interval_secs":0,"bwlimit":"1G","cache_dir":"/Volumes/c"})"));
  EXPECT_EQ(notices(), std::vector<std::string>{"Cache settings saved: Team Share cache settings updated."});
  // The dialogs offered the drive's own values.
  EXPECT_NE(dialogs.asked[3].find("default items {\"smart\"}"), std::string::npos);
  EXPECT_NE(dialogs.asked[4].find("default answer \"20\""), std::string::npos);
  // Index 6 is the buffer prompt, and a stored 0 is offered as an empty default.
  EXPECT_NE(dialogs.asked[6].find("default answer \"\""), std::string::npos) << "0 shows blank";
  EXPECT_NE(dialogs.asked[8].find("default answer \"10M\""), std::string::npos);
}

// A bad number is asked for again at once, with the reason and what was typed; the other answers
// stay, and the drive's own stored values are accepted as they are.
TEST_F(SettingsTest, CacheNumbersAreCheckedAsTheyAreGiven) {
  struct Case {
    const char* name;
    std::string stored;                               // the drive's record
    std::vector<std::optional<std::string>> answers;  // after the mode
    std::string reason;   // the reason of the one question asked again; empty: none
    std::string retyped;  // its default answer
    std::string sent;     // the numbers sent; empty: nothing sent
  };
  // Stored values within range; negative stores a purge age that would fail the check if typed.
  const std::string team = R"({"id":"drv-team","name":"Team Share","cache_max_gb":20,"purge_age_hours":72})";
  const std::string negative = R"({"id":"drv-team","name":"Team Share","purge_age_hours":-5})";
  // In the first case the rejected value is re-asked and answered "30", so seven answers cover six
  // fields. The upper bounds are inclusive (86400 passes). In the "stored value" case "-5" matches
  // the drive's own stored value and passes.
  const std::vector<Case> cases = {
      {"too large for 64 bits",
       team,
       {"99999999999999999999", "30", "48", "", "", "", ""},
       "Max cache size (GB) must be a whole number from 0 to 1000000.",
       "99999999999999999999",
       R"("cache_max_gb":30,"purge_age_hours":48,"buffer_mb":0,"poll_interval_secs":0)"},
      {"negative",
       team,
       {"12", "-5", "36", "", "", "", ""},
       "Cache purge age (hours) must be a whole number from 0 to 87600.",
       "-5",
       R"("cache_max_gb":12,"purge_age_hours":36,"buffer_mb":0,"poll_interval_secs":0)"},
      {"over the range",
       team,
       {"", "", "", "86401", "86400", "", ""},
       "Poll interval (seconds) must be a whole number from 0 to 86400.",
       "86401",
       R"("cache_max_gb":0,"purge_age_hours":0,"buffer_mb":0,"poll_interval_secs":86400)"},
      {"the stored value as shown",
       negative,
       {"", "-5", "", "", "", ""},
       "",
       "",
       R"("cache_max_gb":0,"purge_age_hours":-5,"buffer_mb":0,"poll_interval_secs":0)"},
      {"Cancel when asked again",
       team,
       {"-1", std::nullopt},
       "Max cache size (GB) must be a whole number from 0 to 1000000.",
       "-1",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // openCacheSettings is called directly, so the flow starts at the mode prompt and skips the
    // menu, drive and action prompts.
    std::vector<std::optional<std::string>> a = {"smart"};
    a.insert(a.end(), c.answers.begin(), c.answers.end());
    answer(a);
    const size_t before = agent.seen().size();
    openCacheSettings(app, decodeCloudDriveSnaps("[" + c.stored + "]").drives.at(0));
    const std::vector<std::string> asked = dialogs.asked;
    std::vector<std::string> again;
    for (const auto& q : asked)
      if (q.find("must be a whole number") != std::string::npos) again.push_back(q);
    if (c.reason.empty()) {
      EXPECT_TRUE(again.empty());
      // Mode plus six fields, with nothing asked again.
      EXPECT_EQ(asked.size(), 7u);
    } else {
      ASSERT_EQ(again.size(), 1u);
      EXPECT_NE(again[0].find(c.reason), std::string::npos) << again[0];
      EXPECT_NE(again[0].find("default answer \"" + c.retyped + "\""), std::string::npos) << again[0];
    }
    if (c.sent.empty()) {
      EXPECT_EQ(agent.seen().size(), before);
      EXPECT_TRUE(notices().empty());
      continue;
    }
    ASSERT_EQ(agent.seen().size(), before + 1);
    const json::Json body = json::Json::parse(agent.seen().back().body);
    const json::Json want = json::Json::parse("{" + c.sent + "}");
    // Only the numeric keys listed in sent are compared, so the mode, bwlimit and cache dir are
    // not checked here.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(body.at(key), value) << key;
    EXPECT_EQ(notices(),
              std::vector<std::string>{"Cache settings saved: Team Share cache settings updated."});
  }
}

TEST_F(SettingsTest, LockedCacheSettingsWarnAndOpenNothing) {
  answer({"Cloud Drives", kTeam, "Cache Settings (admin)"});
  showNotification(app, "Vantor Agent", "Something else");
  openAgentSettings(app);
  app.tasks.wait();
  // Menu, drive and action only: the locked choice opens no further prompt.
  EXPECT_EQ(dialogs.asked.size(), 3u);
  EXPECT_TRUE(agent.seen().empty());
  // The warning is the choice's only answer: shown even right after another notice.
  EXPECT_EQ(notices(), (std::vector<std::string>{"Vantor Agent: Something else",
                                                 "Vantor Agent: This action requires admin mode. Click "
                                                 "'Admin Unlock' and enter the maintenance password."}));
}

TEST_F(SettingsTest, DisconnectReachesTheAgent) {
  answer({"Cloud Drives", kTeam, "Disconnect"});
  openAgentSettings(app);
  ASSERT_TRUE(test::eventually([&] { return agent.seen().size() == 1; }));
  // The drive chosen by its label is the one sent, named by id in the unmount command.
  EXPECT_EQ(json::parse(agent.seen()[0].body), json::Json({{"cmd", "__CLOUD_DRIVE_UNMOUNT__drv-team"}}));
  // The action prompt (index 2) shows the drive's summary.
  EXPECT_NE(dialogs.asked[2].find("Team Share\nProtocol: SMB\nState: Connected"), std::string::npos)
      << dialogs.asked[2];
}

TEST_F(SettingsTest, NoDrives) {
  // A null file and a record whose id is a number both count as no drives; answer({}) makes any
  // stray prompt cancel.
  for (const char* content : {"null", "[{\"id\":1}]"}) {
    t.writeInstallFile("clouddrive_status.json", content);
    answer({});
    openCloudDriveSettings(app);
    EXPECT_EQ(notices(),
              std::vector<std::string>{"Cloud Drive Settings: No Cloud Drives are configured on this "
                                       "machine yet. Use Sync Now after assigning a drive from RMM."});
  }
}

TEST_F(SettingsTest, AgentRepliesToSettings) {
  const cloudDriveSnap team = decodeCloudDriveSnaps(kTwoDrives).drives[0];
  struct Case {
    LoopbackServer::Reply reply;
    std::string cache, policy;
  };
  // Outcomes per reply: 200 with "{}" saves both. 204 with an empty body fails the cache save with
  // an empty reason but saves the policy. 500 with an empty body gives the status line for the
  // policy. 400 gives the trimmed body for both.
  const std::vector<Case> cases = {
      {{200, "{}"},
       "Cache settings saved: Team Share cache settings updated.",
       "Connection policy saved: Team Share connection options updated."},
      {{204, ""},
       "Cache settings failed: ",
       "Connection policy saved: Team Share connection options updated."},
      {{500, "", ""}, "Cache settings failed: ", "Connection policy failed: 500 Internal Server Error"},
      {{400, " bad mode \n"}, "Cache settings failed: bad mode", "Connection policy failed: bad mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    reply = c.reply;
    // Mode plus six blank answers, so every field falls back to 0 or empty.
    answer({"smart", "", "", "", "", "", ""});
    openCacheSettings(app, team);
    postCloudDrivePolicy(app, json::Json{{"auto_mount", false}}, team);
    EXPECT_EQ(notices(), (std::vector<std::string>{c.cache, c.policy}));
  }
  const auto seen = agent.seen();
  // The last request is the policy post: the given JSON plus the drive's id.
  EXPECT_EQ(json::parse(seen.back().body),
            json::Json::parse(R"({"auto_mount":false,"drive_id":"drv-team"})"));

  // A TestApp with no agent listening shows how a connection failure reads; quiet records its
  // notices in place of the fixture's dialogs.
  TestApp down;
  Dialogs quiet;
  down.runner.setScript([&](const CommandSpec& job) { return quiet.answer(job); });
  postCloudDrivePolicy(*down.app, json::Json{{"reset", true}}, team);
  ASSERT_EQ(quiet.notices.size(), 1u);
  EXPECT_TRUE(hasPrefix(quiet.notices[0], "Connection policy failed: Could not reach local agent: "));
}

TEST(CloudDriveSettingsText, LabelsAndChoices) {
  CloudDriveSnaps snaps = decodeCloudDriveSnaps(R"([
      {"id":"a","name":"X","backend":"s3","mounted":true},
      {"id":"b","name":"X","backend":"s3","mounted":true},
      {"id":"c","name":"  ","protocol":"NFS"}])");
  // Identical labels get a counter suffix from the second one on, and a blank name falls back to
  // the drive id.
  const auto labels = cloudDriveSettingsDriveLabels(snaps.drives);
  EXPECT_EQ(labels, (std::vector<std::string>{"X — S3 — Connected", "X — S3 — Connected (2)",
                                              "c — NFS — Disconnected"}));
  // Only an exact label match selects a drive, so a stale label selects none.
  EXPECT_EQ(cloudDriveChosenIndex(labels, "X — S3 — Connected"), 0u);
  EXPECT_EQ(cloudDriveChosenIndex(labels, "X — S3 — Connected (2)"), 1u);
  EXPECT_EQ(cloudDriveChosenIndex(labels, "X — S3 — Disconnected"), std::nullopt) << "nothing matches";

  cloudDriveSnap s = snaps.drives[0];
  s.lastError = "boom";
  s.cacheMaxGB = 50;
  // With no connection_mode the summary says "server default".
  EXPECT_EQ(cloudDriveSettingsSummary(s),
            "X\nProtocol: S3\nState: Connected\nMode: server default\nCache: 50 GB\nLast error: "
            "boom\n\nChoose an action:");
  // A drive that is not mounted offers Connect first.
  EXPECT_EQ(cloudDriveSettingsActions(snaps.drives[2]).front(), "Connect");
}

TEST(CloudDriveSettingsText, LeadingIntegers) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // Surrounding spaces are skipped, and an optional sign must touch the digits, so "- 3" gives 0.
  // Parsing stops at the first non-digit, and no digits give 0. Only values outside int64 give
  // nullopt, including long digit strings.
  for (const auto& c : std::vector<Case>{{"", 0},
                                         {"  ", 0},
                                         {"abc", 0},
                                         {"12abc", 12},
                                         {" 42 ", 42},
                                         {"+7", 7},
                                         {"-3", -3},
                                         {"- 3", 0},
                                         {"1.5", 1},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"-9223372036854775808", INT64_MIN},
                                         {"-9223372036854775809", std::nullopt},
                                         {"123456789012345678901234567890", std::nullopt}})
    EXPECT_EQ(parseLeadingInt(c.in), c.want) << c.in;
}

TEST(CloudDriveLogs, ViewerAddress) {
  const std::string base = "http://127.0.0.1:48620";
  struct Case {
    std::string id, token, want;
  };
  for (const auto& c :
       std::vector<Case>{{"", "", base + "/cloud-drive/log-viewer?scope=all"},
                         {" drv 1 ", "", base + "/cloud-drive/log-viewer?scope=all&drive_id=drv+1"},
                         {"d&x=é", "a+b/c",
                          base + "/cloud-drive/log-viewer?scope=all&drive_id=d%26x%3D%C3%A9#tk=a%2Bb%2Fc"},
                         {"  ", "t", base + "/cloud-drive/log-viewer?scope=all#tk=t"}})
    EXPECT_EQ(cloudDriveLogViewerURL(base, c.id, c.token), c.want);
}

TEST(CloudDriveLogs, TheTokenNeverReachesACommandLine) {
  TestApp t;
  t.writeInstallFile("local-control.token", "s3cret\n");
  openCloudDriveLogs(*t.app, "drv-team");
  auto opened = t.runner.callsTo("open");
  ASSERT_EQ(opened.size(), 1u);
  // open receives a local page path, not the URL, so the token stays off every command line.
  const std::string page = opened[0].job.args.at(0);
  EXPECT_EQ(page.find("s3cret"), std::string::npos);
  EXPECT_TRUE(hasPrefix(page, t.app->paths.userStateDir + "/"));
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  // The page is readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test::slurp(page).find("/cloud-drive/log-viewer?scope=all&drive_id=drv-team#tk=s3cret"),
            std::string::npos);
  // The removal timer must already be sleeping on the fake clock; advancing before it sleeps would
  // not wake it.
  ASSERT_TRUE(t.clock.waitForSleepers(1));
  t.clock.advance(60s);
  EXPECT_TRUE(test::eventually([&] { return ::access(page.c_str(), F_OK) != 0; }))
      << "removed after a minute";

  TestApp noToken;
  openCloudDriveLogs(*noToken.app, "d");
  ASSERT_EQ(noToken.runner.callsTo("open").size(), 1u);
  // With no token file there is nothing to hide, so open gets the URL directly, built on the test
  // app's default agent base.
  EXPECT_EQ(noToken.runner.callsTo("open")[0].job.args,
            std::vector<std::string>{"http://127.0.0.1:9/cloud-drive/log-viewer?scope=all&drive_id=d"});
}

}  // namespace
}  // namespace vt
