/*
 * Checks the random generator at three levels: raw 32-bit draws against std::mt19937, the stored
 * ziggurat tables against their formulas, and normal variates against an external oracle script
 * and the moments of the normal law. The generator's state is shared by the whole process, so
 * tests that need a known sequence either seed it first or run in a child process.
 */
#include "src/tools/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

const std::string kOracle = vimo4_test::oracle("random_ziggurat.py");

// Reading stops at the first token that is not a number, so a failed command yields a short or
// empty vector; callers assert the size before they compare.
std::vector<double> run_oracle(const std::string& args) {
  std::istringstream in(vimo4_test::run_command(kOracle + " " + args));
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// The process's first draws, before anything seeds the generator: run in a
// fresh copy of the test binary so that earlier tests cannot have drawn.
TEST(RandomDeathTest, UnseededStartsFromReferenceSeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mt19937 ref;  // default seed 5489
        bool ok = mt19937_rand_int32() == 3499211612u;
        ref();
        for (int i = 1; i < 10000; i++) ok = ok && mt19937_rand_int32() == ref();
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The first normal variates of an unseeded process, against the oracle.
  std::vector<double> want = run_oracle("randn none 8");
  ASSERT_EQ(want.size(), 8u);
  // The child runs this test again from its start but skips the body of the earlier death test, so
  // no draw has been made when randn is first called.
  EXPECT_EXIT(
      {
        bool ok = true;
        for (double w : want) ok = ok && std::fabs(randn() - w) <= 1e-12 * std::fabs(w);
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Random, MatchesReferenceGeneratorForSeeds) {
  for (unsigned seed : {0u, 1u, 5489u, 4294967295u}) {
    mt19937_srand(seed);
    std::mt19937 ref(seed);
    for (int i = 0; i < 2000; i++) {
      uint32_t want = static_cast<uint32_t>(ref());
      // Each branch takes exactly one output, which keeps ref in step with the generator.
      if (i % 2) {
        ASSERT_EQ(mt19937_rand_int32(), want) << "seed " << seed << " draw " << i;
      } else {
        double r = mt19937_rand_real3();
        // Exact equality holds because want + 0.5 needs at most 33 bits and the division is by a
        // power of two. The extremes 0 and 4294967295 give 0.5 / 2^32 and 1 - 0.5 / 2^32, both
        // strictly inside (0, 1).
        ASSERT_EQ(r, (want + 0.5) / 4294967296.0) << "seed " << seed << " draw " << i;
        ASSERT_GT(r, 0.0);
        ASSERT_LT(r, 1.0);
      }
    }
  }
  // The 10000th output of the reference generator for seed 5489.
  mt19937_srand(5489u);
  uint32_t v = 0;
  for (int i = 0; i < 10000; i++) v = mt19937_rand_int32();
  EXPECT_EQ(v, 4123659995u);
}

TEST(Random, ZigguratTablesAsStored) {
  EXPECT_EQ(zkn[0], 3995918566u);
  EXPECT_EQ(zkn[1], 3230394625u);
  EXPECT_EQ(zkn[2], 3660926751u);
  EXPECT_EQ(zkn[255], 0u);
  EXPECT_NEAR(zwn[1] * 4294967296.0, 0.21524318, 5e-9);
  EXPECT_EQ(zfn[0], 1.0);
  EXPECT_NEAR(zfn[1], 0.97710143059782, 1e-14);
  EXPECT_NEAR(zfn[255], 0.0012544610762767, 1e-17);
  // Every row against the defining formulas, worked in 40-digit decimals.
  vimo4_test::ScratchDir scratch;
  const std::string path = scratch.file("tables.txt");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Seventeen significant digits let the script recover each double exactly.
  for (int i = 0; i < 256; i++) fprintf(f, "%u %.17g %.17g\n", zkn[i], zwn[i], zfn[i]);
  fclose(f);
  int status = -1;
  std::string report = vimo4_test::run_command(kOracle + " check " + path, &status);
  EXPECT_EQ(status, 0) << report;
}

TEST(Random, NormalVariatesMatchOracleAndMoments) {
  std::vector<double> want = run_oracle("randn 12345 64");
  ASSERT_EQ(want.size(), 64u);
  mt19937_srand(12345u);
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_NEAR(randn(), want[i], 1e-12 * std::fabs(want[i])) << i;

  mt19937_srand(2024u);
  const int n = 1000000;
  double sum = 0, sum2 = 0;
  int beyond3 = 0, tail = 0;
  for (int i = 0; i < n; i++) {
    double x = randn();
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum2 += x * x;
    if (std::fabs(x) > 3.0) beyond3++;
    if (std::fabs(x) > 3.6554204190269) tail++;
  }
  // For a million draws the standard error is about 0.001 for the mean and 0.0014 for the
  // variance, so the bounds below allow over four of them.
  double mean = sum / n, var = sum2 / n - mean * mean;
  EXPECT_LT(std::fabs(mean), 0.005);
  EXPECT_LT(std::fabs(var - 1.0), 0.006);
  // About 2700 draws are expected beyond 3, and 540 either way are accepted.
  EXPECT_NEAR(beyond3 / static_cast<double>(n), 2.70e-3, 0.2 * 2.70e-3);
  EXPECT_GT(tail, 0);  // the tail branch is reached
}

}  // namespace
