/*
 * Checks the binary signatures that he_assign gives to descriptors and the steps behind them: the
 * random orthonormal projection, the median selection and the training of medians per word. A
 * signature bit is set when a descriptor's projection reaches the median of its word. Expected
 * values come from he_assign.py, which exchanges raw arrays with the tests through a scratch
 * directory or prints them, or are worked out by hand. The projection draws from the library's
 * shared random generator, so tests that predict its values seed it immediately before.
 */
#include "src/codebook/he_assign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/codebook/codebook.h"
#include "src/codebook/codebook_assign.h"
#include "src/descriptors/local_desc_list.h"
#include "src/tools/random.h"
#include "tests/support/oracle.h"
#include "tests/src/codebook/codebook_test_util.h"

namespace {

// Copies n rows of 128 floats into new descriptors, so the points may be freed or changed
// afterwards. The tests delete only the list, and the descriptors go with it.
local_desc_list_t* list_of(const float* points, const int32_t* vw, int n) {
  local_desc_list_t* list = local_desc_list_new();
  for (int i = 0; i < n; i++) {
    local_desc_t* d = local_desc_new(true);
    memcpy(d->desc, points + (size_t)i * 128, 128 * sizeof(float));
    d->vw = vw[i];
    d->binsign = 0x5555;  // replaced, never or-ed into
    local_desc_list_append(list, d);
  }
  return list;
}

// Each test gets a scratch directory of its own. A fatal failure in SetUp makes GoogleTest skip
// the test body, so the tests can rely on dir_.
class HeOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    cbtest::log_to_stderr();
    dir_ = scratch_.path();
    ASSERT_FALSE(dir_.empty());
  }
  vimo4_test::ScratchDir scratch_;
  std::string dir_;
};

// Batch edges of the 4096-descriptor matrix products; NaN medians set no
// bit; words outside the codebook (-1, size1) get signature 0.
TEST_F(HeOracle, SignaturesEqualANumpyComputation) {
  ASSERT_TRUE(cbtest::run_oracle("he_assign.py", "assign " + dir_));
  codebook_t* cb = codebook_read((dir_ + "/he.bin").c_str());
  ASSERT_NE(cb, nullptr);
  std::vector<float> pts = cbtest::read_array<float>(dir_ + "/points.f32");
  std::vector<int32_t> vw = cbtest::read_array<int32_t>(dir_ + "/vw.i32");
  std::vector<uint64_t> expect = cbtest::read_array<uint64_t>(dir_ + "/expect.u64");
  std::vector<uint64_t> mask = cbtest::read_array<uint64_t>(dir_ + "/mask.u64");
  ASSERT_EQ(vw.size(), 4100u);
  // 4095 stays just short of a batch, 4096 fills one exactly, and 4097 and 4100 leave a second
  // batch of one and four descriptors.
  for (int n : {1, 4095, 4096, 4097, 4100}) {
    SCOPED_TRACE(n);
    local_desc_list_t* list = list_of(pts.data(), vw.data(), n);
    he_assign(list, cb);
    // Bits that are clear in the oracle's mask are left out here. The repeat below compares all
    // 64, since the same input must give the same signature.
    for (int i = 0; i < n; i++)
      ASSERT_EQ(list->data[i]->binsign & mask[i], expect[i] & mask[i]) << "descriptor " << i;
    // A second call gives the same signatures.
    std::vector<uint64_t> first(n);
    for (int i = 0; i < n; i++) first[i] = list->data[i]->binsign;
    he_assign(list, cb);
    for (int i = 0; i < n; i++) ASSERT_EQ(list->data[i]->binsign, first[i]);
    local_desc_list_delete(list);
  }
  codebook_delete(cb);
}

TEST_F(HeOracle, TrainingMediansEqualNumpyMedians) {
  // Words 0..5 get 1, 2, 3, 4, 0 and 30 points; the points are interleaved.
  const int counts[6] = {1, 2, 3, 4, 0, 30};
  std::vector<int32_t> assign;
  // Round 0 yields words 0, 1, 2, 3, 5, round 1 yields 1, 2, 3, 5, and so on, 40 points in all. No
  // word's points are contiguous unless it has just one or the others have run out.
  for (int round = 0; round < 30; round++)
    for (int w = 0; w < 6; w++)
      if (round < counts[w]) assign.push_back(w);
  const int n = (int)assign.size();
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  std::vector<float> pts((size_t)n * 128);
  for (float& v : pts) v = normal(gen);
  // Word 3: two equal points among four, so the middle pair holds a duplicate.
  int seen = 0;
  // seen advances only at points of word 3, so the copy happens at its second one: point 7
  // receives the 128 floats, 512 bytes, of point 3.
  for (int i = 0; i < n && seen < 2; i++)
    if (assign[i] == 3 && seen++ == 1)
      for (int j = 0; j < i; j++)
        if (assign[j] == 3) memcpy(&pts[(size_t)i * 128], &pts[(size_t)j * 128], 512);

  codebook_t* cb = codebook_new(0, 6, 0);
  // These sizes have to agree with how often each word occurs in assign; word 4 has none and still
  // needs a row of medians.
  std::vector<int> sizes(counts, counts + 6);
  he_build(cb, n, pts.data(), 6, sizes.data(), assign.data());
  ASSERT_NE(cb->he_p, nullptr);
  ASSERT_NE(cb->he_medians, nullptr);
  // The trained projection is handed to the oracle, so numpy takes medians over the very same
  // projections and the random draw need not be reproduced.
  cbtest::write_array(dir_ + "/he_p.f32", cb->he_p, 64 * 128);
  cbtest::write_array(dir_ + "/hb_points.f32", pts.data(), pts.size());
  cbtest::write_array(dir_ + "/hb_assign.i32", assign.data(), assign.size());
  ASSERT_TRUE(cbtest::run_oracle("he_assign.py", "medians " + dir_ + " 6"));
  std::vector<float> want = cbtest::read_array<float>(dir_ + "/medians.f32");
  ASSERT_EQ(want.size(), 6u * 64);
  // Medians are stored word by word, 64 to a word: index 130 is word 2, projection 2.
  for (int i = 0; i < 6 * 64; i++)
    EXPECT_NEAR(cb->he_medians[i], want[i], 1e-6f) << "word " << i / 64 << " proj " << i % 64;
  codebook_delete(cb);
}

TEST(HeMedian, SelectsTheMiddleOrTheMeanOfTheTwoMiddleValues) {
  struct Case {
    std::vector<float> v;
    float want;
  };
  // An even count averages the middle pair: 8, 6, 7, 5, 4, 3 sort to 3, 4, 5, 6, 7, 8, giving (5 +
  // 6) / 2 = 5.5.
  const Case cases[] = {
      {{5.0f}, 5.0f},
      {{1.0f, 4.0f}, 2.5f},
      {{9.0f, 1.0f, 5.0f}, 5.0f},
      {{3.0f, 1.0f, 3.0f, 7.0f}, 3.0f},
      {{2.0f, 2.0f, 2.0f, 2.0f, 2.0f}, 2.0f},
      {{8.0f, 6.0f, 7.0f, 5.0f, 4.0f, 3.0f}, 5.5f},
      {{NAN, 1.0f, 2.0f}, 2.0f},  // NaN orders last
  };
  for (const Case& c : cases) {
    // he_median takes a writable pointer, so it works on a copy and the table stays constant.
    std::vector<float> v = c.v;
    EXPECT_EQ(he_median(v.data(), (int)v.size()), c.want) << v.size();
  }
}

TEST(RandOrthoProj, RowsAreOrthonormalAndDrawnRowAfterRow) {
  mt19937_srand(5489u);
  float* p = rand_ortho_proj(64);
  // The dot product is symmetric, so j up to i covers each pair once, along with each row's own
  // squared length.
  for (int i = 0; i < 64; i++)
    for (int j = 0; j <= i; j++) {
      double dot = 0;
      for (int d = 0; d < 128; d++) dot += (double)p[i * 128 + d] * p[j * 128 + d];
      EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, i == j ? 1e-5 : 1e-4) << i << "," << j;
    }
  // Seeding again replays the same variates. Gram-Schmidt has nothing to subtract from the first
  // row, so row 0 is simply the first 128 draws divided by their norm.
  mt19937_srand(5489u);
  double row0[128], norm = 0;
  for (double& v : row0) {
    v = (float)randn();
    norm += v * v;
  }
  for (int d = 0; d < 128; d++) EXPECT_NEAR(p[d], row0[d] / sqrt(norm), 1e-6);
  free(p);
}

// Every bit of the projection, against an independent float32 classical
// Gram-Schmidt over the same normal variates: a modified Gram-Schmidt, dot
// products in double or a multiplication by the reciprocal norm all differ.
// The projection is stored in codebooks, so its bits matter.
TEST(RandOrthoProj, BitsEqualClassicalGramSchmidtInSinglePrecision) {
  int status = -1;
  std::istringstream out(
      vimo4_test::run_command(vimo4_test::oracle("he_assign.py") + " ortho 5489 64", &status));
  ASSERT_EQ(status, 0);
  std::vector<float> want;
  for (double v; out >> v;) want.push_back(static_cast<float>(v));
  ASSERT_EQ(want.size(), 64u * 128);
  // Must be the seed and row count passed to the oracle above, or the two sequences of variates
  // have nothing in common.
  mt19937_srand(5489u);
  float* p = rand_ortho_proj(64);
  int differ = 0;
  // Counts mismatches so that a different algorithm gives one failure and not up to 8192.
  for (int i = 0; i < 64 * 128; i++) differ += memcmp(&p[i], &want[i], sizeof(float)) != 0;
  EXPECT_EQ(differ, 0) << "first row " << p[0] << " vs " << want[0];
  free(p);
}

// A codebook of one word whose projection rows are the first 64 axes.
codebook_t* axis_codebook() {
  codebook_t* cb = codebook_new(0, 1, 0);
  cb->he_p = static_cast<float*>(calloc(64 * 128, sizeof(float)));
  cb->he_medians = static_cast<float*>(calloc(64, sizeof(float)));
  for (int q = 0; q < 64; q++) cb->he_p[q * 128 + q] = 1.0f;
  return cb;
}

TEST(HeAssign, ProjectionsEqualToTheMediansSetEveryBitAndNoWordGivesZero) {
  codebook_t* cb = axis_codebook();
  std::vector<float> x(128);
  for (int d = 0; d < 128; d++) x[d] = 0.01f * (d - 40);
  // Each projection now ties with its median. The tie is exact, because multiplying by 1 and
  // adding zeros does not round, so this pins the comparison as "not less than".
  memcpy(cb->he_medians, x.data(), 64 * sizeof(float));
  // Word 0 is the only one in this codebook; 1 equals size1 and is already out of range. Both
  // wordless descriptors start at 0x5555, so reading 0 shows that he_assign writes them too.
  const int32_t vw[3] = {0, CODEBOOK_NO_WORD, 1};
  std::vector<float> three(3 * 128);
  for (int i = 0; i < 3; i++) memcpy(&three[i * 128], x.data(), 512);
  local_desc_list_t* list = list_of(three.data(), vw, 3);
  he_assign(list, cb);
  EXPECT_EQ(list->data[0]->binsign, UINT64_MAX);
  EXPECT_EQ(list->data[1]->binsign, 0u);
  EXPECT_EQ(list->data[2]->binsign, 0u);
  local_desc_list_delete(list);
  codebook_delete(cb);
}

int hamming(uint64_t a, uint64_t b) { return __builtin_popcountll(a ^ b); }

// With zero medians a bit is the sign of a projection. Unrelated Gaussian vectors disagree on each
// with probability one half, about 32 of 64 bits, hence the bounds of 32 plus or minus 6. Noise of
// 0.02 turns a vector by about 0.02 radians, which flips a bit with probability 0.02 / pi, or
// about 0.4 bits per pair.
TEST(HeAssign, APerturbedCopyStaysCloseAndUnrelatedDescriptorsDoNot) {
  codebook_t* cb = codebook_new(0, 1, 0);
  cb->he_p = rand_ortho_proj(64);
  cb->he_medians = static_cast<float*>(calloc(64, sizeof(float)));
  const int pairs = 200;
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  // Points come in threes: 3i is the original, 3i + 1 its noisy copy and 3i + 2 an independent
  // draw. The sums below rely on this order.
  std::vector<float> pts(3 * pairs * 128);
  for (int i = 0; i < pairs; i++)
    for (int d = 0; d < 128; d++) {
      float v = normal(gen);
      pts[(3 * i) * 128 + d] = v;
      pts[(3 * i + 1) * 128 + d] = v + 0.02f * normal(gen);  // 2 % noise
      pts[(3 * i + 2) * 128 + d] = normal(gen);              // unrelated
    }
  // All descriptors share word 0, so they are compared with the same medians and their signatures
  // are comparable.
  std::vector<int32_t> vw(3 * pairs, 0);
  local_desc_list_t* list = list_of(pts.data(), vw.data(), 3 * pairs);
  he_assign(list, cb);
  double near = 0, far = 0;
  for (int i = 0; i < pairs; i++) {
    near += hamming(list->data[3 * i]->binsign, list->data[3 * i + 1]->binsign);
    far += hamming(list->data[3 * i]->binsign, list->data[3 * i + 2]->binsign);
  }
  EXPECT_LT(near / pairs, 2.0);
  EXPECT_GT(far / pairs, 26.0);
  EXPECT_LT(far / pairs, 38.0);
  local_desc_list_delete(list);
  codebook_delete(cb);
}

}  // namespace
