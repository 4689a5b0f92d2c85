/*
 * Checks the taps that filter_new computes, in three ways: bit for bit against an external script,
 * against hand-worked constants, and by properties such as symmetry. The kCases table drives both
 * the script's command line and the comparison loop, so the two sides are matched purely by
 * position. Later tests cover the fixed tables chosen by negative derivation orders and the
 * process exit on an unsupported order.
 */
#include "src/filters/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "src/tools/quelt_log.h"
#include "tests/support/oracle.h"

namespace {

// Compares representations instead of values: 0.0f and -0.0f count as different, and a NaN equals
// itself if its bits match.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct TapCase {
  int order;
  float sigma;
  int deriv;
};

// Every filter the engine's chains build, and a few more orders and scales.
const TapCase kCases[] = {{2, 1.0f, 0}, {2, 0.7f, 0}, {2, 0.7f, 1}, {3, 0.7f, 2}, {5, 1.8f, 0},
                          {4, 2.0f, 0}, {1, 1.0f, 1}, {3, 1.5f, 3}, {5, 2.0f, 2}, {4, 0.9f, 3},
                          {1, 0.5f, 2}, {5, 1.0f, 1}};

// Bit patterns of the taps from the independent float32 script.
std::vector<std::vector<uint32_t>> oracle_taps() {
  std::string cmd = vimo4_test::oracle("filter_taps.py");
  for (const auto& c : kCases) {
    char arg[64];
    // Nine significant digits are enough for a float to survive the trip through text unchanged,
    // so the script starts from the same sigma.
    std::snprintf(arg, sizeof arg, " %d %.9g %d", c.order, static_cast<double>(c.sigma), c.deriv);
    cmd += arg;
  }
  std::vector<std::vector<uint32_t>> all;
  std::istringstream out(vimo4_test::run_command(cmd));
  // One output line per case, in argument order; a blank line would add an empty entry and fail
  // the size check in the test.
  for (std::string line; std::getline(out, line);) {
    std::istringstream in(line);
    std::vector<uint32_t> taps;
    std::string word;
    while (in >> word) taps.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
    all.push_back(taps);
  }
  return all;
}

TEST(FilterTaps, MatchIndependentFloat32Computation) {
  const auto expected = oracle_taps();
  ASSERT_EQ(expected.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); i++) {
    const TapCase& c = kCases[i];
    filter_t* filter = filter_new(c.order, c.sigma, c.deriv);
    // Must stop the test on a mismatch, since the loop below indexes expected[i] up to 2 * order.
    ASSERT_EQ(expected[i].size(), static_cast<size_t>(2 * c.order + 1));
    for (int k = 0; k <= 2 * c.order; k++)
      EXPECT_EQ(bits(filter->data[k]), expected[i][k])
          << "order " << c.order << " sigma " << c.sigma << " deriv " << c.deriv << " tap " << k;
    filter_delete(filter);
  }
}

TEST(FilterTaps, WorkedValues) {
  // Hand-checked single-precision values of two of the chains' filters.
  filter_t* g = filter_new(2, 1.0f, 0);
  const float smooth[5] = {0.054488685f, 0.244201332f, 0.402619928f, 0.244201332f, 0.054488685f};
  for (int k = 0; k < 5; k++) EXPECT_EQ(g->data[k], smooth[k]) << k;
  float sum = 0.0f;
  for (int k = 0; k < 5; k++) sum += g->data[k];
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  filter_delete(g);

  filter_t* d = filter_new(2, 0.7f, 1);
  // The centre tap sits at index order, here 2, so data[3] and data[4] are the offsets +1 and +2.
  EXPECT_EQ(d->data[3], -0.419235766f);
  EXPECT_EQ(d->data[4], -0.0392658859f);
  EXPECT_EQ(d->data[0], -d->data[4]);
  EXPECT_EQ(d->data[2], 0.0f);
  filter_delete(d);

  // The second derivative's taps are shifted by S / N, so they do not sum to
  // zero (about +0.0066 for this one).
  filter_t* l = filter_new(3, 0.7f, 2);
  float total = 0.0f;
  for (int k = 0; k < 7; k++) total += l->data[k];
  EXPECT_NEAR(total, 0.00664f, 2e-5f);
  filter_delete(l);
}

TEST(FilterTaps, SymmetryAndFourfoldCopy) {
  for (int order = 1; order <= 5; order++) {
    for (float sigma : {0.7f, 1.0f, 1.8f, 2.0f}) {
      for (int deriv = 0; deriv <= 3; deriv++) {
        filter_t* f = filter_new(order, sigma, deriv);
        EXPECT_EQ(f->order, order);
        for (int i = 1; i <= order; i++) {
          const float right = f->data[order + i], left = f->data[order - i];
          // Even derivatives of a Gaussian are symmetric about the centre, odd ones antisymmetric.
          EXPECT_EQ(left, deriv % 2 == 0 ? right : -right);
        }
        if (deriv == 1) {
          for (int i = 1; i <= order; i++) EXPECT_LT(f->data[order + i], 0.0f);
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data_128) % 16, 0u);
        // Each tap is repeated four times in a row: tap 2, for example, fills data_128[8] to
        // data_128[11].
        for (int k = 0; k <= 2 * order; k++)
          for (int j = 0; j < 4; j++) EXPECT_EQ(bits(f->data_128[4 * k + j]), bits(f->data[k]));
        filter_delete(f);
      }
    }
  }
}

TEST(FilterTaps, FixedKernelsWhateverSigma) {
  const float minus2[9] = {-0.027f, -0.0486f, -0.0605f, -0.044f, 0.0f,
                           0.044f,  0.0605f,  0.0486f,  0.027f};
  const float minus1[11] = {0.128f,  0.216f, 0.216f, -0.0f,  -0.317f, -0.485f,
                            -0.317f, 0.0f,   0.216f, 0.216f, 0.128f};
  for (float sigma : {0.0f, 2.0f, 7.5f}) {
    filter_t* a = filter_new(4, sigma, -2);
    for (int k = 0; k < 9; k++) EXPECT_EQ(bits(a->data[k]), bits(minus2[k])) << k;
    filter_delete(a);
    filter_t* b = filter_new(5, sigma, -1);
    for (int k = 0; k < 11; k++) EXPECT_EQ(bits(b->data[k]), bits(minus1[k])) << k;
    // EXPECT_EQ on floats would accept either zero, so the sign bit is tested directly.
    EXPECT_TRUE(std::signbit(b->data[3]));
    EXPECT_FALSE(std::signbit(b->data[7]));
    filter_delete(b);
  }
  // Other orders stay inside the filter: the table cut or padded with zeros.
  filter_t* small = filter_new(2, 1.0f, -2);
  // The cut is centred: order 2 keeps entries 2 to 6 of the nine in minus2.
  const float cut[5] = {-0.0605f, -0.044f, 0.0f, 0.044f, 0.0605f};
  for (int k = 0; k < 5; k++) EXPECT_EQ(small->data[k], cut[k]);
  filter_delete(small);
  filter_t* wide = filter_new(5, 1.0f, -2);
  // Eleven taps around a table of nine leave one zero at each end, so the table starts at index 1.
  EXPECT_EQ(wide->data[0], 0.0f);
  EXPECT_EQ(wide->data[1], -0.027f);
  EXPECT_EQ(wide->data[10], 0.0f);
  filter_delete(wide);
}

TEST(FilterTapsDeathTest, UnknownDerivationEndsTheProcess) {
  // EXPECT_EXIT matches its pattern against the child process's stderr, so logging is set up
  // before the failing calls.
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  // 4 and -3 lie just outside the orders -2 to 3 used above.
  EXPECT_EXIT(filter_new(2, 1.0f, 4), testing::ExitedWithCode(255),
              "image_cut_gaussian_get_coeffs.*Order of derivation not implemented !");
  EXPECT_EXIT(filter_new(2, 1.0f, -3), testing::ExitedWithCode(255),
              "Order of derivation not implemented !");
}

}  // namespace
