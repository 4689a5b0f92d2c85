// Cases every log of the program must pass, whatever its defaults: the line
// layout, level filter, truncation, file target and its fallback, closing,
// the fatal level 2 and concurrent writers. A test file instantiates them
// with a trait that names its log's functions:
//   static void open(log_method_t, int level, const char* str, int chanel);
//   static void close();
//   static void write(int level, const char* section, const char* file, int line, const char* msg);
#ifndef VIMO_TESTS_LOG_LINE_TEST_CASES_H
#define VIMO_TESTS_LOG_LINE_TEST_CASES_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/tools/quelt_log.h"
#include "tests/support/scratch_dir.h"

namespace log_cases {

// Splits a file or captured stream into lines; each must end with "\n".
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << text.substr(start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks the "<local time> : " head of a stream line (the C locale's "%c",
// 24 characters, within a minute of now) and returns what follows it.
inline std::string strip_time(const std::string& line) {
  constexpr size_t kTime = 24;
  if (line.size() < kTime + 3 || line.compare(kTime, 3, " : ") != 0) {
    ADD_FAILURE() << "no time head in: " << line.substr(0, 80);
    return line;
  }
  const std::string stamp = line.substr(0, kTime);
  struct tm when = {};
  const char* end = strptime(stamp.c_str(), "%a %b %e %H:%M:%S %Y", &when);
  EXPECT_TRUE(end != nullptr && *end == '\0') << stamp;
  when.tm_isdst = -1;
  EXPECT_LT(std::fabs(difftime(mktime(&when), time(nullptr))), 60.0) << stamp;
  return line.substr(kTime + 3);
}

inline std::vector<std::string> stripped_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(text)) out.push_back(strip_time(line));
  return out;
}

}  // namespace log_cases

template <class Log>
class LogLineCases : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Log::close();
  }
  void TearDown() override { Log::close(); }
  std::string path(const char* name) const { return dir_.file(name); }

  vimo4_test::ScratchDir dir_;
};

TYPED_TEST_SUITE_P(LogLineCases);

TYPED_TEST_P(LogLineCases, LineLayoutInAFile) {
  struct Row {
    int level;
    const char* section;
    const char* file;
    int line;
    const char* message;
    const char* expected;
  };
  const Row rows[] = {
      {0, "a", "f.c", 1, "m", "Emerg  : (a:f.c:1) m"},
      {1, "a", "f.c", 1, "m", "Alert  : (a:f.c:1) m"},
      {3, "a", "f.c", 1, "m", "Error  : (a:f.c:1) m"},
      {4, "vimo4::Manager::start", "src/tools/x.cpp", 123, "multi word %d",
       "Warning: (vimo4::Manager::start:src/tools/x.cpp:123) multi word %d"},
      {5, "upload_image", nullptr, -1, "uri = http://h/p", "Notice : (upload_image) uri = http://h/p"},
      {6, "a", "f.c", 1, "m", "Info   : (a:f.c:1) m"},
      // A null file gives the short prefix even when a line number is given.
      {7, "lockRO", nullptr, 42, "", "Debug  : (lockRO) "},
  };
  const std::string file = this->path("layout.log");
  TypeParam::open(LOG_METHOD_FILE, 7, file.c_str(), 0);
  for (const Row& r : rows) TypeParam::write(r.level, r.section, r.file, r.line, r.message);
  TypeParam::close();

  std::vector<std::string> got = log_cases::stripped_lines(log_cases::read_file(file));
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rows[i].expected);
}

TYPED_TEST_P(LogLineCases, LevelsAboveTheLogsLevelOrOutsideZeroToSevenWriteNothing) {
  const std::string file = this->path("filter.log");
  TypeParam::open(LOG_METHOD_FILE, 5, file.c_str(), 0);
  // Level 2 is left out: it ends the process (see the fatal cases).
  for (int level : {-1, 0, 1, 3, 4, 5, 6, 7, 8, 100, 1000}) {
    std::string message = "level " + std::to_string(level);
    TypeParam::write(level, "f", nullptr, -1, message.c_str());
  }
  TypeParam::close();
  EXPECT_THAT(log_cases::stripped_lines(log_cases::read_file(file)),
              ::testing::ElementsAre("Emerg  : (f) level 0", "Alert  : (f) level 1",
                                     "Error  : (f) level 3", "Warning: (f) level 4",
                                     "Notice : (f) level 5"));
}

TYPED_TEST_P(LogLineCases, LongLinesAreCutTo1023CharactersAndANewline) {
  const std::string file = this->path("long.log");
  const std::string message(5000, 'm');
  const std::string section(3000, 's');
  TypeParam::open(LOG_METHOD_FILE, 7, file.c_str(), 0);
  TypeParam::write(4, "sec", "f.c", 9, message.c_str());
  TypeParam::write(4, section.c_str(), "f.c", 9, "tail");
  TypeParam::close();

  std::vector<std::string> got = log_cases::stripped_lines(log_cases::read_file(file));
  ASSERT_EQ(got.size(), 2u);
  const std::string head = "Warning: (sec:f.c:9) ";
  EXPECT_EQ(got[0], head + message.substr(0, 1023 - head.size()));
  EXPECT_EQ(got[1], "Warning: (" + section.substr(0, 1023 - 10));
}

TYPED_TEST_P(LogLineCases, AFileThatCannotBeOpenedFallsBackToStandardError) {
  const std::string missing = this->path("no/such/dir/x.log");
  struct Row {
    int level;              // the level the log is opened at
    bool fallback_line_shown;  // the level-3 line passes that level
    int written;            // a level at or below it
    const char* written_name;
  };
  for (Row r : {Row{6, true, 6, "Info   "}, Row{2, false, 1, "Alert  "}}) {
    SCOPED_TRACE(r.level);
    ::testing::internal::CaptureStderr();
    TypeParam::open(LOG_METHOD_FILE, r.level, missing.c_str(), 0);
    TypeParam::write(r.written, "after", nullptr, -1, "at the chosen level");
    TypeParam::write(r.level + 1, "after", nullptr, -1, "above it");
    TypeParam::close();
    std::vector<std::string> got =
        log_cases::stripped_lines(::testing::internal::GetCapturedStderr());
    std::vector<std::string> want;
    if (r.fallback_line_shown)
      want.push_back("Error  : (log) Can not open file `" + missing +
                     "', logs will be written on std");
    want.push_back(std::string(r.written_name) + ": (after) at the chosen level");
    EXPECT_EQ(got, want);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TYPED_TEST_P(LogLineCases, CloseReturnsToStandardErrorAtLevel7) {
  const std::string file = this->path("closed.log");
  TypeParam::open(LOG_METHOD_FILE, 3, file.c_str(), 0);
  TypeParam::close();
  ::testing::internal::CaptureStderr();
  TypeParam::write(7, "c", nullptr, -1, "debug after close");
  TypeParam::write(8, "c", nullptr, -1, "never");
  EXPECT_THAT(log_cases::stripped_lines(::testing::internal::GetCapturedStderr()),
              ::testing::ElementsAre("Debug  : (c) debug after close"));
  EXPECT_EQ(log_cases::read_file(file), "");
}

TYPED_TEST_P(LogLineCases, Level2IsWrittenThenEndsTheProcessWith255) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string file = this->path("fatal.log");
  EXPECT_EXIT(
      {
        TypeParam::open(LOG_METHOD_FILE, 7, file.c_str(), 0);
        TypeParam::write(2, "sec", "f.c", 3, "boom");
        TypeParam::write(4, "sec", nullptr, -1, "not reached");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_THAT(log_cases::stripped_lines(log_cases::read_file(file)),
              ::testing::ElementsAre("Critic : (sec:f.c:3) boom"));

  // On standard error the line comes out before the exit too.
  EXPECT_EXIT(TypeParam::write(2, "sec", nullptr, -1, "on stderr"),
              ::testing::ExitedWithCode(255), ::testing::HasSubstr(" : Critic : (sec) on stderr\n"));
}

// The stream is closed once and the process ends once, with 255, when two
// threads issue level 2 together or an exit handler issues it again.
TYPED_TEST_P(LogLineCases, Level2TwiceEndsTheProcessOnce) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string file = this->path("twice.log");
  EXPECT_EXIT(
      {
        TypeParam::open(LOG_METHOD_FILE, 7, file.c_str(), 0);
        std::thread other([] { TypeParam::write(2, "other", nullptr, -1, "fatal too"); });
        TypeParam::write(2, "main", nullptr, -1, "fatal");
        other.join();
      },
      ::testing::ExitedWithCode(255), "");
  const std::string written = log_cases::read_file(file);
  EXPECT_TRUE(written.find("Critic : (main) fatal\n") != std::string::npos ||
              written.find("Critic : (other) fatal too\n") != std::string::npos)
      << written;

  EXPECT_EXIT(
      {
        atexit([] { TypeParam::write(2, "handler", nullptr, -1, "again"); });
        TypeParam::write(2, "main", nullptr, -1, "first");
      },
      ::testing::ExitedWithCode(255),
      ::testing::AllOf(::testing::HasSubstr("Critic : (main) first\n"),
                       ::testing::HasSubstr("Critic : (handler) again\n")));
}

TYPED_TEST_P(LogLineCases, ConcurrentWritersNeverInterleaveWithinALine) {
  const std::string file = this->path("threads.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  TypeParam::open(LOG_METHOD_FILE, 7, file.c_str(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(950, static_cast<char>('a' + t));
      const std::string section = "t" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        std::string message = std::to_string(i) + " " + payload;
        TypeParam::write(5, section.c_str(), nullptr, -1, message.c_str());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  TypeParam::close();

  // Each line whole: "Notice : (t<k>) <i> " and 950 times the letter of thread k.
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> got = log_cases::stripped_lines(log_cases::read_file(file));
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : got) {
    ASSERT_EQ(line.compare(0, 11, "Notice : (t"), 0) << line.substr(0, 60);
    ASSERT_GT(line.size(), 14u);
    int t = line[11] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads && line.compare(12, 2, ") ") == 0) << line.substr(0, 60);
    size_t blank = line.find(' ', 14);
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(line.substr(14, blank - 14), std::to_string(next[t]++));  // in the thread's order
    EXPECT_EQ(line.substr(blank + 1), std::string(950, static_cast<char>('a' + t)));
  }
}

REGISTER_TYPED_TEST_SUITE_P(LogLineCases, LineLayoutInAFile,
                            LevelsAboveTheLogsLevelOrOutsideZeroToSevenWriteNothing,
                            LongLinesAreCutTo1023CharactersAndANewline,
                            AFileThatCannotBeOpenedFallsBackToStandardError,
                            CloseReturnsToStandardErrorAtLevel7,
                            Level2IsWrittenThenEndsTheProcessWith255, Level2TwiceEndsTheProcessOnce,
                            ConcurrentWritersNeverInterleaveWithinALine);

#endif
