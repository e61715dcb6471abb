/*
 * Polls the server for chat notifications, shows a notification for each one not seen before, and
 * then opens the Messenger window once for that batch. Identities already seen sit in a set plus a
 * deque that keeps their order of arrival, capped at kMaxSeen and guarded by messengerNotifyMu.
 * The first successful poll only fills that set, so notifications that already exist neither show
 * nor open anything. Opening asks the server for a session token, checks the returned launch URL
 * against the configured server, and tries browsers in app mode before the default opener. An
 * atomic in-flight flag stops overlapping opens, and an atomic timestamp throttles the
 * missing-config log.
 */
#include "features/selfservice/messenger.h"

#include "base/digest.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "base/ticker.h"
#include "features/selfservice/user_output.h"
#include "services/app.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/notifications.h"
#include "services/server_get.h"
#include "services/server_post.h"
#include "services/trusted_server_url.h"

namespace vt {

namespace {

constexpr const char* kMessengerTitle = "VT Messenger";
// Bound on remembered identities: inserting the 513th erases the one that arrived first, whether
// or not it was seen again since.
constexpr size_t kMaxSeen = 512;
constexpr std::chrono::seconds kPollTimeout{10};
constexpr std::chrono::seconds kTokenTimeout{15};
constexpr Duration kConfigLogEvery = 10min;
// While the stored log time holds this value, the next missing-config message is logged at once,
// whatever the clock reads.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

// Tried in this order; the first one that starts is used and the rest are skipped.
constexpr const char* kBrowsers[] = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
};

const char* tf(bool b) { return b ? "true" : "false"; }

struct SessionTokenResponse {
  std::string launchURL;
};
void decodeFields(json::Fields& f, SessionTokenResponse& r) { f("launch_url", r.launchURL); }

// Clears the in-flight flag on every way out of openMessenger.
struct InFlight {
  std::atomic<bool>& flag;
  ~InFlight() { flag.store(false); }
};

}  // namespace

std::string messengerIdentity(const MessengerNotification& n) {
  // An id of 0 counts as no id; otherwise the fields are joined with \x1f below, so title "ab"
  // with body "c" and title "a" with body "bc" hash differently.
  if (n.id != 0) return "id:" + std::to_string(n.id);
  // No identity of its own: what it says stands in for one (hashed, so memory stays small).
  return "content:" + sha256Hex(std::to_string(n.conversationID) + "\x1f" + std::to_string(n.messageID) +
                                "\x1f" + n.notificationType + "\x1f" + n.title + "\x1f" + n.body);
}

bool messengerSeenLocked(App& app, const std::string& identity) {
  return app.selfService.messengerSeen.count(identity) > 0;
}

void rememberMessengerIdentityLocked(App& app, const std::string& identity) {
  SelfServiceState& s = app.selfService;
  // A duplicate insert returns early, so the order deque never holds an identity twice and stays
  // in step with the set.
  if (!s.messengerSeen.insert(identity).second) return;
  s.messengerSeenOrder.push_back(identity);
  // Eviction goes by first arrival (FIFO), not by last sighting.
  while (s.messengerSeenOrder.size() > kMaxSeen) {
    s.messengerSeen.erase(s.messengerSeenOrder.front());
    s.messengerSeenOrder.pop_front();
  }
}

void logMessengerConfigMissing(App& app, bool server, bool key, bool hostname) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(app.clock.mono().time_since_epoch()).count();
  std::atomic<int64_t>& at = app.selfService.messengerConfigMissingLoggedAt;
  int64_t last = at.load();
  // Within 10 minutes of the last log the call is silent.
  if (last != kNever &&
      now - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kConfigLogEvery).count())
    return;
  // If another thread stored a newer time since the load, this one loses the exchange and stays
  // silent, so concurrent pollers log at most once per window.
  if (!at.compare_exchange_strong(last, now)) return;
  logf("messenger notify poll skipped: missing config server=%s key=%s hostname=%s", tf(server), tf(key),
       tf(hostname));
}

void pollMessengerNotifications(App& app) {
  const AgentConfig cfg = getConfig(app);
  ServerGet get;
  get.path = "/api/agent/messenger/notifications?hostname=" + queryEscape(cfg.hostname);
  get.afterStoredURL = true;
  get.timeout = kPollTimeout;
  get.maxBody = kMessengerReplyCap;
  MessengerNotificationsResponse reply;
  const ServerGetReply got =
      getJSON(app, cfg, get, [&reply](const std::string& body) { return json::decode(body, reply); });
  // Missing configuration gets only the throttled log; every other failure goes to logGetFailure.
  if (got.failure == ServerGetReply::Failure::notConfigured) {
    logMessengerConfigMissing(app, !cfg.serverURL.empty(), !cfg.apiKey.empty(), !cfg.hostname.empty());
    return;
  }
  if (!got.ok()) {
    logGetFailure(got, "messenger notify poll", "messenger notify");
    return;
  }
  const auto& list = reply.notifications;
  if (!list.empty()) logf("messenger notify poll received %zu notification(s)", list.size());

  // The lock covers priming and the seen set; notifications and the open are handed to app.go, so
  // the lock is not held while they show.
  std::lock_guard lock(app.selfService.messengerNotifyMu);
  if (!app.selfService.messengerPrimed) {
    for (const auto& n : list) rememberMessengerIdentityLocked(app, messengerIdentity(n));
    app.selfService.messengerPrimed = true;
    if (!list.empty())
      logf("messenger notify primed %zu existing notification id(s) without toast/open", list.size());
    return;
  }
  std::vector<MessengerNotification> fresh;
  for (const auto& n : list) {
    const std::string identity = messengerIdentity(n);
    if (messengerSeenLocked(app, identity)) continue;
    rememberMessengerIdentityLocked(app, identity);
    fresh.push_back(n);
    const std::string title = n.title.empty() ? kMessengerTitle : n.title;
    const std::string body = n.body.empty() ? "New message" : n.body;
    // Title and body are captured by value because n and the list do not outlive this poll.
    app.go([&app, title, body] { showNotification(app, title, body); });
  }
  // One open per poll, however many fresh notifications arrived.
  if (!fresh.empty()) openMessengerForNotifications(app, fresh);
}

void openMessengerForNotifications(App& app, const std::vector<MessengerNotification>& fresh) {
  if (fresh.empty()) return;
  const MessengerNotification* meta = nullptr;
  // The first notification with message metadata is chosen only for the log line; the open itself
  // does not use it.
  for (const auto& n : fresh) {
    if (n.messageID > 0 || n.conversationID > 0 || n.notificationType == "message" ||
        n.notificationType == "mention") {
      meta = &n;
      break;
    }
  }
  if (meta) {
    logf("messenger notify opening Messenger for notification id=%lld conversation=%lld message=%lld type=%s",
         static_cast<long long>(meta->id), static_cast<long long>(meta->conversationID),
         static_cast<long long>(meta->messageID), logText(meta->notificationType).c_str());
  } else {
    logf("messenger notify opening Messenger for %zu notification(s) without message metadata", fresh.size());
  }
  // Goes through openMessengerFromPoller, so failures are told with showNotification rather than
  // as an outcome.
  app.go([&app] { openMessengerFromPoller(app); });
}

namespace {

void openMessengerWindow(App& app, bool userStarted) {
  auto tell = [&app, userStarted](const std::string& text) {
    if (userStarted)
      showOutcomeNotification(app, kMessengerTitle, text);
    else
      showNotification(app, kMessengerTitle, text);
  };
  bool expected = false;
  // Only the caller that flips false to true goes on; a concurrent second caller sees true and
  // returns.
  if (!app.selfService.messengerOpenInFlight.compare_exchange_strong(expected, true)) {
    logLine("messenger notify open already in flight; skipping duplicate");
    return;
  }
  // Built only after the exchange is won, so a losing caller never clears the winner's flag.
  InFlight guard{app.selfService.messengerOpenInFlight};

  const AgentConfig cfg = getConfig(app);
  if (cfg.serverURL.empty() || cfg.apiKey.empty() || cfg.hostname.empty()) {
    logf("messenger notify open skipped: missing config server=%s key=%s hostname=%s",
         tf(!cfg.serverURL.empty()), tf(!cfg.apiKey.empty()), tf(!cfg.hostname.empty()));
    tell("Messenger unavailable — agent not configured yet.");
    return;
  }
  logLine("messenger notify requesting session token");
  const HttpRequest req =
      serverJSONPost(cfg, cfg.serverURL + "/api/agent/messenger/session-token",
                     json::Json{{"hostname", cfg.hostname}}, kTokenTimeout, kMessengerReplyCap);
  const HttpResponse resp = app.http.send(req);
  if (!resp.ok()) {
    logf("messenger notify session token request failed: %s", logText(resp.error).c_str());
    tell("Couldn't open Messenger: " + oneLineExcerpt(resp.error));
    return;
  }
  if (resp.status != 200) {
    logf("messenger notify session token returned http %ld", resp.status);
    tell("Couldn't open Messenger (server " + std::to_string(resp.status) + ").");
    return;
  }
  SessionTokenResponse reply;
  const std::string err = json::decode(resp.body, reply);
  // A reply that does not decode, or has an empty launch URL, is only logged; the user gets no
  // notice.
  if (!err.empty() || reply.launchURL.empty()) {
    logf("messenger notify session token decode failed or empty launch URL: %s",
         err.empty() ? "<nil>" : logText(err).c_str());
    return;
  }
  // The session address is a credential: it is checked and opened, never logged.
  if (!trustedServerURL(cfg.serverURL, reply.launchURL) || !isOpenableWebURL(reply.launchURL)) {
    logLine("messenger notify session token returned an untrusted launch URL; not opened");
    tell("Couldn't open Messenger: the server returned an address that is not on the configured server.");
    return;
  }
  logLine("messenger notify opening app window");
  openAppWindow(app, reply.launchURL);
}

}  // namespace

void openMessenger(App& app) { openMessengerWindow(app, true); }

void openMessengerFromPoller(App& app) { openMessengerWindow(app, false); }

bool launchAppMode(App& app, const std::string& address) {
  for (const char* program : kBrowsers) {
    CommandSpec job;
    job.program = program;
    job.args = {"--app=" + address};
    // An empty result from start counts as a launched browser; any other result moves on to the
    // next path.
    if (app.runner.start(job).empty()) return true;
  }
  return false;
}

void openAppWindow(App& app, const std::string& address) {
  // When none of the browsers starts, the address goes to openURL instead.
  if (!launchAppMode(app, address)) openURL(app, address);
}

void messengerNotifyLoop(App& app) {
  logLine("messenger notify poller starting");
  // The first poll comes after intervals.messengerFirst, then one every pollEvery until app.stop
  // is requested.
  runTicker(app.clock, app.stop, app.intervals.messengerFirst, app.intervals.pollEvery,
            MissedTicks::OneAtOnceNewGrid, [&app] { pollMessengerNotifications(app); });
}

void startMessengerNotifyLoop(App& app) {
  // call_once makes repeated calls start the poller at most once.
  std::call_once(app.selfService.messengerNotifyOnce,
                 [&app] { app.goForLife([&app] { messengerNotifyLoop(app); }); });
}

}  // namespace vt
