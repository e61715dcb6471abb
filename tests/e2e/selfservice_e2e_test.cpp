// The real tray under Xvfb: New Support Ticket opens the stand-in server's ticket form through the
// stand-in "open", and Request Help with Screenshot uploads the screenshot with the machine's
// context, then opens the help form. Menus are driven with xdotool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/textfmt.h"
#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

// The first argument handed to "open" that begins with prefix, or empty.
std::string openedWith(const Harness& h, const std::string& prefix) {
  for (const auto& call : h.toolCalls("open")) {
    for (const auto& a : call["args"])
      if (a.is_string() && hasPrefix(a.get<std::string>(), prefix)) return a.get<std::string>();
  }
  return {};
}

TEST(SelfServiceE2E, NewTicketFormAndHelpRequestWithScreenshot) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h;
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  Desktop desk(h);

  ASSERT_TRUE(desk.choose({"RMM", "New Support Ticket"})) << h.diagnostics();
  ASSERT_TRUE(
      Harness::waitFor([&] { return !openedWith(h, h.serverURL() + "/tickets/new?token=").empty(); }, 15s))
      << h.diagnostics();
  auto tokens = h.requests("server", "/api/agent/ticket-token");
  ASSERT_EQ(tokens.size(), 1u);
  auto body = Json::parse(tokens[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << tokens[0].body;
  EXPECT_EQ(body["hostname"], "standin-mac");
  EXPECT_EQ(body["tray_version"], "1.18.37");
  EXPECT_NE(body["diagnostics"].get<std::string>().find("\"os\""), std::string::npos);
  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Opening ticket form in your browser"); }, 5s));

  ASSERT_TRUE(desk.menuClosed());
  ASSERT_TRUE(desk.choose({"RMM", "Request Help with Screenshot"})) << h.diagnostics();
  ASSERT_TRUE(
      Harness::waitFor([&] { return !openedWith(h, h.serverURL() + "/help/new?stage=").empty(); }, 20s))
      << h.diagnostics();
  auto uploads = h.requests("server", "/api/agent/request-help/stage");
  ASSERT_EQ(uploads.size(), 1u);
  auto parts = Json::parse(uploads[0].body, nullptr, false);
  ASSERT_TRUE(parts.contains("multipart")) << uploads[0].body;
  bool screenshot = false, context = false;
  for (const auto& p : parts["multipart"]) {
    if (p["name"] == "screenshot") {
      screenshot = hasPrefix(p["filename"].get<std::string>(), "vt-help-") && p["size"].get<int64_t>() > 0;
    }
    if (p["name"] == "hostname") context = p["content"] == "standin-mac";
  }
  EXPECT_TRUE(screenshot) << uploads[0].body;
  EXPECT_TRUE(context) << uploads[0].body;
  // The screenshot was taken into a private folder, and is gone after the upload.
  auto shots = h.toolCalls("screencapture");
  ASSERT_EQ(shots.size(), 1u);
  const std::string path = shots[0]["args"].back().get<std::string>();
  EXPECT_TRUE(Harness::waitFor([&] { return ::access(path.c_str(), F_OK) != 0; }, 5s)) << path;
}

}  // namespace
}  // namespace vt::e2e
