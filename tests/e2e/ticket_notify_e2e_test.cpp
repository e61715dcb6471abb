// The real tray against the stand-in server: the tickets that exist at start are remembered
// without a word; a ticket added while the tray runs is announced by one clickable notification
// whose launch address was asked of the server for that ticket, handed to the desktop's
// notification service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vt::e2e {
namespace {

Json summary(std::vector<int> ids) {
  Json tickets = Json::array();
  for (int id : ids)
    tickets.push_back({{"id", id}, {"ticket_number", "T-" + std::to_string(id)}, {"status", "open"}});
  return {{"enabled", true},
          {"identity_status", "linked"},
          {"resolved_user_id", 42},
          {"open_count", static_cast<int>(ids.size())},
          {"tickets", tickets}};
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(TicketNotifyE2E, NewTicketAnnouncedOnce) {
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  HarnessOptions o;
  o.script = {{"server_state", {{"tickets_summary", summary({101})}}}};
  Harness h(o);
  ASSERT_TRUE(h.start()) << h.diagnostics();

  // The first poll (4 s after start) seeds the state file and announces nothing.
  ASSERT_TRUE(Harness::waitFor(
      [&] { return h.homeFile(".vt-agent/ticket-notify-state.json") == R"({"users":{"42":101}})"; }, 60s))
      << h.diagnostics();
  EXPECT_TRUE(h.requests("server", "/api/agent/tickets/launch").empty());

  ASSERT_TRUE(h.setScript({{"server_state", {{"tickets_summary", summary({101, 102})}}}})) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("endpoint ticket 102 announced", 90s)) << h.diagnostics();
  auto launches = h.requests("server", "/api/agent/tickets/launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(Json::parse(launches[0].body)["ticket_id"], 102);
  // The state is saved just after the announcement is logged.
  EXPECT_TRUE(Harness::waitFor(
      [&] { return h.homeFile(".vt-agent/ticket-notify-state.json") == R"({"users":{"42":102}})"; }, 30s))
      << h.homeFile(".vt-agent/ticket-notify-state.json");

  // The next poll finds nothing new.
  const size_t polls = h.requests("server", "/api/agent/tickets/summary").size();
  ASSERT_TRUE(Harness::waitFor(
      [&] { return h.requests("server", "/api/agent/tickets/summary").size() > polls; }, 60s));
  EXPECT_EQ(count(h.trayLog(), "announced"), 1u);
  EXPECT_EQ(h.requests("server", "/api/agent/tickets/launch").size(), 1u);
  EXPECT_EQ(count(h.trayLog(), "?launch="), 0u) << "launch addresses never reach the log";

  // The desktop's notification service (where there is a session bus beside the display) got
  // the notice, clickable, and recorded it with the stand-in programs' calls.
  if (h.sessionBus().empty()) return;
  const auto notices = h.desktopNotices();
  ASSERT_EQ(notices.size(), 1u) << h.diagnostics();
  EXPECT_EQ(notices[0]["title"], "Support ticket created");
  EXPECT_EQ(notices[0]["body"], "Ticket T-102 was created on your behalf.");
  EXPECT_EQ(notices[0]["actions"], Json::array({"default", "Open"}));
  EXPECT_EQ(notices[0].dump().find("launch="), std::string::npos) << "the address stays with the tray";
}

}  // namespace
}  // namespace vt::e2e
