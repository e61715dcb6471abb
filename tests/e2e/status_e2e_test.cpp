// The real tray's status item against the stand-in: green while the agent refreshes status.json,
// red (with one "not responding" notification) once it stops. The icon's colour is read from the
// status item's window on the virtual display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/textfmt.h"
#include "e2e/harness.h"
#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

struct Colour {
  const char* name;
  int r, g, b;
};
const Colour statusColours[] = {{"grey", 139, 143, 163},
                                {"green", 70, 167, 88},
                                {"amber", 245, 166, 35},
                                {"red", 229, 72, 77},
                                {"blue", 88, 166, 255}};

// The status colour most of one window's pixels carry, or "" when none is clearly there.
std::string windowColour(const Harness& harness, const std::string& window) {
  std::string ppm;
  if (harness.runOnDisplay({"import", "-window", window, "-depth", "8", "ppm:-"}, &ppm) != 0) return {};
  std::istringstream in(ppm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return {};
  std::string px(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, '\0');
  in.read(px.data(), static_cast<std::streamsize>(px.size()));
  int counts[5] = {};
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    const int r = static_cast<uint8_t>(px[i]), g = static_cast<uint8_t>(px[i + 1]),
              b = static_cast<uint8_t>(px[i + 2]);
    for (int c = 0; c < 5; ++c)
      if (std::abs(r - statusColours[c].r) <= 12 && std::abs(g - statusColours[c].g) <= 12 &&
          std::abs(b - statusColours[c].b) <= 12)
        ++counts[c];
  }
  int best = 0;
  for (int c = 1; c < 5; ++c)
    if (counts[c] > counts[best]) best = c;
  return counts[best] >= 20 ? statusColours[best].name : "";
}

// The status item's colour: the first of its windows that shows one clearly (trayer may hold an
// old embedding for a moment).
std::string iconColour(const Harness& h) {
  for (const auto& window : h.statusItemWindows())
    if (auto colour = windowColour(h, window); !colour.empty()) return colour;
  return {};
}

TEST(StatusE2E, GreenWhileTheAgentRefreshesRedOnceItStops) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h;
  ASSERT_TRUE(h.start()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Vantor Tray v")) << h.diagnostics();
  const bool pixels = h.usesVirtualDisplay();

  if (pixels) {
    std::string seen;
    EXPECT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "green"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  } else {
    // Without a virtual display the first refresh still shows in its health report.
    ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
        << h.diagnostics();
  }
  EXPECT_FALSE(notified(h, "Agent is not responding"));

  // The agent stops writing status.json; its last write is older than the 120-second limit.
  ASSERT_TRUE(h.setScript({{"status_refreshing", false}})) << h.diagnostics();
  auto status = Json::parse(h.installFile("status.json"), nullptr, false);
  ASSERT_TRUE(status.is_object()) << h.installFile("status.json");
  const auto stoppedAt = std::chrono::system_clock::now() - std::chrono::minutes(10);
  status["updated"] = rfc3339UTCNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(stoppedAt.time_since_epoch()).count());
  h.writeInstallFile("status.json", status.dump());

  EXPECT_TRUE(Harness::waitFor([&] { return notified(h, "Agent is not responding"); }, 30s))
      << h.diagnostics();
  if (pixels) {
    std::string seen;
    EXPECT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "red"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  }
  // Further stale refreshes stay within the same episode: one notification only.
  ASSERT_TRUE(h.waitForRefreshes(2)) << h.diagnostics();
  int count = 0;
  for (const auto& call : h.toolCalls("osascript"))
    if (call.dump().find("Agent is not responding") != std::string::npos) ++count;
  EXPECT_EQ(count, 1);
  h.stop();
}

// A damaged or hostile status.json nested a few hundred thousand brackets deep, while the agent
// refuses health reports: the tray keeps running, says so in its log, shows the file as unreadable
// (red) and turns green again once the agent writes a sound file.
TEST(StatusE2E, DeeplyNestedStatusFileIsUnreadableNotACrash) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h;
  ASSERT_TRUE(h.start()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Vantor Tray v")) << h.diagnostics();
  const bool pixels = h.usesVirtualDisplay();
  std::string seen;
  if (pixels) {
    ASSERT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "green"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  }

  // The agent stops writing the file and refuses health reports, so the tray merges its own
  // health facts into the file it reads.
  ASSERT_TRUE(
      h.setScript({{"status_refreshing", false}, {"rules", {{{"path", "/tray-health"}, {"status", 503}}}}}))
      << h.diagnostics();
  const std::string sound = h.installFile("status.json");
  const size_t depth = 300'000;
  h.writeInstallFile("status.json", R"({"status":"running","extra":)" + std::string(depth, '[') +
                                        std::string(depth, ']') + "}");

  EXPECT_TRUE(h.waitForLog("tray health: status.json unparseable: JSON nested too deeply", 30s))
      << h.diagnostics();
  if (pixels) {
    EXPECT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "red"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  }
  EXPECT_TRUE(h.trayRunning()) << h.diagnostics();

  h.writeInstallFile("status.json", sound);
  if (pixels) {
    EXPECT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "green"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  }
  EXPECT_TRUE(h.trayRunning()) << h.diagnostics();
  h.stop();
}

// The agent enters its error state with a 200 KB message spread over lines: the user is told, on
// one short line (the whole message once made osascript fail, and nobody heard of the error).
TEST(StatusE2E, ErrorStateWithAHugeMessageIsToldOnOneShortLine) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h;
  ASSERT_TRUE(h.start()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Vantor Tray v")) << h.diagnostics();
  // The first refresh sees the agent running; only a change of state is told.
  ASSERT_TRUE(h.waitForRefreshes(1)) << h.diagnostics();

  std::string message;
  for (int i = 0; message.size() < 200'000; ++i)
    message += "sync step " + std::to_string(i) + " failed: disk full\n";
  // Without an agent version the state word of the file decides.
  ASSERT_TRUE(h.setScript(
      {{"status_patch", {{"agent_version", nullptr}, {"status", "error"}, {"message", message}}}}))
      << h.diagnostics();

  const std::string head = "Agent entered error state: sync step 0 failed: disk full";
  ASSERT_TRUE(Harness::waitFor([&] { return notified(h, head); }, 30s)) << h.diagnostics();
  for (const auto& call : h.toolCalls("osascript")) {
    const auto args = call["args"].get<std::vector<std::string>>();
    if (args.size() != 2 || args[1].find(head) == std::string::npos) continue;
    EXPECT_LT(args[1].size(), 2048u) << "short";
    EXPECT_EQ(args[1].find_first_of("\r\n"), std::string::npos) << "one line";
    EXPECT_NE(args[1].find("disk full\\\\nsync step 1 failed"), std::string::npos)
        << "the line breaks are shown escaped: " << args[1];
  }
  EXPECT_TRUE(h.trayRunning()) << h.diagnostics();
  h.stop();
}

// A status.json padded with tiny values to nearly the size cap, while the agent refuses health
// reports: the tray refuses it at its budget like a damaged file, says so once however often it
// reads it again, leaves the file as it is and keeps what it last read (the agent version in
// Diagnostics); a sound file turns it green again.
TEST(StatusE2E, StatusFilePaddedWithTinyValuesIsUnreadableAndLoggedOnce) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const bool menus = menuSkipReason().empty();
  Harness h(answeringPassword("vantor-admin"));
  if (menus) {
    ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  } else {
    ASSERT_TRUE(h.start()) << h.diagnostics();
    ASSERT_TRUE(h.waitForLog("Vantor Tray v")) << h.diagnostics();
  }
  const bool pixels = h.usesVirtualDisplay();
  std::string seen;
  if (pixels) {
    ASSERT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "green"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  }

  const std::string sound = h.installFile("status.json");
  const Json soundStatus = Json::parse(sound, nullptr, false);
  ASSERT_TRUE(soundStatus.is_object()) << sound;
  const std::string versionEntry = "Agent: " + soundStatus.value("agent_version", std::string());
  Desktop desk(h);
  auto diagnosticsShow = [&](const std::string& title) {
    std::vector<MenuEntry> entries;
    const auto listed = desk.listSubmenu({"Diagnostics"}, entries);
    desk.keys("Escape Escape");
    desk.menuClosed();
    if (!listed) return listed;
    for (const auto& e : entries)
      if (e.title == title) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << title << "\" in " << describe(entries);
  };
  if (menus) {
    // Diagnostics shows while admin mode is unlocked.
    ASSERT_TRUE(desk.clickAdminItem()) << h.diagnostics();
    ASSERT_TRUE(h.waitForLog("Admin unlocked until", 10s)) << h.diagnostics();
    ASSERT_TRUE(h.waitForRefreshes(2)) << h.diagnostics();
    ASSERT_TRUE(diagnosticsShow(versionEntry)) << h.diagnostics();
  }

  ASSERT_TRUE(
      h.setScript({{"status_refreshing", false}, {"rules", {{{"path", "/tray-health"}, {"status", 503}}}}}))
      << h.diagnostics();
  std::string padded = sound.substr(0, sound.rfind('}')) + R"(,"x":[{})";
  while (padded.size() < 4'000'000) padded += ",{}";
  padded += "]}";
  h.writeInstallFile("status.json", padded);

  const std::string line = "tray health: status.json unparseable: JSON holds more than 10000 values";
  ASSERT_TRUE(h.waitForLog(line, 30s)) << h.diagnostics();
  if (pixels) {
    EXPECT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "red"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  }
  ASSERT_TRUE(h.waitForRefreshes(3)) << h.diagnostics();
  const std::string log = h.trayLog();
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << h.diagnostics();
  EXPECT_TRUE(h.installFile("status.json") == padded) << "the health merge must leave the file alone";
  EXPECT_TRUE(h.trayRunning()) << h.diagnostics();
  if (menus) {
    EXPECT_TRUE(diagnosticsShow(versionEntry)) << "the last status read stays" << h.diagnostics();
  }

  h.writeInstallFile("status.json", sound);
  if (pixels) {
    EXPECT_TRUE(Harness::waitFor([&] { return (seen = iconColour(h)) == "green"; }, 30s))
        << "icon colour: " << seen << "\n"
        << h.diagnostics();
  }
  EXPECT_TRUE(h.trayRunning()) << h.diagnostics();
  h.stop();
}

}  // namespace
}  // namespace vt::e2e
