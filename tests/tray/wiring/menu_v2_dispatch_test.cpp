/*
 * These tests cover how a clicked server-driven menu entry becomes work. The entry's action is
 * first matched exactly against a route table. If no row matches, its kind decides: url opens an
 * http(s) address, command runs its text in a shell, and other kinds do nothing. Each test builds
 * a fresh test app whose recording runner captures every program started, so effects are read back
 * as "open", "sh" or "osascript" calls, notices and log lines. Diagnostics rows are handed to the
 * agent manager while it is installed.
 */
#include "wiring/menu_v2_dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "base/textfmt.h"
#include "services/notifications.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/notes.h"

namespace vt {
namespace {

// Fills only the four fields dispatch reads here. The default kind "item" has no fallback, so an
// unmatched action does nothing.
menuV2Node node(std::string action, std::string kind = "item", std::string value = "",
                std::string label = "") {
  menuV2Node n;
  n.action = std::move(action);
  n.kind = std::move(kind);
  n.value = std::move(value);
  n.label = std::move(label);
  return n;
}

// Joins each recorded "open" call's arguments with single spaces, one string per call, so an empty
// result means nothing was opened.
std::vector<std::string> opened(test::RecordingRunner& r) {
  std::vector<std::string> out;
  for (const auto& c : r.callsTo("open")) {
    std::string line;
    for (const auto& a : c.job.args) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

TEST(MenuV2Dispatch, SpyTable) {
  test::TestApp t;
  std::vector<std::string> ran;
  // Each spy records its name when its route runs, so the order of ran is the order in which
  // routes were dispatched.
  auto spy = [&ran](const char* name) { return [&ran, name](App&) { ran.push_back(name); }; };
  // Two rows share "a.one" and only "one" is expected to run, so the first matching row wins. The
  // third field makes the diag row one that the manager takes over.
  const std::vector<MenuV2Route> routes = {
      {"a.one", spy("one")},
      {"a.one", spy("shadowed")},
      {"diag.x", spy("own diag"), "logs"},
  };
  bool manager = false;
  t.app->managerInstalled = [&manager] { return manager; };

  // A matched row runs even for a url node, and its value is never opened.
  dispatchMenuV2With(*t.app, node("a.one", "url", "https://ignored.example"), routes);
  dispatchMenuV2With(*t.app, node("diag.x"), routes);
  dispatchMenuV2With(*t.app, node("A.ONE"), routes);  // case-sensitive: no row, plain kind: nothing
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "own diag"}));
  EXPECT_TRUE(opened(t.runner).empty());

  // With the Agent Manager installed, the diagnostics row opens it instead.
  manager = true;
  test::LogCapture log;
  // With the manager installed, the spy stays unrun (ran keeps size 2) and the log names the
  // manager instead.
  dispatchMenuV2With(*t.app, node("diag.x"), routes);
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_TRUE(log.sink->contains("Open Management"));
}

// Every notice that answers a click of a server-driven entry (or of the card's row for it)
// reaches the user: clicked a few seconds after a poller's notice, and again a few seconds later,
// each click is told. Nothing is configured, the agent refuses, and every program fails but the
// notices, so that each action that can tell the user something does.
TEST(MenuV2Dispatch, EveryNoticeThatAnswersAClickIsShown) {
  // Actions that tell nothing here: they open a page or a folder, or leave a flag for the agent.
  const std::set<std::string> silent = {"agent.sync_now", "diag.force_checkin",    "tray.about",
                                        "diag.view_logs", "diag.open_logs_folder", "rmm.dashboard"};
  // Every routed action is included except tray.exit, which would quit the tray loop. A command
  // node and a kind with no row are added as well.
  std::vector<menuV2Node> nodes;
  for (const MenuV2Route& r : menuV2Routes())
    if (std::string(r.action) != "tray.exit") nodes.push_back(node(r.action));
  nodes.push_back(node("", "command", "true", "Custom check"));
  nodes.push_back(node("", "ticket"));
  for (const menuV2Node& n : nodes) {
    SCOPED_TRACE(n.action + " " + n.kind);
    test::TestApp t;
    App& app = *t.app;
    app.vpn.repairCandidates = {};
    // Only notification posts succeed and any list choice answers "Cloud Drives". Every other
    // program fails, so each path able to tell the user ends in a notice.
    t.runner.setScript([](const CommandSpec& job) {
      const std::string script = job.program == "osascript" ? job.args.back() : "";
      if (hasPrefix(script, "display notification")) return test::RecordingRunner::success();
      if (script.find("choose from list") != std::string::npos)
        return test::RecordingRunner::success("Cloud Drives");
      return test::RecordingRunner::failure(1);
    });
    // Waits for background tasks before counting, since an action may post its notice from a task.
    auto posted = [&] {
      app.tasks.wait();
      return test::notes(t.runner).size();
    };
    // Each click then comes 3 s after another notice, so a notice close behind an earlier one must
    // still be shown.
    showNotification(app, "Vantor Agent", "Agent recovered and is running normally.");
    const size_t before = posted();
    t.clock.advance(3s);
    dispatchMenuV2(app, n);
    const size_t first = posted();
    t.clock.advance(3s);
    dispatchMenuV2(app, n);
    const size_t second = posted();
    if (silent.count(n.action)) {
      EXPECT_EQ(second, before);
    } else {
      EXPECT_GT(first, before) << "the first click is told";
      EXPECT_GT(second, first) << "the second click is told";
    }
  }
}

TEST(MenuV2Dispatch, DiagnosticsGoToTheAgentManagerOnlyWhileItIsInstalled) {
  test::TestApp t;
  test::LogCapture log;
  // Writing this file makes the manager count as installed, and its path is the program the runner
  // records.
  const std::string managerPath = t.writeInstallFile("vt-agent-manager", "#!/bin/sh\n");
  dispatchMenuV2(*t.app, node("diag.run_inventory"));
  auto started = t.runner.callsTo(managerPath);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].job.args, (std::vector<std::string>{"-path", "diagnostics"}));
  EXPECT_FALSE(log.sink->contains("Running approved action"));

  // Once the file is removed, the same click falls back to the approved inventory action and the
  // manager is not started again.
  ASSERT_EQ(::unlink(managerPath.c_str()), 0);
  dispatchMenuV2(*t.app, node("diag.run_inventory"));
  EXPECT_TRUE(log.sink->contains(R"(Running approved action "Inventory": __INVENTORY__)"));
  EXPECT_EQ(t.runner.callsTo(managerPath).size(), 1u);
}

TEST(MenuV2Dispatch, FallbackByKind) {
  test::TestApp t;
  // The server url ends in "//". A relative value is joined to it with a single slash, while the
  // dashboard row opens the stored url unchanged.
  t.writeInstallFile("config.json", R"({"server_url":"https://rmm.example//","api_key":"k","hostname":"h"})");
  test::LogCapture log;
  struct Case {
    menuV2Node n;
    std::vector<std::string> opens;
  };
  // Only http(s) addresses without blanks are opened. Because actions match case-sensitively,
  // "DIAG.VIEW_LOGS" finds no row and falls back to its url.
  const Case cases[] = {
      {node("", "url", "/portal?x=1"), {"https://rmm.example/portal?x=1"}},
      {node("", "url", "https://other.example/a b"), {}},  // a blank could split the address
      {node("DIAG.VIEW_LOGS", "url", "http://other.example/logs"), {"http://other.example/logs"}},
      {node("rmm.dashboard", "url", "https://never.example"), {"https://rmm.example//"}},  // the row wins
      {node("", "url", "-a Calculator"), {}},
      {node("", "url", "file:///etc/passwd"), {}},
      {node("", "url", "javascript:alert(1)"), {}},
      {node("", "url", ""), {}},
      {node("", "weird", "https://x.example"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n.value);
    // Cleared for each case so that opened sees only this case's calls.
    t.runner.clear();
    dispatchMenuV2(*t.app, c.n);
    EXPECT_EQ(opened(t.runner), c.opens);
  }
  EXPECT_TRUE(log.sink->contains(R"(menu-v2: not opening "-a Calculator": not an http(s) address)"));
}

TEST(MenuV2Dispatch, CommandNodesRunTheirTextAndLogItOnOneLine) {
  test::TestApp t;
  test::LogCapture log;
  // The text runs as sh -c with a 60 s timeout, and the log escapes the newline as \n.
  dispatchMenuV2(*t.app, node("", "command", "echo one\necho two", "Two Lines"));
  auto sh = t.runner.callsTo("sh");
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_EQ(sh[0].job.args, (std::vector<std::string>{"-c", "echo one\necho two"}));
  EXPECT_EQ(sh[0].job.timeout, std::chrono::seconds(60));
  EXPECT_TRUE(log.sink->contains(R"(Running approved action "Two Lines": echo one\necho two)"));
}

TEST(MenuV2Dispatch, ExitQuitsTheTrayLoop) {
  test::TestApp t;
  // tray.exit reaches the tray's quit request directly.
  dispatchMenuV2(*t.app, node("tray.exit"));
  EXPECT_TRUE(t.tray.quitRequested());
}

}  // namespace
}  // namespace vt
