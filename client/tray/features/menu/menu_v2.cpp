#include "features/menu/menu_v2.h"

#include "base/fileutil.h"
#include "base/log.h"
#include "base/textfmt.h"
#include "services/app.h"
#include "services/config.h"
#include "services/desktop.h"
#include "services/server_get.h"
#include "services/server_post.h"

namespace vt {

namespace {

constexpr std::chrono::seconds kFetchTimeout{15};
constexpr Duration kMemoryCacheFor = 30s;

// JSON nesting of a tree kMenuV2MaxDepth levels deep: the reply object, then per level the node
// list and the node object, plus a little room for values inside a node.
constexpr int kMaxJsonDepth = 2 * kMenuV2MaxDepth + 4;

int treeDepth(const std::vector<menuV2Node>& nodes) {
  int deepest = 0;
  for (const auto& n : nodes) deepest = std::max(deepest, 1 + treeDepth(n.children));
  return deepest;
}

// Parses text within the usual budget, nested no deeper than limit; nullopt (and err) otherwise.
std::optional<json::Json> parseBounded(std::string_view text, int limit, std::string& err) {
  json::Parsed p = json::parseText(text, json::Budget{.depth = limit});
  if (p.error == json::tooDeepError) {
    err = "menu tree nested deeper than " + std::to_string(kMenuV2MaxDepth) + " levels";
    return std::nullopt;
  }
  if (!p.ok()) {
    err = p.error;
    return std::nullopt;
  }
  return std::move(p.value);
}

// The disk cache's record.
struct DiskCache {
  std::string savedAt;
  std::string user;
  menuV2Resp response;
};
void decodeFields(json::Fields& f, DiskCache& c) {
  f("saved_at", c.savedAt)("user", c.user)("response", c.response);
}

}  // namespace

void decodeFields(json::Fields& f, menuV2Node& n) {
  f("key", n.key)("kind", n.kind)("label", n.label)("icon", n.icon)("tooltip", n.tooltip)("action", n.action)(
      "require_admin", n.requireAdmin)("value", n.value)("confirm", n.confirm)("checkbox", n.checkbox)(
      "checked", n.checked)("control", n.control)("subtitle", n.subtitle)(
      "profile_photo_url", n.profilePhotoURL)("profile_photo_hash", n.profilePhotoHash)("children",
                                                                                        n.children);
}

void decodeFields(json::Fields& f, menuV2Resp& r) {
  f("menu_tree", r.menuTree)("platform", r.platform)("admin_password_hash", r.adminPasswordHash)(
      "active", r.active)("menu_hash", r.menuHash)("schema", r.schema);
}

std::string decodeMenuV2Resp(std::string_view text, menuV2Resp& out) {
  std::string err;
  auto v = parseBounded(text, kMaxJsonDepth, err);
  if (!v) return err;
  menuV2Resp fresh;
  if (!json::decodeValue(std::move(*v), fresh, err)) return err.empty() ? "bad value" : err;
  if (treeDepth(fresh.menuTree) > kMenuV2MaxDepth)
    return "menu tree nested deeper than " + std::to_string(kMenuV2MaxDepth) + " levels";
  out = std::move(fresh);
  return {};
}

json::OrderedJson menuV2NodeJson(const menuV2Node& n) {
  json::OrderedJson children = json::OrderedJson::array();
  for (const auto& c : n.children) children.push_back(menuV2NodeJson(c));
  return json::OrderedJson{{"key", n.key},
                           {"kind", n.kind},
                           {"label", n.label},
                           {"icon", n.icon},
                           {"tooltip", n.tooltip},
                           {"action", n.action},
                           {"require_admin", n.requireAdmin},
                           {"value", n.value},
                           {"confirm", n.confirm},
                           {"checkbox", n.checkbox},
                           {"checked", n.checked},
                           {"control", n.control},
                           {"subtitle", n.subtitle},
                           {"profile_photo_url", n.profilePhotoURL},
                           {"profile_photo_hash", n.profilePhotoHash},
                           {"children", std::move(children)}};
}

json::OrderedJson menuV2RespJson(const menuV2Resp& r) {
  json::OrderedJson tree = json::OrderedJson::array();
  for (const auto& n : r.menuTree) tree.push_back(menuV2NodeJson(n));
  return json::OrderedJson{
      {"menu_tree", std::move(tree)}, {"platform", r.platform},  {"admin_password_hash", r.adminPasswordHash},
      {"active", r.active},           {"menu_hash", r.menuHash}, {"schema", r.schema}};
}

bool menuV2Enabled(App& app) {
  if (app.env.get("VT_TRAY_MENU_V2") == "1") return true;
  return pathExists(joinPath(app.paths.installDir, "menu_v2.enabled"));
}

std::string menuV2DiskCachePath(App& app) {
  return joinPath(dirName(app.paths.trayLogPath), "menu-v2-cache.json");
}

std::string normalizeMenuV2User(const std::string& user) { return toLower(trimSpace(user)); }

MenuV2Fetch readMenuV2DiskCache(const std::string& path, TimePoint now, const std::string& user) {
  MenuV2Fetch out;
  std::string err;
  auto text = readFileBounded(path, kTrayStateFileMaxBytes, &err);
  if (!text) {
    out.error = err;
    return out;
  }
  auto v = parseBounded(*text, kMaxJsonDepth + 2, err);
  text.reset();  // the menu's nodes are built without it
  DiskCache c;
  if (!v || !json::decodeValue(std::move(*v), c, err)) {
    out.error = err.empty() ? "bad value" : err;
    return out;
  }
  if (treeDepth(c.response.menuTree) > kMenuV2MaxDepth) {
    out.error = "menu-v2 disk cache is invalid";
    return out;
  }
  std::optional<int64_t> saved;
  if (!c.savedAt.empty()) {
    saved = parseRFC3339(c.savedAt);
    if (!saved) {
      out.error = "parsing time " + quoteQ(c.savedAt) + ": not an RFC 3339 time";
      return out;
    }
  }
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr int64_t day = std::chrono::nanoseconds(24h).count();
  // A zero time counts as missing. A date more than a day ahead comes from a clock that was
  // wrong once; without this bound such a cache would be served for ever.
  if (!saved || *saved == std::chrono::nanoseconds(TimePoint{}.time_since_epoch()).count() ||
      nowNs - *saved > day || *saved - nowNs > day) {
    out.error = "menu-v2 disk cache is expired";
    return out;
  }
  if (normalizeMenuV2User(c.user) != normalizeMenuV2User(user)) {
    out.error = "menu-v2 disk cache belongs to another user";
    return out;
  }
  if (c.response.schema != 2 || c.response.menuTree.empty()) {
    out.error = "menu-v2 disk cache is invalid";
    return out;
  }
  out.reply = std::make_shared<const menuV2Resp>(std::move(c.response));
  return out;
}

std::string writeMenuV2DiskCache(App& app, const std::string& path, TimePoint now, const std::string& user,
                                 const menuV2Resp& reply) {
  json::OrderedJson doc;
  doc["saved_at"] =
      rfc3339UTCNano(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const std::string u = normalizeMenuV2User(user);
  if (!u.empty()) doc["user"] = u;
  doc["response"] = menuV2RespJson(reply);
  std::string text;
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return std::string("json: ") + e.what();
  }
  std::lock_guard lock(app.menuV2.diskWriteMu);
  if (std::string err = makeDirs(dirName(path), 0700); !err.empty()) return err;
  return writeFileAtomic(path, text, 0600, path + ".tmp");
}

namespace {

std::string menuV2Path(const std::string& hostname, const std::string& user) {
  std::string path = "/api/agent/menu/v2?hostname=" + queryEscape(hostname);
  if (!user.empty()) path += "&user=" + queryEscape(user);
  return path;
}

}  // namespace

std::string menuV2URL(const std::string& serverURL, const std::string& hostname, const std::string& user) {
  return serverBaseURL(serverURL) + menuV2Path(hostname, user);
}

namespace {

// One request to the server; an error text or the reply.
MenuV2Fetch fetchFromServer(App& app, const std::string& user) {
  MenuV2Fetch out;
  const AgentConfig cfg = getConfig(app);
  ServerGet get;
  get.path = menuV2Path(cfg.hostname, user);
  get.timeout = kFetchTimeout;
  get.maxBody = kMenuV2MaxBody;
  menuV2Resp r;
  const ServerGetReply got =
      getJSON(app, cfg, get, [&r](const std::string& body) { return decodeMenuV2Resp(body, r); });
  if (got.failure == ServerGetReply::Failure::transport) {
    out.error = "Get " + quoteQ(got.url) + ": " + got.error;
    return out;
  }
  if (!got.ok()) {
    out.error = got.text();
    return out;
  }
  if (r.schema != 2) {
    out.error = "unexpected schema " + std::to_string(r.schema);
    return out;
  }
  out.reply = std::make_shared<const menuV2Resp>(std::move(r));
  return out;
}

}  // namespace

MenuV2Fetch fetchMenuV2(App& app, bool force) {
  AgentStatus status;
  MenuV2Reply cached;
  MonoTime cachedAt{};
  std::string cachedUser;
  {
    std::lock_guard lock(app.stateMu);
    status = app.lastStatus;
    cached = app.menuV2.cache;
    cachedAt = app.menuV2.cacheAt;
    cachedUser = app.menuV2.cacheUser;
  }
  const std::string user = currentTraySessionUser(app, status);

  if (!force && cached && normalizeMenuV2User(cachedUser) == normalizeMenuV2User(user) &&
      app.clock.mono() - cachedAt < kMemoryCacheFor)
    return MenuV2Fetch{cached, {}};

  auto remember = [&](const MenuV2Reply& reply) {
    std::lock_guard lock(app.stateMu);
    app.menuV2.cache = reply;
    app.menuV2.cacheAt = app.clock.mono();
    app.menuV2.cacheUser = user;
  };

  MenuV2Fetch got = fetchFromServer(app, user);
  if (got.ok()) {
    remember(got.reply);
    if (std::string err =
            writeMenuV2DiskCache(app, menuV2DiskCachePath(app), app.clock.now(), user, *got.reply);
        !err.empty())
      logf("menu-v2: cache write failed: %s", escapeControls(err).c_str());
    return got;
  }

  MenuV2Fetch disk = readMenuV2DiskCache(menuV2DiskCachePath(app), app.clock.now(), user);
  if (!disk.ok()) return got;
  logf("menu-v2: using last known-good cached menu after fetch failure: %s",
       escapeControls(got.error).c_str());
  remember(disk.reply);
  return disk;
}

}  // namespace vt
