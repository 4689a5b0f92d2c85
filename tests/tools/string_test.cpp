/*
 * Runs an oracle script and checks that stringSplit returns the same count and pieces for each
 * case it prints: a header line with hex text, hex separator and count, then one line per piece.
 */
#include "tools/string.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/oracle.h"

namespace vimo4 {
namespace {

using vimo4_test::oracle;
using vimo4_test::run_command;
using vimo4_test::unhex;

TEST(StringSplitTest, AgreesWithPythonSplit) {
  int status = -1;
  std::istringstream lines(run_command(oracle("string_split.py"), &status));
  ASSERT_EQ(status, 0);
  std::string word;
  int cases = 0;
  while (lines >> word) {
    ASSERT_EQ(word, "case");
    std::string textHex, sepHex;
    int count;
    lines >> textHex >> sepHex >> count;
    std::vector<std::string> expected;
    std::string line;
    std::getline(lines, line);
    for (int i = 0; i < count; i++) {
      std::getline(lines, line);
      ASSERT_EQ(line.compare(0, 6, "piece "), 0) << line;
      expected.push_back(unhex(line.substr(6)));
    }
    // An empty field would be skipped by >>, so "-" stands for empty text.
    std::string text = textHex == "-" ? "" : unhex(textHex);
    // The old element must be gone afterwards: the result replaces the contents and is not
    // appended.
    std::vector<std::string> pieces = {"stale"};
    EXPECT_EQ(stringSplit(text, unhex(sepHex)[0], pieces), count) << textHex;
    EXPECT_EQ(pieces, expected) << textHex;
    cases++;
  }
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace vimo4
