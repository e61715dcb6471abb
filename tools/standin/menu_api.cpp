// The stand-in server's menu endpoints: named variants of the menu reply and the telemetry status,
// switched through server state so that tests and scripts can change them while the tray runs.
//
//  - "menu_v2_active" (bool): the server switches its menu on (default: Options::menuV2Active);
//  - "menu_v2_variant": "schema1" (a schema the tray refuses), "empty" (active, no nodes),
//    "deep" (a tree nested 40 levels deep); anything else the normal tree;
//  - "menu_v2" (object): replaces the reply whole (wins over both above);
//  - "telemetry_status" (integer): the telemetry answer's status; 204 answers without a body.
#include "standin_internal.h"

namespace standin {

namespace {

Json deepTree(int levels) {
  Json leaf =
      Json{{"key", "deep.leaf"}, {"kind", "item"}, {"label", "Deepest"}, {"action", "agent.sync_now"}};
  for (int i = levels - 1; i > 0; --i)
    leaf = Json{{"key", "deep." + std::to_string(i)},
                {"kind", "submenu"},
                {"label", "Level " + std::to_string(i)},
                {"children", Json::array({leaf})}};
  return Json::array({leaf});
}

}  // namespace

std::optional<Reply> StandIn::Impl::menuAnswer(const Call& c) {
  auto state = [&](const char* name) {
    std::lock_guard lock(mu);
    auto it = serverState.find(name);
    return it == serverState.end() ? Json() : it->second;
  };
  if (c.method == "GET" && c.path == "/api/agent/menu/v2") {
    if (Json whole = state("menu_v2"); whole.is_object()) return jsonReply(200, whole);
    Json active = state("menu_v2_active");
    Json doc = menuV2Doc(active.is_boolean() ? active.get<bool>() : opt.menuV2Active);
    const Json variant = state("menu_v2_variant");
    const std::string v = variant.is_string() ? variant.get<std::string>() : "";
    if (v == "schema1") doc["schema"] = 1;
    if (v == "empty") {
      doc["menu_tree"] = Json::array();
      doc["active"] = true;
      doc["menu_hash"] = "empty";
    }
    if (v == "deep") {
      doc["menu_tree"] = deepTree(40);
      doc["menu_hash"] = "deep";
    }
    return jsonReply(200, doc);
  }
  if (c.method == "POST" && c.path == "/api/agent/menu/telemetry") {
    Json status = state("telemetry_status");
    const int code = status.is_number_integer() ? status.get<int>() : 200;
    if (code == 204) return Reply{204, "", "", 0};
    if (code >= 200 && code < 300) return jsonReply(code, Json{{"ok", true}});
    return jsonReply(code, Json{{"error", "telemetry refused"}});
  }
  return std::nullopt;
}

}  // namespace standin
