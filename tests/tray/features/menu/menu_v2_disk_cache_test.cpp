#include "features/menu/menu_v2_disk_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "base/fileutil.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

menuV2Resp oneNodeReply() {
  menuV2Resp r;
  r.schema = 2;
  r.active = true;
  r.menuHash = "h1";
  menuV2Node n;
  n.key = "k";
  n.kind = "item";
  n.label = "Sync";
  n.action = "agent.sync_now";
  r.menuTree.push_back(n);
  return r;
}

TEST(MenuV2DiskCache, AcceptsOnlyFreshValidRepliesOfTheSameUser) {
  const TimePoint saved = TimePoint{std::chrono::seconds(1'800'000'000)};
  struct Case {
    const char* name;
    Duration readAfter;      // now - saved_at
    const char* writtenFor;  // user given to the write
    const char* askedFor;    // user given to the read
    int schema;
    bool emptyTree;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"exactly a day", 24h, "alice", "alice", 2, false, ""},
      {"a day and a second", 24h + 1s, "alice", "alice", 2, false, "menu-v2 disk cache is expired"},
      {"an hour ahead", -1h, "alice", "alice", 2, false, ""},
      {"two days ahead", -48h, "alice", "alice", 2, false, "menu-v2 disk cache is expired"},
      {"another user", 1h, "alice", "bob", 2, false, "menu-v2 disk cache belongs to another user"},
      {"case and blanks", 1h, "Alice", "  ALICE \t", 2, false, ""},
      {"no user, blank asked", 1h, "", "  ", 2, false, ""},
      {"no user, user asked", 1h, "", "alice", 2, false, "menu-v2 disk cache belongs to another user"},
      {"schema 1", 1h, "alice", "alice", 1, false, "menu-v2 disk cache is invalid"},
      {"empty tree", 1h, "alice", "alice", 2, true, "menu-v2 disk cache is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp t;
    const std::string path = menuV2DiskCachePath(*t.app);
    menuV2Resp r = oneNodeReply();
    r.schema = c.schema;
    if (c.emptyTree) r.menuTree.clear();
    ASSERT_EQ(writeMenuV2DiskCache(*t.app, path, saved, c.writtenFor, r), "");
    MenuV2Fetch got = readMenuV2DiskCache(path, saved + c.readAfter, c.askedFor);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.ok(), std::string(c.error).empty());
    if (got.ok()) {
      EXPECT_EQ(got.reply->menuTree.at(0).action, "agent.sync_now");
    }
  }
}

TEST(MenuV2DiskCache, FileFormAndDamagedFiles) {
  test::TestApp t;
  const std::string path = menuV2DiskCachePath(*t.app);
  EXPECT_EQ(path, t.home.path() + "/.vt-agent/menu-v2-cache.json");
  const TimePoint saved = TimePoint{std::chrono::seconds(1'800'000'000) + 250ms};
  ASSERT_EQ(writeMenuV2DiskCache(*t.app, path, saved, " Alice ", oneNodeReply()), "");

  // Key order, normalised user, UTC time with the fraction trimmed, private file.
  const std::string text = readFile(path).value();
  EXPECT_EQ(
      text.rfind(
          R"({"saved_at":"2027-01-15T08:00:00.25Z","user":"alice","response":{"menu_tree":[{"key":"k",)", 0),
      0u)
      << text;
  EXPECT_NE(text.find(R"("active":true,"menu_hash":"h1","schema":2}})"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(path + ".tmp"));

  const std::string noTime = R"({"user":"alice","response":{"schema":2,"menu_tree":[{"kind":"item"}]}})";
  const struct {
    std::string content;
    std::string errorPart;
  } damaged[] = {
      {noTime, "menu-v2 disk cache is expired"},
      {"{not json", "invalid"},
      {R"({"saved_at":5})", "into string"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.content);
    ASSERT_EQ(writeFile(path, d.content, 0600), "");
    MenuV2Fetch got = readMenuV2DiskCache(path, saved, "alice");
    EXPECT_FALSE(got.ok());
    EXPECT_NE(got.error.find(d.errorPart), std::string::npos) << got.error;
  }
}

std::string respText(const menuV2Resp& r) {
  std::string out;
  appendMenuV2RespText(out, r);
  return out;
}

// The reply as the cache wrote it before it was written node by node: one ordered JSON value of
// the whole reply, dumped.
json::OrderedJson wholeNodeJson(const menuV2Node& n) {
  json::OrderedJson children = json::OrderedJson::array();
  for (const auto& c : n.children) children.push_back(wholeNodeJson(c));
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
json::OrderedJson wholeRespJson(const menuV2Resp& r) {
  json::OrderedJson tree = json::OrderedJson::array();
  for (const auto& n : r.menuTree) tree.push_back(wholeNodeJson(n));
  return json::OrderedJson{
      {"menu_tree", std::move(tree)}, {"platform", r.platform},  {"admin_password_hash", r.adminPasswordHash},
      {"active", r.active},           {"menu_hash", r.menuHash}, {"schema", r.schema}};
}

TEST(MenuV2DiskCache, WritesTheSameBytesAsTheDumpOfTheWholeReply) {
  menuV2Resp r;
  r.schema = -9'223'372'036'854'775'807 - 1;
  r.platform = "darwin";
  r.adminPasswordHash = "quote \" backslash \\ slash / tab \t nl \n del \x7f nul " + std::string(1, '\0');
  r.active = true;
  r.menuHash = "\x01\x1f é 😀";
  menuV2Node leaf{.key = "leaf", .kind = "url", .label = "Ünïcode \u2028", .checked = true};
  menuV2Node sub{
      .key = "sub", .kind = "submenu", .requireAdmin = true, .checkbox = true, .control = "switch"};
  sub.children = {leaf, menuV2Node{}, leaf};
  menuV2Node top{.kind = "submenu", .subtitle = "s", .profilePhotoURL = "u", .profilePhotoHash = "h"};
  top.children = {sub};
  r.menuTree = {top, menuV2Node{}, leaf};
  EXPECT_EQ(respText(r), wholeRespJson(r).dump());
  EXPECT_EQ(respText(menuV2Resp{}), wholeRespJson(menuV2Resp{}).dump());

  test::TestApp t;
  const std::string path = menuV2DiskCachePath(*t.app);
  const TimePoint saved = TimePoint{std::chrono::seconds(1'800'000'000) + 123456789ns};
  ASSERT_EQ(writeMenuV2DiskCache(*t.app, path, saved, "Bob", r), "");
  EXPECT_EQ(readFile(path).value(),
            R"({"saved_at":"2027-01-15T08:00:00.123456789Z","user":"bob","response":)" +
                wholeRespJson(r).dump() + "}");

  // Text that is not UTF-8 cannot be written, as before.
  r.menuTree[0].label = "\xff";
  EXPECT_EQ(
      writeMenuV2DiskCache(*t.app, path, saved, "Bob", r).rfind("json: [json.exception.type_error.316]", 0),
      0u);
}

// A reply at the decoder's budget: as many empty nodes as its values allow (flat, or all in one
// submenu) and one label as long as its text allows, in control characters that the cache
// escapes as long as the reply did.
struct BudgetReply {
  const char* name;
  bool tinyNodes;
  bool longLabel;
  bool nested;
  size_t extraNodes = 0;  // past the budget
  size_t extraBytes = 0;  // past the budget

  std::string text() const {
    // The reply object, "schema" and its number, "menu_tree" and its list.
    size_t values = 3, textBytes = std::string_view("schema2menu_tree").size();
    std::string nodes;
    if (longLabel) {
      values += 2;
      textBytes += std::string_view("label").size();
    }
    if (nested) {
      values += 3;  // the node, its kind and its list
      textBytes += std::string_view("kindsubmenuchildren").size();
    }
    if (tinyNodes) {
      for (size_t i = values; i < json::maxValues + extraNodes; ++i) nodes += nodes.empty() ? "{}" : ",{}";
    }
    if (nested) nodes = R"({"kind":"submenu","children":[)" + nodes + "]}";
    if (longLabel) {
      std::string label;
      const size_t room = json::maxTextBytes - textBytes + extraBytes;
      for (size_t i = 0; i + 6 <= room; i += 6) label += "\\u0001";
      label.append(room % 6, 'x');
      nodes = R"({"label":")" + label + R"("})" + (nodes.empty() ? "" : "," + nodes);
    }
    return R"({"schema":2,"menu_tree":[)" + nodes + "]}";
  }
};

const BudgetReply kBudgetReplies[] = {
    {"as many nodes as the reply may hold", true, false, false},
    {"as many nodes, in one submenu", true, false, true},
    {"as much text as the reply may hold", false, true, false},
    {"both", true, true, false},
};

TEST(MenuV2DiskCache, EveryReplyWithinTheBudgetReadsBackWhole) {
  // The largest cache stays within what the tray reads of its state files, whoever the user: the
  // status file's primary user (within that file's budget of text) or the login name.
  EXPECT_LE(menuV2DiskCacheMaxBytes(std::string(json::maxTextBytes, 'a')), kTrayStateFileMaxBytes);

  const TimePoint now = TimePoint{std::chrono::seconds(1'800'000'000)};
  for (BudgetReply c : kBudgetReplies) {
    SCOPED_TRACE(c.name);
    menuV2Resp reply;
    ASSERT_EQ(decodeMenuV2Resp(c.text(), reply), "");
    // At the budget indeed: one node or one byte more is refused.
    menuV2Resp over;
    c.extraNodes = c.tinyNodes ? 1 : 0;
    c.extraBytes = c.tinyNodes ? 0 : 1;
    EXPECT_NE(decodeMenuV2Resp(c.text(), over), "");

    test::TestApp t;
    const std::string path = menuV2DiskCachePath(*t.app);
    ASSERT_EQ(writeMenuV2DiskCache(*t.app, path, now, "Alice", reply), "");
    const size_t bytes = readFile(path).value().size();
    EXPECT_LE(bytes, menuV2DiskCacheMaxBytes("alice"));

    MenuV2Fetch got = readMenuV2DiskCache(path, now, "alice");
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(respText(*got.reply), respText(reply));
  }
}

TEST(MenuV2DiskCache, FetchFallsBackOnTheCacheOfTheLargestReply) {
  std::atomic<bool> serverUp{true};
  const std::string body = kBudgetReplies[3].text();
  test::LoopbackServer server([&](const test::LoopbackServer::Request&) {
    return serverUp ? test::LoopbackServer::Reply{200, body} : test::LoopbackServer::Reply{503, "{}"};
  });
  test::TestApp t;
  t.writeInstallFile("config.json",
                     R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"h"})");
  MenuV2Fetch fresh = fetchMenuV2(*t.app, true);
  ASSERT_TRUE(fresh.ok()) << fresh.error;

  serverUp = false;
  test::LogCapture log;
  MenuV2Fetch fallback = fetchMenuV2(*t.app, true);
  ASSERT_TRUE(fallback.ok()) << fallback.error;
  EXPECT_NE(fallback.reply, fresh.reply) << "served from memory, not from the disk";
  EXPECT_EQ(respText(*fallback.reply), respText(*fresh.reply));
  EXPECT_EQ(log.sink->count(" menu-v2: using last known-good cached menu after fetch failure: http 503\n"), 1)
      << log.sink->all();
}

// Values and bytes of text of a document, counted as the decoder's budget counts them (for
// documents without escapes).
void countDoc(const json::Json& v, json::Budget& c) {
  ++c.values;
  if (v.is_string()) {
    c.textBytes += v.get_ref<const std::string&>().size();
  } else if (v.is_number()) {
    c.textBytes += v.dump().size();
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      c.textBytes += k.size();
      countDoc(e, c);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) countDoc(e, c);
  }
}

TEST(MenuV2DiskCache, ACacheNoReplyCouldHaveWrittenIsRefused) {
  const TimePoint now = TimePoint{std::chrono::seconds(1'800'000'000)};
  const json::Budget budget = menuV2DiskCacheBudget("alice");
  test::TestApp t;
  const std::string path = menuV2DiskCachePath(*t.app);
  menuV2Resp full;  // no escapes, so that countDoc counts its texts right
  ASSERT_EQ(decodeMenuV2Resp(kBudgetReplies[0].text(), full), "");
  ASSERT_EQ(writeMenuV2DiskCache(*t.app, path, now, "alice", full), "");
  const std::string written = readFile(path).value();
  json::Budget counted{.values = 0, .textBytes = 0};
  countDoc(json::parseText(written, json::Budget{.values = 1u << 30, .textBytes = 1u << 30}).value, counted);
  ASSERT_LT(counted.values, budget.values);
  ASSERT_LT(counted.textBytes, budget.textBytes);

  // A member the record ignores fills the budget: a list of nulls (the list and each null one
  // value, its key "x" one byte) or a text (one value, its key and its bytes).
  const size_t spareValues = budget.values - counted.values, spareText = budget.textBytes - counted.textBytes;
  auto nulls = [](size_t n) {
    std::string out = R"({"x":[)";
    for (size_t i = 0; i < n; ++i) out += i ? ",null" : "null";
    return out + "],";
  };
  auto text = [](size_t n) { return R"({"x":")" + std::string(n, 'x') + R"(",)"; };
  const struct {
    const char* name;
    std::string head;  // put before the written members
    std::string error;
  } cases[] = {
      {"values up to the budget", nulls(spareValues - 1), ""},
      {"one value more", nulls(spareValues), json::tooManyValuesError(budget.values)},
      {"text up to the budget", text(spareText - 1), ""},
      {"one byte more", text(spareText), json::tooMuchTextError(budget.textBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(writeFile(path, c.head + written.substr(1), 0600), "");
    MenuV2Fetch got = readMenuV2DiskCache(path, now, "alice");
    EXPECT_EQ(got.error, c.error);
    if (got.ok()) {
      EXPECT_EQ(respText(*got.reply), respText(full));
    }
  }

  // More nodes than any reply holds, however few values each takes.
  auto tinyNodes = [](size_t n) {
    std::string out =
        R"({"saved_at":"2027-01-15T08:00:00Z","user":"alice","response":{"schema":2,"menu_tree":[)";
    for (size_t i = 0; i < n; ++i) out += i ? ",{}" : "{}";
    return out + "]}}";
  };
  ASSERT_EQ(writeFile(path, tinyNodes(menuV2DiskCacheMaxNodes()), 0600), "");
  EXPECT_TRUE(readMenuV2DiskCache(path, now, "alice").ok());
  ASSERT_EQ(writeFile(path, tinyNodes(menuV2DiskCacheMaxNodes() + 1), 0600), "");
  EXPECT_EQ(readMenuV2DiskCache(path, now, "alice").error,
            "menu tree holds more than " + std::to_string(menuV2DiskCacheMaxNodes()) + " nodes");
}

// The cache is decoded node by node: to the very record, or the very error, that decoding its
// whole value gives.
TEST(MenuV2DiskCache, DecodesAsTheWholeValueDecodes) {
  const char* docs[] = {
      R"({"saved_at":"t","user":"u","response":{"schema":2,"active":true,)"
      R"("menu_tree":[{"label":"a","children":[{"key":"b"}]}]}})",
      // A key named twice counts with its last value, whatever the first was.
      R"({"response":{"menu_tree":[{"label":5}]},"response":{"menu_tree":[{"label":"ok"}]}})",
      R"({"response":{"menu_tree":[{"label":"a"}]},"response":null})",
      R"({"response":{"menu_tree":[{"label":"a"}]},"response":5})",
      R"({"response":{"menu_tree":[{"children":[{"label":1}]}],"menu_tree":[]}})",
      R"({"response":{"menu_tree":[{"label":"a"}],"menu_tree":{}}})",
      R"({"response":{"menu_tree":[{"label":1,"label":"a","children":"x","children":[{}]}]}})",
      // The first failing key in the record's order decides, wherever it stands.
      R"({"response":{"menu_tree":[{"label":"a"},{"label":1}]},"saved_at":5})",
      R"({"response":{"platform":1,"menu_tree":[{"label":1}]}})",
      R"({"response":{"menu_tree":[{"children":[{"kind":1}],"label":2}]}})",
      R"({"response":{"menu_tree":[{"kind":1},{"label":2}]}})",
      // Values of the wrong kind.
      R"({"response":{"menu_tree":[null,{"children":null},{"children":[null]}]}})",
      R"({"response":{"menu_tree":[1]}})",
      R"({"response":{"menu_tree":[[]]}})",
      R"({"response":{"menu_tree":{}}})",
      R"({"response":{"menu_tree":"x"}})",
      R"({"response":[]})",
      R"({"response":{"menu_tree":[{"label":{"a":[1,2]}}]}})",
      R"({"response":{"menu_tree":[{"checkbox":"yes"}]}})",
      R"({"response":{"menu_tree":[{"children":{"key":"x"}}]}})",
      R"({"response":{"schema":1.5}})",
      R"({"response":{"schema":99999999999999999999}})",
      R"({"response":{"schema":-1,"active":null}})",
      // Members the record does not name are ignored, whatever they hold.
      R"({"x":{"menu_tree":[{"label":1}]},"response":{"schema":2,"y":[[{}]]},"z":null})",
      R"([])",
      R"([{"saved_at":1}])",
      "null",
      "5",
      R"("x")",
      R"({})",
      // The parse's own errors come before any value's.
      R"({"response":{"menu_tree":[{"label":1},]}})",
      R"({"saved_at":5} trailing)",
      "",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    MenuV2DiskCache streamed, whole;
    streamed.user = whole.user = "kept";
    const std::string err = decodeMenuV2DiskCache(doc, "u", streamed);
    EXPECT_EQ(err, json::decode(doc, whole, menuV2DiskCacheBudget("u")));
    EXPECT_EQ(streamed.savedAt, whole.savedAt);
    EXPECT_EQ(streamed.user, whole.user);
    EXPECT_EQ(respText(streamed.response), respText(whole.response));
  }
}

}  // namespace
}  // namespace vt
