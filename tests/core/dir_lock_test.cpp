// The directory lock: one holder at a time, a plain lock file of mode 0644,
// never a symbolic link in its place, and error lines naming the directory.
#include "core/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace vimo4 {
namespace {

using vimo4_test::ScratchDir;

TEST(DirLock, OneHolderAtATime) {
  ScratchDir dir;
  DirLock first, second;
  std::string error;
  mode_t old = umask(077);
  ASSERT_TRUE(first.acquire(dir.path(), error)) << error;
  umask(old);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.directory(), dir.path());
  EXPECT_TRUE(first.acquire(dir.path(), error));  // already held by this object
  struct stat st;
  ASSERT_EQ(lstat(DirLock::filePath(dir.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);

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

}  // namespace
}  // namespace vimo4
