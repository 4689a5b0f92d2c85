/*
 * Checks the UTC time stamps for fixed moments and for the present, then the memory usage computed
 * from text laid out like /proc/meminfo. Each sample text is written to a temporary file whose
 * path is passed in place of the real one.
 */
#include "tools/time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vimo4 {
namespace {

TEST(TimeTest, UtcStamp) {
  std::string t;
  ASSERT_TRUE(getTimeText(1362492429, t));  // 5 March 2013, 14:07:09 UTC
  EXPECT_EQ(t, "2013-03-05:14-07-09");
  ASSERT_TRUE(getTimeText(0, t));
  EXPECT_EQ(t, "1970-01-01:00-00-00");

  // The stamp has whole seconds, so it must fall between two clock readings taken around the call,
  // both ends included.
  time_t before = time(nullptr);
  ASSERT_TRUE(getCurrentTime(t));
  time_t after = time(nullptr);
  struct tm tm = {};
  ASSERT_EQ(sscanf(t.c_str(), "%4d-%2d-%2d:%2d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec), 6);
  // struct tm counts years from 1900 and months from 0, so 2013-03 becomes 113 and 2; timegm then
  // reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t parsed = timegm(&tm);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
}

// The file exists as long as the object. In the calls below the temporary lives to the end of the
// full expression, so it is read before it is unlinked.
class MemInfo {
 public:
  explicit MemInfo(const std::string& text) {
    // mkstemp replaces the X's in place, so this must be a writable array, and the path is copied
    // only after the call.
    char tmpl[] = "/tmp/vimo_meminfo_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~MemInfo() { unlink(path_.c_str()); }
  float usage() const { return getMemoryUsage(path_.c_str()); }

 private:
  std::string path_;
};

// The MemAvailable, Buffers and SwapCached lines are decoys: counting one of them would change the
// result.
std::string meminfo(const char* total, const char* free, const char* cached) {
  return std::string("MemTotal:       ") + total + " kB\nMemFree:        " + free +
         " kB\nMemAvailable:   999999 kB\nBuffers:        7 kB\nCached:         " + cached +
         " kB\nSwapCached:     500 kB\n";
}

TEST(TimeTest, MemoryUsageInSinglePrecision) {
  // q is free plus cached as a whole percentage of the total, rounded down, and the result is 1 -
  // q / 100. In the first case 799 * 100 / 1600 is 49.9, so q is 49 and the usage 0.51.
  const struct {
    std::string text;
    float expected;
  } cases[] = {
      {meminfo("1600", "300", "499"), 0.51f},                  // q = 49
      {meminfo("1000", "5", "4"), 1.0f},                       // q = 0 after truncation
      {meminfo("1000", "6", "4"), 0.99f},                      // q = 1
      {meminfo("1000", "16", "4"), 0.98f},                     // q = 2
      {meminfo("1000", "300", "300"), 0.4f},                   // q = 60, not 0.39999998
      {meminfo("0", "16", "4"), 0.0f},
      {"MemTotal: 1000 kB\nMemFree: kB\nCached: 4 kB\n", 0.0f},  // a number is missing
      {"Cached: 10\nMemFree: 10\n", 0.0f},                      // no total
      {"", 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(MemInfo(c.text).usage(), c.expected) << c.text;
  // q = 1 is refused by the add handler's "above 0.99" in double precision.
  EXPECT_GT(static_cast<double>(MemInfo(meminfo("1000", "6", "4")).usage()), 0.99);
  EXPECT_EQ(getMemoryUsage("/nonexistent/meminfo"), 0.0f);
  float live = getMemoryUsage();
  EXPECT_GT(live, 0.0f);
  EXPECT_LE(live, 1.0f);
}

}  // namespace
}  // namespace vimo4
