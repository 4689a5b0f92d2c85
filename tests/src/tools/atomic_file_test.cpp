// Files replaced in one step: the content and mode of a written file, what a
// failed write leaves (the old content, no temporary), and which leftovers
// of a killed writer are removed (only the writer's own temporaries).
#include "src/tools/atomic_file.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/atomic_file_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~Dir() {
    umount2(root_.c_str(), MNT_DETACH);
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  std::string path(const std::string &name) const { return root_ + "/" + name; }
  // The names in the directory.
  std::set<std::string> names() const {
    std::set<std::string> out;
    if (DIR *d = opendir(root_.c_str())) {
      while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
      closedir(d);
    }
    return out;
  }

 private:
  std::string root_;
};

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const std::string &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

int refuse(FILE *fp, void *) {
  fputs("half", fp);
  errno = ENOSPC;
  return 0;
}

TEST(AtomicFile, ReplacesWholeOwnerOnlyAndLeavesNoTemporary) {
  Dir dir;
  const std::string p = dir.path("index.ivf");
  put(p, "old content");
  const mode_t mask = umask(0);
  EXPECT_EQ(atomic_file_write_bytes(p.c_str(), "new", 3, ATOMIC_FILE_SYNC_DIR), 1);
  umask(mask);
  EXPECT_EQ(slurp(p), "new");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.names(), std::set<std::string>{"index.ivf"});
}

// Every failure leaves path as it was and removes the temporary: a writer
// that fails, a device that is full at the flush, a missing directory.
TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  Dir dir;
  const std::string p = dir.path("index.ivf");
  put(p, "old content");
  errno = 0;
  EXPECT_EQ(atomic_file_write(p.c_str(), refuse, nullptr, 0), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(slurp(p), "old content");
  EXPECT_EQ(dir.names(), std::set<std::string>{"index.ivf"});

  errno = 0;
  EXPECT_EQ(atomic_file_write_bytes(dir.path("none/x").c_str(), "x", 1, 0), 0);
  EXPECT_EQ(errno, ENOENT);

  // A full file system: the bytes do not fit in a 64 KiB tmpfs.
  const std::string small = dir.path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
  const std::string q = small + "/index.ivf";
  put(q, "old content");
  const std::string big(1 << 20, 'x');
  errno = 0;
  EXPECT_EQ(atomic_file_write_bytes(q.c_str(), big.data(), big.size(), 0), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(slurp(q), "old content");
  DIR *d = opendir(small.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent *e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1) << "the temporary is removed";
}

// Only "<name>." followed by six letters or digits, a regular file of this
// user, goes; look-alikes, links and directories stay.
TEST(AtomicFile, RemovesOnlyItsOwnStaleTemporaries) {
  Dir dir;
  const std::string p = dir.path("index.ivf");
  put(p, "the copy");
  put(dir.path("index.ivf.Ab3x9Z"), "12345");
  put(dir.path("index.ivf.000000"), "123");
  const char *kept[] = {"index.ivf.Ab3x9",   "index.ivf.Ab3x9Z7", "index.ivf.Ab-x9Z", "index.ivfAb3x9Z",
                        "other.ivf.Ab3x9Z",  "xindex.ivf.Ab3x9Z", "index.ivf.Ab3x9Z.bak"};
  for (const char *name : kept) put(dir.path(name), "keep");
  put(dir.path("target"), "the target");
  ASSERT_EQ(symlink(dir.path("target").c_str(), dir.path("index.ivf.Lnk123").c_str()), 0);
  ASSERT_EQ(symlink(dir.path("gone").c_str(), dir.path("index.ivf.Dgl123").c_str()), 0);
  ASSERT_EQ(mkdir(dir.path("index.ivf.Dir123").c_str(), 0700), 0);
  std::set<std::string> expected = dir.names();
  expected.erase("index.ivf.Ab3x9Z");
  expected.erase("index.ivf.000000");

  long long bytes = -1;
  EXPECT_EQ(atomic_file_remove_stale(p.c_str(), &bytes), 2);
  EXPECT_EQ(bytes, 8);
  EXPECT_EQ(dir.names(), expected);
  EXPECT_EQ(slurp(dir.path("target")), "the target");
  EXPECT_EQ(slurp(p), "the copy");
  EXPECT_EQ(atomic_file_remove_stale(p.c_str(), nullptr), 0);
}

}  // namespace
