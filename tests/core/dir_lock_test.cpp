// The directory lock: one holder at a time, a plain lock file of mode 0600,
// never a symbolic link in its place, no directory that another user owns or
// that group or others can write, and error lines naming the directory.
#include "core/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace vimo4 {
namespace {

using vimo4_test::ScratchDir;

TEST(DirLock, OneHolderAtATime) {
  ScratchDir dir;
  DirLock first, second;
  std::string error;
  mode_t old = umask(0);
  ASSERT_TRUE(first.acquire(dir.path(), error)) << error;
  umask(old);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.directory(), dir.path());
  EXPECT_TRUE(first.acquire(dir.path(), error));  // already held by this object
  struct stat st;
  ASSERT_EQ(lstat(DirLock::filePath(dir.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_FALSE(second.acquire(dir.path(), error));
  EXPECT_EQ(error, "Directory `" + dir.path() + "' is in use by another process");
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_TRUE(second.acquire(dir.path(), error)) << error;
}

TEST(DirLock, RefusedCases) {
  ScratchDir dir, outside;
  const struct {
    const char* what;
    std::string directory;
    std::string setUp;  // a symbolic link made at the lock file's place
  } cases[] = {
      {"missing directory", dir.file("missing"), ""},
      {"link in place of the lock file", dir.path(), outside.file("target")},
  };
  for (const auto& c : cases) {
    if (!c.setUp.empty()) {
      std::ofstream(c.setUp) << "keep";
      ASSERT_EQ(symlink(c.setUp.c_str(), DirLock::filePath(c.directory).c_str()), 0);
    }
    DirLock lock;
    std::string error;
    EXPECT_FALSE(lock.acquire(c.directory, error)) << c.what;
    EXPECT_NE(error.find("`" + c.directory + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    if (!c.setUp.empty()) {
      std::ifstream in(c.setUp);
      std::string text;
      in >> text;
      EXPECT_EQ(text, "keep");
    }
  }
}

// A directory is taken only when it belongs to the user running the program
// and neither group nor others can write it; a refused one is left exactly
// as it was (no lock file made).
TEST(DirLock, OnlyOwnerOnlyDirectories) {
  const struct {
    const char* what;
    mode_t mode;
    bool otherOwner;  // chown to another user (needs root)
    const char* refusal;  // empty: taken
  } cases[] = {
      {"owner only", 0700, false, ""},
      {"readable by all", 0755, false, ""},
      {"sticky, owner only", 01700, false, ""},
      {"writable by all", 0777, false, "can be written by group or others (mode 0777)"},
      {"writable by the group", 0770, false, "can be written by group or others (mode 0770)"},
      {"writable by others", 0703, false, "can be written by group or others (mode 0703)"},
      {"sticky and writable by all", 01777, false, "can be written by group or others (mode 1777)"},
      {"another user's", 0700, true, "belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && geteuid() != 0) {
      // Only root can give a directory away; the other rows still run.
      std::cout << "[  SKIPPED ] row \"" << c.what << "\": chown needs root\n";
      continue;
    }
    ScratchDir scratch;
    const std::string dir = scratch.file("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    DirLock lock;
    std::string error;
    const bool taken = lock.acquire(dir, error);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(taken) << error;
      continue;
    }
    EXPECT_FALSE(taken);
    EXPECT_EQ(error.find("Directory `" + dir + "' "), 0u) << error;
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    struct stat st;
    EXPECT_NE(lstat(DirLock::filePath(dir).c_str(), &st), 0) << "a lock file was made";
  }
}

}  // namespace
}  // namespace vimo4
