// The "New Support Ticket" action and the machine context sent with tickets and help requests.
#pragma once

#include <map>
#include <string>

namespace vt {
struct App;
struct AgentStatus;

using TicketContextFields = std::map<std::string, std::string>;

// The health snapshot as compact JSON text (empty members left out; "state" and "os" always present).
std::string trayTicketDiagnostics(const AgentStatus& status);
// hostname (trimmed), user (the status's primary user, else the fallback), tray_version, diagnostics.
TicketContextFields buildTicketContextFields(const std::string& hostname, const std::string& user,
                                             const AgentStatus& status);
// The same from the last status; the caller must not hold stateMu.
TicketContextFields ticketContextFields(App& app, const std::string& hostname);

// Asks the server for a ticket-form address and opens it in the browser.
void openTicketForm(App& app);

}  // namespace vt
