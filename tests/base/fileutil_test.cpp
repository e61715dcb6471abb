/*
 * Tests the file helpers: lexical path cleaning and joining, plain and atomic writes with their
 * modes, bounded reads, refusal of planted links and pipes, directory creation and existence
 * queries. The small helpers here read the results back through plain system calls, so each claim
 * is checked independently of the code under test. Every test works in its own temporary
 * directory, so no test sees another's files.
 */
#include "base/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/fakes.h"

namespace vt {
namespace {

// The path is cleaned lexically, without touching the disk. Slashes collapse, "." drops out, and
// ".." removes the element before it. A ".." that has nothing left to remove stays in a relative
// path and is dropped at the root. For example, "abc/def/../../../ghi/jkl/../../../mno" becomes
// "..", then "../..", and finally "../../mno".
TEST(Paths, CleanJoinDir) {
  struct Case {
    std::string in, want;
  } cleans[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"//abc//", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/../x", "/x"},
  };
  for (const auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;

  // The joined result is cleaned as well, so "a/b" joined with "../c" gives "a/c". Empty parts are
  // skipped, and joining only empties gives "" rather than ".".
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("/home/u/", "/Library//Logs"), "/home/u/Library/Logs");
  EXPECT_EQ(joinPath("a/b", "../c"), "a/c");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("/tmp", "x", "y.json"), "/tmp/x/y.json");

  struct Case2 {
    std::string in, want;
  } dirs[] = {{"a/b", "a"}, {"a", "."},      {"/a", "/"},        {"", "."},
              {"/", "/"},   {"a/b/", "a/b"}, {"/x//y.txt", "/x"}};
  // The last element is dropped and the rest is cleaned. In "a/b/" the last element is the empty
  // one after the slash, so the result is "a/b". A bare name gives ".".
  for (const auto& c : dirs) EXPECT_EQ(dirName(c.in), c.want) << c.in;
}

// Returns the entry names in readdir order, without "." and "..". Callers sort the names before
// comparing them. A directory that cannot be opened yields an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Returns the permission bits, including the setuid, setgid and sticky bits. If stat fails, the
// zeroed struct makes the result 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The umask can only be read by setting it, so this sets it to 0 and at once puts the old value
// back.
unsigned currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

TEST(Files, WriteReadAndModes) {
  test::TempDir dir;
  const std::string p = dir.file("a.json");
  std::string err;
  // A missing file gives no value, and the error carries the system's text for the failure.
  EXPECT_EQ(readFile(p, &err), std::nullopt);
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;

  // Data with an embedded NUL must come back whole, so the length is given explicitly.
  ASSERT_EQ(writeFile(p, std::string("x\0y", 3), 0600), "");
  EXPECT_EQ(readFile(p), std::string("x\0y", 3));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_EQ(writeFile(p, "short", 0644), "");
  EXPECT_EQ(readFile(p), "short");  // truncated, not overlaid

  const std::string q = dir.file("b.json");
  ASSERT_EQ(writeFileAtomic(q, "one", 0666), "");
  // Unlike the check on the plain write above, the atomic write's mode is filtered by the process
  // umask. With a umask of 022, 0666 becomes 0644.
  EXPECT_EQ(modeOf(q), 0666u & ~currentUmask());
  ASSERT_EQ(writeFileAtomic(q, "two", 0600), "");
  EXPECT_EQ(readFile(q), "two");
  // The fourth argument names the temporary file. The listing afterwards shows that it was renamed
  // away.
  ASSERT_EQ(writeFileAtomic(q, "three", 0600, q + ".tmp"), "");
  EXPECT_EQ(readFile(q), "three");
  auto names = listDir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));  // no temporary file left
}

TEST(Files, AtomicWriteFailureLeavesNothing) {
  test::TempDir dir;
  // The target is a directory: the rename fails and the temporary file is removed.
  ASSERT_EQ(makeDirs(dir.file("target"), 0755), "");
  // Both forms fail, with the default temporary name and with a named one, and the listing then
  // shows that neither left a temporary file behind.
  EXPECT_NE(writeFileAtomic(dir.file("target"), "data", 0600), "");
  EXPECT_NE(writeFileAtomic(dir.file("target"), "data", 0600, dir.file("t.tmp")), "");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
  // A missing parent directory is an error; it is not created.
  EXPECT_NE(writeFileAtomic(dir.file("missing/x.json"), "data", 0600), "");
}

// The error names what the caller gave, not the descriptor.
TEST(Files, WriteAllReportsAFullDevice) {
  // Every write to /dev/full fails with "no space left on device", so the full error format is
  // pinned down.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeAll(fd, "x", "status.json"), "write status.json: no space left on device");
  ::close(fd);
}

// The cap is inclusive: 100 bytes read with cap 100, while 101 bytes are refused. An empty file
// with cap 0 yields an empty string, not a missing value.
TEST(Files, BoundedReadRefusesWhatIsTooLargeOrNoFile) {
  test::TempDir dir;
  const std::string fits = dir.write("fits.json", std::string(100, 'a'));
  const std::string over = dir.write("over.json", std::string(101, 'a'));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t cap;
    std::optional<std::string> want;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {fits, 100, std::string(100, 'a'), ""},
      {dir.write("empty", ""), 0, std::string(), ""},
      {over, 100, std::nullopt, "read " + over + ": file larger than 100 bytes"},
      {dir.file("missing"), 100, std::nullopt, "no such file or directory"},
      {dir.path(), 100, std::nullopt, "is a directory"},
      // A pipe in the file's place: refused at once, the open does not wait for a writer.
      {dir.file("pipe"), 100, std::nullopt, "not a regular file"},
      {"/dev/zero", 100, std::nullopt, "not a regular file"},
      // Its size says 0 and its content is longer: the read itself stops past the cap, as for a
      // file that grows between the size check and the read.
      {"/proc/self/status", 64, std::nullopt, "file larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    EXPECT_EQ(readFileBounded(c.path, c.cap, &err), c.want);
    // An empty errPart matches any text, so the error is not checked for the cases that succeed.
    EXPECT_NE(err.find(c.errPart), std::string::npos) << err;
  }
}

// Files written where others may write: a link, a pipe or a second name planted at the path is
// refused or replaced, never written through.
TEST(Files, WritesNeverGoThroughWhatWasPlanted) {
  test::TempDir dir;
  const std::string victim = dir.write("victim", "precious");
  auto untouched = [&] { return readFile(victim) == std::string("precious"); };

  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // A symbolic link at the path makes the write fail rather than be followed to the victim.
  EXPECT_NE(writeFile(link, "x", 0644), "");
  EXPECT_TRUE(untouched());

  const std::string hard = dir.file("hard");
  // A hard link is a second name for the victim's inode; writing through it is refused as well.
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  EXPECT_NE(writeFile(hard, "x", 0644), "");
  EXPECT_TRUE(untouched());

  const std::string pipe = dir.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A named pipe is refused; the write does not block waiting for a reader.
  EXPECT_NE(writeFile(pipe, "x", 0644), "");

  // The temporary file named by the caller is made afresh; a link at the target is replaced.
  const std::string target = dir.file("target.json");
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
  // The link planted at the temporary path is not written through: a fresh file takes its place,
  // and that file is renamed over the target.
  EXPECT_EQ(writeFileAtomic(target, "new", 0600, target + ".tmp"), "");
  EXPECT_EQ(readFile(target), "new");
  EXPECT_TRUE(untouched());
  const std::string linked = dir.file("linked.txt");
  ASSERT_EQ(::symlink(victim.c_str(), linked.c_str()), 0);
  // The rename replaces the link itself, so lstat finds a regular file where the link was, and the
  // victim keeps its content.
  EXPECT_EQ(writeFileAtomic(linked, "new", 0644), "");
  struct stat st {};
  ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(untouched());
}

TEST(Files, MakeDirsAndQueries) {
  test::TempDir dir;
  const std::string deep = dir.file("a/b/c");
  // Missing parent directories are made too, and calling again on an existing directory succeeds.
  ASSERT_EQ(makeDirs(deep, 0700), "");
  EXPECT_EQ(makeDirs(deep, 0700), "");  // already there
  EXPECT_TRUE(isDirectory(deep));
  // The intermediate directory "a" also gets the requested mode.
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  EXPECT_FALSE(isRegularFileOrOther(deep));
  EXPECT_TRUE(pathExists(deep));

  const std::string f = dir.file("a/file");
  ASSERT_EQ(writeFile(f, "x", 0644), "");
  EXPECT_TRUE(isRegularFileOrOther(f));
  EXPECT_FALSE(isDirectory(f));
  // A regular file in the way makes makeDirs fail, both at that path and for anything below it.
  EXPECT_NE(makeDirs(f, 0700), "");
  EXPECT_NE(makeDirs(f + "/below", 0700), "");
  EXPECT_FALSE(pathExists(dir.file("nope")));
  EXPECT_FALSE(isRegularFileOrOther(dir.file("nope")));
}

// The working directory holds real files named by blanks, so pathExists must refuse blank paths by
// itself, not merely because the lookup fails.
TEST(Files, BlankPathNeverExists) {
  // Files named by blanks only, in the working folder: a blank path still names nothing.
  test::TempDir dir;
  for (const char* name : {" ", "  ", "\t"}) ASSERT_EQ(writeFile(dir.file(name), "x", 0644), "");
  // getcwd with a null buffer allocates the string, which is freed after the directory is
  // restored.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* blank : {"", " ", "  ", "\t", " \n "})
    EXPECT_FALSE(pathExists(blank)) << "\"" << blank << "\"";
  // A name that only starts with a blank is looked up exactly as given, so it is missing until a
  // file " x" is made.
  EXPECT_FALSE(pathExists(" x")) << "looked up as passed, untrimmed";
  ASSERT_EQ(writeFile(dir.file(" x"), "x", 0644), "");
  EXPECT_TRUE(pathExists(" x"));
  EXPECT_TRUE(pathExists("."));
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
}

}  // namespace
}  // namespace vt
