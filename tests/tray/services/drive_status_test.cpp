/*
 * Tests reading the cloud drive status file, the values derived from its records, and the roaming
 * status reader. decodeCloudDriveSnaps is checked against a table of JSON texts for strict typing.
 * readCloudDriveSnaps, cloudDriveStateSig and cloudDriveAgentOperation are then run against a file
 * written into the fake install directory. The pure helpers that name a protocol, allow lazy
 * connection, shorten errors and label pending operations are checked against tables.
 */
#include "services/drive_status.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/fakes.h"

namespace vt {
namespace {

using test::TestApp;

TEST(CloudDriveSnaps, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t drives;
  };
  // A top-level null or [] is an empty, valid read. Unknown keys are ignored and null fields stay
  // zero, but one mistyped or fractional field fails the whole read and keeps no drives.
  const std::vector<Case> cases = {
      {"null is no drive", "null", true, 0},
      {"empty list", "[]", true, 0},
      {"unknown keys ignored, null fields zero", R"([{"id":"a","extra":1,"name":null},{"id":"b"}])", true, 2},
      {"one wrongly typed field fails the read", R"([{"id":"a"},{"id":"b","mounted":"yes"}])", false, 0},
      {"fractional integer fails", R"([{"id":"a","cache_max_gb":1.5}])", false, 0},
      {"an object is not a list", R"({"id":"a"})", false, 0},
      {"half-written file", R"([{"id":"a","mounted":tr)", false, 0},
      {"empty file", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudDriveSnaps got = decodeCloudDriveSnaps(c.text);
    EXPECT_EQ(got.ok(), c.ok) << got.error;
    EXPECT_EQ(got.drives.size(), c.drives);
  }

  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so an exact match shows the
  // integer is read without passing through a double.
  CloudDriveSnaps full = decodeCloudDriveSnaps(
      R"([{"id":"d1","name":"Team","mounted":true,"mount_point":"/m","cache_max_gb":9007199254740993,
           "desired_state":"connected","has_policy_override":true,"operation":" connecting "}])");
  ASSERT_TRUE(full.ok()) << full.error;
  EXPECT_EQ(full.drives[0].cacheMaxGB, 9007199254740993LL) << "64-bit sizes survive";
  EXPECT_TRUE(full.drives[0].mounted);
  EXPECT_TRUE(full.drives[0].hasPolicyOverride);
  // Decoding keeps text as stored; trimming happens only where a value is looked up.
  EXPECT_EQ(full.drives[0].operation, " connecting ") << "kept as stored";
}

TEST(CloudDriveSnaps, ReadFromTheInstallDirectory) {
  TestApp t;
  // Without the file the read fails, and the signature is empty.
  EXPECT_FALSE(readCloudDriveSnaps(*t.app).ok()) << "missing file";
  EXPECT_EQ(cloudDriveStateSig(*t.app), "");
  const std::string text = R"([{"id":"a","operation":" connecting "},{"id":"a","operation":"working"},
                               {"id":" b ","operation":"waiting_for_vpn"}])";
  t.writeInstallFile("clouddrive_status.json", text);
  EXPECT_EQ(readCloudDriveSnaps(*t.app).drives.size(), 3u);
  // The signature is the SHA-256 hex of the raw file text, so any change of bytes changes it.
  EXPECT_EQ(cloudDriveStateSig(*t.app), sha256Hex(text));
  // The first record whose trimmed id matches wins, and its operation comes back trimmed.
  EXPECT_EQ(cloudDriveAgentOperation(*t.app, "a"), "connecting") << "the first of two records, trimmed";
  EXPECT_EQ(cloudDriveAgentOperation(*t.app, "b"), "waiting_for_vpn") << "ids compared trimmed";
  EXPECT_EQ(cloudDriveAgentOperation(*t.app, "zz"), "");
  // 5 MiB of blanks followed by [] would parse, so the failure comes from the file's size alone.
  t.writeInstallFile("clouddrive_status.json", std::string(5 << 20, ' ') + "[]");
  EXPECT_FALSE(readCloudDriveSnaps(*t.app).ok()) << "an oversized file is not read";
}

TEST(CloudDriveSnaps, DerivedValues) {
  struct Proto {
    std::string protocol, backend, want;
  };
  // A non-blank protocol wins, trimmed. Otherwise the trimmed backend is mapped to a fixed
  // spelling, such as "WebDav" to "WebDAV", and with both blank the name is "Cloud Drive".
  for (const auto& c : std::vector<Proto>{{"  SFTP ", "s3", "SFTP"},
                                          {"", "WebDav", "WebDAV"},
                                          {" ", " s3 ", "S3"},
                                          {"", "nfs", "NFS"},
                                          {"", "SMB", "SMB"},
                                          {"", "gcs", "GCS"},
                                          {"", "", "Cloud Drive"}}) {
    cloudDriveSnap s;
    s.protocol = c.protocol;
    s.backend = c.backend;
    EXPECT_EQ(cloudDriveSnapProtocol(s), c.want) << c.protocol << "/" << c.backend;
  }

  struct Lazy {
    std::string desired;
    bool autoMount, persistent, want;
  };
  // "disconnected" never allows a lazy connection, and exactly "connected" always does (so
  // "Connected" does not). Any other state allows it when autoMount or persistentConnection is
  // set.
  for (const auto& c : std::vector<Lazy>{{"disconnected", true, true, false},
                                         {"connected", false, false, true},
                                         {"Connected", false, false, false},
                                         {"", true, false, true},
                                         {"other", false, true, true},
                                         {"", false, false, false}}) {
    cloudDriveSnap s;
    s.desiredState = c.desired;
    s.autoMount = c.autoMount;
    s.persistentConnection = c.persistent;
    EXPECT_EQ(cloudDriveAllowsLazyConnect(s), c.want) << c.desired << c.autoMount << c.persistent;
  }

  const std::string inUse = "Drive letter in use — choose Connect to retry / reboot";
  const std::string fuse = "Mount needs macFUSE/WinFSP installed";
  // "already exists" and "in use" are matched regardless of case and give the in-use hint, a text
  // with FUSE gives the FUSE hint, and any other error comes back unchanged.
  for (const auto& [err, want] :
       std::vector<std::pair<std::string, std::string>>{{"Mountpoint path already exists: /x", inUse},
                                                        {"MOUNTPOINT /Volumes/x is IN USE", inUse},
                                                        {"mountpoint missing", "mountpoint missing"},
                                                        {"FUSE not loaded", fuse},
                                                        {"timeout", "timeout"},
                                                        {"", ""}})
    EXPECT_EQ(cloudDriveErrorHint(err), want) << err;

  // Operations are matched exactly and with case; "reconnecting" shares the working label, and an
  // unknown or differently cased name gives "".
  for (const auto& [op, want] : std::vector<std::pair<std::string, std::string>>{
           {"connecting", "Connecting…"},
           {"reconnecting", "Working…"},
           {"working", "Working…"},
           {"disconnecting", "Disconnecting…"},
           {"waiting_for_vpn", "Connecting customer VPN…"},
           {"waiting_for_route", "Waiting for file server route…"},
           {"Connecting", ""},
           {"defragmenting", ""}})
    EXPECT_EQ(cloudDrivePendingStateLabel(op), want) << op;
}

// A missing file or a mistyped field returns a non-empty error; conflicts keep their file order.
TEST(RoamingStatus, Read) {
  test::TempDir dir;
  EXPECT_FALSE(readRoamingStatus(dir.file("missing.json")).error.empty());
  RoamingRead r = readRoamingStatus(dir.write(
      "r.json", R"({"username":"ann","has_conflict":true,"conflicts":[{"hostname":"mac2","location":""},
                   {"hostname":"pc3","location":"Berlin","session_type":"console"}]})"));
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(r.status.hasConflict);
  ASSERT_EQ(r.status.conflicts.size(), 2u);
  EXPECT_EQ(r.status.conflicts[1].location, "Berlin");
  EXPECT_FALSE(readRoamingStatus(dir.write("bad.json", R"({"has_conflict":"yes"})")).error.empty());
}

}  // namespace
}  // namespace vt
