/*
 * Polls the server on a ticker for the session user's tickets, keeps the open-ticket count behind
 * the tray item, and announces new tickets with clickable notifications. The count and the menu
 * item share endpointTicketMu: setters take it exclusively, then call
 * applyEndpointTicketMenuState, which takes it shared and updates the tray without it.
 * Announcements keep, for each resolved user id, the highest ticket id already handled. That mark
 * lives both in a JSON file and in app.selfService.ticketSeenMemory, and the larger of the two
 * wins. Each ticket's notification carries a one-time launch address from the server.
 */
#include "features/selfservice/ticket_notifier.h"

#include <algorithm>

#include "base/fileutil.h"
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

constexpr std::chrono::seconds kSummaryTimeout{10};
constexpr std::chrono::seconds kLaunchTimeout{12};

// Returns a copy so later calls run without stateMu held.
AgentStatus statusCopy(App& app) {
  std::lock_guard lock(app.stateMu);
  return app.lastStatus;
}

struct LaunchReply {
  std::string url;
};
void decodeFields(json::Fields& f, LaunchReply& r) { f("url", r.url); }

// Logged once per episode: a state file that keeps failing is not logged on every poll.
void noteStateWrite(App& app, const std::string& err, const char* what) {
  // The flag persists across polls; a success clears it, so the next failure is logged again.
  bool& failing = app.selfService.ticketStateWriteFailing;
  if (err.empty()) {
    failing = false;
    return;
  }
  if (!failing) logf("endpoint ticket state %s failed: %s", what, logText(err).c_str());
  failing = true;
}

}  // namespace

std::string endpointTicketSeenPath(App& app) {
  const std::string dir = dirName(app.paths.trayLogPath);
  const std::string trimmed = trimSpace(dir);
  // A log path with no folder gives "." (e.g. "tray.log"), and a blank one gives an empty name;
  // both put the file in installDir.
  if (trimmed.empty() || dir == ".") return joinPath(app.paths.installDir, "ticket-notify-state.json");
  return joinPath(dir, "ticket-notify-state.json");
}

EndpointTicketSeen readEndpointTicketSeen(const std::string& path) {
  auto text = readFileBounded(path, kTrayStateFileMaxBytes);
  // A missing, too large or unreadable file, a non-object, or a missing "users" all give an empty
  // map, which makes every user look new (seeded, not announced).
  if (!text) return {};
  const json::Json v = json::parseValue(*text);
  text.reset();  // the map is built without it
  if (!v.is_object()) return {};
  auto users = v.find("users");
  if (users == v.end() || !users->is_object()) return {};
  EndpointTicketSeen out;
  for (auto it = users->begin(); it != users->end(); ++it) {
    // Values that are not integers are dropped.
    if (it.value().is_number_integer()) out[it.key()] = it.value().get<int64_t>();
  }
  return out;
}

std::string writeEndpointTicketSeen(const std::string& path, const EndpointTicketSeen& seen) {
  json::Json users = json::Json::object();  // std::map keys: sorted text order
  for (const auto& [k, v] : seen) users[k] = v;
  const std::string text = json::Json{{"users", users}}.dump();
  // The folder is made owner-only (0700) and the file 0600; a folder error stops the write.
  if (std::string err = makeDirs(dirName(path), 0700); !err.empty()) return err;
  return writeFileAtomic(path, text, 0600, path + ".tmp");
}

std::string endpointTicketMenuLabel(int64_t count) {
  // Zero and negative counts give an empty label, e.g. 1 gives "1 Open Ticket" and 3 gives "3 Open
  // Tickets".
  if (count <= 0) return {};
  if (count == 1) return "1 Open Ticket";
  return std::to_string(count) + " Open Tickets";
}

int64_t currentEndpointTicketOpenCount(App& app) {
  std::shared_lock lock(app.selfService.endpointTicketMu);
  return app.selfService.endpointTicketOpenCount;
}

void setEndpointTicketOpenCount(App& app, int64_t n) {
  {
    std::unique_lock lock(app.selfService.endpointTicketMu);
    // Negative counts from the server are stored as 0, so the item is hidden.
    app.selfService.endpointTicketOpenCount = std::max<int64_t>(n, 0);
  }
  // Called after the scope ends, because the apply step takes endpointTicketMu itself.
  applyEndpointTicketMenuState(app);
}

void storeEndpointTicketMenuItem(App& app, systray::Item item) {
  {
    std::unique_lock lock(app.selfService.endpointTicketMu);
    app.selfService.endpointTicketMenuItem = item;
  }
  applyEndpointTicketMenuState(app);
}

void applyEndpointTicketMenuState(App& app) {
  systray::Item item;
  int64_t count = 0;
  {
    std::shared_lock lock(app.selfService.endpointTicketMu);
    // Copies are taken so the tray calls below run without the lock.
    item = app.selfService.endpointTicketMenuItem;
    count = app.selfService.endpointTicketOpenCount;
  }
  // Nothing happens until a menu item has been stored; the next store applies the count.
  if (!item) return;
  // Also while the server-driven menu is in use: the count has no other place in the menu.
  if (count == 0) {
    item.hide();
    return;
  }
  item.setTitle(endpointTicketMenuLabel(count));
  item.show();
}

LaunchResult requestEndpointTicketLaunch(App& app, const AgentConfig& config, const std::string& user,
                                         int64_t ticketID) {
  json::Json body = {{"hostname", config.hostname}, {"user", user}};
  // An id of 0 leaves ticket_id out, which asks for the user's ticket list instead of one ticket.
  if (ticketID > 0) body["ticket_id"] = ticketID;
  const HttpRequest req =
      serverJSONPost(config, serverBaseURL(config.serverURL) + "/api/agent/tickets/launch", body,
                     kLaunchTimeout, kTicketReplyCap);
  const HttpResponse resp = app.http.send(req);
  if (!resp.ok()) return {"", "Post \"" + req.url + "\": " + resp.error};
  if (resp.status != 200) return {"", "server returned http " + std::to_string(resp.status)};
  LaunchReply reply;
  if (std::string err = json::decode(resp.body, reply); !err.empty()) return {"", err};
  // The address must belong to the configured server and be an openable http(s) address; otherwise
  // no URL is returned.
  if (!trustedServerURL(config.serverURL, reply.url) || !isOpenableWebURL(reply.url))
    return {"", "server returned an untrusted launch URL"};
  return {reply.url, ""};
}

void pollEndpointTickets(App& app) {
  const AgentConfig cfg = getConfig(app);
  if (!serverGetConfigured(cfg)) {
    // Without a usable server the count goes to 0 and the item hides.
    setEndpointTicketOpenCount(app, 0);
    return;
  }
  const std::string user = currentTraySessionUser(app, statusCopy(app));
  ServerGet get;
  get.path = "/api/agent/tickets/summary?hostname=" + queryEscape(cfg.hostname);
  if (!user.empty()) get.path += "&user=" + queryEscape(user);
  get.timeout = kSummaryTimeout;
  get.maxBody = kTicketReplyCap;
  EndpointTicketSummary summary;
  const ServerGetReply got =
      getJSON(app, cfg, get, [&summary](const std::string& body) { return json::decode(body, summary); });
  // A failed poll only logs and keeps the previous count and marks.
  if (!got.ok()) {
    logGetFailure(got, "endpoint ticket poll");
    return;
  }
  // Counts and notices apply only to a linked identity with a positive user id; any other answer
  // hides the item.
  if (summary.enabled && summary.identityStatus == "linked" && summary.resolvedUserID > 0) {
    setEndpointTicketOpenCount(app, summary.openCount);
    processEndpointTicketNotices(app, summary, cfg, user);
  } else {
    setEndpointTicketOpenCount(app, 0);
  }
}

void processEndpointTicketNotices(App& app, const EndpointTicketSummary& summary, const AgentConfig& config,
                                  const std::string& user) {
  if (summary.resolvedUserID <= 0) return;
  const std::string key = std::to_string(summary.resolvedUserID);
  const std::string path = endpointTicketSeenPath(app);
  EndpointTicketSeen seen = readEndpointTicketSeen(path);
  EndpointTicketSeen& memory = app.selfService.ticketSeenMemory;
  // Each user's mark is the larger of file and memory (a missing entry counts as 0). A failed save
  // therefore does not bring back tickets already announced, e.g. file 5 and memory 7 give 7.
  for (const auto& [who, id] : memory) seen[who] = std::max(seen[who], id);
  auto tickets = summary.tickets;
  // Ascending ids let the mark advance in order, so stopping at a failure leaves only that ticket
  // and the later ones for the next poll.
  std::sort(tickets.begin(), tickets.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  auto known = seen.find(key);
  if (known == seen.end()) {
    // First sight of this user: remember what exists, announce nothing.
    int64_t highest = 0;
    for (const auto& t : tickets) highest = std::max(highest, t.id);
    // Highest existing id, or 0 when the user has no tickets, so every ticket after that gets
    // announced.
    seen[key] = highest;
    memory[key] = highest;
    noteStateWrite(app, writeEndpointTicketSeen(path, seen), "seed");
    return;
  }
  int64_t last = known->second;
  for (const auto& t : tickets) {
    // E.g. with last 7 and tickets 6, 8 and 9, only 8 and 9 are announced, in that order.
    if (t.id <= last) continue;
    const LaunchResult launch = requestEndpointTicketLaunch(app, config, user, t.id);
    if (!launch.error.empty()) {
      logf("endpoint ticket %lld launch URL failed: %s", static_cast<long long>(t.id),
           oneLineExcerpt(launch.error).c_str());
      return;  // this ticket and the later ones are tried again at the next poll
    }
    const std::string text = trimSpace(t.ticketNumber).empty()
                                 ? "A support ticket was created on your behalf."
                                 : "Ticket " + t.ticketNumber + " was created on your behalf.";
    showActionableNotification(app, "Support ticket created", text, launch.url);
    logf("endpoint ticket %lld announced", static_cast<long long>(t.id));
    seen[key] = t.id;
    memory[key] = t.id;
    last = t.id;
    // Saved after each announcement, so an interruption later in the loop does not repeat the
    // earlier ones.
    noteStateWrite(app, writeEndpointTicketSeen(path, seen), "save");
  }
}

void endpointTicketNotifyLoop(App& app) {
  logLine("endpoint ticket poller starting");
  // The first poll comes after ticketFirst and then every pollEvery; missed ticks run once, on a
  // new grid.
  runTicker(app.clock, app.stop, app.intervals.ticketFirst, app.intervals.pollEvery,
            MissedTicks::OneAtOnceNewGrid, [&app] { pollEndpointTickets(app); });
}

void startEndpointTicketNotifyLoop(App& app) {
  // call_once starts only one poller, however many callers there are.
  std::call_once(app.selfService.endpointTicketNotifyOnce,
                 [&app] { app.goForLife([&app] { endpointTicketNotifyLoop(app); }); });
}

void openEndpointTickets(App& app) {
  const AgentConfig cfg = getConfig(app);
  const std::string user = currentTraySessionUser(app, statusCopy(app));
  const LaunchResult launch = requestEndpointTicketLaunch(app, cfg, user, 0);
  if (!launch.error.empty()) {
    showOutcomeNotification(app, "Vantor Agent", "Could not open tickets: " + oneLineExcerpt(launch.error));
    return;
  }
  // The result is not checked, because openWebURL tells the user itself when it refuses.
  openWebURL(app, launch.url);
}

}  // namespace vt
