#include "src/tools/wiener_asm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/descriptors/cslbp.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

const int kSide = WIENER_ASM_SIZE;
const int kCount = kSide * kSide;

// One 16-byte aligned 64 x 64 block.
struct Block {
  Block() : data(static_cast<float*>(std::aligned_alloc(16, kCount * sizeof(float)))) {
    std::fill(data, data + kCount, 0.0f);
  }
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  float& at(int x, int y) { return data[y * kSide + x]; }
  float* data;
};

// Runs the filter on a copy of src; dest, means and variances come back.
struct Filtered {
  explicit Filtered(const Block& src) {
    std::memcpy(in.data, src.data, kCount * sizeof(float));
    wiener_asm(out.data, in.data, sums.data, squares.data);
  }
  Block in, out, sums, squares;
};

bool SameFloat(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  uint32_t ua, ub;
  std::memcpy(&ua, &a, 4);
  std::memcpy(&ub, &b, 4);
  return ua == ub;
}

// The first pixel where got differs bit for bit from want, or -1.
int FirstDifference(const float* got, const float* want) {
  for (int i = 0; i < kCount; i++)
    if (!SameFloat(got[i], want[i])) return i;
  return -1;
}

std::string Where(const float* got, const float* want, int i) {
  if (i < 0) return "";
  char text[128];
  snprintf(text, sizeof text, "pixel (%d, %d): got %.9g, want %.9g", i % kSide, i / kSide, got[i], want[i]);
  return text;
}

TEST(WienerAsm, HandWorkedMeansOfASinglePeak) {
  // A lone 9 counts once in each neighbourhood that holds it, twice per
  // clamped border it lies on; 9 * 0.11111111f rounds to 1 exactly.
  const struct {
    int px, py;
    std::vector<std::vector<int>> expected;  // (x, y, mean) triples
  } cases[] = {
      {0, 0, {{0, 0, 4}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}}},
      {63, 63, {{63, 63, 4}, {62, 63, 2}, {63, 62, 2}, {62, 62, 1}}},
      {30, 20, {{29, 19, 1}, {30, 19, 1}, {31, 19, 1}, {29, 20, 1}, {30, 20, 1}, {31, 20, 1},
                {29, 21, 1}, {30, 21, 1}, {31, 21, 1}}},
      {0, 40, {{0, 39, 2}, {0, 40, 2}, {0, 41, 2}, {1, 39, 1}, {1, 40, 1}, {1, 41, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "peak at " << c.px << "," << c.py);
    Block src;
    src.at(c.px, c.py) = 9.0f;
    Filtered r(src);
    Block want;
    for (const auto& e : c.expected) want.at(e[0], e[1]) = static_cast<float>(e[2]);
    int i = FirstDifference(r.out.data, want.data);
    EXPECT_EQ(i, -1) << Where(r.out.data, want.data, i);
    i = FirstDifference(r.sums.data, want.data);
    EXPECT_EQ(i, -1) << "means " << Where(r.sums.data, want.data, i);
    // The source is left alone.
    EXPECT_EQ(r.in.at(c.px, c.py), 9.0f);
  }
}

// Blocks of several kinds, each compared bit for bit with the numpy
// transcription of the filter (tests/oracles/wiener_block.py).
TEST(WienerAsm, MatchesTheFloat32ReferenceBitForBit) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  const struct {
    const char* name;
    int kind;
  } kinds[] = {{"uniform [0,1)", 0}, {"uniform [0,255)", 1}, {"signed, 40 octaves", 2},
               {"8-bit grey levels", 3}, {"flat 0", 4}, {"flat 2", 5}, {"flat 2, one pixel 3", 6},
               {"flat 0.3", 7}};
  vimo4_test::ScratchDir dir;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Block src;
    for (int i = 0; i < kCount; i++) {
      switch (k.kind) {
        case 0: src.data[i] = unit(rng); break;
        case 1: src.data[i] = 255.0f * unit(rng); break;
        case 2: src.data[i] = (unit(rng) - 0.5f) * std::ldexp(1.0f, exponent(rng)); break;
        case 3: src.data[i] = std::floor(256.0f * unit(rng)); break;
        case 4: src.data[i] = 0.0f; break;
        case 5: src.data[i] = 2.0f; break;
        case 6: src.data[i] = i == 1000 ? 3.0f : 2.0f; break;
        case 7: src.data[i] = 0.3f; break;
      }
    }
    const std::string in = dir.file("src.bin"), out = dir.file("want.bin");
    FILE* f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(src.data, sizeof(float), kCount, f), static_cast<size_t>(kCount));
    fclose(f);
    int status = -1;
    vimo4_test::run_command(vimo4_test::oracle("wiener_block.py") + " " + in + " " + out, &status);
    ASSERT_EQ(status, 0);
    std::vector<float> want(3 * kCount);
    f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(want.data(), sizeof(float), want.size(), f), want.size());
    fclose(f);

    Filtered r(src);
    int i = FirstDifference(r.out.data, want.data());
    EXPECT_EQ(i, -1) << "output " << Where(r.out.data, want.data(), i);
    i = FirstDifference(r.sums.data, want.data() + kCount);
    EXPECT_EQ(i, -1) << "means " << Where(r.sums.data, want.data() + kCount, i);
    i = FirstDifference(r.squares.data, want.data() + 2 * kCount);
    EXPECT_EQ(i, -1) << "variances " << Where(r.squares.data, want.data() + 2 * kCount, i);

    // In place gives the same block.
    Block same, sums, squares;
    std::memcpy(same.data, src.data, kCount * sizeof(float));
    wiener_asm(same.data, same.data, sums.data, squares.data);
    i = FirstDifference(same.data, r.out.data);
    EXPECT_EQ(i, -1) << "in place " << Where(same.data, r.out.data, i);

    // What the reference says about the flat blocks, said directly: no
    // variance gives 0/0 everywhere; any variance gives the plain means.
    if (k.kind == 4 || k.kind == 5) {
      for (int j = 0; j < kCount; j++) ASSERT_TRUE(std::isnan(r.out.data[j])) << j;
    } else {
      for (int j = 0; j < kCount; j++) ASSERT_TRUE(SameFloat(r.out.data[j], r.sums.data[j])) << j;
    }
  }
}

// The scalar filter sums the nine values in another order: the two agree to
// a few units in the last place of the neighbourhood's sum.
TEST(WienerAsm, AgreesWithTheScalarFilterUpToSummationOrder) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int round = 0; round < 4; round++) {
    Block src;
    for (int i = 0; i < kCount; i++) src.data[i] = 255.0f * unit(rng);
    Filtered r(src);
    std::vector<float> cpu(kCount);
    wiener_cpu(cpu.data(), src.data, kSide);
    for (int y = 0; y < kSide; y++) {
      for (int x = 0; x < kSide; x++) {
        // Nine non-negative terms: each order is within 8 roundings of the
        // exact sum, so the two means are within 16 ulps of the largest.
        const float a = r.out.at(x, y), b = cpu[y * kSide + x];
        const float tol = 16.0f * std::ldexp(std::max(std::fabs(a), std::fabs(b)), -23);
        ASSERT_NEAR(a, b, tol) << x << "," << y;
      }
    }
  }
}

}  // namespace
