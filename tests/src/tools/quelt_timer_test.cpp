#include "src/tools/quelt_timer.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "src/tools/quelt_log.h"

namespace {

double monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

void sleep_ms(int ms) {
  timespec t = {0, ms * 1000L * 1000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

class QueltTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
    char tmpl[] = "/tmp/quelt_timer_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    cpu_frequency_set_path(nullptr);
    std::string cmd = "rm -rf " + dir_;
    (void)system(cmd.c_str());
  }
  // Writes a cpuinfo-like file and returns its path (kept alive by paths_).
  const char* fixture(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    FILE* f = fopen(p.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    paths_.push_back(p);
    return paths_.back().c_str();
  }
  // Milliseconds the timer reads for a sleep, and what the monotonic clock saw.
  static void time_sleep(int ms, double* timer_ms, double* mono_ms) {
    quelt_timer_t* t = quelt_timer_new();
    double m0 = monotonic_ms();
    quelt_timer_start(t);
    sleep_ms(ms);
    quelt_timer_stop(t);
    *mono_ms = monotonic_ms() - m0;
    *timer_ms = quelt_timer_get_time(t);
    quelt_timer_delete(t);
  }

  std::string dir_;
  std::list<std::string> paths_;  // stable addresses for c_str()
};

TEST_F(QueltTimer, ReadsFirstCpuMhzLine) {
  const std::string flags = "flags\t\t: " + std::string(400, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    double hz;
  };
  const Case cases[] = {
      {"one", "processor\t: 0\ncpu MHz\t\t: 2400.000\ncache size\t: 512 KB\n", 2.4e9},
      {"two", "cpu MHz\t\t: 1000.000\nprocessor\t: 1\ncpu MHz\t\t: 3000.000\n", 1e9},
      {"none", "processor\t: 0\nmodel name\t: x\n", 0.0},
      {"nonewline", "cpu MHz\t\t: 2096.125", 2.096125e9},
      {"longline", flags + "cpu MHz\t\t: 1800.500\n", 1.8005e9},
      {"nocolon", "cpu MHz unknown\ncpu MHz\t: 1500.000\n", 1.5e9},
      {"empty", "", 0.0},
  };
  for (const Case& c : cases) {
    double hz = -1.0;
    EXPECT_EQ(cpu_frequency_read(fixture(c.name, c.text), &hz), 1) << c.name;
    EXPECT_EQ(hz, c.hz) << c.name;
  }
  double hz = -1.0;
  EXPECT_EQ(cpu_frequency_read((dir_ + "/missing").c_str(), &hz), 0);
  EXPECT_EQ(hz, -1.0);
}

TEST_F(QueltTimer, ConvertsCountsWithTheRateRead) {
  cpu_frequency_set_path(fixture("1ghz", "cpu MHz\t\t: 1000.000\n"));
  EXPECT_EQ(get_cpu_frequency(), 1e9);
  quelt_timer_t* t = quelt_timer_new();
  EXPECT_EQ(t->time_start, 0u);
  EXPECT_EQ(t->time_stop, 0u);
  t->time_start = 0;
  t->time_stop = 1000000;
  EXPECT_EQ(quelt_timer_get_time(t), 1.0);
  // Read before it is stopped: the unsigned difference makes it huge.
  t->time_start = 5;
  t->time_stop = 0;
  EXPECT_DOUBLE_EQ(quelt_timer_get_time(t), 18446744073709551611.0 / 1e6);
  quelt_timer_clear(t);
  EXPECT_EQ(t->time_start, 0u);
  EXPECT_EQ(t->time_stop, 0u);
  quelt_timer_delete(t);
  quelt_timer_delete(nullptr);
}

// Without a readable cpuinfo, or without a rate in it, the process goes on
// and the measured rate makes the timer agree with the monotonic clock.
TEST_F(QueltTimer, FallsBackToMeasuredRate) {
  const double rate = cpu_frequency_calibrate();
  EXPECT_GT(rate, 1e6);
  EXPECT_TRUE(std::isfinite(rate));

  const std::string missing = dir_ + "/no/cpuinfo";
  cpu_frequency_set_path(missing.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_cpu_frequency(), rate);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Can not open file `" + missing + "'"), std::string::npos) << log;

  for (const char* path : {missing.c_str(), fixture("nomhz", "processor\t: 0\n"),
                           fixture("zero", "cpu MHz\t\t: 0.000\n")}) {
    cpu_frequency_set_path(path);
    EXPECT_EQ(get_cpu_frequency(), rate) << path;
    double timer_ms, mono_ms;
    time_sleep(50, &timer_ms, &mono_ms);
    // Loose band: the counter is shared by cores that a busy machine migrates
    // the thread across, so the time read is only roughly the clock's.
    EXPECT_GT(timer_ms, 0.5 * mono_ms) << path << ": " << timer_ms << " vs " << mono_ms;
    EXPECT_LT(timer_ms, 2.0 * mono_ms) << path << ": " << timer_ms << " vs " << mono_ms;
  }
}

// The system's own rate: a loose band, since "cpu MHz" is the current clock
// of a frequency-scaling processor, not necessarily the counter's rate.
TEST_F(QueltTimer, MeasuresSleepWithSystemRate) {
  double timer_ms, mono_ms;
  time_sleep(60, &timer_ms, &mono_ms);
  EXPECT_GE(mono_ms, 60.0);
  EXPECT_GT(timer_ms, 0.5 * mono_ms) << timer_ms << " vs " << mono_ms;
  EXPECT_LT(timer_ms, 5.0 * mono_ms) << timer_ms << " vs " << mono_ms;
}

TEST_F(QueltTimer, TocMeasuresSinceLastTicAndRestarts) {
  cpu_frequency_set_path(fixture("nomhz", "processor\t: 0\n"));  // measured rate
  tic();
  double m0 = monotonic_ms();
  sleep_ms(30);
  double first = toc();
  double mono = monotonic_ms() - m0;
  EXPECT_GT(first, 0.5 * mono) << first << " vs " << mono;
  EXPECT_LT(first, 2.0 * mono) << first << " vs " << mono;
  double second = toc();  // toc restarted the stopwatch
  EXPECT_GE(second, 0.0);
  EXPECT_LT(second, first);
}

// Timers are created and tic/toc called from many threads at once; the
// shared clock rate is rewritten by each (run under ThreadSanitizer too).
TEST_F(QueltTimer, SharedRateSurvivesConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; i++) {
        quelt_timer_t* timer = quelt_timer_new();
        quelt_timer_start(timer);
        tic();
        quelt_timer_stop(timer);
        EXPECT_TRUE(std::isfinite(quelt_timer_get_time(timer)));
        EXPECT_TRUE(std::isfinite(toc()));
        quelt_timer_delete(timer);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
