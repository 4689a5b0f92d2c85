#include "tools/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/src/tools/log_line_test_cases.h"

namespace {

struct ServiceLog {
  static void open(log_method_t method, int level, const char* str, int chanel) {
    vimo4_log_open(method, level, str, chanel);
  }
  static void close() { vimo4_log_close(); }
  static void write(int level, const char* section, const char* file, int line, const char* msg) {
    vimo4_log(level, section, file, line, "%s", msg);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(ServiceLog, LogLineCases, ServiceLog);

class ServiceLogTest : public LogLineCases<ServiceLog> {};

// A fresh process (the child re-runs the program) logs on standard error at
// level 7 before anything opens the log.
TEST(ServiceLogDefaults, StandardErrorAtLevel7BeforeAnyOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vimo4_log(7, "boot", nullptr, -1, "debug line");
        vimo4_log(8, "boot", nullptr, -1, "never written");
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::ContainsRegex(" : Debug  : \\(boot\\) debug line\n"),
                       ::testing::Not(::testing::HasSubstr("never written"))));
}

// A filtered-out level-2 line has no effect at all.
TEST_F(ServiceLogTest, Level2BelowTheLogsLevelWritesNothingAndReturns) {
  const std::string file = path("quiet.log");
  vimo4_log_open(LOG_METHOD_FILE, 1, file.c_str(), 0);
  vimo4_log(2, "s", nullptr, -1, "filtered");
  vimo4_log(1, "s", nullptr, -1, "still running");
  vimo4_log_close();
  EXPECT_THAT(log_cases::stripped_lines(log_cases::read_file(file)),
              ::testing::ElementsAre("Alert  : (s) still running"));
}

// The two logs share no state and link into one program: lines written at
// the same time from both, each to its own file, stay whole and separate.
TEST_F(ServiceLogTest, RunsBesideTheLibraryLog) {
  const std::string service = path("service.log");
  const std::string library = path("library.log");
  vimo4_log_open(LOG_METHOD_FILE, 7, service.c_str(), 0);
  quelt_log_open(LOG_METHOD_FILE, 6, library.c_str(), 0);
  std::thread a([] {
    for (int i = 0; i < 200; ++i) vimo4_log(5, "svc", nullptr, -1, "s%d", i);
  });
  std::thread b([] {
    for (int i = 0; i < 200; ++i) quelt_log(5, "lib", "f.c", i, "l%d", i);
    quelt_log(7, "lib", nullptr, -1, "filtered by level 6");
  });
  a.join();
  b.join();
  vimo4_log_close();
  quelt_log_close();
  std::vector<std::string> s = log_cases::stripped_lines(log_cases::read_file(service));
  std::vector<std::string> l = log_cases::stripped_lines(log_cases::read_file(library));
  ASSERT_EQ(s.size(), 200u);
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(s[199], "Notice : (svc) s199");
  EXPECT_EQ(l[199], "Notice : (lib:f.c:199) l199");
}

}  // namespace

// Client text in a log line: control characters escaped, the whole cut at
// 512 bytes with "...", never in the middle of an escape or a character.
TEST(ServiceLogText, EscapesAndCuts) {
  const std::string a511(511, 'a');
  const std::string e2 = "\xc3\xa9";  // one two-byte character
  struct Case {
    const char* what;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "abc-123 \"quoted\" %s", "abc-123 \"quoted\" %s"},
      {"empty", "", ""},
      {"line ends", "id\r\nforged line", "id\\x0d\\x0aforged line"},
      {"every control", std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"high bytes kept", "caf" + e2 + "\xff", "caf" + e2 + "\xff"},
      {"exactly 512", std::string(512, 'b'), std::string(512, 'b')},
      {"513", std::string(513, 'b'), std::string(512, 'b') + "..."},
      {"1 MB", std::string(1 << 20, 'c'), std::string(512, 'c') + "..."},
      {"escape that does not fit", a511 + "\n", a511 + "..."},
      {"escape that just fits", std::string(508, 'a') + "\n", std::string(508, 'a') + "\\x0a"},
      {"character cut in two", a511 + e2, a511 + "..."},
      {"character that fits", std::string(510, 'a') + e2 + "z", std::string(510, 'a') + e2 + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = vimo4_log_text(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_LE(got.size(), 515u);
    EXPECT_EQ(got.find_first_of(std::string("\r\n\x7f\0", 4)), std::string::npos);
  }
}
