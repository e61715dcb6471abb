// The stand-in management server: its agent API under "/api/" and plain pages for the addresses
// it hands out.
#include <algorithm>

#include "standin_internal.h"

namespace standin {

namespace {

// rfind from position 0 checks only the start, so "/x/api/" does not count as "/api/".
bool hasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

Json defaultRebootPolicy() {
  // Returned whenever server state holds no "reboot_policy", and as the base the first deferral
  // counts down from.
  return Json{{"reboot_required", false},
              {"policy_id", 0},
              {"remaining_defers", 0},
              {"hard_deadline", ""},
              {"impact", ""},
              {"reboot_message", ""},
              {"requirement_id", ""},
              {"can_defer", false},
              {"notification_due", false},
              {"deferral_options_minutes", Json::array()}};
}

Json defaultNetworks() {
  // joined is derived from state, so of the four default networks only the "connected" one starts
  // joined.
  auto net = [](int id, const char* name, const char* state, bool home, const char* route, const char* nb) {
    return Json{{"id", id},
                {"name", name},
                {"state", state},
                {"joined", std::string(state) == "connected"},
                {"home", home},
                {"routes", Json::array({route})},
                {"netbird_network_ids", Json::array({nb})}};
  };
  return Json::array({net(1, "Head Office", "connected", true, "10.10.0.0/16", "nb-head-office"),
                      net(2, "Warehouse", "connectable", false, "10.20.0.0/16", "nb-warehouse"),
                      net(3, "Finance", "available", false, "10.30.0.0/16", "nb-finance"),
                      net(4, "Lab", "pending", false, "10.40.0.0/16", "nb-lab")});
}

Json defaultTickets() {
  return Json{{"enabled", true},
              {"identity_status", "linked"},
              {"resolved_user_id", 42},
              {"open_count", 1},
              {"tickets", Json::array({Json{{"id", 101},
                                            {"ticket_number", "T-0101"},
                                            {"subject", "Printer on floor 2 offline"},
                                            {"status", "open"},
                                            {"created_at", "2026-12-10T09:12:00Z"}}})}};
}

Json node(const char* key, const char* kind, const char* label, const char* action = "",
          const char* icon = "") {
  // Every field is present with an empty default, so each node has the full shape whatever the
  // caller sets.
  return Json{{"key", key},
              {"kind", kind},
              {"label", label},
              {"icon", icon},
              {"tooltip", ""},
              {"action", action},
              {"require_admin", false},
              {"value", ""},
              {"confirm", ""},
              {"checkbox", false},
              {"checked", false},
              {"control", ""},
              {"subtitle", ""},
              {"profile_photo_url", ""},
              {"profile_photo_hash", ""},
              {"children", Json::array()}};
}

}  // namespace

Json StandIn::Impl::menuV2Doc(bool active) {
  Json profile =
      node("profile.current_user", "info", ("Signed in as " + opt.primaryUser).c_str(), "", "person");
  profile["profile_photo_url"] = "/api/agent/profile-photo/" + opt.primaryUser + ".png";
  // The hash is of the same bytes the photo endpoint returns, so it stays stable for the life of
  // the process.
  profile["profile_photo_hash"] = sha256Hex(photoPNG);
  Json support = node("support", "submenu", "Support", "", "lifebuoy");
  support["children"] = Json::array(
      {node("support.ticket", "item", "New Support Ticket", "rmm.new_ticket", "ticket"),
       node("support.chat", "item", "Chat with IT", "rmm.chat", "chat"),
       node("support.help", "item", "Request Help with Screenshot", "rmm.request_help", "camera")});
  Json vpn = node("vpn", "submenu", "VPN", "", "shield");
  Json toggle = node("vpn.toggle", "item", "VPN connected", "vpn.toggle", "shield");
  toggle["checkbox"] = true;
  toggle["checked"] = true;
  toggle["control"] = "switch";
  vpn["children"] = Json::array({toggle, node("vpn.networks", "dynamic_section", "Networks", "vpn.networks"),
                                 node("vpn.copy_ip", "item", "Copy VPN Address", "vpn.copy_ip", "copy")});
  Json drives = node("cloud_drives", "dynamic_section", "Cloud Drives", "cloud_drives", "cloud");
  Json restart = node("diag.restart", "item", "Restart Agent", "diag.restart_agent", "restart");
  restart["require_admin"] = true;
  restart["confirm"] = "Restart the agent now?";
  Json diag = node("diag", "submenu", "Diagnostics", "", "wrench");
  diag["children"] =
      Json::array({node("diag.inventory", "item", "Run Inventory Now", "diag.run_inventory"),
                   node("diag.connectivity", "item", "Run Connectivity Test", "diag.connectivity_test"),
                   node("diag.bundle", "item", "Create Support Bundle", "diag.support_bundle"), restart});
  Json tree = Json::array(
      {profile, node("sep.1", "separator", ""), support,
       node("rmm.install", "item", "Install Software...", "rmm.install_software", "download"),
       node("rmm.backup", "item", "Backup Now", "rmm.backup_now", "backup"), vpn, drives,
       node("sep.2", "separator", ""), diag, node("tray.about", "item", "About", "tray.about", "info"),
       node("admin.unlock", "item", "Admin Unlock", "admin.unlock", "lock")});
  // menu_hash is the first 16 hex digits of the tree's SHA-256, so any change to the tree changes
  // it.
  return Json{{"menu_tree", tree},
              {"platform", "darwin"},
              {"admin_password_hash", adminHash},
              {"active", active},
              {"menu_hash", sha256Hex(tree.dump()).substr(0, 16)},
              {"schema", 2}};
}

Reply StandIn::Impl::serverAnswer(const Call& c) {
  const std::string& p = c.path;
  const std::string base = serverURL();
  // Paths outside "/api/" get an HTML page without key checks, even while the server is set
  // failing.
  if (!hasPrefix(p, "/api/")) {
    // Addresses the server hands out end up in the (stand-in) browser; give them a page.
    return htmlReply("<!doctype html><title>Vantor</title><h1>Vantor management server (stand-in)</h1><p>" +
                     p + "</p>");
  }

  bool failing;
  {
    std::lock_guard lock(mu);
    // Copied under the lock so the answer below is decided without holding mu.
    failing = serverFailing;
  }
  // Failing is checked before the key, so a bad key still gets 503 while failing is on.
  if (failing) return jsonReply(503, Json{{"error", "service unavailable"}});

  std::string key = c.req->get_header_value("X-API-Key");
  // An empty header counts as missing.
  if (key.empty()) return jsonReply(401, Json{{"error", "missing api key"}});
  if (key != opt.apiKey) return jsonReply(401, Json{{"error", "invalid api key"}});
  const std::string photoPrefix = "/api/agent/profile-photo/";
  // The photo needs the key but not X-Hostname; any name after the prefix gets the same image.
  if (hasPrefix(p, photoPrefix)) return Reply{200, photoPNG, "image/png", 0};
  if (!c.req->has_header("X-Hostname")) return jsonReply(400, Json{{"error", "missing X-Hostname"}});

  // Returns a copy taken under mu, so callers can change it without touching server state.
  auto stateOr = [&](const std::string& name, const Json& fallback) {
    std::lock_guard lock(mu);
    auto it = serverState.find(name);
    return it == serverState.end() ? fallback : it->second;
  };
  const bool get = c.method == "GET", post = c.method == "POST";
  // With exceptions off, a body that is not JSON parses to a discarded value, which every
  // is_object() check below rejects.
  Json body = Json::parse(c.body, nullptr, false);

  if (get && hasPrefix(p, "/api/reboot-policy/"))
    return jsonReply(200, stateOr("reboot_policy", defaultRebootPolicy()));
  if (post && hasPrefix(p, "/api/reboot-deferral/")) {
    // A retry carries the client_request_id of the deferral it repeats: counted once, as a real
    // server does, and answered like the first.
    const std::string requestID =
        body.is_object() && body.contains("client_request_id") && body["client_request_id"].is_string()
            ? body["client_request_id"].get<std::string>()
            : std::string();
    std::lock_guard lock(mu);
    // operator[] creates the entry on first use; it is set to an array before being searched.
    Json& seen = serverState["deferral_request_ids"];
    if (!seen.is_array()) seen = Json::array();
    auto it = serverState.find("reboot_policy");
    Json policy = it == serverState.end() ? defaultRebootPolicy() : it->second;
    // A request with no client_request_id is never a repeat, so each such request counts.
    const bool repeat = !requestID.empty() && std::find(seen.begin(), seen.end(), requestID) != seen.end();
    if (!repeat) {
      // With remaining_defers 2 a deferral leaves 1; from 1 it leaves 0 and clears can_defer; from
      // 0 it stays 0.
      int remaining = std::max(0, policy.value("remaining_defers", 0) - 1);
      policy["remaining_defers"] = remaining;
      if (remaining == 0) policy["can_defer"] = false;
      serverState["reboot_policy"] = policy;
      if (!requestID.empty()) seen.push_back(requestID);
    }
    // A repeat answers with the unchanged count, the same as the first answer once that one has
    // counted.
    return jsonReply(200, Json{{"ok", true}, {"remaining_defers", policy.value("remaining_defers", 0)}});
  }
  // Menu endpoints are tried before the routes below; menuAnswer returns nothing for other paths.
  if (auto menu = menuAnswer(c)) return *menu;
  if (get && p == "/api/agent/vpn/networks")
    return jsonReply(200, stateOr("vpn_networks", defaultNetworks()));
  if (post && hasPrefix(p, "/api/agent/vpn/networks/")) {
    // /api/agent/vpn/networks/<id>/<action>
    std::string rest = p.substr(std::string("/api/agent/vpn/networks/").size());
    auto slash = rest.find('/');
    // "/api/agent/vpn/networks/2" has no action part and is not found.
    if (slash == std::string::npos) return jsonReply(404, Json{{"ok", false}, {"error", "not found"}});
    // A non-numeric id becomes 0, which no default network has, so it ends in "network not found".
    int id = std::atoi(rest.substr(0, slash).c_str());
    std::string action = rest.substr(slash + 1);
    const char* newState = action == "join"      ? "connected"
                           : action == "leave"   ? "connectable"
                           : action == "request" ? "pending"
                                                 : nullptr;
    if (!newState) return jsonReply(400, Json{{"ok", false}, {"error", "unknown action"}});
    // Changed on a copy and stored back whole, so a request for an unknown id leaves state as it
    // was.
    Json nets = stateOr("vpn_networks", defaultNetworks());
    bool found = false;
    for (auto& n : nets)
      if (n.value("id", 0) == id) {
        n["state"] = newState;
        // "/api/agent/vpn/networks/2/join" sets network 2 to connected and joined; leave and
        // request set joined false.
        n["joined"] = action == "join";
        found = true;
      }
    if (!found) return jsonReply(404, Json{{"ok", false}, {"error", "network not found"}});
    {
      std::lock_guard lock(mu);
      serverState["vpn_networks"] = nets;
    }
    return jsonReply(200, Json{{"ok", true},
                               {"status", action == "join"    ? "joined"
                                          : action == "leave" ? "left"
                                                              : "requested"}});
  }
  if (post && p == "/api/agent/ticket-token")
    return jsonReply(200, Json{{"url", base + "/tickets/new?token=" + randomHex(8)}});
  if (get && p == "/api/agent/tickets/summary")
    return jsonReply(200, stateOr("tickets_summary", defaultTickets()));
  if (post && p == "/api/agent/tickets/launch") {
    int64_t id = body.is_object() && body.contains("ticket_id") && body["ticket_id"].is_number_integer()
                     ? body["ticket_id"].get<int64_t>()
                     : 0;
    // A missing, non-integer or non-positive ticket_id launches the ticket list instead of one
    // ticket.
    std::string where = id > 0 ? "/tickets/" + std::to_string(id) : "/tickets";
    return jsonReply(200, Json{{"url", base + where + "?launch=" + randomHex(8)}});
  }
  if (get && p == "/api/agent/messenger/notifications")
    return jsonReply(200, stateOr("messenger_notifications", Json{{"notifications", Json::array()}}));
  if (post && p == "/api/agent/messenger/session-token")
    return jsonReply(200, Json{{"launch_url", base + "/messenger?session=" + randomHex(8)}});
  if (post && p == "/api/agent/request-help/stage")
    return jsonReply(200, Json{{"url", base + "/help/new?stage=" + randomHex(8)}});
  if (post && p == "/api/agent/software-catalog/token")
    return jsonReply(200, Json{{"url", base + "/catalog?token=" + randomHex(8)}});
  if (post && p == "/api/agent/backup-now")
    return jsonReply(200, stateOr("backup_now", Json{{"status", "queued"}}));
  return jsonReply(404, Json{{"error", "not found"}});
}

}  // namespace standin
