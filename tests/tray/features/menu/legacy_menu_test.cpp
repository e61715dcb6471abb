/*
 * Tests how the tray turns the installed menu.json into menu entries. Each test writes the file
 * through the fixture, calls loadDynamicMenu on a fake app, then checks the fake tray's snapshot,
 * the captured log or the calls the fake command runner received. Clicks go through the tray fake
 * to that runner, which stands in for osascript dialogs and notifications, sh and open; a loopback
 * HTTP server serves profile photos and ticket tokens. A load whose content matches the stored
 * hash draws nothing, so each test writes, loads and only then inspects.
 */
#include "features/menu/legacy_menu.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fileutil.h"
#include "services/app.h"
#include "services/menu_icons.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/polling.h"
#include "wiring/ready.h"

namespace vt {
namespace {

// Each test gets a fresh TestApp, so no menu state or hash carries over between tests.
struct LegacyFixture : ::testing::Test {
  test::TestApp t;
  void write(const std::string& content) { t.writeInstallFile("menu.json", content); }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    // Only top-level entries are listed here; nested entries are reached through snapshot().find,
    // which searches the whole tree.
    for (const auto& i : t.tray.snapshot().items) out.push_back(i.title);
    return out;
  }
  // Clicks the item once a listener waits on it.
  void click(const std::string& title) {
    const systray::Snapshot snap = t.tray.snapshot();
    const auto* s = snap.find(title);
    ASSERT_TRUE(s) << title;
    const uint64_t id = s->id;
    // The id is read before the wait and does not change while waiting. Waiting for a listener
    // makes the click Delivered instead of racing the loader's handler setup.
    ASSERT_TRUE(test::eventually([&] { return t.tray.listenerCount(id) > 0; })) << title;
    EXPECT_EQ(t.tray.click(id), systray::ClickResult::Delivered);
  }
};

// Of ten top-level entries, six are shown. The lower-case-only action "url" means "URL" is
// dropped, and so is the unknown "link" together with its child. require_admin adds " (admin)". A
// separator's label gives way to a line of box-drawing dashes, and a ticket's own tooltip gives
// way to a fixed one.
TEST_F(LegacyFixture, RendersEachKindOfEntry) {
  write(R"([
    {"action":"url","label":"Portal","value":"https://portal.example","icon":"vpn"},
    {"action":"url","label":"Wiki","value":"https://wiki.example","tooltip":"Team wiki","require_admin":true},
    {"action":"info","label":"Managed by IT","checkbox":true,"checked":true},
    {"action":"ticket","label":"Ticket","tooltip":"ignored"},
    {"action":"separator","label":"x"},
    {"action":"submenu","label":"Tools","children":[
       {"action":"command","label":"Flush DNS","value":"dscacheutil -flushcache"},
       {"action":"submenu","label":"Deeper","children":[{"action":"info","label":"Leaf"}]}]},
    {"action":"link","label":"Unknown","children":[{"action":"info","label":"Hidden child"}]},
    {"action":"URL","label":"Wrong case"}
  ])");
  loadDynamicMenu(*t.app);
  // Building the menu starts no background task; work only begins on a click.
  EXPECT_EQ(t.app->tasks.active(), 0) << "an entry that nobody clicks holds no task";
  EXPECT_EQ(titles(), (std::vector<std::string>{"Portal", "Wiki (admin)", "Managed by IT", "Ticket",
                                                "────────", "Tools"}));
  const auto snap = t.tray.snapshot();
  // Nested entries (Flush DNS, Leaf) are checked here too. Info entries come out disabled, and a
  // checkbox info entry keeps its checked flag.
  struct Want {
    const char* title;
    const char* tooltip;
    bool enabled, checkable, checked;
  } wants[] = {
      {"Portal", "https://portal.example", true, false, false},
      {"Wiki (admin)", "Team wiki", true, false, false},
      {"Managed by IT", "", false, true, true},
      {"Ticket", "Submit a support ticket", true, false, false},
      {"Flush DNS", "dscacheutil -flushcache", true, false, false},
      {"Leaf", "", false, false, false},
  };
  for (const Want& w : wants) {
    const auto* s = snap.find(w.title);
    ASSERT_TRUE(s) << w.title;
    EXPECT_EQ(s->tooltip, w.tooltip) << w.title;
    EXPECT_EQ(s->enabled, w.enabled) << w.title;
    EXPECT_EQ(s->checkable, w.checkable) << w.title;
    EXPECT_EQ(s->checked, w.checked) << w.title;
  }
  EXPECT_EQ(snap.find("Tools")->children.size(), 2u);
  EXPECT_EQ(snap.find("Deeper")->children.size(), 1u);
  EXPECT_FALSE(snap.find("Hidden child"));
  // A named icon resolves to the bundled PNG for that key and is marked as a template icon.
  EXPECT_EQ(snap.find("Portal")->icon, *menuIconPNG("vpn"));
  EXPECT_TRUE(snap.find("Portal")->templateIcon);
  std::lock_guard lock(t.app->stateMu);
  // Nine items: Portal, Wiki, Managed by IT, Ticket, the separator, Tools, Flush DNS, Deeper and
  // Leaf. The two dropped entries and the hidden child are not kept. The list is read under
  // stateMu.
  EXPECT_EQ(t.app->legacyDynamicItems.size(), 9u);  // nested items and the separator included
}

TEST_F(LegacyFixture, RedrawsOnlyWhenTheContentChanges) {
  test::CapturedLog log;
  write(R"([{"action":"info","label":"One"},{"action":"info","label":"Two"}])");
  loadDynamicMenu(*t.app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"One", "Two"}));
  EXPECT_NE(log.text().find("Dynamic menu loaded: 2 items"), std::string::npos);

  // The same bytes give the same hash, so the second load must not touch the tray at all.
  const uint64_t changes = t.tray.changeCount();
  write(R"([{"action":"info","label":"One"},{"action":"info","label":"Two"}])");
  loadDynamicMenu(*t.app);
  EXPECT_EQ(t.tray.changeCount(), changes);

  // An item added outside the loader ends up before the redrawn entries, which are appended after
  // it.
  t.tray.addMenuItem("Built-in after", "");
  write(R"([{"action":"info","label":"One"},{"action":"info","label":"Twx"}])");
  loadDynamicMenu(*t.app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Built-in after", "One", "Twx"}));

  // A damaged file is reported once per content and leaves the items.
  write(R"([{"action":"info","label":"Three"})");
  // Loading the same broken content twice must log its parse error only once.
  loadDynamicMenu(*t.app);
  loadDynamicMenu(*t.app);
  const std::string text = log.text();
  const size_t first = text.find("Failed to parse menu.json: ");
  ASSERT_NE(first, std::string::npos);
  // Searching again from just past the first hit proves there is no second message.
  EXPECT_EQ(text.find("Failed to parse menu.json", first + 1), std::string::npos);
  write(R"({"action":"info"})");
  loadDynamicMenu(*t.app);
  // New broken content is reported again, and a top-level object is rejected as not being a list.
  EXPECT_NE(log.text().find("Failed to parse menu.json: cannot decode object into list"), std::string::npos);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Built-in after", "One", "Twx"}));

  // A deleted file leaves them too, and so does one past the size cap, unread and unreported;
  // an empty array removes them without a word.
  write(test::paddedPast(R"([{"action":"info","label":"Big"}])", kAgentFileMaxBytes));
  loadDynamicMenu(*t.app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Built-in after", "One", "Twx"}));
  EXPECT_EQ(log.text().find("Big"), std::string::npos);
  std::remove(t.app->paths.menuPath.c_str());
  loadDynamicMenu(*t.app);
  EXPECT_EQ(titles().size(), 3u);
  write("[]");
  // The log size is taken so that any line written by the empty-array load would show up.
  const size_t before = log.text().size();
  loadDynamicMenu(*t.app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Built-in after"}));
  EXPECT_EQ(log.text().size(), before);

  // An emptied hash forces the same content to be drawn again.
  write(R"([{"action":"info","label":"Back"}])");
  loadDynamicMenu(*t.app);
  {
    std::lock_guard lock(t.app->stateMu);
    // The stored hash is cleared under the same mutex the loader uses. The next load of unchanged
    // content then redraws, and "Back" still appears just once.
    t.app->legacyMenu.lastMenuJSONHash.clear();
  }
  loadDynamicMenu(*t.app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Built-in after", "Back"}));
}

TEST_F(LegacyFixture, NothingOnceTheServerDrivenMenuIsActive) {
  // While the server-driven menu is active, the loader must add nothing, not even for a valid
  // file.
  t.app->menuV2Active = true;
  write(R"([{"action":"info","label":"One"}])");
  loadDynamicMenu(*t.app);
  EXPECT_TRUE(titles().empty());
}

// A new menu.json whose account entry's photo is on its way: the old entries stay until the
// photo has come, then give way to the new ones in one step.
TEST_F(LegacyFixture, ThePhotoIsFetchedBeforeTheOldEntriesGo) {
  // A 4x4 RGBA image (64 bytes, all 200) is encoded to PNG and served as the photo. Its sha256
  // goes into profile_photo_hash.
  const std::vector<uint8_t> pixels(4 * 4 * 4, 200);
  const std::vector<uint8_t> png = encodePNGRGBA(pixels.data(), 4, 4);
  const std::string photo(png.begin(), png.end());
  std::mutex mu;
  std::vector<std::vector<std::string>> shownWhileAsked;
  // Each request records the titles shown at that moment, so the test can tell whether the old
  // entries were still there while the photo was fetched.
  test::LoopbackServer server([&](const test::LoopbackServer::Request&) {
    std::lock_guard lock(mu);
    shownWhileAsked.push_back(titles());
    return test::LoopbackServer::Reply{200, photo, "image/png"};
  });
  t.writeInstallFile("config.json",
                     R"({"server_url":")" + server.base() + R"(","api_key":"k","hostname":"h"})");
  write(R"([{"action":"info","label":"Old"}])");
  loadDynamicMenu(*t.app);

  // The same account entry is used both at top level and inside More, with one URL and hash, yet
  // only one request is expected.
  const std::string me = R"({"action":"url","label":"Me","value":"https://id.example",
      "managed_key":"profile.current_user","profile_photo_url":"/photo.png","profile_photo_hash":")" +
                         sha256Hex(photo) + R"("})";
  write("[" + me + R"(,{"action":"submenu","label":"More","children":[)" + me + "]}]");
  loadDynamicMenu(*t.app);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shownWhileAsked, (std::vector<std::vector<std::string>>{{"Old"}})) << "one request, made first";
  }
  EXPECT_EQ(titles(), (std::vector<std::string>{"Me", "More"}));
  const systray::Snapshot snap = t.tray.snapshot();
  EXPECT_FALSE(snap.find("Me")->icon.empty());
  ASSERT_EQ(snap.find("More")->children.size(), 1u);
  EXPECT_EQ(snap.find("More")->children[0].icon, snap.find("Me")->icon);
  // A downloaded photo is drawn in colour, not as a template icon like the named "vpn" icon.
  EXPECT_FALSE(snap.find("Me")->templateIcon);
}

TEST_F(LegacyFixture, ClicksOpenRunOrAskFirst) {
  // Confirmations: the first is cancelled, the second accepted.
  int dialogs = 0;
  // An osascript call whose script starts with "display dialog" is the confirmation prompt: the
  // first fails as a user cancel (-128) and the second returns OK. Every other call succeeds.
  t.runner.setScript([&](const CommandSpec& job) {
    if (job.program == "osascript" && job.args.size() > 1 && job.args[1].find("display dialog") == 0) {
      return ++dialogs == 1 ? test::RecordingRunner::failure(1, "execution error: User canceled. (-128)")
                            : test::RecordingRunner::success("button returned:OK");
    }
    return test::RecordingRunner::success();
  });
  write(R"([
    {"action":"url","label":"Portal","value":"https://portal.example/a b"},
    {"action":"url","label":"Local","value":"-a Terminal"},
    {"action":"url","label":"Admin page","value":"https://admin.example","require_admin":true},
    {"action":"command","label":"Flush","value":"echo flushed","confirm":"Flush now?","checkbox":true}
  ])");
  loadDynamicMenu(*t.app);

  // Clicking an admin-only entry while not in admin mode must post a notification instead of
  // opening the page.
  click("Admin page (admin)");
  ASSERT_TRUE(test::eventually([&] { return !t.runner.callsTo("osascript").empty(); }));
  EXPECT_NE(t.runner.callsTo("osascript")[0].job.args[1].find("display notification"), std::string::npos);

  test::CapturedLog log;
  // "-a Terminal" is not an http(s) address, so it is logged and never handed to open. The later
  // check that open was never called confirms this.
  click("Local");
  ASSERT_TRUE(
      test::eventually([&] { return log.text().find("not an http(s) address") != std::string::npos; }));
  click("Flush");  // cancelled
  click("Flush");  // OK
  // Two confirmed clicks yield one sh run, because the cancelled prompt stops the command.
  ASSERT_TRUE(test::eventually([&] { return t.runner.callsTo("sh").size() == 1; }));
  // The command text reaches sh -c unchanged, as one argument.
  EXPECT_EQ(t.runner.callsTo("sh")[0].job.args, (std::vector<std::string>{"-c", "echo flushed"}));
  EXPECT_EQ(dialogs, 2);
  EXPECT_TRUE(t.runner.callsTo("open").empty());
  // A click does not set the checkbox mark on the entry.
  EXPECT_FALSE(t.tray.snapshot().find("Flush")->checked);  // a click never sets the mark
  EXPECT_NE(log.text().find(R"(Running approved action "Flush")"), std::string::npos);
}

TEST_F(LegacyFixture, TicketEntryOpensTheTicketForm) {
  test::LoopbackServer server(
      test::LoopbackServer::reply(200, R"({"url":"https://srv.example/tickets/new?t=1"})"));
  t.writeInstallFile(
      "config.json",
      json::Json({{"server_url", server.base()}, {"api_key", "k-1"}, {"hostname", "mac-01"}}).dump());
  write(R"([{"action":"ticket","label":"Get help"},
            {"action":"ticket","label":"Escalate","require_admin":true}])");
  // The app's features are connected before the menu is loaded.
  connectFeatures(*t.app);
  loadDynamicMenu(*t.app);

  // Locked, the admin entry only warns.
  click("Escalate (admin)");
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& c : t.runner.callsTo("osascript"))
      if (c.job.args.size() > 1 && c.job.args[1].find("requires admin mode") != std::string::npos)
        return true;
    return false;
  }));
  // The blocked admin entry must not ask the server for a ticket token.
  EXPECT_TRUE(server.seen().empty());

  click("Get help");
  ASSERT_TRUE(test::eventually([&] { return !t.runner.callsTo("open").empty(); }));
  ASSERT_EQ(server.seen().size(), 1u);
  // "Get help" fetches a token from the server, then opens the "url" of its reply as the only
  // argument to open.
  EXPECT_EQ(server.seen()[0].path, "/api/agent/ticket-token");
  EXPECT_EQ(t.runner.callsTo("open")[0].job.args,
            (std::vector<std::string>{"https://srv.example/tickets/new?t=1"}));
}

}  // namespace
}  // namespace vt
