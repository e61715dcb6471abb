#include "localctl/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/fileutil.h"
#include "base/textfmt.h"
#include "support/fakes.h"
#include "support/pattern.h"

namespace localctl {
namespace {

using vt::test::TempDir;

struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
};

// Reads every entry back with libzip, in archive order.
std::vector<Entry> readArchive(const std::string& path) {
  std::vector<Entry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    ADD_FAILURE() << "cannot open " << path << ": " << err;
    return out;
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    e.data.resize(st.size);
    if (st.size) zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

class BundleTest : public ::testing::Test {
 protected:
  TempDir install, home, out;
  Host host() {
    Host h;
    h.env = [this](const std::string& name) -> std::string {
      if (name == "HOME") return homeEnv;
      if (name == "TMPDIR") return tmpEnv;
      return {};
    };
    return h;
  }
  std::string homeEnv = home.path();
  std::string tmpEnv;

  SupportBundleOptions opts() {
    SupportBundleOptions o;
    o.InstallDir = install.path();
    o.OutputDir = out.path();
    return o;
  }
};

TEST_F(BundleTest, EntriesInOrderRedactedAndDeflated) {
  for (const char* f : {"roaming_status.json", "status.json", "netbird_status.json", "backup_progress.json",
                        "clouddrive_status.json", "cloud_drive_smoke_report.json"}) {
    install.write(f, std::string("{\"file\":\"") + f + "\"}\n");
  }
  install.write(
      "tray_config.json",
      R"({"pulled_at":"x","admin_password_hash":"$2a$10$abc","builtin_visibility":{"b":true,"a":false}})");
  install.write("logs/b.log", "bbb");
  install.write("logs/a.log", "aaa");
  install.write("logs/sub/inner.log", "no");
  std::string trayLog = home.write(".vt-agent/tray.log", "tray now");
  home.write(".vt-agent/tray.log.1", "tray before");
  SupportBundleOptions o = opts();
  o.Hostname = "mac-01";
  o.ServerURL = "https://mgmt.example.com";
  o.AppVersion = "tray-1.18.37";
  o.TrayLogPath = trayLog;

  BundleResult r = CreateSupportBundle(o, host());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.message, "Saved to " + r.path);
  auto entries = readArchive(r.path);
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"status.json", "netbird_status.json", "backup_progress.json",
                                      "clouddrive_status.json", "cloud_drive_smoke_report.json",
                                      "roaming_status.json", "tray_config.json", "logs/a.log", "logs/b.log",
                                      "tray.log", "tray.log.1", "manifest.txt"}));
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  EXPECT_EQ(find(entries, "status.json")->data, "{\"file\":\"status.json\"}\n");
  EXPECT_EQ(find(entries, "tray_config.json")->data,
            "{\n  \"admin_password_hash\": \"[redacted]\",\n  \"builtin_visibility\": {\n    \"a\": false,\n"
            "    \"b\": true\n  },\n  \"pulled_at\": \"x\"\n}");
  EXPECT_EQ(find(entries, "tray.log.1")->data, "tray before");

  const std::string manifest = find(entries, "manifest.txt")->data;
  EXPECT_TRUE(vt::test::fullMatch(
      manifest,
      "Vantor support bundle\nhost: mac-01\napp: Vantor Agent Manager vtray-1[.]18[.]37\n"
      "server: https://mgmt[.]example[.]com\ngenerated: "
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\n"
      "os: darwin/amd64\n"))
      << manifest;

  // Entries carry no modification time: the DOS date and time fields are zero in every header.
  auto raw = vt::readFile(r.path);
  ASSERT_TRUE(raw);
  size_t headers = 0;
  for (size_t pos = 0; (pos = raw->find("PK\x03\x04", pos)) != std::string::npos; pos += 4) {
    ++headers;
    EXPECT_EQ(raw->substr(pos + 10, 4), std::string(4, '\0')) << "local header " << headers;
  }
  EXPECT_EQ(headers, entries.size());

  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tq '" + r.path + "' >/dev/null").c_str()), 0);
  }
}

TEST_F(BundleTest, LogsArriveWholeAndOnlyFilesCount) {
  // Many chunks' worth of log: it arrives whole, also through a link.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "2026/12/12 10:00:00 line " + std::to_string(i) + "\n";
  const std::string bigPath = install.write("logs/big.log", big);
  ASSERT_EQ(::symlink(bigPath.c_str(), (install.path() + "/logs/link.log").c_str()), 0);
  // A named pipe among the logs: reading it would never end, so it is left out.
  ASSERT_EQ(::mkfifo((install.path() + "/logs/pipe.log").c_str(), 0600), 0);

  BundleResult r = CreateSupportBundle(opts(), host());
  ASSERT_TRUE(r.ok()) << r.error;
  auto entries = readArchive(r.path);
  EXPECT_EQ(find(entries, "logs/pipe.log"), nullptr);
  ASSERT_NE(find(entries, "logs/big.log"), nullptr);
  EXPECT_TRUE(find(entries, "logs/big.log")->data == big);
  ASSERT_NE(find(entries, "logs/link.log"), nullptr);
  EXPECT_TRUE(find(entries, "logs/link.log")->data == big);
}

TEST_F(BundleTest, FileNameAndHostFallbacks) {
  struct Case {
    const char* name;
    std::string option;
    std::optional<std::string> status;
    std::string fileHost, manifestHost;
  };
  const std::vector<Case> cases = {
      {"option trimmed and sanitised", "  my host:1 ", std::nullopt, "my_host-1", "my host:1"},
      {"slashes", "a/b\\c", std::nullopt, "a-b-c", "a/b\\c"},
      {"from status.json", "", R"({"hostname":"mac 02"})", "mac_02", "mac 02"},
      {"status.json unreadable", "", std::string("[]"), "host", "host"},
      {"nothing", "", std::nullopt, "host", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir inst, dest;
    if (c.status) inst.write("status.json", *c.status);
    SupportBundleOptions o;
    o.InstallDir = inst.path();
    o.OutputDir = dest.path();
    o.Hostname = c.option;
    BundleResult r = CreateSupportBundle(o, host());
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string base = std::filesystem::path(r.path).filename().string();
    const std::string prefix = "vt-support-" + c.fileHost + "-";
    EXPECT_EQ(base.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(vt::test::fullMatch(base.substr(std::min(base.size(), prefix.size())),
                                    "[0-9]{8}-[0-9]{6}[.]zip"))
        << base;
    EXPECT_EQ(vt::dirName(r.path), dest.path());
    auto entries = readArchive(r.path);
    const Entry* m = find(entries, "manifest.txt");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->data.find("\nhost: " + c.manifestHost + "\n"), std::string::npos) << m->data;
    EXPECT_NE(m->data.find("app: Vantor Agent Manager vunknown\n"), std::string::npos);
  }
}

TEST_F(BundleTest, TrayConfigVariantsAndMissingSources) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;  // nullopt: no entry
  };
  const std::vector<Case> cases = {
      {"no hash", R"({"hide_exit_for_users":true})", "{\n  \"hide_exit_for_users\": true\n}"},
      {"empty hash", R"({"admin_password_hash":""})", "{\n  \"admin_password_hash\": \"[redacted]\"\n}"},
      {"hash of another type", R"({"admin_password_hash":{"v":1}})",
       "{\n  \"admin_password_hash\": \"[redacted]\"\n}"},
      {"key of another case stays", R"({"Admin_Password_Hash":"x"})",
       "{\n  \"Admin_Password_Hash\": \"x\"\n}"},
      {"not JSON", "{broken", std::nullopt},
      {"an array", "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir inst, dest;
    inst.write("tray_config.json", c.content);
    SupportBundleOptions o;
    o.InstallDir = inst.path();
    o.OutputDir = dest.path();
    o.TrayLogPath = inst.file("no-tray.log");
    BundleResult r = CreateSupportBundle(o, host());
    ASSERT_TRUE(r.ok()) << r.error;
    auto entries = readArchive(r.path);
    const Entry* e = find(entries, "tray_config.json");
    if (c.want) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->data, *c.want);
      EXPECT_EQ(names(entries), (std::vector<std::string>{"tray_config.json", "manifest.txt"}));
    } else {
      EXPECT_EQ(names(entries), std::vector<std::string>{"manifest.txt"}) << "the rest is still written";
    }
  }
}

TEST_F(BundleTest, TrayLogDefaultsToHome) {
  home.write(".vt-agent/tray.log", "from home");
  SupportBundleOptions o = opts();
  BundleResult r = CreateSupportBundle(o, host());
  ASSERT_TRUE(r.ok()) << r.error;
  auto entries = readArchive(r.path);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"tray.log", "manifest.txt"}))
      << "no tray.log.1 without the file";
  EXPECT_EQ(find(entries, "tray.log")->data, "from home");
}

TEST_F(BundleTest, ServerFromConfig) {
  struct Case {
    std::string config, want;
  };
  for (const auto& c : std::vector<Case>{{R"({"server_url":"https://cfg"})", "https://cfg"},
                                         {R"({"server_url":5})", ""},
                                         {"not json", ""}}) {
    TempDir inst, dest;
    inst.write("config.json", c.config);
    SupportBundleOptions o;
    o.InstallDir = inst.path();
    o.OutputDir = dest.path();
    BundleResult r = CreateSupportBundle(o, host());
    ASSERT_TRUE(r.ok());
    EXPECT_NE(find(readArchive(r.path), "manifest.txt")->data.find("\nserver: " + c.want + "\n"),
              std::string::npos)
        << c.config;
  }
}

TEST_F(BundleTest, OutputDirMissingIsReported) {
  SupportBundleOptions o = opts();
  o.OutputDir = out.file("missing");
  BundleResult r = CreateSupportBundle(o, host());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.message, "");
  EXPECT_NE(r.error.find("no such file or directory"), std::string::npos) << r.error;
  EXPECT_FALSE(vt::pathExists(out.file("missing")));
}

TEST_F(BundleTest, DefaultOutputFolder) {
  EXPECT_EQ(defaultBundleOutDir(host()), home.path()) << "no Desktop: the home directory";
  home.write("Desktop/.keep", "");
  EXPECT_EQ(defaultBundleOutDir(host()), home.path() + "/Desktop");
  homeEnv = "";
  tmpEnv = "/var/tmp/x";
  EXPECT_EQ(defaultBundleOutDir(host()), "/var/tmp/x");
  tmpEnv = "";
  EXPECT_EQ(defaultBundleOutDir(host()), "/tmp");

  homeEnv = home.path();
  SupportBundleOptions o = opts();
  o.OutputDir = "";
  BundleResult r = CreateSupportBundle(o, host());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(vt::dirName(r.path), home.path() + "/Desktop");
}

// Without a home directory the archive goes to the shared temporary folder, where its name can be
// guessed: it lands in a private folder of its own, readable by the user alone, and nothing planted
// under that name is written through.
TEST_F(BundleTest, WithoutHomeAPrivateFolderInTheTemporaryFolder) {
  TempDir tmp;
  homeEnv = "";
  tmpEnv = tmp.path();
  const std::string victim = install.write("victim", "precious");
  const int64_t now = std::time(nullptr);
  for (int64_t at = now; at <= now + 2; ++at) {
    const std::string guessed = tmp.file("vt-support-mac-" + vt::localTimeText(at, "%Y%m%d-%H%M%S") + ".zip");
    ASSERT_EQ(::symlink(victim.c_str(), guessed.c_str()), 0);
  }
  SupportBundleOptions o = opts();
  o.OutputDir = "";
  o.Hostname = "mac";
  BundleResult r = CreateSupportBundle(o, host());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(vt::readFile(victim), "precious");
  const std::string folder = vt::dirName(r.path);
  EXPECT_EQ(vt::dirName(folder), tmp.path());
  EXPECT_TRUE(vt::test::fullMatch(folder.substr(tmp.path().size() + 1), "vt-support-.{6}"));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(r.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(find(readArchive(r.path), "manifest.txt"), nullptr);
}

TEST(SanitizeFileName, OnePass) {
  EXPECT_EQ(sanitizeFileName("a/b\\c d:e"), "a-b-c_d-e");
  EXPECT_EQ(sanitizeFileName("é.local"), "é.local");
}

}  // namespace
}  // namespace localctl
