/*
 * Exercises the formatter that builds one log line in a caller's buffer: the fixed-width level
 * names, the cut at 1023 characters before the newline, and printf-style arguments. The format
 * helper also watches for overruns.
 */
#include "src/tools/log_line.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <string>

namespace {

std::string format(int level, const char* section, const char* file, int line, const char* fmt,
                   ...) {
  char text[LOG_LINE_BUFFER + 16];
  // The filler makes an overrun visible in the 16 spare bytes, and leaves it to the formatter to
  // terminate the string returned below.
  memset(text, 'X', sizeof text);
  va_list ap;
  va_start(ap, fmt);
  log_line_format(text, level, section, file, line, fmt, ap);
  va_end(ap);
  // Nothing is written past the line buffer.
  for (size_t i = LOG_LINE_BUFFER; i < sizeof text; ++i) EXPECT_EQ(text[i], 'X') << i;
  return text;
}

TEST(LogLine, LevelNamesAreSevenCharactersEach) {
  const char* names[] = {"Emerg  ", "Alert  ", "Critic ", "Error  ",
                         "Warning", "Notice ", "Info   ", "Debug  "};
  for (int level = 0; level < 8; ++level) EXPECT_STREQ(log_line_level_name(level), names[level]);
}

TEST(LogLine, PrefixAndMessageAreCutTo1023Characters) {
  const std::string head = "Info   : (s:f.c:7) ";  // 19 characters
  struct Row {
    size_t message_length;
    size_t kept;
  };
  // The head's 19 characters leave room for 1004: 1003 and 1004 fit whole, 1005 loses one.
  for (Row r : {Row{0, 0}, Row{1003, 1003}, Row{1004, 1004}, Row{1005, 1004}, Row{5000, 1004}}) {
    std::string message(r.message_length, 'm');
    EXPECT_EQ(format(6, "s", "f.c", 7, "%s", message.c_str()), head + message.substr(0, r.kept) + "\n")
        << r.message_length;
  }
  // A prefix that alone is too long is cut too, and the message is dropped.
  std::string file(2000, 'f');
  // The 12 characters before the file name leave room for 1011 of its 2000.
  EXPECT_EQ(format(6, "s", file.c_str(), 7, "never"),
            ("Info   : (s:" + file).substr(0, 1023) + "\n");
}

TEST(LogLine, FormatsTheMessageWithItsArguments) {
  EXPECT_EQ(format(5, "img2desc_thread", nullptr, 99, "processed image `%s' in %.3f ms.", "a.jpg", 1.5),
            "Notice : (img2desc_thread) processed image `a.jpg' in 1.500 ms.\n");
}

}  // namespace
