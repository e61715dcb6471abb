// The real tray under Xvfb: unlock admin mode from the menu, click Create Support Bundle, and
// find the archive on the Desktop with the expected entries. Menus are driven with xdotool on the
// harness's private display.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/textfmt.h"
#include "e2e/menu_driver.h"

namespace vt::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects the full paths of entries in dir named "vt-support-….zip", in the order readdir gives
// them; an unopenable directory (a Desktop that was never made) yields an empty list, which the
// wait below treats as "not yet".
std::vector<std::string> desktopZips(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (hasPrefix(n, "vt-support-") && hasSuffix(n, ".zip")) out.push_back(dir + "/" + n);
    }
    ::closedir(d);
  }
  return out;
}

// Entries of one zip: names keeps the archive's own order for the order check, while data maps
// each name to its bytes (a repeated name would show twice in names but once in data).
struct Archive {
  std::vector<std::string> names;
  std::map<std::string, std::string> data;
};

// Reads every entry through libzip with a consistency check; an archive that will not open gives
// an empty Archive, so the expectations fail instead of the test crashing, and an entry that
// cannot be opened keeps st.size zero bytes.
Archive readArchive(const std::string& path) {
  Archive a;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return a;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string bytes(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      if (st.size) zip_fread(f, bytes.data(), st.size);
      zip_fclose(f);
    }
    a.names.emplace_back(st.name);
    a.data[st.name] = bytes;
  }
  zip_close(za);
  return a;
}

TEST(SupportBundleE2E, UnlockThenCreateFromTheMenu) {
  if (auto why = menuSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Harness h(answeringPassword("vantor-admin"));
  ASSERT_NO_FATAL_FAILURE(startForMenus(h));
  if (::testing::Test::IsSkipped()) return;
  // Made fresh in the harness's private home; the assert fails if the folder already exists.
  ASSERT_EQ(::mkdir((h.home() + "/Desktop").c_str(), 0700), 0);
  // A log the bundle must pick up from the install dir; it is required below as logs/agent-go.log.
  h.writeInstallFile("logs/agent-go.log", "agent log line\n");

  Desktop desk(h);
  ASSERT_TRUE(desk.clickAdminItem()) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Admin unlocked until", 10s)) << h.diagnostics();

  // Unlocked, the menu shows Diagnostics.
  ASSERT_TRUE(desk.choose({"Diagnostics", "Create Support Bundle"})) << h.diagnostics();
  ASSERT_TRUE(h.waitForLog("Support bundle requested by user", 10s)) << h.diagnostics();

  const std::string desktop = h.home() + "/Desktop";
  std::vector<std::string> zips;
  // Waits for both the archive and the reveal call, so the checks on "open" below do not race the
  // tray.
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        zips = desktopZips(desktop);
        return !zips.empty() && !h.toolCalls("open").empty();
      },
      10s))
      << h.diagnostics();
  // One click must make exactly one bundle.
  ASSERT_EQ(zips.size(), 1u);
  const std::string path = zips[0];
  EXPECT_THAT(path, HasSubstr("/vt-support-standin-mac-"));

  // Revealed in the Finder and announced.
  auto opens = h.toolCalls("open");
  ASSERT_EQ(opens.size(), 1u);
  // The reveal is `open -R <archive>`, with the very path found on the Desktop.
  EXPECT_EQ(opens[0]["args"], Json::array({"-R", path}));
  bool announced = false;
  for (const auto& call : h.toolCalls("osascript")) {
    if (call["args"].dump().find("Support Bundle ready") != std::string::npos) announced = true;
  }
  EXPECT_TRUE(announced) << h.diagnostics();

  Archive a = readArchive(path);
  std::string listing;
  for (const auto& n : a.names) listing += n + "\n";
  // Whatever the stand-in wrote, the entries come in this order (the logs folder sorted by
  // name) and end with the manifest.
  std::vector<std::string> expected;
  // The expected list is built from what the archive holds, so optional files only fix the order;
  // required files are checked separately further down.
  for (const char* n :
       {"status.json", "netbird_status.json", "backup_progress.json", "clouddrive_status.json",
        "cloud_drive_smoke_report.json", "roaming_status.json", "tray_config.json"}) {
    if (a.data.count(n)) expected.push_back(n);
  }
  // For example logs/b.log and logs/a.log come out as logs/a.log, logs/b.log, whatever order the
  // archive stores them in.
  for (const auto& [n, bytes] : a.data) {
    if (hasPrefix(n, "logs/")) expected.push_back(n);  // std::map: ascending names
  }
  for (const char* n : {"tray.log", "tray.log.1", "manifest.txt"}) {
    if (a.data.count(n)) expected.push_back(n);
  }
  EXPECT_EQ(a.names, expected) << listing;
  for (const char* must :
       {"status.json", "tray_config.json", "logs/agent-go.log", "tray.log", "manifest.txt"}) {
    EXPECT_TRUE(a.data.count(must)) << must << " missing from\n" << listing;
  }
  EXPECT_THAT(a.data["tray_config.json"], HasSubstr("\"admin_password_hash\": \"[redacted]\""));
  EXPECT_THAT(a.data["tray.log"], HasSubstr("Support bundle requested by user"));
  EXPECT_THAT(a.data["manifest.txt"], HasSubstr("host: standin-mac\n"));
  EXPECT_THAT(a.data["manifest.txt"], HasSubstr("app: Vantor Agent Manager vtray-1.18.37\n"));
  EXPECT_THAT(a.data["manifest.txt"], HasSubstr("server: " + h.serverURL()));
  // An independent check with unzip -t: exit status 0 means every entry's data tests intact.
  EXPECT_EQ(std::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace vt::e2e
