// Results pinned in a digest file, one line per result, and checked under
// every level of processor members: the reference level's output is the
// digest, and the faster levels must give the same lines to the letter.
// VIMO_WRITE_DIGESTS=1 rewrites the digest files from the reference level.
#ifndef VIMO_TESTS_SUPPORT_PINNED_DIGEST_H
#define VIMO_TESTS_SUPPORT_PINNED_DIGEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/tools/cpu_members.h"

namespace vimo4_test {

// A suite run once per processor-members level, the level capped for each
// test and restored after it.
class CpuMembersSuite : public testing::TestWithParam<cpu_members_t> {
 protected:
  void SetUp() override { previous_ = cpu_members_limit(GetParam()); }
  void TearDown() override { cpu_members_limit(previous_); }
  cpu_members_t previous_ = CPU_MEMBERS_AVX2;
};

inline std::vector<std::string> readDigestLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks got against the digest file, line by line (the first ten lines that
// differ are reported, each as "<what> <index>"); the file must hold at least
// minLines lines. When got comes from the reference level (reference) and
// VIMO_WRITE_DIGESTS=1, it writes the file from got instead.
inline void checkPinnedDigest(const std::vector<std::string>& got, bool reference, const std::string& file,
                              const std::string& what, size_t minLines = 0) {
  const char* write = std::getenv("VIMO_WRITE_DIGESTS");
  if (write != nullptr && *write == '1' && reference) {
    std::ofstream out(file);
    for (const std::string& line : got) out << line << "\n";
    return;
  }
  const std::vector<std::string> want = readDigestLines(file);
  ASSERT_GE(want.size(), minLines) << file;
  ASSERT_EQ(got.size(), want.size()) << file;
  int bad = 0;
  for (size_t i = 0; i < got.size() && bad < 10; i++)
    if (got[i] != want[i]) {
      ADD_FAILURE() << file << " " << what << " " << i << ":\n  got  " << got[i] << "\n  want " << want[i];
      bad++;
    }
}

}  // namespace vimo4_test

#endif  // VIMO_TESTS_SUPPORT_PINNED_DIGEST_H
