/*
 * Checks the About feature: uptime text, the section rows built from config.json and
 * netbird_status.json, the escaped HTML page and where it lands, and the dialog used when no page
 * can be written. Each test builds a TestApp, writes install files, and then either reads
 * aboutSections, buildAboutText or buildAboutHTML directly, or calls showAbout and inspects what
 * the fake runner recorded: "open" with the page path, or "osascript" with a dialog script. The
 * page goes to userStateDir. When .vt-agent in the home folder is a plain file, it goes to one
 * private vt-about.* folder under TMPDIR. When that also fails, the dialog replaces it.
 */
#include "features/about/about.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/fileutil.h"
#include "services/app.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;

// Only days, hours and minutes are shown, and leftover seconds are dropped: 90061 = 86400 + 3600 +
// 60 + 1 gives "1d 1h 1m". Once a larger unit is present, the smaller ones appear even at zero, as
// in "1d 0h 0m". Zero and negative input give an empty string.
TEST(About, Uptime) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {90061, "1d 1h 1m"}, {3600, "1h 0m"}, {59, "0m"}, {0, ""}, {-5, ""}, {86400, "1d 0h 0m"},
  };
  // The input seconds are streamed into the failure message so a failing case can be told apart.
  for (const auto& [s, want] : cases) EXPECT_EQ(fmtUptime(s), want) << s;
}

std::string rowValue(const std::vector<aboutSection>& sections, const std::string& label) {
  for (const auto& s : sections)
    for (const auto& r : s.Rows)
      if (r.Label == label) return r.Value;
  return "<none>";
}

TEST(About, RowsFromConfigStatusAndVPN) {
  // A 61-character reason is expected back as 57 characters plus "...", so a longer detail is cut
  // to 60 characters in all.
  const std::string detail61(61, 'd');
  struct Case {
    const char* name;
    std::string netbird;  // empty: no file
    std::string vpn;
    std::string vpnIP;
  };
  // Absent status gives "—". A pause with no reason still shows "()". "error" stands in as the
  // detail when there is no "reason". The VPN IP row appears only in the connected case.
  const std::vector<Case> cases = {
      {"no file", "", "—", "<none>"},
      {"not installed", R"({"installed":false})", "not installed", "<none>"},
      {"paused without reason", R"({"installed":true,"suspended":true})", "paused ()", "<none>"},
      {"connected", R"({"installed":true,"connected":true,"netbird_ip":"100.64.0.2","latency_ms":0})",
       "connected (100.64.0.2)", "100.64.0.2"},
      {"long detail", R"({"installed":true,"reason":")" + detail61 + R"("})",
       "disconnected — " + std::string(57, 'd') + "...", "<none>"},
      {"error as detail", R"({"installed":true,"error":"daemon down"})", "disconnected — daemon down",
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    // The server URL points at port 1 on loopback, so fetching the network list fails and no
    // Networks row is expected. The empty hostname must leave out the Hostname row.
    t.writeInstallFile("config.json", R"({"server_url":"http://127.0.0.1:1","api_key":"k","hostname":""})");
    if (!c.netbird.empty()) t.writeInstallFile("netbird_status.json", c.netbird);
    const auto sections = aboutSections(*t.app);
    // There are four sections whatever the VPN state is.
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(rowValue(sections, "VPN"), c.vpn);
    EXPECT_EQ(rowValue(sections, "VPN IP"), c.vpnIP);
    EXPECT_EQ(rowValue(sections, "Agent"), "vunknown");
    EXPECT_EQ(rowValue(sections, "Latency"), "<none>");
    EXPECT_EQ(rowValue(sections, "Networks"), "<none>") << "the list could not be fetched";
    const std::string text = buildAboutText(*t.app);
    EXPECT_EQ(text.find("Hostname"), std::string::npos) << "empty values are not shown";
    // rfind with position 0 is a prefix check: the text must start with the title, a blank line,
    // the Agent header and the Tray and Agent rows.
    EXPECT_EQ(text.rfind("Vantor Agent\n\n── Agent ──\nTray: v1.18.37\nAgent: vunknown\n", 0), 0u) << text;
  }
}

TEST(About, JoinedNetworksAsTheVPNSideNamesThem) {
  TestApp t;
  // Replacing the joinedNetworkNames hook supplies the list without a server. The names are joined
  // with ", " in the order returned.
  t.app->about.joinedNetworkNames = [](App&) { return std::vector<std::string>{"A", "B"}; };
  EXPECT_EQ(rowValue(aboutSections(*t.app), "Networks"), "A, B");
}

TEST(About, PageIsPrivateAndEscaped) {
  TestApp t;
  // Both the URL and the hostname carry every character that HTML escaping must handle: <, >, &, '
  // and ".
  t.writeInstallFile("config.json",
                     R"({"server_url":"https://x/?a=<b>&c='d'","api_key":"k","hostname":"<script>\"h\""})");
  const std::string html = buildAboutHTML(*t.app);
  // Double quotes become &#34; and single quotes &#39;, not named entities.
  EXPECT_NE(html.find("&lt;script&gt;&#34;h&#34;"), std::string::npos);
  EXPECT_NE(html.find("data-v=\"https://x/?a=&lt;b&gt;&amp;c=&#39;d&#39;\""), std::string::npos);
  EXPECT_EQ(html.find("<script>\"h"), std::string::npos);
  // The logo is inlined as a data URI in the page itself.
  EXPECT_NE(html.find("<img class=\"logo\" src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_NE(html.find("href=\"vt-agent-manager://settings\" title=\"Manage settings\">Manage</a>"),
            std::string::npos);

  // showAbout writes the page and hands its path to "open" as the first argument.
  showAbout(*t.app);
  const auto opens = t.runner.callsTo("open");
  ASSERT_EQ(opens.size(), 1u);
  const std::string page = opens[0].job.args.at(0);
  // The page sits directly in the per-user state folder, and that folder must be mode 0700.
  EXPECT_EQ(dirName(page), t.app->paths.userStateDir) << "never a fixed name in a shared folder";
  EXPECT_EQ(test::modeOf(dirName(page)), 0700u);
  EXPECT_NE(test::slurp(page).find("<!DOCTYPE html>"), std::string::npos);
  // No osascript call shows the dialog fallback was not taken.
  EXPECT_TRUE(t.runner.callsTo("osascript").empty());
}

// Sorted so the folder listing compares the same every time. directory_iterator throws if the
// folder does not exist.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Without a usable state folder every opening uses the same private temporary folder, which
// goes with the context (and at exit, see the start-up tests).
TEST(About, WithoutStateFolderOnePrivateFolderIsReusedAndRemoved) {
  // The TempDir outlives the TestApp scope, so the final check can see what the app's destruction
  // left behind.
  test::TempDir tmp;
  std::string folder;
  {
    TestApp t({{"TMPDIR", tmp.path()}});
    // A plain file named .vt-agent takes the state folder's place, forcing the TMPDIR route.
    t.home.write(".vt-agent", "not a folder");
    for (int i = 0; i < 3; ++i) showAbout(*t.app);
    const auto opens = t.runner.callsTo("open");
    ASSERT_EQ(opens.size(), 3u);
    const auto made = entries(tmp.path());
    // Three openings share one folder instead of making three.
    ASSERT_EQ(made.size(), 1u) << "one folder for page and logo, for every opening";
    folder = tmp.path() + "/" + made[0];
    // Only the "vt-about." prefix of the name is fixed.
    EXPECT_EQ(made[0].rfind("vt-about.", 0), 0u);
    EXPECT_EQ(test::modeOf(folder), 0700u);
    for (const auto& o : opens) EXPECT_EQ(o.job.args.at(0), folder + "/vantor-about.html");
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"vantor-about.html", "vt-about-logo.png"}));

    // Removed (at exit), a later opening makes a new one; one cleared away by the system too.
    removeAboutFolder(*t.app);
    EXPECT_TRUE(entries(tmp.path()).empty());
    showAbout(*t.app);
    ASSERT_EQ(entries(tmp.path()).size(), 1u);
    // Deleting the folder behind the app's back, as a system temp cleanup would, must lead the
    // next opening to make a fresh folder rather than fail.
    std::filesystem::remove_all(tmp.path() + "/" + entries(tmp.path())[0]);
    showAbout(*t.app);
    EXPECT_EQ(entries(tmp.path()).size(), 1u);
    // No dialog was used, so the page was written on every opening, including after the removals.
    EXPECT_EQ(t.runner.callsTo("osascript").size(), 0u) << "the page was written every time";
  }
  EXPECT_TRUE(entries(tmp.path()).empty()) << "the context took its folder along";
}

TEST(About, DialogWhenThePageCannotBeWritten) {
  test::TempDir tmp;
  // A TMPDIR holding an apostrophe and double quotes exercises the quoting of the icon path inside
  // the script.
  const std::string quoted = tmp.path() + "/it's \"here\"";
  // makeDirs reports success with an empty string.
  ASSERT_TRUE(makeDirs(quoted, 0700).empty());
  TestApp t({{"TMPDIR", quoted}});
  // The state folder is taken by a file, so the page goes below TMPDIR...
  t.home.write(".vt-agent", "not a folder");
  t.writeInstallFile("config.json",
                     R"({"server_url":"http://127.0.0.1:1","api_key":"k","hostname":"a\\b \"c\""})");
  // Calls the dialog directly, with the text as the page would hold it.
  showAboutDialog(*t.app, buildAboutText(*t.app));
  const auto runs = t.runner.callsTo("osascript");
  ASSERT_EQ(runs.size(), 1u);
  const std::string& script = runs[0].job.args.at(1);
  // In the AppleScript string, each backslash and each double quote gains a leading backslash.
  EXPECT_NE(script.find("Hostname: a\\\\b \\\"c\\\""), std::string::npos) << script;
  // The icon is read from the vt-about.* folder under the quoted TMPDIR. Only the double quotes
  // are escaped there, and the apostrophe stays as it is.
  EXPECT_NE(script.find("with icon (POSIX file \"" + tmp.path() + "/it's \\\"here\\\"/vt-about."),
            std::string::npos)
      << script;
  // The osascript run must carry a positive timeout.
  EXPECT_GT(runs[0].job.timeout.count(), 0);

  // ...and when neither folder takes it, the dialog stands in for the page, without an icon.
  TestApp none(std::map<std::string, std::string>{{"TMPDIR", tmp.path() + "/missing"}});
  none.home.write(".vt-agent", "not a folder");
  showAbout(*none.app);
  EXPECT_TRUE(none.runner.callsTo("open").empty());
  const auto dialog = none.runner.callsTo("osascript");
  ASSERT_EQ(dialog.size(), 1u);
  EXPECT_NE(dialog[0].job.args.at(1).find("display dialog \"Vantor Agent\n\n── Agent ──"), std::string::npos);
  // With no folder there is no logo file, so the script has no icon clause.
  EXPECT_EQ(dialog[0].job.args.at(1).find("with icon"), std::string::npos);

  // A host name as long as the file may hold is cut, so that the dialog still shows.
  none.runner.clear();
  // A 200,000-character hostname in the config.
  none.writeInstallFile("config.json", R"({"server_url":"http://127.0.0.1:1","hostname":")" +
                                           std::string(200'000, 'h') + "\"}");
  showAbout(*none.app);
  const auto cut = none.runner.callsTo("osascript");
  ASSERT_EQ(cut.size(), 1u);
  // The script must stay under 16 KiB (16 << 10 = 16384 bytes).
  EXPECT_LT(cut[0].job.args.at(1).size(), 16u << 10);
  // The cut text ends in the marker bytes just before the closing quote and title, so the script's
  // tail survives the cut.
  EXPECT_NE(cut[0].job.args.at(1).find("hhh\xE2\x80\xA6\" with title \"Vantor Agent\""), std::string::npos);
}

}  // namespace
}  // namespace vt
