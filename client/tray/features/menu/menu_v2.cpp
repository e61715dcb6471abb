/*
 * Decodes, fetches and caches the server-driven menu. decodeMenuV2Resp parses a reply within
 * kMenuV2ReplyBudget, decodes it into a fresh record and checks its depth, so the caller's record
 * changes only on success. fetchMenuV2 copies the cache state under stateMu, serves the memory
 * cache when it suits, and otherwise calls fetchFromServer. A good reply goes into the memory and
 * disk caches; a failed one falls back to the disk cache.
 */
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

// Depth counts levels of nodes: an empty list is 0, a list of leaves is 1, and a leaf with one
// child makes 2.
int treeDepth(const std::vector<menuV2Node>& nodes) {
  int deepest = 0;
  for (const auto& n : nodes) deepest = std::max(deepest, 1 + treeDepth(n.children));
  return deepest;
}

}  // namespace

void decodeFields(json::Fields& f, menuV2Node& n) {
  visitFields(n, [&f](const char* key, auto& member) { f(key, member); });
}

void decodeFields(json::Fields& f, menuV2Resp& r) {
  visitFields(r, [&f](const char* key, auto& member) { f(key, member); });
}

// A tree of exactly kMenuV2MaxDepth levels passes; one level more is refused.
bool menuV2TreeTooDeep(const std::vector<menuV2Node>& tree) { return treeDepth(tree) > kMenuV2MaxDepth; }

std::string menuV2ParseError(const std::string& error) {
  if (error == json::tooDeepError)
    return "menu tree nested deeper than " + std::to_string(kMenuV2MaxDepth) + " levels";
  return error;
}

// The parse budget already bounds nesting, but the budget counts JSON levels, not node levels, so
// the tree depth is checked again after decoding.
std::string decodeMenuV2Resp(std::string_view text, menuV2Resp& out) {
  json::Parsed p = json::parseText(text, kMenuV2ReplyBudget);
  if (!p.ok()) return menuV2ParseError(p.error);
  menuV2Resp fresh;
  if (std::string err = json::decodeParsed(std::move(p.value), fresh); !err.empty()) return err;
  if (menuV2TreeTooDeep(fresh.menuTree)) return menuV2ParseError(json::tooDeepError);
  out = std::move(fresh);
  return {};
}

bool menuV2Enabled(App& app) {
  // Only the exact text "1" turns the menu on here; any other value falls through to the marker
  // file.
  if (app.env.get("VT_TRAY_MENU_V2") == "1") return true;
  return pathExists(joinPath(app.paths.installDir, "menu_v2.enabled"));
}

// " Alice " and "alice" both become "alice", so the cache and disk checks treat them as one user.
std::string normalizeMenuV2User(const std::string& user) { return toLower(trimSpace(user)); }

namespace {

std::string menuV2Path(const std::string& hostname, const std::string& user) {
  std::string path = "/api/agent/menu/v2?hostname=" + queryEscape(hostname);
  // With an empty user the query carries only the host name.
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
  // A transport failure gets the URL as context; a server's refusal or a decode error comes
  // through got.text().
  if (got.failure == ServerGetReply::Failure::transport) {
    out.error = "Get " + quoteQ(got.url) + ": " + got.error;
    return out;
  }
  if (!got.ok()) {
    out.error = got.text();
    return out;
  }
  // The schema is checked only after a successful decode.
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

  // With a cache stored at second 100, a call at 129 for the same user is served from memory; at
  // 130 it goes to the server.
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
  // The tray may have begun to exit while the server took its time (the ready sequence's fetch
  // runs on past onExit): from then on nothing is kept, written or logged.
  if (app.exitBegun()) return got;
  if (got.ok()) {
    remember(got.reply);
    // A failed disk write is only logged; the fresh reply is still returned.
    if (std::string err =
            writeMenuV2DiskCache(app, menuV2DiskCachePath(app), app.clock.now(), user, *got.reply);
        !err.empty())
      logf("menu-v2: cache write failed: %s", escapeControls(err).c_str());
    return got;
  }

  MenuV2Fetch disk = readMenuV2DiskCache(menuV2DiskCachePath(app), app.clock.now(), user);
  // When the disk cache fails too, the caller sees the server's error, not the disk's.
  if (!disk.ok()) return got;
  logf("menu-v2: using last known-good cached menu after fetch failure: %s",
       escapeControls(got.error).c_str());
  // Kept in memory, the disk reply serves the next 30 seconds without asking the server again.
  remember(disk.reply);
  return disk;
}

}  // namespace vt
