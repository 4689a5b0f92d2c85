// The batch pipeline and the score run when their worker threads cannot all
// be started: the work goes on with the threads there are, and when not one
// can be started the phase or run is refused with a line, never the process
// ended.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "core/config2.h"
#include "core/core.h"
#include "core/local_search.h"
#include "core/prepare.h"
#include "core/repository2.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/repository_fixture.h"
#include "tests/support/scratch_dir.h"

// Once armed, the thread starts numbered from fail_from on (counting from
// the arming) fail with EAGAIN; the engine's own threads start before it.
static std::atomic<bool> armed{false};
static std::atomic<int> armed_starts{0};
static std::atomic<int> fail_from{0};
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (armed.load() && armed_starts.fetch_add(1) >= fail_from.load()) return EAGAIN;
  return __real_pthread_create(t, a, f, arg);
}

namespace vimo4 {
namespace {

using vimo4_test::ScratchDir;

void arm(int from) {
  armed_starts = 0;
  fail_from = from;
  armed = true;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

const std::string kRefusal = "Could not create thread, return code is " + std::to_string(EAGAIN);

// Three images on two workers. When the second worker cannot be started
// every image still gets its descriptor file (none is left out for want of
// a thread); when no worker can be started the phase answers false, handles
// no image, and says why.
TEST(WorkerPoolUsers, PreparePhaseGoesOnWithTheThreadsThereAreOrIsRefused) {
  const struct {
    int failFrom;
    bool answer;
    bool files;
  } cases[] = {{1, true, true}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("failing from start " + std::to_string(c.failFrom));
    ScratchDir dir;
    std::unique_ptr<Config2> config = vimo4_test::makeEngineConfig(dir, 2);
    Repository2 repository(config.get());
    ASSERT_TRUE(repository.create());
    ASSERT_EQ(vimo4_test::addFixtureScenes(repository, 3).size(), 3u);
    testing::internal::CaptureStderr();
    Prepare prepare(config.get(), &repository);
    arm(c.failFrom);
    const bool answer = prepare.img2desc();
    armed = false;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer);
    EXPECT_NE(log.find("(img2desc:"), std::string::npos) << log;
    EXPECT_NE(log.find(kRefusal), std::string::npos) << log;
    for (int32_t n = 0; n < 3; n++) {
      std::string desc;
      repository.getDescNameFromVimoId(n, desc);
      EXPECT_EQ(fileExists(desc), c.files) << desc;
    }
  }
}

// A score run none of whose search threads can be started runs no search,
// prints no report and answers false, with the line of the run's site.
TEST(WorkerPoolUsers, ScoreRunWithoutAnySearchThreadIsRefused) {
  ScratchDir dir;
  std::unique_ptr<Config2> config = vimo4_test::makeEngineConfig(dir, 2);
  Repository2 repository(config.get());
  ASSERT_TRUE(repository.create());
  RawData codebook = vimo4_test::codebookRawData();
  repository.setCodebook(&codebook);
  testing::internal::CaptureStderr();
  std::unique_ptr<Core> core(new Core(config.get(), &repository, false));
  std::list<LocalSearchItem> items(3);
  // Loopback, nothing listening: a search that wrongly ran would reach no
  // other machine.
  for (LocalSearchItem& item : items) item.setImageUri("http://127.0.0.1:9/query.jpg");
  LocalSearch search(config.get(), &repository, core.get());
  testing::internal::CaptureStdout();
  arm(0);
  const bool answer = search.processImageList(items);
  armed = false;
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer);
  EXPECT_EQ(out, "");
  EXPECT_NE(log.find("(img2desc:core/localSearch:168) " + kRefusal + "\n"), std::string::npos) << log;
  EXPECT_EQ(armed_starts.load(), 1);  // one attempt, then the refusal
  for (const LocalSearchItem& item : items) EXPECT_EQ(item.getResult(), nullptr);
}

}  // namespace
}  // namespace vimo4
