#include "core/worker_pool.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The test is linked with --wrap=pthread_create: every thread the pool
// starts goes through this wrapper, which counts the starts and fails those
// numbered from fail_from on (counting from 0) with EAGAIN.
static std::atomic<int> thread_starts{0};
static std::atomic<int> fail_from{-1};
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  const int n = thread_starts.fetch_add(1);
  if (fail_from.load() >= 0 && n >= fail_from.load()) return EAGAIN;
  return __real_pthread_create(t, a, f, arg);
}

namespace vimo4 {
namespace {

// Generous: only reached when the pool is at fault (a wave that never forms).
constexpr std::chrono::seconds kFault(60);

// What the jobs of one run saw: which ran (and how often), in which order
// they began, on which threads, and how many ran at once.
struct Record {
  std::mutex mut;
  std::condition_variable changed;
  std::vector<int> runs;    // per job, how often it ran
  std::vector<size_t> order;  // jobs in the order they began
  std::set<pthread_t> threads;
  int running = 0, most = 0;
  bool waveFormed = true;

  explicit Record(size_t jobs) : runs(jobs, 0) {}

  // A job's start; then, while fewer than wave jobs ran at once so far,
  // waits until wave of them run together (a pool that keeps fewer
  // threads than its bound never forms the wave).
  void begin(size_t i, int wave) {
    std::unique_lock<std::mutex> lock(mut);
    runs[i]++;
    order.push_back(i);
    threads.insert(pthread_self());
    most = std::max(most, ++running);
    changed.notify_all();
    if (!changed.wait_for(lock, kFault, [&] { return most >= wave; })) waveFormed = false;
  }
  void end() {
    std::lock_guard<std::mutex> lock(mut);
    running--;
  }
};

struct PoolCounters : ::testing::Test {
  void SetUp() override {
    thread_starts = 0;
    fail_from = -1;
  }
  void TearDown() override { fail_from = -1; }
};

const WorkerPool::LogSite kSite{"pool_test", "tests/pool", 7};

// Every job runs once, on threads other than the caller's; the pool starts
// min(bound, jobs) threads (a bound below 1 counts as 1), never more run at
// once, and that many do run together. With one thread the jobs run in
// list order.
TEST_F(PoolCounters, RunsEveryJobOnAtMostBoundThreads) {
  const struct {
    int32_t bound;
    size_t jobs;
  } cases[] = {{1, 5}, {2, 5}, {3, 2}, {4, 40}, {0, 3}, {-2, 2}, {8, 8}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.bound) + ", jobs " + std::to_string(c.jobs));
    thread_starts = 0;
    const int threads = static_cast<int>(std::min<size_t>(std::max(c.bound, 1), c.jobs));
    Record rec(c.jobs);
    WorkerPool pool(c.bound, nullptr, kSite);
    const WorkerPool::Outcome outcome = pool.run(c.jobs, [&](size_t i) {
      rec.begin(i, threads);
      rec.end();
    });
    EXPECT_EQ(outcome, WorkerPool::Outcome::Done);
    EXPECT_EQ(rec.runs, std::vector<int>(c.jobs, 1));
    EXPECT_EQ(thread_starts.load(), threads);
    EXPECT_EQ(static_cast<int>(rec.threads.size()), threads);
    EXPECT_EQ(rec.threads.count(pthread_self()), 0u);
    EXPECT_EQ(rec.most, threads);
    EXPECT_TRUE(rec.waveFormed);
    EXPECT_EQ(rec.running, 0);  // every job had ended when run returned
    if (threads == 1) {
      std::vector<size_t> ascending(c.jobs);
      for (size_t i = 0; i < c.jobs; i++) ascending[i] = i;
      EXPECT_EQ(rec.order, ascending);
    }
  }
}

// A stop requested while jobs run lets them end and starts no further one;
// a stop requested before the run starts none.
TEST_F(PoolCounters, StopStartsNoFurtherJob) {
  const struct {
    int32_t bound;
    int stopAt;  // the job that asks for the stop once the first wave runs; -1: before the run
    size_t ran;  // jobs 0 .. ran - 1 run, no other
  } cases[] = {{1, 2, 3}, {3, 0, 3}, {3, 2, 3}, {2, -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.bound) + ", stop at " + std::to_string(c.stopAt));
    constexpr size_t kJobs = 10;
    std::atomic<bool> stop{c.stopAt < 0};
    std::atomic<int> stopAsked{0};
    Record rec(kJobs);
    WorkerPool pool(
        c.bound,
        [&] {
          stopAsked++;
          return stop.load();
        },
        kSite);
    // When the stop comes from the first wave, that wave holds its threads
    // until it is asked, so that no thread can have taken a later job.
    const bool hold = c.stopAt >= 0 && c.stopAt < c.bound;
    const WorkerPool::Outcome outcome = pool.run(kJobs, [&](size_t i) {
      rec.begin(i, c.bound);  // the whole first wave has taken its job
      std::unique_lock<std::mutex> lock(rec.mut);
      if (static_cast<int>(i) == c.stopAt) {
        stop = true;
        rec.changed.notify_all();
      }
      if (hold) rec.changed.wait_for(lock, kFault, [&] { return stop.load(); });
      lock.unlock();
      rec.end();
    });
    EXPECT_EQ(outcome, WorkerPool::Outcome::Stopped);
    std::vector<int> want(kJobs, 0);
    std::fill(want.begin(), want.begin() + c.ran, 1);
    EXPECT_EQ(rec.runs, want);
    EXPECT_GE(stopAsked.load(), static_cast<int>(c.ran) + 1);  // before each job, and once more
  }
}

// A thread that cannot be started is one level-3 line naming the caller's
// site and the error, never an end of the process: the jobs go on with the
// threads there are, and when not one could be started the run is refused
// without running any job.
TEST_F(PoolCounters, AThreadThatCannotStartIsALineNeverAnExit) {
  const struct {
    int32_t bound;
    int failFrom;
    WorkerPool::Outcome outcome;
    int threads;  // that ran the jobs
    int starts;   // attempted
  } cases[] = {
      {3, 0, WorkerPool::Outcome::Refused, 0, 1},
      {3, 1, WorkerPool::Outcome::Done, 1, 2},
      {4, 2, WorkerPool::Outcome::Done, 2, 3},
      {1, 0, WorkerPool::Outcome::Refused, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.bound) + ", failing from start " + std::to_string(c.failFrom));
    constexpr size_t kJobs = 6;
    thread_starts = 0;
    fail_from = c.failFrom;
    Record rec(kJobs);
    WorkerPool pool(c.bound, nullptr, kSite);
    testing::internal::CaptureStderr();
    const WorkerPool::Outcome outcome = pool.run(kJobs, [&](size_t i) {
      rec.begin(i, c.threads);
      rec.end();
    });
    const std::string log = testing::internal::GetCapturedStderr();
    fail_from = -1;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(thread_starts.load(), c.starts);
    EXPECT_EQ(static_cast<int>(rec.threads.size()), c.threads);
    EXPECT_EQ(rec.runs, std::vector<int>(kJobs, c.threads > 0 ? 1 : 0));
    const std::string line = "(pool_test:tests/pool:7) Could not create thread, return code is " +
                             std::to_string(EAGAIN) + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;  // one line
    EXPECT_NE(log.find("Error  : "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vimo4
