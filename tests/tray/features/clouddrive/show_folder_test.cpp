/*
 * Tests showCloudDriveFolder. A mounted drive with an absolute mount point is revealed with "open
 * -R" and the agent is not called. Otherwise, unless the drive's desired state is disconnected, it
 * posts a mount command and reveals the mount point from the reply. A refused mount, or a reply
 * without an absolute mount point, ends in one notification instead. Each case gets its own
 * loopback agent and app, so requests and calls are counted per case.
 */
#include "features/clouddrive/show_folder.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/loopback_server.h"

namespace vt {
namespace {

using test::LoopbackServer;
using test::TestApp;

TEST(ShowFolder, Branches) {
  struct Case {
    const char* name;
    std::string record;  // one clouddrive_status.json record
    LoopbackServer::Reply reply;
    std::vector<std::string> wantOpen;  // open's arguments, empty: not run
    bool wantMount;
    std::string wantNotice;  // part of the one notification, empty: none
  };
  // A mounted drive with no mount point, or with a relative one such as "-a", still posts a mount.
  // A desired state of disconnected wins over auto_mount.
  const std::vector<Case> cases = {
      {"mounted with a folder",
       R"({"id":"d","name":"T","mounted":true,"mount_point":" /Volumes/T "})",
       {},
       {"-R", "/Volumes/T"},
       false,
       ""},
      {"lazy connect reveals the new mount point",
       R"({"id":"d","name":"T","auto_mount":true})",
       {200, R"({"accepted":true,"mount_point":"/Volumes/T"})"},
       {"-R", "/Volumes/T"},
       true,
       ""},
      {"mount reply without a mount point",
       R"({"id":"d","name":"T","desired_state":"connected"})",
       {200, R"({"accepted":true})"},
       {},
       true,
       "T connected, but the mount point is not ready yet."},
      {"a relative mount point is never handed to open",
       R"({"id":"d","name":"T","mounted":true,"mount_point":"-a"})",
       {200, R"({"mount_point":"--help"})"},
       {},
       true,
       "not ready yet"},
      {"mount refused",
       R"({"id":"d","name":"T","mounted":true})",
       {500, "no route"},
       {},
       true,
       "Show Folder failed: no route"},
      {"disconnected and may not connect",
       R"({"id":"d","name":"T","desired_state":"disconnected","auto_mount":true})",
       {},
       {},
       false,
       "T is disconnected. Choose Connect to mount it first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case returns that case's reply to every request.
    LoopbackServer agent([&](const LoopbackServer::Request&) { return c.reply; });
    TestApp t({}, Endpoints{agent.base()});
    showCloudDriveFolder(*t.app, decodeCloudDriveSnaps("[" + c.record + "]").drives.at(0));
    auto opened = t.runner.callsTo("open");
    ASSERT_EQ(opened.size(), c.wantOpen.empty() ? 0u : 1u);
    if (!c.wantOpen.empty()) {
      EXPECT_EQ(opened[0].job.args, c.wantOpen);
    }
    ASSERT_EQ(agent.seen().size(), c.wantMount ? 1u : 0u);
    if (c.wantMount) {
      EXPECT_EQ(agent.seen()[0].body, R"({"cmd":"__CLOUD_DRIVE_MOUNT__d"})");
    }
    // Notifications go out through osascript, so counting those calls counts notices.
    auto notes = t.runner.callsTo("osascript");
    ASSERT_EQ(notes.size(), c.wantNotice.empty() ? 0u : 1u);
    if (!c.wantNotice.empty()) {
      EXPECT_NE(notes[0].job.args.at(1).find(c.wantNotice), std::string::npos);
    }
  }
  // The mount point is trimmed. A reply that is not an object, or whose mount_point is not a
  // string, gives an empty result.
  EXPECT_EQ(parseCloudDriveMountPoint(R"({"mount_point":" /m "})"), "/m");
  EXPECT_EQ(parseCloudDriveMountPoint(R"(["/m"])"), "");
  EXPECT_EQ(parseCloudDriveMountPoint(R"({"mount_point":1})"), "");
}

}  // namespace
}  // namespace vt
