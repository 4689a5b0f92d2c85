#include "tools/string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace vimo4 {
namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Reads the whole output of a command.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

TEST(StringSplitTest, AgreesWithPythonSplit) {
  std::istringstream oracle(run("/usr/bin/python3 " VIMO_SOURCE_DIR "/tests/oracles/string_split.py"));
  std::string word;
  int cases = 0;
  while (oracle >> word) {
    ASSERT_EQ(word, "case");
    std::string textHex, sepHex;
    int count;
    oracle >> textHex >> sepHex >> count;
    std::vector<std::string> expected;
    std::string line;
    std::getline(oracle, line);
    for (int i = 0; i < count; i++) {
      std::getline(oracle, line);
      ASSERT_EQ(line.compare(0, 6, "piece "), 0) << line;
      expected.push_back(unhex(line.substr(6)));
    }
    std::string text = textHex == "-" ? "" : unhex(textHex);
    std::vector<std::string> pieces = {"stale"};
    EXPECT_EQ(stringSplit(text, unhex(sepHex)[0], pieces), count) << textHex;
    EXPECT_EQ(pieces, expected) << textHex;
    cases++;
  }
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace vimo4
