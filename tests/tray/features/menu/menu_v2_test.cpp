#include "features/menu/menu_v2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fileutil.h"
#include "base/textfmt.h"
#include "support/fakes.h"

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

TEST(MenuV2Fetch, AddressOfTheRequest) {
  EXPECT_EQ(menuV2URL("https://rmm.example///", "mac-1", ""),
            "https://rmm.example/api/agent/menu/v2?hostname=mac-1");
  EXPECT_EQ(menuV2URL("http://s:8080", "my mac&co", " Jo Ann/é"),
            "http://s:8080/api/agent/menu/v2?hostname=my+mac%26co&user=+Jo+Ann%2F%C3%A9");
}

TEST(MenuV2Fetch, RefusesTreesDeeperThanAnyRealMenu) {
  auto nested = [](int levels) {
    std::string text = R"({"schema":2,"menu_tree":[)";
    for (int i = 1; i < levels; ++i) text += R"({"kind":"submenu","children":[)";
    text += R"({"kind":"item","label":"leaf"})";
    for (int i = 1; i < levels; ++i) text += "]}";
    return text + "]}";
  };
  menuV2Resp r;
  EXPECT_EQ(decodeMenuV2Resp(nested(kMenuV2MaxDepth), r), "");
  EXPECT_NE(decodeMenuV2Resp(nested(kMenuV2MaxDepth + 1), r), "");
  // Far deeper than the parser would survive if it recursed without bound.
  EXPECT_NE(decodeMenuV2Resp(nested(100000), r), "");
  EXPECT_NE(decodeMenuV2Resp(std::string(200000, '[') + std::string(200000, ']'), r), "");
}

TEST(MenuV2Switch, OnlyExactlyOneOrTheMarker) {
  for (const char* v : {"true", " 1", "1 ", "yes"}) {
    test::TestApp t(std::map<std::string, std::string>{{"VT_TRAY_MENU_V2", v}});
    EXPECT_FALSE(menuV2Enabled(*t.app)) << v;
  }
  test::TestApp on(std::map<std::string, std::string>{{"VT_TRAY_MENU_V2", "1"}});
  EXPECT_TRUE(menuV2Enabled(*on.app));
  test::TestApp marker;
  ASSERT_EQ(makeDirs(marker.install.file("menu_v2.enabled"), 0755), "");
  EXPECT_TRUE(menuV2Enabled(*marker.app));
}

}  // namespace
}  // namespace vt
