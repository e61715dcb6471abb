/*
 * Tests reading the agent's config.json and the tray's tray_config.json from the TestApp's install
 * directory. getConfig returns the record and refreshes app.agentConfig. loadConfig only overlays
 * present fields onto that cache. loadTrayConfig replaces app.trayConfig and records a hash of the
 * applied bytes in lastTrayConfigHash. The fixture installs a capturing log sink so tests can
 * count log lines and scan them for credentials, and it reads both caches under stateMu as shared
 * state.
 */
#include "services/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "base/log.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vt {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // The previous sink is kept so TearDown can restore it; without this, later tests would keep
  // logging into this fixture's capture.
  void SetUp() override {
    log_ = std::make_shared<test::LogLines>();
    previous_ = setLogSink(log_);
  }
  void TearDown() override { setLogSink(previous_); }

  void writeConfig(const std::string& content) { t_.writeInstallFile("config.json", content); }
  void removeConfig() { std::remove(t_.install.file("config.json").c_str()); }
  void writeTrayConfig(const std::string& content) { t_.writeInstallFile("tray_config.json", content); }
  void removeTrayConfig() { std::remove(t_.install.file("tray_config.json").c_str()); }
  // Copies taken under stateMu, the lock guarding the app's shared state, so each check sees one
  // consistent record.
  TrayConfig trayConfig() {
    std::lock_guard lock(t_.app->stateMu);
    return t_.app->trayConfig;
  }
  AgentConfig cachedConfig() {
    std::lock_guard lock(t_.app->stateMu);
    return t_.app->agentConfig;
  }

  test::TestApp t_;
  std::shared_ptr<test::LogLines> log_;
  std::shared_ptr<LogSink> previous_;
};

// The trailing slash on the URL is expected back verbatim, so the readers must not normalise URLs.
const char* kFull = R"({"server_url":"https://rmm.example.com/","api_key":"k-123","hostname":"mac-01"})";
// A configuration that would apply but for its size.
const std::string kOversized = test::paddedPast(
    R"({"server_url":"https://other.example","api_key":"k-9","hostname":"mac-09"})", kAgentFileMaxBytes);

// where labels the step in failure messages.
void expectConfig(const AgentConfig& c, const std::string& url, const std::string& key,
                  const std::string& host, const std::string& where) {
  EXPECT_EQ(c.serverURL, url) << where;
  EXPECT_EQ(c.apiKey, key) << where;
  EXPECT_EQ(c.hostname, host) << where;
}

// getConfig follows the file; the copy survives only a missing file.
TEST_F(ConfigTest, GetConfigFollowsTheFile) {
  struct Step {
    const char* name;
    std::optional<std::string> content;  // nullopt: the file is removed before the call
    std::string url, key, host;
  };
  // The steps run in order on one app, so each expectation depends on the record left by the steps
  // before it. Damaged JSON, a non-object root and a zero-byte file give an empty record. A
  // wrong-typed or null value empties only its own field. A missing file and a file past the size
  // cap both return the last record.
  const std::vector<Step> steps = {
      {"no file before any read: empty record", std::nullopt, "", "", ""},
      {"full file", kFull, "https://rmm.example.com/", "k-123", "mac-01"},
      {"file briefly missing: last record", std::nullopt, "https://rmm.example.com/", "k-123", "mac-01"},
      {"empty JSON object: empty record", "{}", "", "", ""},
      {"still empty while keys are missing", R"({"other":1})", "", "", ""},
      {"keys back", kFull, "https://rmm.example.com/", "k-123", "mac-01"},
      {"damaged file: every field empty", "{\"server_url\": \"https://rmm", "", "", ""},
      {"keys back again", kFull, "https://rmm.example.com/", "k-123", "mac-01"},
      {"file past the size cap: unreadable, last record", kOversized, "https://rmm.example.com/", "k-123",
       "mac-01"},
      {"one value of the wrong type empties only that field",
       R"({"server_url":"https://a.example","api_key":42,"hostname":"mac-02"})", "https://a.example", "",
       "mac-02"},
      {"null values read as empty", R"({"server_url":null,"api_key":"k","hostname":"h"})", "", "k", "h"},
      {"a JSON array: empty record", "[1,2]", "", "", ""},
      {"zero-byte file: empty record", "", "", "", ""},
  };
  for (const auto& s : steps) {
    if (s.content)
      writeConfig(*s.content);
    else
      removeConfig();
    AgentConfig got = getConfig(*t_.app);
    expectConfig(got, s.url, s.key, s.host, s.name);
    // The cache must equal the returned record after every step, including the emptied ones, so
    // getConfig replaces the cache rather than merging into it.
    expectConfig(cachedConfig(), s.url, s.key, s.host, std::string(s.name) + " (cache)");
  }
}

// Every server call asks for the configuration: an unchanged file is not decoded again (here the
// cache is altered behind the file's back to tell a fresh decode from the kept record), a changed
// one is, and so is one unchanged for longer than a minute.
TEST_F(ConfigTest, GetConfigDecodesTheFileOnlyWhenItChanged) {
  auto writeOld = [&](const std::string& content) {
    writeConfig(content);
    // An hour back, where the file system's coarse clock can no longer hide a second write.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    // For utimensat, times[0] is the access time and times[1] the modification time; both get the
    // same backdated value.
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, t_.install.file("config.json").c_str(), times, 0), 0);
  };
  // Changing the cache behind getConfig's back shows whether the next call decoded the file: a
  // fresh decode brings back the file's hostname, and a skipped one returns "not from the file".
  auto alterCache = [&] {
    std::lock_guard lock(t_.app->stateMu);
    t_.app->agentConfig.hostname = "not from the file";
  };

  writeOld(kFull);
  expectConfig(getConfig(*t_.app), "https://rmm.example.com/", "k-123", "mac-01", "first read");
  alterCache();
  // The file is unchanged, so the cached record, altered hostname included, is returned.
  expectConfig(getConfig(*t_.app), "https://rmm.example.com/", "k-123", "not from the file", "unchanged");

  writeOld(R"({"server_url":"https://rmm.example.com/","api_key":"k-123","hostname":"mac-02"})");
  // New content means a new decode, so the hostname becomes mac-02 and the earlier alteration is
  // gone.
  expectConfig(getConfig(*t_.app), "https://rmm.example.com/", "k-123", "mac-02", "changed");

  alterCache();
  // The re-read is driven by the fake clock, not real time: after 61 seconds on t_.clock with the
  // file untouched, the expected hostname shows the file was decoded again over the altered cache.
  t_.clock.advance(std::chrono::seconds(61));
  expectConfig(getConfig(*t_.app), "https://rmm.example.com/", "k-123", "mac-02", "a minute later");
}

// loadConfig overlays what the file holds onto the cache and never clears it.
TEST_F(ConfigTest, LoadConfigOverlaysTheCache) {
  struct Step {
    const char* name;
    std::optional<std::string> content;
    std::string url, key, host;
  };
  // Unlike getConfig, loadConfig leaves the cache alone when the file is missing, damaged or
  // oversized. A field present with the right type overwrites the cached value, and a field that
  // is absent or wrongly typed keeps the cached one.
  const std::vector<Step> steps = {
      {"missing file: cache stays empty", std::nullopt, "", "", ""},
      {"full file", kFull, "https://rmm.example.com/", "k-123", "mac-01"},
      {"missing file: cache unchanged", std::nullopt, "https://rmm.example.com/", "k-123", "mac-01"},
      {"only the host name present", R"({"hostname":"mac-09"})", "https://rmm.example.com/", "k-123",
       "mac-09"},
      {"damaged file changes nothing", "{not json", "https://rmm.example.com/", "k-123", "mac-09"},
      {"file past the size cap changes nothing", kOversized, "https://rmm.example.com/", "k-123", "mac-09"},
      {"wrong type keeps that field, the others apply", R"({"server_url":false,"api_key":"k-2"})",
       "https://rmm.example.com/", "k-2", "mac-09"},
  };
  for (const auto& s : steps) {
    if (s.content)
      writeConfig(*s.content);
    else
      removeConfig();
    loadConfig(*t_.app);
    expectConfig(cachedConfig(), s.url, s.key, s.host, s.name);
  }
}

TEST_F(ConfigTest, NeitherCallLogsTheCredentials) {
  writeConfig(R"({"server_url":"https://rmm.example.com","api_key":"secret-key-77","hostname":"mac"})");
  loadConfig(*t_.app);
  (void)getConfig(*t_.app);
  // The second file has a numeric api_key, the wrong-type case that may be logged. The check then
  // scans every captured line for the earlier key text.
  writeConfig(R"({"server_url":"https://rmm.example.com","api_key":7})");
  (void)getConfig(*t_.app);
  for (const auto& line : log_->lines()) EXPECT_EQ(line.find("secret-key-77"), std::string::npos) << line;
}

// hide_exit_for_users set to true and a one-entry visibility map make each field distinguishable
// from an empty TrayConfig.
const char* kPolicy =
    R"({"admin_password_hash":"AB12","hide_exit_for_users":true,"builtin_visibility":{"hide_about":true},"pulled_at":"2026-12-01T10:00:00Z"})";

// loadTrayConfig applies each distinct content once; bad content is logged once and loses nothing.
TEST_F(ConfigTest, TrayConfigAppliesEachDistinctContentOnce) {
  // badType pairs a valid new hash with a string where a boolean belongs. The steps expect the
  // hash not to apply either, so a type error rejects the whole content.
  const std::string badType = R"({"admin_password_hash":"CD34","hide_exit_for_users":"yes"})";
  const std::string fixed = R"({"admin_password_hash":"CD34","hide_exit_for_users":false})";
  struct Step {
    const char* name;
    std::optional<std::string> content;
    std::string wantHash;
    bool wantHide;
    int wantParseLogs;  // "Failed to parse" lines so far
  };
  // The steps share one app and one log capture, so wantParseLogs is cumulative. Bytes identical
  // to the last content seen, good or bad, are neither reapplied nor logged again. A removed file
  // keeps the last applied policy, and a file past the cap is treated like a missing one, with no
  // log line.
  const std::vector<Step> steps = {
      {"no file: empty policy, silent", std::nullopt, "", false, 0},
      {"first policy", kPolicy, "AB12", true, 0},
      {"same bytes again (new file time)", kPolicy, "AB12", true, 0},
      {"text where a boolean belongs: logged, policy kept", badType, "AB12", true, 1},
      {"the same bad bytes: not logged again", badType, "AB12", true, 1},
      {"file removed: last policy stays", std::nullopt, "AB12", true, 1},
      {"fixed value applies", fixed, "CD34", false, 1},
      {"damaged JSON: logged once, policy kept", "{\"admin_password_hash\":", "CD34", false, 2},
      {"another distinct bad content is logged", "[]", "CD34", false, 3},
      {"the earlier good content applies again", kPolicy, "AB12", true, 3},
      {"a policy past the size cap: unreadable, silent, policy kept",
       test::paddedPast(fixed, kAgentFileMaxBytes), "AB12", true, 3},
  };
  for (const auto& s : steps) {
    if (s.content)
      writeTrayConfig(*s.content);
    else
      removeTrayConfig();
    loadTrayConfig(*t_.app);
    TrayConfig got = trayConfig();
    EXPECT_EQ(got.adminPasswordHash, s.wantHash) << s.name;
    EXPECT_EQ(got.hideExitForUsers, s.wantHide) << s.name;
    // Counts captured log lines with this text, whatever parse detail follows it.
    EXPECT_EQ(log_->count("Failed to parse tray_config.json: "), s.wantParseLogs) << s.name;
  }
}

TEST_F(ConfigTest, TrayConfigFieldsAndDigest) {
  writeTrayConfig(kPolicy);
  loadTrayConfig(*t_.app);
  TrayConfig got = trayConfig();
  // builtinVisibility is optional: it is present here because kPolicy supplies a map.
  ASSERT_TRUE(got.builtinVisibility.has_value());
  EXPECT_EQ(got.builtinVisibility->at("hide_about"), true);
  EXPECT_EQ(got.pulledAt, "2026-12-01T10:00:00Z");
  // Lower-case hexadecimal SHA-256 of the bytes.
  EXPECT_EQ(t_.app->lastTrayConfigHash.size(), 64u);
  for (char c : t_.app->lastTrayConfigHash) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

  struct Case {
    const char* name;
    const char* content;
    bool wantMap;
  };
  // None of these contents sets hide_exit_for_users, so it must read false. This shows each load
  // replaces the whole TrayConfig rather than keeping kPolicy's true.
  const Case cases[] = {
      {"null visibility map: no switches", R"({"builtin_visibility":null,"admin_password_hash":"x"})", false},
      {"absent visibility map", R"({"admin_password_hash":"y"})", false},
      {"empty visibility map", R"({"builtin_visibility":{},"admin_password_hash":"z"})", true},
  };
  for (const auto& c : cases) {
    writeTrayConfig(c.content);
    loadTrayConfig(*t_.app);
    got = trayConfig();
    // No case may leave a non-empty map, so kPolicy's hide_about entry must not survive. An absent
    // or null map gives no value at all, while {} gives a present but empty map.
    EXPECT_EQ(got.builtinVisibility.has_value() && !got.builtinVisibility->empty(), false) << c.name;
    EXPECT_EQ(got.builtinVisibility.has_value(), c.wantMap) << c.name;
    EXPECT_FALSE(got.hideExitForUsers) << c.name;
  }
}

}  // namespace
}  // namespace vt
