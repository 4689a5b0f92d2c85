// The stop request from outside (SIGINT, SIGTERM) and the bounded wait for
// work that must end before the process does.
#include "core/stop_signal.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace vimo4
