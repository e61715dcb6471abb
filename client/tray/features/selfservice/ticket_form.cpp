/*
 * Builds the machine context sent with a support ticket and opens the ticket form that the server
 * hands back. openTicketForm needs a configured hostname. It then posts the fields from
 * ticketContextFields to the ticket-token endpoint and expects a non-empty string "url" in the
 * reply, which it opens through openWebURL. Each way out reports to the user by notification.
 * ticketContextFields copies the last status under stateMu and builds the fields from that copy,
 * so nothing after the copy runs with the lock held.
 */
#include "features/selfservice/ticket_form.h"

#include "base/json.h"
#include "base/textfmt.h"
#include "features/selfservice/user_output.h"
#include "services/app.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/notifications.h"
#include "services/server_post.h"
#include "services/status.h"

namespace vt {

namespace {

constexpr const char* kTicketFormTitle = "Vantor Agent";

}  // namespace

std::string trayTicketDiagnostics(const AgentStatus& status) {
  json::OrderedJson d = json::OrderedJson::object();
  if (const std::string v = status.EffectiveVersion(); !v.empty()) d["agent_version"] = v;
  if (const std::string s = status.EffectiveState(); !s.empty()) d["state"] = s;
  // "connected" is written when it is true, or when agentVersion is set; a false value is left out
  // while no agent version is known.
  if (!status.agentVersion.empty() || status.connected) d["connected"] = status.connected;
  if (!status.transport.empty()) d["transport"] = status.transport;
  if (!status.lastCheckin.empty()) d["last_checkin"] = status.lastCheckin;
  if (!status.lanIP.empty()) d["lan_ip"] = status.lanIP;
  // A blank or all-space os falls back to "darwin", so the key is always present.
  d["os"] = trimSpace(status.os).empty() ? std::string("darwin") : status.os;
  if (status.uptimeSeconds != 0) d["uptime_seconds"] = status.uptimeSeconds;
  try {
    // With the replace handler, invalid UTF-8 in a value is replaced rather than thrown; any other
    // exception still gives "{}".
    return d.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

TicketContextFields buildTicketContextFields(const std::string& hostname, const std::string& user,
                                             const AgentStatus& status) {
  return {{"hostname", trimSpace(hostname)},
          {"user", traySessionUser(status, user)},
          {"tray_version", trayVersion},
          {"diagnostics", trayTicketDiagnostics(status)}};
}

TicketContextFields ticketContextFields(App& app, const std::string& hostname) {
  AgentStatus copy;
  {
    std::lock_guard lock(app.stateMu);
    // Copied so the lock is released before the user lookup and the JSON building run.
    copy = app.lastStatus;
  }
  return buildTicketContextFields(hostname, currentTraySessionUser(app, copy), copy);
}

void openTicketForm(App& app) {
  const AgentConfig cfg = getConfig(app);
  if (cfg.hostname.empty()) {
    showOutcomeNotification(app, kTicketFormTitle, "Agent not configured yet — try again in a minute.");
    return;
  }
  const PostReply reply = postJSON(app, "/api/agent/ticket-token", ticketContextFields(app, cfg.hostname));
  if (!reply.ok()) {
    showOutcomeNotification(app, kTicketFormTitle, "Could not start ticket: " + oneLineExcerpt(reply.error));
    return;
  }
  const auto url = reply.object.find("url");
  if (url == reply.object.end() || !url->is_string() || url->get<std::string>().empty()) {
    showOutcomeNotification(app, kTicketFormTitle, "Server did not return a ticket URL.");
    return;
  }
  // openWebURL has already told the user when it refuses the address, so only success gets the
  // second notice.
  if (!openWebURL(app, url->get<std::string>(), kTicketFormTitle)) return;
  showOutcomeNotification(app, kTicketFormTitle, "Opening ticket form in your browser…");
}

}  // namespace vt
