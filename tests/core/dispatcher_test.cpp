#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/core.h"
#include "tests/support/timing.h"

namespace {

using vimo4::Dispatcher;
using vimo4::KernelBase;
using vimo4::Message;
using vimo4::Task;
using Level = KernelBase::DispatcherLevel;
using Start = std::pair<int, int>;  // (task tag, kernel id)

const auto kPatience = vimo4_test::scaled(std::chrono::seconds(20));

class Gate {
 public:
  explicit Gate(bool open) : opened(open) {}
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return opened; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m);
    opened = true;
    cv.notify_all();
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool opened;
};

// One submitted task: its gate holds the fake kernel inside runTask until
// the test opens it; the kernel then answers on the job's reply mailbox.
struct Job {
  Job(int tag, bool open) : tag(tag), gate(open) {
    reply.init();
    task.msg = &reply;
    task.type = vimo4::SEARCH_BY_ID;
  }
  ~Job() { reply.release(); }
  // The answer, waited for through interruptions.
  void waitReply() {
    int32_t type = -1;
    const void* ptr = nullptr;
    reply.recvRetry(type, ptr);
    EXPECT_EQ(ptr, &task) << "job " << tag;
  }

  Task task{};
  int tag;
  Gate gate;
  Message reply;
};

class Journal {
 public:
  void record(int tag, int kernel) {
    std::lock_guard<std::mutex> lock(m);
    starts.emplace_back(tag, kernel);
    cv.notify_all();
  }
  // True once at least n tasks have started.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, kPatience, [&] { return starts.size() >= n; });
  }
  std::vector<Start> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return starts;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<Start> starts;
};

class FakeKernel : public KernelBase {
 public:
  FakeKernel(int id, Level lvl, Journal& journal, const std::map<const Task*, Job*>& jobs)
      : id(id), lvl(lvl), journal(journal), jobs(jobs) {}
  ~FakeKernel() override { stop(); }
  Level level() override { return lvl; }
  void init_thread() override {}
  void runTask(int, const void* ptr) override {
    Job* job = jobs.at(static_cast<const Task*>(ptr));
    journal.record(job->tag, id);
    job->gate.wait();
    job->reply.sendRetry(0, ptr);
  }

 private:
  int id;
  Level lvl;
  Journal& journal;
  const std::map<const Task*, Job*>& jobs;
};

// A dispatcher with fake kernels registered in the given order, and the jobs
// it will be handed. Declared in teardown order: kernels stop before the
// dispatcher goes.
class Harness {
 public:
  Harness(const std::vector<Level>& levels, int tasks, bool gatesOpen, bool startKernels = true) {
    for (int i = 0; i < tasks; i++) {
      jobs.push_back(std::make_unique<Job>(i, gatesOpen));
      byTask[&jobs.back()->task] = jobs.back().get();
    }
    dispatcher = std::make_unique<Dispatcher>();
    for (size_t k = 0; k < levels.size(); k++) {
      kernels.push_back(std::make_unique<FakeKernel>(static_cast<int>(k), levels[k], journal, byTask));
      dispatcher->addKernel(kernels.back().get());
      if (startKernels) kernels.back()->start();
    }
  }
  ~Harness() {
    for (auto& job : jobs) job->gate.open();
    dispatcher->shutdown();
    kernels.clear();
    dispatcher.reset();
  }
  void submit(int tag) { dispatcher->msg.sendRetry(Dispatcher::TASK_RUN, &jobs[tag]->task); }

  Journal journal;
  std::vector<std::unique_ptr<Job>> jobs;
  std::map<const Task*, Job*> byTask;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::unique_ptr<FakeKernel>> kernels;
};

struct PolicyCase {
  const char* name;
  std::vector<Level> levels;      // kernels in registration order
  int tasks;                      // submitted at once, in tag order, from one thread
  std::vector<int> releases;      // tags whose gates open, in this order
  std::vector<Start> starts;      // expected (tag, kernel), in start order (those
                                  // that start at once by tag)
};

class DispatchPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(DispatchPolicy, StartsTasksOnTheExpectedKernels) {
  const PolicyCase& c = GetParam();
  Harness h(c.levels, c.tasks, false);
  for (int i = 0; i < c.tasks; i++) h.submit(i);
  // Every task that can start at once is running before any one finishes.
  const size_t immediate = std::min<size_t>(c.levels.size(), c.tasks);
  ASSERT_TRUE(h.journal.waitFor(immediate));
  size_t released = 0;
  for (int tag : c.releases) {
    h.jobs[tag]->gate.open();
    h.jobs[tag]->waitReply();
    released++;
    ASSERT_TRUE(h.journal.waitFor(std::min<size_t>(c.tasks, immediate + released)));
  }
  // The tasks that start at once do so concurrently, in no defined order.
  std::vector<Start> starts = h.journal.snapshot();
  std::sort(starts.begin(), starts.begin() + std::min(immediate, starts.size()));
  EXPECT_EQ(starts, c.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchPolicy,
    ::testing::Values(
        PolicyCase{"one_kernel_runs_tasks_one_after_another",
                   {KernelBase::LEVEL_0}, 3, {0, 1, 2}, {{0, 0}, {1, 0}, {2, 0}}},
        PolicyCase{"lower_level_first_then_registration_order",
                   {KernelBase::LEVEL_1, KernelBase::LEVEL_0, KernelBase::LEVEL_0, KernelBase::LEVEL_2},
                   4, {0, 1, 2, 3}, {{0, 1}, {1, 2}, {2, 0}, {3, 3}}},
        PolicyCase{"four_kernels_run_four_at_once_and_the_fifth_waits",
                   {KernelBase::LEVEL_0, KernelBase::LEVEL_0, KernelBase::LEVEL_0, KernelBase::LEVEL_0},
                   5, {2, 0, 1, 3, 4}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 2}}},
        PolicyCase{"queued_tasks_start_in_order_on_the_kernel_that_finished",
                   {KernelBase::LEVEL_0, KernelBase::LEVEL_0}, 6, {1, 0, 3, 2, 4, 5},
                   {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 0}, {5, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The dispatcher's mailbox fills while the dispatcher is held up: the first
// task goes to a kernel whose own mailbox is full and whose thread is not yet
// running. Sends beyond the 128 pending messages are refused; submitters that
// retry get through once things move again, and every task is answered.
TEST(Dispatcher, RefusedSubmissionsAreRetriedUntilAccepted) {
  constexpr int kDirect = Message::capacity + 1;
  constexpr int kSubmitters = 32;
  constexpr int kPerSubmitter = 4;
  Harness h({KernelBase::LEVEL_0, KernelBase::LEVEL_1}, 1 + kDirect + kSubmitters * kPerSubmitter, true,
            false);
  FakeKernel& staller = *h.kernels[0];
  h.kernels[1]->start();
  for (int i = 0; i < Message::capacity; i++) ASSERT_TRUE(staller.msg.send(42, nullptr));
  h.submit(0);  // goes to the staller, whose mailbox is full

  int accepted = 0;
  while (accepted < kDirect && h.dispatcher->msg.send(Dispatcher::TASK_RUN, &h.jobs[1 + accepted]->task))
    accepted++;
  // Task 0 may still have been pending when the ring filled.
  EXPECT_GE(accepted, Message::capacity - 1);
  EXPECT_LE(accepted, Message::capacity);
  ASSERT_LT(accepted, kDirect) << "a full mailbox must refuse";

  const int firstSubmitted = 1 + kDirect;
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; s++)
    submitters.emplace_back([&h, s, firstSubmitted] {
      for (int j = 0; j < kPerSubmitter; j++) {
        const int tag = firstSubmitted + s * kPerSubmitter + j;
        h.submit(tag);
        h.jobs[tag]->waitReply();
      }
    });
  // The refused direct sends are retried like any submitter's.
  submitters.emplace_back([&h, accepted] {
    for (int tag = 1 + accepted; tag <= kDirect; tag++) h.submit(tag);
  });

  // Make room: the staller's filler messages leave, task 0 lands behind them.
  for (int i = 0; i < Message::capacity; i++) {
    int32_t type = 0;
    const void* ptr = nullptr;
    staller.msg.recvRetry(type, ptr);
    ASSERT_EQ(type, 42);
  }
  staller.start();

  for (int tag = 0; tag <= kDirect; tag++) h.jobs[tag]->waitReply();
  for (auto& t : submitters) t.join();
  std::vector<Start> starts = h.journal.snapshot();
  ASSERT_EQ(starts.size(), h.jobs.size());
  std::vector<int> tags;
  for (const Start& s : starts) tags.push_back(s.first);
  std::sort(tags.begin(), tags.end());
  for (size_t i = 0; i < tags.size(); i++) EXPECT_EQ(tags[i], static_cast<int>(i));
}

// Stopping the dispatcher while tasks run or wait: every task sent before the
// stop is still handed out and answered, and the dispatcher's thread ends
// only after the kernels' last reports.
TEST(Dispatcher, ShutdownFinishesTasksInFlight) {
  Harness h({KernelBase::LEVEL_0, KernelBase::LEVEL_0}, 5, false);
  for (int i = 0; i < 5; i++) h.submit(i);
  ASSERT_TRUE(h.journal.waitFor(2));

  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    h.dispatcher->shutdown();
    std::lock_guard<std::mutex> lock(m);
    stopped = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopped; }));
  }
  for (int i = 0; i < 5; i++) {
    h.jobs[i]->gate.open();
    h.jobs[i]->waitReply();
  }
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(h.journal.snapshot().size(), 5u);
}

TEST(DispatcherDeathTest, UnknownMessageTypeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Dispatcher dispatcher;
        dispatcher.msg.sendRetry(7, nullptr);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(255), "Dispatcher request not valid !");
}

}  // namespace
