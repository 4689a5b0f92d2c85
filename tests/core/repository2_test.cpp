// The working store: its file layout, numbering, creation and emptying (never
// through a symbolic link), its lock against a second process, directory
// modes, and the codebook it holds.
#include "core/repository2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/dir_lock.h"
#include "core/ivf.h"
#include "tests/support/engine_fixture.h"

namespace vimo4 {
namespace {

using vimo4_test::ScratchDir;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A store at dir/sub (by default dir/store, where the engine configuration
// puts it); the constructor makes no directory.
struct Store {
  ScratchDir dir;
  std::unique_ptr<Config2> config = vimo4_test::makeEngineConfig(dir);
  std::string root;
  std::unique_ptr<Repository2> repo;
  explicit Store(const std::string& sub = "store") : root(dir.path() + "/" + sub) {
    if (config && config->setParam("global_temp_dir_path", root))
      repo = std::make_unique<Repository2>(config.get());
  }
  // Plants files, directories, a read-only file and a read-only directory.
  void plant() {
    mkdir((root + "/img").c_str(), 0755);
    mkdir((root + "/deep").c_str(), 0755);
    mkdir((root + "/deep/er").c_str(), 0755);
    writeFile(root + "/deep/er/file", "x");
    writeFile(root + "/top", "y");
    writeFile(root + "/readonly", "z");
    chmod((root + "/readonly").c_str(), 0444);
  }
};

TEST(Repository2, PathTable) {
  Store s;
  ASSERT_TRUE(s.repo);
  const struct {
    int32_t n;
    const char* groups;
  } cases[] = {
      {0, "000/000/000"}, {5, "000/000/005"}, {1234567, "001/234/567"}, {999999999, "999/999/999"},
  };
  for (const auto& c : cases) {
    const std::string g = c.groups, d = g.substr(0, 7);
    std::string out;
    ASSERT_TRUE(s.repo->getImageNameFromVimoId(c.n, out));
    EXPECT_EQ(out, s.root + "/img/" + g + ".img");
    ASSERT_TRUE(s.repo->getDescNameFromVimoId(c.n, out));
    EXPECT_EQ(out, s.root + "/dsc/" + g + ".desc");
    ASSERT_TRUE(s.repo->getVwsNameFromVimoId(c.n, out));
    EXPECT_EQ(out, s.root + "/vws/" + g + ".vws");
    ASSERT_TRUE(s.repo->getImageDirNameFromVimoId(c.n, out));
    EXPECT_EQ(out, s.root + "/img/" + d);
    ASSERT_TRUE(s.repo->getDescDirNameFromVimoId(c.n, out));
    EXPECT_EQ(out, s.root + "/dsc/" + d);
    ASSERT_TRUE(s.repo->getVwsDirNameFromVimoId(c.n, out));
    EXPECT_EQ(out, s.root + "/vws/" + d);
  }
  std::string out;
  EXPECT_FALSE(s.repo->getImageNameFromVimoId(-1, out));
}

TEST(Repository2, CreateOnAMissingDirectory) {
  Store s("a/b/store");
  ASSERT_TRUE(s.repo);
  EXPECT_FALSE(exists(s.dir.path() + "/a"));  // the constructor makes no directory
  std::string error;
  ASSERT_TRUE(s.repo->create(error)) << error;
  for (const char* sub : {"/img", "/dsc", "/vws"}) EXPECT_TRUE(isDir(s.root + sub)) << sub;
  EXPECT_TRUE(exists(DirLock::filePath(s.root)));
  EXPECT_EQ(s.repo->getProjectPath(), s.root);
}

// create empties the store whatever is in it, its own lock file excepted, and
// replaces index and codebook; the number maps stay.
TEST(Repository2, CreateRemovesEverythingBelow) {
  Store s;
  ASSERT_TRUE(s.repo->create());
  int32_t n = -1;
  RawData bytes(-1, "abc");
  ASSERT_TRUE(s.repo->addImage(&bytes, "uri0", n));
  RawData cb = vimo4_test::codebookRawData();
  s.repo->setCodebook(&cb);
  ASSERT_NE(s.repo->getCodebook(), nullptr);
  s.plant();
  ASSERT_TRUE(s.repo->create());
  std::vector<std::string> left;
  ASSERT_TRUE(s.repo->listDir(s.root, left));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{s.root + "/" + DirLock::kFileName, s.root + "/dsc",
                                            s.root + "/img", s.root + "/vws"}));
  left.clear();
  ASSERT_TRUE(s.repo->listDir(s.root + "/img", left));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(s.repo->getCodebook(), nullptr);
  EXPECT_EQ(s.repo->getIvf()->size(), 0);
  std::string uri;
  EXPECT_TRUE(s.repo->getUuidFromVimoId(0, uri));
  // Still locked by this process after a second create.
  DirLock other;
  std::string error;
  EXPECT_FALSE(other.acquire(s.root, error));
}

// A symbolic link inside the store is removed as a link: what it points to
// is untouched, a directory or a file. A store that is itself a link is
// refused before anything is removed.
TEST(Repository2, SymbolicLinksAreNeverFollowed) {
  Store s;
  ASSERT_TRUE(s.repo->create());
  ScratchDir outside;
  mkdir(outside.file("keep").c_str(), 0755);
  writeFile(outside.file("keep/precious"), "p");
  writeFile(outside.file("alone"), "a");
  ASSERT_EQ(symlink(outside.file("keep").c_str(), (s.root + "/img/linkdir").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("alone").c_str(), (s.root + "/linkfile").c_str()), 0);
  ASSERT_TRUE(s.repo->create());
  EXPECT_FALSE(exists(s.root + "/img/linkdir"));
  EXPECT_FALSE(exists(s.root + "/linkfile"));
  EXPECT_EQ(readFile(outside.file("keep/precious")), "p");
  EXPECT_EQ(readFile(outside.file("alone")), "a");

  EXPECT_FALSE(s.repo->removeDir(s.root + "/missing"));
  ASSERT_EQ(symlink(outside.file("keep").c_str(), (s.root + "/l2").c_str()), 0);
  EXPECT_TRUE(s.repo->removeDir(s.root + "/l2"));
  EXPECT_EQ(readFile(outside.file("keep/precious")), "p");

  ScratchDir other;
  auto config = vimo4_test::makeEngineConfig(other);
  ASSERT_EQ(symlink(outside.file("keep").c_str(), other.file("store").c_str()), 0);
  Repository2 linked(config.get());
  std::string error;
  EXPECT_FALSE(linked.create(error));
  EXPECT_NE(error.find(other.file("store")), std::string::npos) << error;
  EXPECT_EQ(readFile(outside.file("keep/precious")), "p");
}

// A second process on the same store is refused by the lock, with one line
// naming the directory, before anything in it is removed.
TEST(Repository2, SecondProcessIsRefusedBeforeRemovingAnything) {
  Store s;
  ASSERT_TRUE(s.repo->create());
  s.plant();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Repository2 second(s.config.get());
    std::string error;
    bool ok = second.create(error);
    if (write(fds[1], error.data(), error.size()) < 0) _exit(3);
    _exit(ok ? 1 : 0);
  }
  close(fds[1]);
  std::string error;
  char buf[512];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) error.append(buf, (size_t)got);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second create succeeded";
  EXPECT_NE(error.find(s.root), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(readFile(s.root + "/deep/er/file"), "x");
  EXPECT_EQ(readFile(s.root + "/top"), "y");
  // Once the first holder is gone, the store can be taken.
  s.repo.reset();
  Repository2 third(s.config.get());
  EXPECT_TRUE(third.create(error)) << error;
  EXPECT_FALSE(exists(s.root + "/top"));
}

// The root directory is never emptied. The check runs in a child process
// shut inside a scratch directory (chroot), so that a fault empties only that
// directory.
TEST(Repository2, RootDirectoryIsRefused) {
  ScratchDir dir;
  auto config = vimo4_test::makeEngineConfig(dir);
  ASSERT_TRUE(config->setParam("global_temp_dir_path", ""));
  {
    Repository2 repo(config.get());
    std::string error;
    EXPECT_FALSE(repo.create(error));
    EXPECT_FALSE(error.empty());
  }
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  ScratchDir jail;
  writeFile(jail.file("planted"), "p");
  for (const char* root : {"/", "//", "/."}) {
    ASSERT_TRUE(config->setParam("global_temp_dir_path", root));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chroot(jail.path().c_str()) != 0 || chdir("/") != 0) _exit(2);
      Repository2 repo(config.get());
      std::string error;
      bool ok = repo.create(error);
      _exit(!ok && error.find("root directory") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << root;
    EXPECT_EQ(readFile(jail.file("planted")), "p") << root;
  }
}

TEST(Repository2, NumberingAndImages) {
  Store s;
  ASSERT_TRUE(s.repo->create());
  RawData scene = vimo4_test::fixtureRawData("scene1.jpg");
  ASSERT_GT(scene.size, 0u);
  int32_t n0 = -1, n1 = -1, n2 = -1;
  ASSERT_TRUE(s.repo->addImage(&scene, "http://x/one", n0));
  ASSERT_TRUE(s.repo->addImage(nullptr, "http://x/two", n1));
  ASSERT_TRUE(s.repo->addImage(&scene, "http://x/one", n2));
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 2);
  std::string uri;
  const struct {
    int32_t n;
    bool ok;
    const char* uri;
  } cases[] = {{-1, false, ""}, {0, true, "http://x/one"}, {1, true, "http://x/two"},
               {2, true, "http://x/one"}, {3, false, ""}};
  for (const auto& c : cases) {
    uri = "";
    EXPECT_EQ(s.repo->getUuidFromVimoId(c.n, uri), c.ok) << c.n;
    EXPECT_EQ(uri, c.uri) << c.n;
  }
  EXPECT_TRUE(s.repo->isImageInDatabase("http://x/one"));
  EXPECT_FALSE(s.repo->isImageInDatabase("http://x/three"));
  std::vector<int32_t> list;
  s.repo->getImageList(list);
  EXPECT_EQ(list, (std::vector<int32_t>{0, 1, 2}));
  // The stored file holds the bytes unchanged (digest by openssl).
  std::string name;
  s.repo->getImageNameFromVimoId(2, name);
  EXPECT_EQ(vimo4_test::md5OfFile(name), vimo4_test::fixtureMd5s()["scene1.jpg"]);
  RawData back;
  ASSERT_TRUE(s.repo->getImage(0, back));
  ASSERT_EQ(back.size, scene.size);
  EXPECT_EQ(memcmp(back.data, scene.data, scene.size), 0);
  EXPECT_FALSE(s.repo->getImage(1, back));  // no bytes were given
  EXPECT_EQ(back.size, 0u);
}

// Directories are made with mode 0700 whatever the umask, and a relative
// path stays relative to the working directory.
TEST(Repository2, MakeDirModesAndRelativePaths) {
  Store s;
  ScratchDir work;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  mode_t old = umask(0);
  const bool made = s.repo->makeDir("rel_a/rel_b");
  umask(old);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(made);
  EXPECT_TRUE(isDir(work.file("rel_a/rel_b")));
  EXPECT_FALSE(exists("/rel_a"));
  struct stat st;
  ASSERT_EQ(stat(work.file("rel_a/rel_b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(work.file("rel_a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Under any umask, what the store holds is its owner's alone: directories
// 0700, image copies and descriptor files 0600, the lock file 0600.
TEST(Repository2, OwnerOnlyModesWhateverTheUmask) {
  Store s("a/store");
  ASSERT_TRUE(s.repo);
  Repository2& repo = *s.repo;
  const std::string& root = s.root;
  RawData bytes(-1, "image bytes");
  int32_t n = -1;
  std::string error, image, desc;
  mode_t old = umask(0);
  const bool created = repo.create(error);
  if (created) {
    repo.addImage(&bytes, "http://x/one", n);
    repo.setDesc(n, bytes);
  }
  umask(old);
  ASSERT_TRUE(created) << error;
  ASSERT_TRUE(repo.getImageNameFromVimoId(n, image));
  ASSERT_TRUE(repo.getDescNameFromVimoId(n, desc));
  const struct {
    std::string path;
    mode_t mode;
  } cases[] = {
      {s.dir.path() + "/a", 0700}, {root, 0700}, {root + "/img", 0700}, {root + "/img/000/000", 0700},
      {root + "/dsc/000/000", 0700}, {root + "/vws", 0700}, {image, 0600}, {desc, 0600},
      {DirLock::filePath(root), 0600},
  };
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

// A store that group or others can write, or that another user owns, is
// refused with one line before anything in it is removed or written.
TEST(Repository2, StoreOthersCouldChangeIsRefused) {
  const struct {
    const char* what;
    mode_t mode;
    bool otherOwner;
  } cases[] = {{"mode 0777", 0777, false}, {"mode 0775", 0775, false}, {"another user's", 0700, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && geteuid() != 0) {
      std::cout << "[  SKIPPED ] row \"" << c.what << "\": chown needs root\n";
      continue;
    }
    Store s;
    ASSERT_EQ(mkdir(s.root.c_str(), 0700), 0);
    writeFile(s.root + "/planted", "keep");
    ASSERT_EQ(chmod(s.root.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(s.root.c_str(), 65534, 65534), 0);
    }
    std::string error;
    EXPECT_FALSE(s.repo->create(error));
    EXPECT_EQ(error.find("Directory `" + s.root + "' "), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(readFile(s.root + "/planted"), "keep");
    EXPECT_FALSE(exists(DirLock::filePath(s.root)));
    EXPECT_FALSE(exists(s.root + "/img"));
  }
}

TEST(Repository2, CodebookTable) {
  Store s;
  const std::string good = vimo4_test::codebookBytes(32, 5);
  const struct {
    const char* what;
    std::string bytes;
    bool installed;
  } cases[] = {
      {"synthetic block", good, true},
      {"eleven bytes", std::string(11, '\1'), false},
      {"trailing bytes", good + "tail", true},
      {"nothing", std::string(), false},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    RawData data(-1, bytes);
    EXPECT_TRUE(s.repo->setCodebook(&data)) << c.what;
    EXPECT_EQ(s.repo->getCodebook() != nullptr, c.installed) << c.what;
    if (c.installed) {
      EXPECT_EQ(s.repo->getCodebook()->size1, 32) << c.what;
    }
  }
}

}  // namespace
}  // namespace vimo4
