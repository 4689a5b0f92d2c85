#include "core/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/config.h"
#include "tests/support/scratch_dir.h"

namespace {

using vimo4::Config;
using vimo4::Repository;

// The permission bits of path, or -1 when it is not a directory.
int dirMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

const char* const kSubdirs[] = {"img", "dsc", "vws", "clusters", "binsigns", "ivf"};

// A path already in the tree is kept, printed, and laid out with its six
// directories at 0700 whatever the umask.
TEST(Repository, KeepsAGivenPathAndLaysOutItsDirectories) {
  vimo4_test::ScratchDir dir;
  const std::string project = dir.path() + "/deep/project";
  Config config;
  config.setParam("repository/project_path", project, true);
  const mode_t old = umask(0);
  testing::internal::CaptureStdout();
  Repository repository(&config);
  const std::string out = testing::internal::GetCapturedStdout();
  umask(old);

  EXPECT_EQ(out, project + "\n");
  EXPECT_EQ(config.getStringParam("repository/project_path"), project);
  EXPECT_EQ(repository.getProjectPath(), project);
  for (const char* sub : kSubdirs) EXPECT_EQ(dirMode(project + "/" + sub), 0700) << sub;
  EXPECT_EQ(dirMode(dir.path() + "/deep"), 0700);
  EXPECT_EQ(repository.getImgPath(), project + "/img");
  EXPECT_EQ(repository.getIvfPath(), project + "/ivf");

  // The image operations do nothing.
  int32_t id = 7;
  EXPECT_TRUE(repository.addImage(nullptr, id));
  EXPECT_EQ(id, 7);
  EXPECT_TRUE(repository.delImage(3));
  EXPECT_TRUE(repository.delAllImages());
  EXPECT_EQ(repository.getNbImages(), 0);
}

// Without a path the default "titi" is set; it is relative, so it lies in
// the working directory, never at the root of the file system.
TEST(Repository, DefaultPathIsRelativeToTheWorkingDirectory) {
  vimo4_test::ScratchDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const bool rootHadIt = dirMode("/titi") != -1;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Config config;
  testing::internal::CaptureStdout();
  { Repository repository(&config); }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(out, "titi\n");
  EXPECT_EQ(config.getStringParam("repository/project_path"), "titi");
  for (const char* sub : kSubdirs) EXPECT_EQ(dirMode(dir.path() + "/titi/" + sub), 0700) << sub;
  if (!rootHadIt) {
    EXPECT_EQ(dirMode("/titi"), -1);
  }
}

}  // namespace
