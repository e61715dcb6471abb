/*
 * Tests ReadStatusFile on one file per case in a temporary directory. Failures split into two
 * prefixes: "unreadable" for a missing or oversized file and "unparseable" for bad JSON or wrong
 * field types, each followed by the cause and leaving the status empty. Decoding ignores unknown
 * fields, takes a null string field as empty, and accepts a file holding only null.
 */
#include "localctl/status.h"

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/textfmt.h"
#include "support/fakes.h"
#include "support/files.h"

namespace localctl {
namespace {

TEST(ReadStatusFile, Errors) {
  vt::test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string prefix;
  };
  // An empty file counts as unparseable, not unreadable. An oversized file is valid JSON yet
  // reported as unreadable, so the size cap is applied while reading, before any parsing.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "status file unreadable: "},
      {"a JSON array", "[1,2]", "status file unparseable: "},
      {"empty file", "", "status file unparseable: "},
      {"not JSON", "<html>", "status file unparseable: "},
      {"wrong type", R"({"connected":"yes"})", "status file unparseable: "},
      {"fraction into an integer", R"({"pid":1.5})", "status file unparseable: "},
      {"past the size cap", vt::test::paddedPast(R"({"hostname":"mac"})", vt::kAgentFileMaxBytes),
       "status file unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".json");
    // For the missing-file case only the path is built and nothing is written.
    if (c.content) dir.write(std::string(c.name) + ".json", *c.content);
    StatusFileResult r = ReadStatusFile(path);
    EXPECT_TRUE(vt::hasPrefix(r.error, c.prefix)) << r.error;
    EXPECT_GT(r.error.size(), c.prefix.size()) << "the cause is kept";
    EXPECT_EQ(r.status.hostname, "");
  }
}

// A null agent_version decodes to an empty string, and the unknown nested object is skipped
// without error.
TEST(ReadStatusFile, LenientDecode) {
  vt::test::TempDir dir;
  std::string path =
      dir.write("status.json", R"({"hostname":"mac-01","server_url":"https://s","connected":true,
      "uptime_seconds":42,"pid":7,"agent_version":null,"unknown":{"x":1}})");
  StatusFileResult r = ReadStatusFile(path);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status.hostname, "mac-01");
  EXPECT_EQ(r.status.serverURL, "https://s");
  EXPECT_TRUE(r.status.connected);
  EXPECT_EQ(r.status.uptimeSeconds, 42);
  EXPECT_EQ(r.status.pid, 7);
  EXPECT_EQ(r.status.agentVersion, "");

  ASSERT_TRUE(ReadStatusFile(dir.write("null.json", "null")).ok());
}

}  // namespace
}  // namespace localctl
