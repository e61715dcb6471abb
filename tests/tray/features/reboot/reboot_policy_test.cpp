/*
 * Drives the tray's reboot-policy feature against an in-process StandInServer and a TestApp that
 * has a fake clock, a recording command runner and a captured log. Policy tests call
 * refreshRebootPolicy and check three things: how often a fetch goes out per minute, how the
 * cached policy is laid back over lastStatus, and which osascript notifications appear. Deferral
 * tests seed a deferrable status with setDeferrable, then call handleRebootDefer with a slot
 * index. They check the POSTs, the pending-deferral record on disk and the state the reply leaves
 * behind. loadOrCreateRebootPending is also called directly, including from several threads, to
 * pin down when a stored client request id is reused.
 */
#include "features/reboot/reboot_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/pattern.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using ::testing::HasSubstr;

// The management server, in process on a free loopback port, with scripted replies per route.
class StandInServer {
 public:
  using Reply = test::LoopbackServer::Reply;
  using Seen = test::LoopbackServer::Request;
  using Handler = std::function<Reply(const Seen&)>;

  // The handler is picked while mu_ is held but called after the lock is released, so a handler
  // that blocks does not keep mu_ held. Every registered prefix is checked and the last match
  // wins, so a later on() for the same prefix overrides an earlier one.
  StandInServer()
      : srv_([this](const Seen& req) {
          Handler h;
          {
            std::lock_guard lock(mu_);
            for (const auto& [prefix, handler] : handlers_)
              if (req.path.rfind(prefix, 0) == 0) h = handler;
          }
          return h ? h(req) : Reply{404, "not found"};
        }) {}
  std::string base() const { return srv_.base(); }
  // Routes match by prefix on the request path, so kPolicyTarget also catches any longer path that
  // begins with it.
  void on(const std::string& pathPrefix, Handler h) {
    std::lock_guard lock(mu_);
    handlers_.emplace_back(pathPrefix, std::move(h));
  }
  // Copies r into the handler, so every matching request gets the same reply.
  void reply(const std::string& pathPrefix, Reply r) {
    on(pathPrefix, [r](const Seen&) { return r; });
  }
  // An empty prefix matches every path; the tests use it to prove that no request of any kind was
  // sent.
  std::vector<Seen> seen(const std::string& pathPrefix = "") {
    std::vector<Seen> out;
    for (const auto& s : srv_.seen())
      if (s.path.rfind(pathPrefix, 0) == 0) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;
  // Pairs kept in registration order; the lookup scans all of them.
  std::vector<std::pair<std::string, Handler>> handlers_;
  // Declared last, so it is also built last: mu_ and handlers_ exist before the server can call
  // the lambda.
  test::LoopbackServer srv_;  // last: stopped before the handlers go away
};

// Start-up creates the per-user state folder; the tests start after it.
void makeStateDir(test::TestApp& t) { std::filesystem::create_directories(t.app->paths.userStateDir); }

// A host name with a space and a slash, which the client has to encode in the path; the targets
// below only match after the server has decoded it.
constexpr const char* kHost = "mac 1/a";
constexpr const char* kPolicyTarget = "/api/reboot-policy/mac 1/a";  // as the server decodes it
constexpr const char* kDeferTarget = "/api/reboot-deferral/mac 1/a";

class RebootPolicyTest : public ::testing::Test {
 protected:
  // The log sink is swapped first so that everything from configure on is captured. The two
  // trailing slashes on the URL must not reach the request path, or the prefix routes on
  // kPolicyTarget would never match.
  void SetUp() override {
    prevSink_ = setLogSink(log_);
    makeStateDir(t_);
    configure(server_.base() + "//");
  }
  // Drains the app's background tasks before restoring the sink, so whatever they log still lands
  // in log_.
  void TearDown() override {
    t_.app->tasks.wait();
    setLogSink(prevSink_);
  }
  // Writes config.json into the install folder; an empty host leaves the agent unconfigured, which
  // the "sends nothing" and "writes nothing" tests rely on.
  void configure(const std::string& serverURL, const std::string& host = kHost) {
    json::Json cfg = {{"server_url", serverURL}, {"api_key", "key-1"}, {"hostname", host}};
    t_.writeInstallFile("config.json", cfg.dump());
  }
  App& app() { return *t_.app; }
  // Notifications go through osascript on background tasks, so the tasks are drained first. Then
  // every recorded osascript argument that holds both "display notification" and part is returned,
  // one per notice.
  std::vector<std::string> notifications(const std::string& part) {
    app().tasks.wait();
    std::vector<std::string> out;
    for (const auto& c : t_.runner.callsTo("osascript")) {
      for (const auto& a : c.job.args)
        if (a.find("display notification") != std::string::npos && a.find(part) != std::string::npos)
          out.push_back(a);
    }
    return out;
  }
  // A status with a deferrable requirement, as the last policy fetch would have left it.
  void setDeferrable(std::vector<int64_t> options, bool canDefer = true) {
    std::lock_guard lock(app().stateMu);
    AgentStatus& s = app().lastStatus;
    s.rebootRequired = true;
    s.canDefer = canDefer;
    s.requirementID = "req-7";
    s.remainingDefers = 3;
    s.deferralOptionsMinutes = std::move(options);
    s.primaryUser = "alice";
    // Copies the reboot fields into rebootPolicyStatus as well, so the cached policy and the
    // status agree.
    app().rebootPolicyStatus.setRebootFieldsFrom(s);
  }
  // nullopt means there is no record on disk.
  std::optional<json::Json> pendingFile() {
    auto text = readFile(app().paths.rebootDeferralPendingPath);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  // Declared before server_ and t_ so the sink outlives both; members are destroyed in reverse, so
  // t_ goes first, then server_.
  std::shared_ptr<test::LogLines> log_ = std::make_shared<test::LogLines>();
  std::shared_ptr<LogSink> prevSink_;
  StandInServer server_;
  test::TestApp t_;
};

// A due, deferrable policy; passing notificationDue=false lets a test fetch it without a toast.
json::Json policyJSON(const std::string& requirement, bool notificationDue = true) {
  return {{"reboot_required", true},
          {"policy_id", 12},
          {"remaining_defers", 2},
          {"hard_deadline", "Friday 18:00"},
          {"impact", "Apps will close."},
          {"reboot_message", "Updates were installed."},
          {"requirement_id", requirement},
          {"can_defer", true},
          {"notification_due", notificationDue},
          {"deferral_options_minutes", {60, 1140, 2880}}};
}

TEST_F(RebootPolicyTest, FetchesAtMostOnceAMinuteAndReappliesTheCache) {
  server_.reply(kPolicyTarget, {200, policyJSON("req-1").dump()});

  refreshRebootPolicy(app());
  ASSERT_EQ(server_.seen(kPolicyTarget).size(), 1u);
  auto first = server_.seen(kPolicyTarget)[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("X-API-Key"), "key-1");
  EXPECT_EQ(first.header("X-Hostname"), kHost);
  // The user header comes from lastStatus.primaryUser, which is still empty on the first fetch.
  EXPECT_FALSE(first.hasHeader("X-Endpoint-Username")) << "no user noted yet";

  // A status refresh replaces lastStatus; the next tick within the minute lays the cache over it.
  {
    std::lock_guard lock(app().stateMu);
    app().lastStatus = AgentStatus{};
    app().lastStatus.primaryUser = "alice";
  }
  // 5 seconds after the fetch is inside the one-minute window, so no request goes out, yet the
  // cached policy is laid over the fresh status again.
  t_.clock.advance(5s);
  refreshRebootPolicy(app());
  EXPECT_EQ(server_.seen(kPolicyTarget).size(), 1u);
  {
    std::lock_guard lock(app().stateMu);
    EXPECT_TRUE(app().lastStatus.rebootRequired);
    EXPECT_EQ(app().lastStatus.requirementID, "req-1");
    EXPECT_EQ(app().lastStatus.deferralOptionsMinutes, (std::vector<int64_t>{60, 1140, 2880}));
  }

  // 5 + 55 = 60 seconds after the first fetch, the window has run out: the second GET goes out and
  // now names the user set on lastStatus above.
  t_.clock.advance(55s);
  refreshRebootPolicy(app());
  ASSERT_EQ(server_.seen(kPolicyTarget).size(), 2u);
  EXPECT_EQ(server_.seen(kPolicyTarget)[1].header("X-Endpoint-Username"), "alice");
}

TEST_F(RebootPolicyTest, UserWithLineBreakIsLeftOutOfTheHeaders) {
  {
    std::lock_guard lock(app().stateMu);
    // A CR LF inside the name would start a new header line. The whole value is left out rather
    // than cleaned, and the fetch still goes out.
    app().lastStatus.primaryUser = "alice\r\nX-Injected: 1";
  }
  server_.reply(kPolicyTarget, {200, policyJSON("req-1").dump()});
  refreshRebootPolicy(app());
  auto seen = server_.seen(kPolicyTarget);
  ASSERT_EQ(seen.size(), 1u) << "the fetch itself still goes out";
  EXPECT_FALSE(seen[0].hasHeader("X-Endpoint-Username"));
  EXPECT_FALSE(seen[0].hasHeader("X-Injected"));
  std::lock_guard lock(app().stateMu);
  EXPECT_EQ(app().rebootPolicyStatus.requirementID, "req-1");
}

// Failed fetches are only logged, keep the cached policy, and wait a minute like a success.
TEST_F(RebootPolicyTest, FailedFetchesKeepThePreviousPolicy) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool serverDown;
    const char* logged;
  };
  // Well-formed JSON of about 300,000 characters, so this case is rejected on size rather than
  // syntax.
  const std::string big = "{\"reboot_message\":\"" + std::string(300'000, 'x') + "\"}";
  const Case cases[] = {
      {"404", 404, "{}", false, "reboot policy refresh rejected: http 404"},
      {"oversized reply", 200, big, false, "reboot policy response invalid: "},
      {"not JSON", 200, "<html>", false, "reboot policy response invalid: "},
      {"wrong type", 200, R"({"reboot_required":"yes"})", false, "reboot policy response invalid: "},
      {"server down", 0, "", true, "reboot policy refresh deferred: "},
  };
  // Each case gets its own app and server, so the cached policy and the fetch time start fresh.
  // The log sink is the fixture's, so counts are taken relative to before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp t;
    StandInServer server;
    server.reply("/api/reboot-policy/", {c.status, c.body});
    json::Json cfg = {{"server_url", c.serverDown ? test::closedLoopbackBase() : server.base()},
                      {"api_key", "k"},
                      {"hostname", "h"}};
    t.writeInstallFile("config.json", cfg.dump());
    App& a = *t.app;
    {
      std::lock_guard lock(a.stateMu);
      // A cached policy is seeded to show that a failed fetch leaves it alone.
      a.rebootPolicyStatus.rebootRequired = true;
      a.rebootPolicyStatus.requirementID = "previous";
    }
    const int before = log_->count(c.logged);
    // The second call, 5 seconds later, falls inside the minute that a failure also starts, so the
    // message is logged once, not twice.
    refreshRebootPolicy(a);
    t.clock.advance(5s);
    refreshRebootPolicy(a);
    EXPECT_EQ(log_->count(c.logged), before + 1) << log_->all();
    for (const std::string& line : log_->lines()) {
      EXPECT_LE(line.size(), 400u) << "the reply's text is cut";
      // The last character is left out of the check, so only breaks inside a line count.
      EXPECT_FALSE(hasControlChar(line.substr(0, line.size() - 1))) << "and kept on one line";
    }
    std::lock_guard lock(a.stateMu);
    EXPECT_EQ(a.rebootPolicyStatus.requirementID, "previous");
    EXPECT_EQ(a.lastStatus.requirementID, "previous") << "the cache is still laid over the status";
  }
}

TEST_F(RebootPolicyTest, MissingConfigurationSendsNothing) {
  // With an empty host name, refreshRebootPolicy sends no request at all, which the empty prefix
  // below checks.
  configure(server_.base(), "");
  refreshRebootPolicy(app());
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(RebootPolicyTest, NotifiesOncePerRequirement) {
  std::string requirement = "req-1";
  // Captures requirement by reference, so changing it below changes what the next fetch returns.
  server_.on(kPolicyTarget, [&](const StandInServer::Seen&) {
    return test::LoopbackServer::Reply{200, policyJSON(requirement).dump()};
  });
  refreshRebootPolicy(app());
  // Past the notification throttle's own repeat window, so only the once-per-requirement rule
  // can hold back the second one.
  t_.clock.advance(10min);
  refreshRebootPolicy(app());
  auto shown = notifications("Vantor reboot required");
  ASSERT_EQ(shown.size(), 1u);
  // The text joins reboot_message, impact and "Deadline: " plus hard_deadline with single spaces.
  EXPECT_THAT(shown[0], HasSubstr("Updates were installed. Apps will close. Deadline: Friday 18:00"));

  // A new requirement id, again past the throttle, gives the second notice.
  requirement = "req-2";
  t_.clock.advance(10min);
  refreshRebootPolicy(app());
  EXPECT_EQ(notifications("Vantor reboot required").size(), 2u);
}

TEST_F(RebootPolicyTest, NotificationWithOnlyADeadlineIsTrimmed) {
  json::Json p = policyJSON("req-1");
  p["reboot_message"] = "";
  p["impact"] = "";
  server_.reply(kPolicyTarget, {200, p.dump()});
  refreshRebootPolicy(app());
  auto shown = notifications("Vantor reboot required");
  ASSERT_EQ(shown.size(), 1u);
  // With both texts empty, no stray spaces remain in front of the deadline part.
  EXPECT_THAT(shown[0], HasSubstr("display notification \"Deadline: Friday 18:00\""));
}

TEST_F(RebootPolicyTest, NoNotificationUnlessDue) {
  server_.reply(kPolicyTarget, {200, policyJSON("req-1", /*notificationDue=*/false).dump()});
  refreshRebootPolicy(app());
  EXPECT_TRUE(notifications("Vantor reboot required").empty());
}

TEST_F(RebootPolicyTest, RebootNowRunsTheRestartOnlyAfterConfirmation) {
  // Every command fails with exit code 1, which the confirmation dialog takes as its answer.
  t_.runner.setScript([](const CommandSpec&) { return test::RecordingRunner::failure(1); });  // Cancel
  handleRebootNeeded(app());
  // waited on every call means only the dialog ran; nothing was started without waiting.
  for (const auto& c : t_.runner.calls()) EXPECT_TRUE(c.waited) << "nothing started after Cancel";

  t_.runner.setScript(nullptr);  // OK
  handleRebootNeeded(app());
  auto started = t_.runner.calls();
  ASSERT_FALSE(started.empty());
  const auto& last = started.back();
  // The restart is started without waiting, unlike the dialog that came before it.
  EXPECT_FALSE(last.waited);
  EXPECT_EQ(last.job.program, "osascript");
  EXPECT_EQ(last.job.args, (std::vector<std::string>{"-e", "tell application \"System Events\" to restart"}));
  EXPECT_EQ(log_->count("OS reboot requested via reboot-required tray item"), 1);
}

TEST_F(RebootPolicyTest, DeferralDuringAnOutageReusesItsRequestID) {
  setDeferrable({60, 1140, 2880});
  // Atomic because the handler reads it on the server's thread while the test flips it.
  std::atomic<bool> down{true};
  server_.on(kDeferTarget, [&](const StandInServer::Seen&) {
    return down ? test::LoopbackServer::Reply{503, "maintenance"}
                : test::LoopbackServer::Reply{200, R"({"remaining_defers":2})"};
  });

  // Slot 0 of {60, 1140, 2880} is 60 minutes. The record is written before the POST, so it is on
  // disk even though this attempt gets 503.
  handleRebootDefer(app(), 0);
  const std::string raw = readFile(app().paths.rebootDeferralPendingPath).value_or("");
  auto keys = json::OrderedJson::parse(raw);
  // OrderedJson keeps the file's key order, and dumping it again must reproduce the file byte for
  // byte.
  EXPECT_EQ(raw, keys.dump()) << "written compactly";
  // UTC with a trailing Z; a fraction is allowed only without trailing zeros.
  EXPECT_TRUE(test::fullMatch(keys["requested_at"].get<std::string>(),
                               "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]*[1-9])?Z"))
      << keys["requested_at"];
  struct stat st {};
  ASSERT_EQ(::stat(app().paths.rebootDeferralPendingPath.c_str(), &st), 0);
  // Only the owner may read or write the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"requirement_id", "client_request_id", "requested_at",
                                             "duration_minutes"}));

  // Two more clicks a minute apart: the second still meets 503 and the third is accepted. All
  // three must carry the stored id and the first timestamp.
  t_.clock.advance(1min);
  handleRebootDefer(app(), 0);
  down = false;
  t_.clock.advance(1min);
  handleRebootDefer(app(), 0);

  auto posts = server_.seen(kDeferTarget);
  ASSERT_EQ(posts.size(), 3u);
  auto first = json::Json::parse(posts[0].body);
  EXPECT_TRUE(
      test::fullMatch(first["client_request_id"].get<std::string>(), "reboot-[0-9a-f]{32}"));
  // Sent as the string "60", while the record on disk holds the number 60.
  EXPECT_EQ(first["duration_minutes"], "60");
  EXPECT_EQ(first["endpoint_username"], "alice");
  for (const auto& p : posts) {
    auto body = json::Json::parse(p.body);
    EXPECT_EQ(body["client_request_id"], first["client_request_id"]);
    EXPECT_EQ(body["requested_at"], first["requested_at"]) << "the first attempt's time";
  }
  EXPECT_FALSE(notifications("Deferral failed: http 503: maintenance").empty());
  EXPECT_FALSE(pendingFile()) << "removed once accepted";
  EXPECT_EQ(log_->count("Reboot deferral accepted, remaining defers: 2"), 1);
  std::lock_guard lock(app().stateMu);
  EXPECT_EQ(app().lastStatus.remainingDefers, 2);
  // Success resets the last fetch time to MonoTime{}, so the next tick fetches the policy
  // regardless of the one-minute window.
  EXPECT_EQ(app().lastRebootPolicyFetch, MonoTime{}) << "policy fetched again on the next tick";
}

// A success status whose body breaks off inside a huge text: the decoder's complaint quotes most
// of it, and the user still gets a short "Deferral failed" notice (an argument of hundreds of
// kilobytes could not even be handed to osascript).
TEST_F(RebootPolicyTest, UndecodableDeferralReplyGivesAShortNotice) {
  setDeferrable({60});
  // 400 << 10 is 409,600 characters, inside a string that never closes, sent with status 200.
  server_.reply(kDeferTarget, {200, "{\"remaining_defers\":\"" + std::string(400 << 10, 'x')});
  handleRebootDefer(app(), 0);
  const auto notices = notifications("Deferral failed: bad json response: ");
  ASSERT_EQ(notices.size(), 1u);
  // The notice is capped at 400 characters, like the log lines.
  EXPECT_LE(notices[0].size(), 400u);
  ASSERT_EQ(log_->count("reboot deferral error: bad json response: "), 1);
  for (const std::string& line : log_->lines()) EXPECT_LE(line.size(), 400u);
  EXPECT_TRUE(pendingFile()) << "kept for a retry";
}

TEST_F(RebootPolicyTest, DeferralWithServerUnreachableKeepsThePendingRecord) {
  // A closed loopback port, so the POST fails before any reply.
  configure(test::closedLoopbackBase());
  setDeferrable({60});
  handleRebootDefer(app(), 0);
  auto stored = pendingFile();
  ASSERT_TRUE(stored);
  // req-7 is the requirement seeded by setDeferrable.
  EXPECT_EQ((*stored)["requirement_id"], "req-7");
  EXPECT_EQ((*stored)["duration_minutes"], 60);
  EXPECT_EQ(log_->count("reboot deferral error: "), 1);
}

TEST_F(RebootPolicyTest, AcceptedDeferralHidesTheSlots) {
  struct Case {
    const char* name;
    std::string reply;
    int64_t remaining;
    bool canDefer;
    const char* logged;
  };
  // remaining_defers 0 turns canDefer off and 1.9 is cut to 1. A missing, string or null count
  // leaves the seeded 3 and canDefer as they were.
  const Case cases[] = {
      {"last deferral", R"({"remaining_defers":0})", 0, false,
       "Reboot deferral accepted, remaining defers: 0"},
      {"fraction dropped", R"({"remaining_defers":1.9})", 1, true,
       "Reboot deferral accepted, remaining defers: 1"},
      {"no count", R"({"ok":true})", 3, true, "Reboot deferral accepted (remaining_defers not in response)"},
      {"count as text", R"({"remaining_defers":"2"})", 3, true,
       "Reboot deferral accepted (remaining_defers not in response)"},
      {"null reply", "null", 3, true, "Reboot deferral accepted (remaining_defers not in response)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp t;
    StandInServer server;
    server.reply("/api/reboot-deferral/", {200, c.reply});
    json::Json cfg = {{"server_url", server.base()}, {"api_key", "k"}, {"hostname", "h"}};
    t.writeInstallFile("config.json", cfg.dump());
    App& a = *t.app;
    // Without the state folder the record could not be written, and the deferral would stop before
    // the POST.
    makeStateDir(t);
    // Three deferral menu items; every accepted case must hide all of them.
    for (auto* slot : {&a.menu.menuDefer1h, &a.menu.menuDefer7pm, &a.menu.menuDeferTomorrow})
      *slot = t.tray.addMenuItem("  Defer", "");
    {
      std::lock_guard lock(a.stateMu);
      a.lastStatus.canDefer = true;
      a.lastStatus.requirementID = "r";
      a.lastStatus.remainingDefers = 3;
      a.lastStatus.deferralOptionsMinutes = {60, 120};
      a.rebootPolicyStatus.setRebootFieldsFrom(a.lastStatus);
    }
    const int before = log_->count(c.logged);
    // Slot 1 of {60, 120}, a 120-minute deferral.
    handleRebootDefer(a, 1);
    EXPECT_EQ(log_->count(c.logged), before + 1) << log_->all();
    // Checked before tasks.wait(): the record is removed and the slots are hidden inside
    // handleRebootDefer itself.
    EXPECT_FALSE(pathExists(a.paths.rebootDeferralPendingPath));
    EXPECT_TRUE(a.menu.menuDefer1h.hidden());
    EXPECT_TRUE(a.menu.menuDefer7pm.hidden());
    EXPECT_TRUE(a.menu.menuDeferTomorrow.hidden());
    t.app->tasks.wait();
    std::lock_guard lock(a.stateMu);
    EXPECT_EQ(a.lastStatus.remainingDefers, c.remaining);
    EXPECT_EQ(a.rebootPolicyStatus.remainingDefers, c.remaining);
    EXPECT_EQ(a.lastStatus.canDefer, c.canDefer);
    EXPECT_EQ(a.rebootPolicyStatus.canDefer, c.canDefer);
  }
}

TEST_F(RebootPolicyTest, StaleSlotForcesAPolicyFetch) {
  struct Case {
    const char* name;
    std::vector<int64_t> options;
    bool canDefer;
    int index;
  };
  // Slot 1 with one option is past the end, slot 0 of a non-deferrable status is refused, and -1
  // is below the range.
  const Case cases[] = {
      {"options reduced to one", {60}, true, 1},
      {"no longer deferrable", {60, 120}, false, 0},
      {"negative slot", {60}, true, -1},
  };
  server_.reply(kPolicyTarget, {200, policyJSON("req-1", /*notificationDue=*/false).dump()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refreshRebootPolicy(app());  // a fresh fetch: the next tick would not fetch again
    const size_t fetches = server_.seen(kPolicyTarget).size();
    setDeferrable(c.options, c.canDefer);
    // A stale slot sends nothing and writes no record, but clears the fetch time. So 5 seconds
    // later the policy is fetched again, inside what would otherwise be the one-minute window.
    handleRebootDefer(app(), c.index);
    EXPECT_TRUE(server_.seen(kDeferTarget).empty());
    EXPECT_FALSE(pendingFile());
    t_.clock.advance(5s);
    refreshRebootPolicy(app());
    EXPECT_EQ(server_.seen(kPolicyTarget).size(), fetches + 1);
    // Ten minutes on, each case's notice gets past the notification throttle, which the count of 3
    // below depends on.
    t_.clock.advance(10min);
  }
  EXPECT_EQ(notifications("That reboot deferral is no longer available. Refreshing policy.").size(), 3u);
}

TEST_F(RebootPolicyTest, DeferralWithoutHostNameWritesNothing) {
  configure(server_.base(), "");
  setDeferrable({60});
  // Without a host name the deferral stops before the record is written.
  handleRebootDefer(app(), 0);
  EXPECT_FALSE(pendingFile());
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_EQ(notifications("Agent not configured yet").size(), 1u);
}

TEST_F(RebootPolicyTest, PendingRecordIsReusedOnlyForTheSameRequirementAndLength) {
  auto a = loadOrCreateRebootPending(app(), "r1", 60);
  ASSERT_EQ(a.error, "");
  t_.clock.advance(1s);
  // One second later the same requirement and length reuse both the id and the original timestamp.
  auto same = loadOrCreateRebootPending(app(), "r1", 60);
  EXPECT_EQ(same.pending.clientRequestID, a.pending.clientRequestID);
  EXPECT_EQ(same.pending.requestedAt, a.pending.requestedAt);

  // A different length makes a new id even for the same requirement, and each new record
  // overwrites the file.
  auto longer = loadOrCreateRebootPending(app(), "r1", 120);
  EXPECT_NE(longer.pending.clientRequestID, a.pending.clientRequestID);
  auto other = loadOrCreateRebootPending(app(), "r2", 120);
  EXPECT_NE(other.pending.clientRequestID, longer.pending.clientRequestID);
  EXPECT_EQ((*pendingFile())["client_request_id"], other.pending.clientRequestID) << "replaced";

  // A damaged file is replaced, not trusted.
  ASSERT_EQ(writeFile(app().paths.rebootDeferralPendingPath, "{\"requirement_id\":", 0600), "");
  // A truncated file is read as no record: a new id comes back, with no error.
  auto fresh = loadOrCreateRebootPending(app(), "r2", 120);
  EXPECT_EQ(fresh.error, "");
  EXPECT_NE(fresh.pending.clientRequestID, other.pending.clientRequestID);
}

TEST_F(RebootPolicyTest, PendingWriteFailureStopsTheDeferral) {
  // A folder at the record path makes writing the file fail.
  std::filesystem::create_directories(app().paths.rebootDeferralPendingPath);  // a folder in the way
  setDeferrable({60});
  handleRebootDefer(app(), 0);
  EXPECT_TRUE(server_.seen(kDeferTarget).empty()) << "nothing is sent without a stored id";
  EXPECT_EQ(log_->count("reboot deferral persistence error: "), 1);
  EXPECT_EQ(notifications("Deferral could not be safely saved for retry.").size(), 1u);
}

TEST_F(RebootPolicyTest, ConcurrentClicksShareOneRequestID) {
  std::vector<std::future<RebootPendingResult>> results;
  // Eight threads ask at once and must all get one id. The test passes only if reading and
  // creating the record are serialized across callers.
  for (int i = 0; i < 8; ++i)
    results.push_back(
        std::async(std::launch::async, [&] { return loadOrCreateRebootPending(app(), "r1", 60); }));
  std::set<std::string> ids;
  for (auto& r : results) ids.insert(r.get().pending.clientRequestID);
  EXPECT_EQ(ids.size(), 1u);
}

// A deferral of another length stored while an earlier one was in flight must survive the
// earlier one's success: its retry has to carry the id it may already have sent.
TEST_F(RebootPolicyTest, AcceptedDeferralLeavesANewerRecordInPlace) {
  setDeferrable({60, 120});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> arrived;
  std::atomic<bool> first{true};
  // Only the first POST blocks. It signals arrived, then waits for release; by then the 60-minute
  // record is on disk and its id has been sent.
  server_.on(kDeferTarget, [&](const StandInServer::Seen&) {
    if (first.exchange(false)) {
      arrived.set_value();
      released.wait();
    }
    return test::LoopbackServer::Reply{200, "{}"};
  });
  std::thread click([&] { handleRebootDefer(app(), 0); });
  arrived.get_future().wait();
  // While that POST hangs, a 120-minute record for the same requirement replaces it.
  auto newer = loadOrCreateRebootPending(app(), "req-7", 120);
  release.set_value();
  click.join();
  auto stored = pendingFile();
  ASSERT_TRUE(stored);
  // The 60-minute success must leave the newer record alone, so the test passes only if removal
  // checks that the stored record is still the one that was sent.
  EXPECT_EQ((*stored)["client_request_id"], newer.pending.clientRequestID);
}

// Two calls give different ids, each "reboot-" followed by 32 lowercase hex digits, with an empty
// error.
TEST(RebootClientRequestID, IsRandomLowerCaseHex) {
  auto a = newRebootClientRequestID();
  auto b = newRebootClientRequestID();
  ASSERT_EQ(a.error, "");
  EXPECT_TRUE(test::fullMatch(a.id, "reboot-[0-9a-f]{32}")) << a.id;
  EXPECT_NE(a.id, b.id);
}

}  // namespace
}  // namespace vt
