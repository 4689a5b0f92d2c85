#include "src/tools/quelt_log.h"

#include <gtest/gtest.h>

#include "tests/src/tools/log_line_test_cases.h"

namespace {

struct QueltLog {
  static void open(log_method_t method, int level, const char* str, int chanel) {
    quelt_log_open(method, level, str, chanel);
  }
  static void close() { quelt_log_close(); }
  static void write(int level, const char* section, const char* file, int line, const char* msg) {
    quelt_log(level, section, file, line, "%s", msg);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(QueltLog, LogLineCases, QueltLog);

class QueltLogTest : public LogLineCases<QueltLog> {};

// Library callers of level 2 count on it never returning, so it ends the
// process even when the log's level filters its line out.
TEST_F(QueltLogTest, Level2BelowTheLogsLevelStillEndsTheProcessWithoutALine) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string file = path("quiet.log");
  EXPECT_EXIT(
      {
        quelt_log_open(LOG_METHOD_FILE, 1, file.c_str(), 0);
        quelt_log(2, "alloc", "f.c", 1, "Not enough memory !");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(log_cases::read_file(file), "");
}

}  // namespace
