// The stop request from outside (SIGINT, SIGTERM) and the bounded wait for
// work that must end before the process does.
#include "core/stop_signal.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "tests/support/timing.h"

namespace vimo4 {
namespace {

TEST(StopSignal, TheFirstSignalOnlyAsksForAStop) {
  installStopSignals();
  EXPECT_FALSE(stopSignalled());
  ASSERT_EQ(raise(SIGTERM), 0);  // the process goes on
  EXPECT_TRUE(stopSignalled());
}

TEST(StopSignal, TheSecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        installStopSignals();
        raise(SIGINT);
        raise(SIGINT);
        _exit(0);  // not reached
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(RunWithin, WaitsForWorkThatEndsAndGivesUpOnWorkThatDoesNot) {
  int ran = 0;
  EXPECT_TRUE(runWithin([&ran] { ran = 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(ran, 1);

  // Work held until this test lets it go: the wait ends at its limit.
  struct Gate {
    std::mutex mut;
    std::condition_variable cv;
    bool open = false;
    bool left = false;
  };
  auto gate = std::make_shared<Gate>();
  EXPECT_FALSE(runWithin(
      [gate] {
        std::unique_lock<std::mutex> lock(gate->mut);
        gate->cv.wait(lock, [&gate] { return gate->open; });
        gate->left = true;
        gate->cv.notify_all();
      },
      std::chrono::milliseconds(50)));
  // Let the left-over thread end before the test does.
  std::unique_lock<std::mutex> lock(gate->mut);
  gate->open = true;
  gate->cv.notify_all();
  gate->cv.wait(lock, [&gate] { return gate->left; });
}

// Not built under the sanitizers: their shadow memory does not live under an
// address-space limit.
#if !defined(VIMO_TEST_ASAN) && !defined(VIMO_TEST_TSAN)
// The address space of this process, from /proc (0 when unknown).
rlim_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 7, "VmSize:") == 0) return (rlim_t)std::stoull(line.substr(7)) * 1024;
  return 0;
}

// In a child whose address space leaves no room for a thread's stack:
// exits 0 when the work ran and the call returned.
void runWithoutRoomForAThread() {
  const rlim_t used = addressSpaceBytes();
  if (used == 0) _exit(4);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = used + ((rlim_t)1 << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(5);
  int ran = 0;
  const bool ended = runWithin([&ran] { ran = 1; }, std::chrono::seconds(60));
  _exit(ended && ran == 1 ? 0 : 3);
}

TEST(RunWithin, WithoutAThreadToBeHadTheWorkRunsHere) {
  // The work still runs and the call returns, instead of an exception
  // ending the process. The child is a process started afresh, so that no
  // stack left by an earlier thread is there to be reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace vimo4
