// The new-ticket notifier: polls the server for the user's tickets, keeps the "Open Tickets"
// item's count, and announces tickets the user has not been told of with clickable notifications.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "systray/tray.h"

namespace vt {
struct App;
struct AgentConfig;

// The largest reply read from the server, of the summary poll and of a ticket's address.
inline constexpr size_t kTicketReplyCap = 1u << 20;

struct EndpointTicketSummaryItem {
  int64_t id = 0;
  std::string ticketNumber, subject, status, createdAt;
};

inline void decodeFields(json::Fields& f, EndpointTicketSummaryItem& t) {
  f("id", t.id)("ticket_number", t.ticketNumber)("subject", t.subject)("status", t.status)("created_at",
                                                                                           t.createdAt);
}

struct EndpointTicketSummary {
  bool enabled = false;
  std::string identityStatus;
  int64_t resolvedUserID = 0;
  int64_t openCount = 0;
  std::vector<EndpointTicketSummaryItem> tickets;
};

inline void decodeFields(json::Fields& f, EndpointTicketSummary& s) {
  f("enabled", s.enabled)("identity_status", s.identityStatus)("resolved_user_id", s.resolvedUserID)(
      "open_count", s.openCount)("tickets", s.tickets);
}

// Resolved user id (decimal) -> highest ticket id announced or seeded.
using EndpointTicketSeen = std::map<std::string, int64_t>;

// "ticket-notify-state.json" beside the tray log (in the install directory when that has no folder).
std::string endpointTicketSeenPath(App& app);
EndpointTicketSeen readEndpointTicketSeen(const std::string& path);
// Written atomically (a ".tmp" file renamed over the path). Returns an error text, empty on success.
std::string writeEndpointTicketSeen(const std::string& path, const EndpointTicketSeen& seen);

std::string endpointTicketMenuLabel(int64_t count);
int64_t currentEndpointTicketOpenCount(App& app);
void setEndpointTicketOpenCount(App& app, int64_t n);
// Stores the built-in item (made hidden) and gives it the current state.
void storeEndpointTicketMenuItem(App& app, systray::Item item);
void applyEndpointTicketMenuState(App& app);

struct LaunchResult {
  std::string url;
  std::string error;  // empty on success
};
// A one-time address of the ticket (or, with id 0, of the user's ticket list), on the configured server.
LaunchResult requestEndpointTicketLaunch(App& app, const AgentConfig& config, const std::string& user,
                                         int64_t ticketID);

void pollEndpointTickets(App& app);
void processEndpointTicketNotices(App& app, const EndpointTicketSummary& summary, const AgentConfig& config,
                                  const std::string& user);
// Starts the poller for the life of the tray on the first call, later calls do nothing; a start
// the system refuses is kept and tried again by the ready sequence (App::goForLife).
void startEndpointTicketNotifyLoop(App& app);
void endpointTicketNotifyLoop(App& app);
// The "Open Tickets" action: the user's ticket list in the browser.
void openEndpointTickets(App& app);

}  // namespace vt
