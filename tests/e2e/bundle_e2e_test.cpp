// The real tray under Xvfb: unlock admin mode from the menu, click Create Support Bundle, and
// find the archive on the Desktop with the expected entries. Menus are driven with xdotool inside
// the harness's network namespace (the X server's socket lives there).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/textfmt.h"
#include "e2e/harness.h"

namespace vt::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs a command and returns its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// xdotool on the harness's display, inside its network namespace.
class Desktop {
 public:
  explicit Desktop(const Harness& h)
      : xdo_("nsenter --net=/proc/" + std::to_string(h.trayPid()) + "/ns/net env DISPLAY=" + h.display() +
             " xdotool ") {}

  std::string run(const std::string& args) const { return capture(xdo_ + args + " 2>/dev/null"); }
  size_t visibleTrayWindows() const {
    std::string out = run("search --onlyvisible --classname vt-tray");
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  // Clicks the status item and waits until its menu is up.
  bool openMenu() const {
    std::string ids = trimSpace(run("search --classname vt-tray"));
    if (ids.empty()) return false;
    const std::string icon = ids.substr(ids.rfind('\n') == std::string::npos ? 0 : ids.rfind('\n') + 1);
    const size_t before = visibleTrayWindows();
    run("mousemove --window " + icon + " 11 11 click 1");
    return Harness::waitFor([&] { return visibleTrayWindows() > before; }, 5s);
  }
  void keys(const std::string& keys) const { run("key --delay 120 " + keys); }

 private:
  std::string xdo_;
};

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

struct Archive {
  std::vector<std::string> names;
  std::map<std::string, std::string> data;
};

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
  if (auto why = Harness::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!onPath("xdotool") || !onPath("nsenter")) GTEST_SKIP() << "xdotool or nsenter missing";
  HarnessOptions o;
  o.replies = Json::parse(
      R"({"osascript":[{"match":"with hidden answer","stdout":"button returned:OK, text returned:vantor-admin"}]})");
  Harness h(o);
  std::string err;
  ASSERT_TRUE(h.start(&err)) << err;
  if (!h.usesVirtualDisplay()) GTEST_SKIP() << "menus need the virtual display";
  // The first status refresh has run once the tray reports its health: the menu is complete.
  ASSERT_TRUE(Harness::waitFor([&] { return !h.requests("agent", "/tray-health").empty(); }, 30s))
      << h.diagnostics();
  ASSERT_EQ(::mkdir((h.home() + "/Desktop").c_str(), 0700), 0);
  h.writeInstallFile("logs/agent-go.log", "agent log line\n");

  Desktop desk(h);
  // The first item of the menu is the admin lock.
  ASSERT_TRUE(desk.openMenu()) << h.diagnostics();
  desk.keys("Down Return");
  ASSERT_TRUE(h.waitForLog("Admin unlocked until", 10s)) << h.diagnostics();

  // Unlocked, the menu ends with Diagnostics, Exit Tray and About; Create Support Bundle is the
  // last entry of Diagnostics.
  ASSERT_TRUE(Harness::waitFor([&] { return desk.visibleTrayWindows() == 1; }, 5s));
  ASSERT_TRUE(desk.openMenu()) << h.diagnostics();
  desk.keys("Up Up Up Right");
  desk.keys("Up Return");
  ASSERT_TRUE(h.waitForLog("Support bundle requested by user", 10s)) << h.diagnostics();

  const std::string desktop = h.home() + "/Desktop";
  std::vector<std::string> zips;
  ASSERT_TRUE(Harness::waitFor(
      [&] {
        zips = desktopZips(desktop);
        return !zips.empty() && !h.toolCalls("open").empty();
      },
      10s))
      << h.diagnostics();
  ASSERT_EQ(zips.size(), 1u);
  const std::string path = zips[0];
  EXPECT_THAT(path, HasSubstr("/vt-support-standin-mac-"));

  // Revealed in the Finder and announced.
  auto opens = h.toolCalls("open");
  ASSERT_EQ(opens.size(), 1u);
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
  for (const char* n :
       {"status.json", "netbird_status.json", "backup_progress.json", "clouddrive_status.json",
        "cloud_drive_smoke_report.json", "roaming_status.json", "tray_config.json"}) {
    if (a.data.count(n)) expected.push_back(n);
  }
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
  EXPECT_EQ(std::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace vt::e2e
