/*
 * Checks the menu v2 request address, the depth limit of the response decoder, and the switch that
 * turns the feature on.
 */
#include "features/menu/menu_v2.h"

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "support/fakes.h"

namespace vt {
namespace {

TEST(MenuV2Fetch, AddressOfTheRequest) {
  // Trailing slashes are stripped, and an empty user leaves out the user parameter.
  EXPECT_EQ(menuV2URL("https://rmm.example///", "mac-1", ""),
            "https://rmm.example/api/agent/menu/v2?hostname=mac-1");
  // Spaces become "+", "&" and "/" are percent-encoded, and "é" is sent as its UTF-8 bytes; the
  // leading space is kept.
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
  // Nesting of exactly `kMenuV2MaxDepth` decodes with an empty error; one level more is refused.
  EXPECT_EQ(decodeMenuV2Resp(nested(kMenuV2MaxDepth), r), "");
  EXPECT_NE(decodeMenuV2Resp(nested(kMenuV2MaxDepth + 1), r), "");
  // Far deeper than the parser would survive if it recursed without bound.
  EXPECT_NE(decodeMenuV2Resp(nested(100000), r), "");
  EXPECT_NE(decodeMenuV2Resp(std::string(200000, '[') + std::string(200000, ']'), r), "");
}

TEST(MenuV2Switch, OnlyExactlyOneOrTheMarker) {
  // Only the exact text "1" enables it; padding or other yes-words do not.
  for (const char* v : {"true", " 1", "1 ", "yes"}) {
    test::TestApp t(std::map<std::string, std::string>{{"VT_TRAY_MENU_V2", v}});
    EXPECT_FALSE(menuV2Enabled(*t.app)) << v;
  }
  test::TestApp on(std::map<std::string, std::string>{{"VT_TRAY_MENU_V2", "1"}});
  EXPECT_TRUE(menuV2Enabled(*on.app));
  test::TestApp marker;
  // The marker is made with `makeDirs`, so a directory at that path enables the feature.
  ASSERT_EQ(makeDirs(marker.install.file("menu_v2.enabled"), 0755), "");
  EXPECT_TRUE(menuV2Enabled(*marker.app));
}

}  // namespace
}  // namespace vt
