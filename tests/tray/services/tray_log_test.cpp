/*
 * Exercises the tray's size-capped log writer. newTrayLogWriter creates missing directories, opens
 * the file and sets a cap of whole MiB, never below one, cutting an oversized file down to its
 * tail. Each write first moves a file that would pass the cap to ".1", then starts a new one. The
 * writer also serves as the LogSink behind logf, logLine and logLastLine. Each test works in its
 * own TempDir and checks results through size(), maxBytes() and the bytes read back with slurp.
 */
#include "services/tray_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/fakes.h"
#include "support/files.h"

namespace vt {
namespace {

using test::exists;
using test::slurp;

// Caps are given to newTrayLogWriter in MiB and reported by maxBytes() in bytes, so expectations
// are multiples of this.
constexpr int64_t MiB = 1024 * 1024;

// Distinct bytes so that a cut at the wrong offset shows.
std::string pattern(size_t n) {
  // Each position gets a letter from (i*7 + i/26) % 26: i=0 gives 'a', i=1 gives 'h', i=26 gives
  // (182+1)%26=1, so 'b'. Tails taken at different offsets therefore differ.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Writes with a fresh error_code, reports any error with its message as a test failure, and
// returns the byte count so callers can check it.
size_t writeOk(TrayLogWriter& w, std::string_view data) {
  std::error_code ec;
  size_t n = w.write(data, ec);
  EXPECT_FALSE(ec) << ec.message();
  return n;
}

TEST(TrayLogOpen, CreatesDirectoryAndFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/logs/deeper/tray.log";
  // A cap of 5 becomes 5 * MiB bytes. The two missing directory levels must be created on the way.
  auto r = newTrayLogWriter(path, 5);
  ASSERT_TRUE(r.writer) << r.text;
  EXPECT_EQ(r.writer->maxBytes(), 5 * MiB);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/logs/deeper").c_str(), &st), 0);
  // Only the permission bits are compared; the mask drops the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Without a home directory the log lies in the install directory, where somebody may have put a
// link in its place: the log is not opened through it, and the linked file stays as it was.
TEST(TrayLogOpen, LinkInTheLogsPlaceIsNotWrittenThrough) {
  test::TempDir dir;
  const std::string victim = dir.write("victim", "precious");
  const std::string path = dir.file("tray.log");
  // The log's path is a symlink to another file: opening must give no writer, and the target's
  // bytes must stay untouched.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto r = newTrayLogWriter(path, 1);
  EXPECT_FALSE(r.writer);
  EXPECT_EQ(slurp(victim), "precious");
}

TEST(TrayLogOpen, CapAtLeastOneMiB) {
  test::TempDir dir;
  // Zero and negative caps are raised to 1 MiB; a cap of 1 stays as it is.
  for (int mb : {0, -3, 1}) {
    auto r = newTrayLogWriter(dir.file("tray.log"), mb);
    ASSERT_TRUE(r.writer);
    EXPECT_EQ(r.writer->maxBytes(), MiB) << mb;
  }
}

// A 6 MiB file under a 5 MiB cap keeps its last 5 MiB. The existing ".1" is left alone, so
// trimming at open is not a rotation.
TEST(TrayLogOpen, OversizedFileCutToItsTail) {
  test::TempDir dir;
  const std::string content = pattern(6 * MiB);
  const std::string path = dir.write("tray.log", content);
  dir.write("tray.log.1", "older");
  auto r = newTrayLogWriter(path, 5);
  ASSERT_TRUE(r.writer) << r.text;
  EXPECT_EQ(r.writer->size(), 5 * MiB);
  const std::string kept = slurp(path);
  ASSERT_EQ(kept.size(), static_cast<size_t>(5 * MiB));
  EXPECT_TRUE(kept == content.substr(content.size() - 5 * MiB));
  EXPECT_EQ(slurp(dir.file("tray.log.1")), "older");
}

// A file exactly at the cap is opened unchanged. The first 2-byte write would pass it, so the
// whole MiB moves to ".1" first and the new file holds only "x\n", size 2.
TEST(TrayLogOpen, FileAtCapIsKeptThenRotatedByFirstWrite) {
  test::TempDir dir;
  const std::string content = pattern(MiB);
  const std::string path = dir.write("tray.log", content);
  auto r = newTrayLogWriter(path, 1);
  ASSERT_TRUE(r.writer);
  EXPECT_EQ(r.writer->size(), MiB);
  EXPECT_EQ(writeOk(*r.writer, "x\n"), 2u);
  EXPECT_TRUE(slurp(dir.file("tray.log.1")) == content);
  EXPECT_EQ(slurp(path), "x\n");
  EXPECT_EQ(r.writer->size(), 2);
}

// MiB-10 plus 10 bytes lands exactly on the cap without rotating. The next 10 bytes would make
// MiB+10, so rotation happens first and replaces the older ".1".
TEST(TrayLogWrite, RotatesOnlyPastTheCap) {
  test::TempDir dir;
  const std::string path = dir.file("tray.log");
  dir.write("tray.log.1", "generation to be replaced");
  auto r = newTrayLogWriter(path, 1);
  ASSERT_TRUE(r.writer);
  TrayLogWriter& w = *r.writer;

  const std::string first = pattern(MiB - 10);
  writeOk(w, first);
  writeOk(w, "0123456789");  // exactly the cap: no rotation
  EXPECT_EQ(w.size(), MiB);
  EXPECT_EQ(slurp(dir.file("tray.log.1")), "generation to be replaced");

  writeOk(w, "next line\n");  // one byte over: rotation first, the line opens the new file
  EXPECT_EQ(slurp(path), "next line\n");
  EXPECT_TRUE(slurp(dir.file("tray.log.1")) == first + "0123456789");
  EXPECT_EQ(w.size(), 10);
}

// With nothing in the file, a write of MiB+100 bytes is still taken whole and no ".1" is made.
TEST(TrayLogWrite, OversizedWriteIntoEmptyFileIsWhole) {
  test::TempDir dir;
  auto r = newTrayLogWriter(dir.file("tray.log"), 1);
  ASSERT_TRUE(r.writer);
  const std::string big = pattern(MiB + 100);
  EXPECT_EQ(writeOk(*r.writer, big), big.size());
  EXPECT_FALSE(exists(dir.file("tray.log.1")));
  EXPECT_EQ(slurp(dir.file("tray.log")).size(), big.size());
}

// After the file is deleted from outside at a full MiB, the next write still triggers rotation.
// Nothing is left to move, so no ".1" appears, the new file holds only the line and size()
// restarts at 6.
TEST(TrayLogWrite, RotationAfterOutsideDeleteStartsFresh) {
  test::TempDir dir;
  const std::string path = dir.file("tray.log");
  auto r = newTrayLogWriter(path, 1);
  ASSERT_TRUE(r.writer);
  writeOk(*r.writer, pattern(MiB));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeOk(*r.writer, "after\n");
  EXPECT_EQ(slurp(path), "after\n");
  EXPECT_EQ(r.writer->size(), 6);
  EXPECT_FALSE(exists(dir.file("tray.log.1")));
}

// close() returns a false value on success and a true one on failure. A write after close reports
// 0 bytes with an error set and puts nothing in the file.
TEST(TrayLogWrite, ClosedWriterFails) {
  test::TempDir dir;
  auto r = newTrayLogWriter(dir.file("tray.log"), 1);
  ASSERT_TRUE(r.writer);
  EXPECT_FALSE(r.writer->close());
  std::error_code ec;
  EXPECT_EQ(r.writer->write("lost\n", ec), 0u);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(r.writer->close()) << "a second close fails";
  EXPECT_EQ(slurp(dir.file("tray.log")), "");
}

// Eight threads write through the LogSink interface. Every line read back from both files must end
// with the full 400-byte body, and the total must be exactly 4000, so no line is split, mixed or
// lost across the rotation.
TEST(TrayLogWrite, ConcurrentLinesNeverInterleave) {
  test::TempDir dir;
  const std::string path = dir.file("tray.log");
  auto r = newTrayLogWriter(path, 1);
  ASSERT_TRUE(r.writer);
  std::shared_ptr<LogSink> sink = r.writer;
  const std::string body(400, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        sink->write("t" + std::to_string(t) + " " + std::to_string(i) + " " + body + "\n");
    });
  }
  for (auto& th : threads) th.join();
  // 8 * 500 lines of ~410 bytes pass the 1 MiB cap once: both files hold whole lines only.
  size_t lines = 0;
  for (const std::string& p : {path + ".1", path}) {
    std::istringstream in(slurp(p));
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_EQ(line.compare(line.size() - body.size(), body.size(), body), 0) << line.substr(0, 40);
    }
  }
  EXPECT_EQ(lines, 4000u);
  EXPECT_LE(r.writer->size(), MiB);
}

// The file holds 5 bytes, fewer than the 100 the call is given, so the trim returns an error and
// leaves the content as it was.
TEST(TrayLogTrim, ShrunkFileIsAnError) {
  test::TempDir dir;
  const std::string path = dir.write("tray.log", "short");
  EXPECT_TRUE(trimTrayLogTail(path, 100, 10));
  EXPECT_EQ(slurp(path), "short");
}

TEST(TrayLogSink, InstalledWriterReceivesLoggerLines) {
  test::TempDir dir;
  auto r = newTrayLogWriter(dir.file("tray.log"), 1);
  ASSERT_TRUE(r.writer);
  // setLogSink returns the previous sink, which is put back afterwards so later tests log where
  // they did before.
  auto prev = setLogSink(r.writer);
  logf("hello %d", 7);
  setLogSink(prev);
  const std::string text = slurp(dir.file("tray.log"));
  // "yyyy/mm/dd hh:mm:ss hello 7\n"
  EXPECT_THAT(text,
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello 7\n"));
}

// The line that ends the log is the file's last, however many threads are still logging; their
// later lines go to standard error.
TEST(TrayLogSink, LastLineStaysLastWhileOthersLog) {
  test::TempDir dir;
  auto r = newTrayLogWriter(dir.file("tray.log"), 1);
  ASSERT_TRUE(r.writer);
  auto prev = setLogSink(r.writer);
  std::atomic<bool> ended{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!ended.load()) {
        logLine("busy");
        ++written;
      }
    });
  }
  while (written.load() < 100) std::this_thread::yield();
  // Four threads are still calling logLine at this point.
  logLastLine("the end");
  // The count is taken after logLastLine returns. The test then waits for at least eight more
  // logLine calls, so lines after the last one have surely been attempted before the file is
  // checked.
  const int atTheEnd = written.load();
  while (written.load() < atTheEnd + 8) std::this_thread::yield();
  ended = true;
  for (auto& th : threads) th.join();
  setLogSink(prev);
  const std::string text = slurp(dir.file("tray.log"));
  EXPECT_THAT(text, ::testing::EndsWith(" the end\n"));
}

}  // namespace
}  // namespace vt
