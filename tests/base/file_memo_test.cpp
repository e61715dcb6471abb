#include "base/file_memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/fakes.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Sets a file's modification time an hour back (plus `offsetNs`), where the coarse steps of the
// file system's clock can no longer hide a write.
void ageFile(const std::string& path, long offsetNs = 0) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[0].tv_nsec = offsetNs;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Memo {
  FileMemo<std::string> memo;
  int decodes = 0;
  std::string get(const std::string& path, MonoTime now) {
    return memo.get(path, kAgentFileMaxBytes, now, [this](const std::optional<std::string>& text) {
      ++decodes;
      return text.value_or("<none>");
    });
  }
};

const MonoTime t0 = MonoTime{} + 1h;

// Every way a file can change is seen at the next read, even when a change leaves size and
// modification time exactly as they were.
TEST(FileMemo, SeesEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> change;
    std::string want;
  } cases[] = {
      {"rewritten in place, same size, time restored to another nanosecond",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(writeFile(p, "bbbb", 0644), "");
         ageFile(p, 1);
       },
       "bbbb"},
      {"replaced by rename, same size and time",
       [](const std::string& p, const std::string& dir) {
         const std::string other = dir + "/other";
         ASSERT_EQ(writeFile(other, "cccc", 0644), "");
         ageFile(other);
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       },
       "cccc"},
      {"grown, time restored",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(writeFile(p, "aaaaa", 0644), "");
         ageFile(p);
       },
       "aaaaa"},
      {"removed", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); }, "<none>"},
      {"rewritten just now, same size",
       [](const std::string& p, const std::string&) { ASSERT_EQ(writeFile(p, "dddd", 0644), ""); }, "dddd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.path() + "/f.json";
    ASSERT_EQ(writeFile(path, "aaaa", 0644), "");
    ageFile(path);
    Memo m;
    EXPECT_EQ(m.get(path, t0), "aaaa");
    EXPECT_EQ(m.get(path, t0 + 5s), "aaaa");
    EXPECT_EQ(m.decodes, 1) << "an unchanged file was read again";
    c.change(path, dir.path());
    EXPECT_EQ(m.get(path, t0 + 10s), c.want);
    EXPECT_EQ(m.decodes, 2);
  }
}

TEST(FileMemo, ReadsAgainAfterAMinuteAndWhileTheFileIsFresh) {
  test::TempDir dir;
  const std::string path = dir.path() + "/f.json";
  ASSERT_EQ(writeFile(path, "old", 0644), "");
  ageFile(path);
  Memo m;
  m.get(path, t0);
  m.get(path, t0 + 59s);
  EXPECT_EQ(m.decodes, 1);
  m.get(path, t0 + 60s);
  EXPECT_EQ(m.decodes, 2) << "kept for a minute or more";

  // Just written: a second write in the same clock step would keep size and time, so every read
  // goes to the file.
  Memo fresh;
  ASSERT_EQ(writeFile(path, "new", 0644), "");
  fresh.get(path, t0);
  fresh.get(path, t0 + 1s);
  EXPECT_EQ(fresh.decodes, 2);

  // A file that is missing is looked for again every time.
  Memo missing;
  EXPECT_EQ(missing.get(dir.path() + "/none", t0), "<none>");
  EXPECT_EQ(missing.get(dir.path() + "/none", t0 + 1s), "<none>");
  EXPECT_EQ(missing.decodes, 2);
}

}  // namespace
}  // namespace vt
