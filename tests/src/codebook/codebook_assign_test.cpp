/*
 * Checks how descriptors are assigned to codebook words: the word must be the one whose centroid
 * has the largest absolute dot product with the descriptor. The fixture runs a Python script once,
 * which leaves points, codebooks and expected words as raw arrays in a scratch directory, and its
 * tests run codebook_assign on those and compare the vw of each descriptor. A byte array beside
 * the expected words says which points are compared; the others are skipped, so a minimum count is
 * asserted as well. Small hand-made cases call quantize_codebook directly for ties, signs and
 * empty inputs.
 */
#include "src/codebook/codebook_assign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"
#include "tests/src/codebook/codebook_test_util.h"

namespace {

// Copies the first n rows of points into new descriptors, so codebook_assign can write to the list
// while the shared array stays as read. The caller deletes the list and must keep n within the
// rows available, as nothing here checks it.
local_desc_list_t* list_of(const float* points, int n) {
  local_desc_list_t* list = local_desc_list_new();
  for (int i = 0; i < n; i++) {
    local_desc_t* d = local_desc_new(true);
    memcpy(d->desc, points + (size_t)i * 128, 128 * sizeof(float));
    // A number beyond the 1000 words of the codebooks built here, so a descriptor that
    // codebook_assign left unwritten cannot match by luck.
    d->vw = 12345;
    local_desc_list_append(list, d);
  }
  return list;
}

class AssignOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cbtest::log_to_stderr();
    // Held until the suite's teardown, because the tests read further arrays from this directory
    // after the set-up is over.
    scratch_ = new vimo4_test::ScratchDir;
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(cbtest::run_oracle("codebook_assign.py", dir_));
    points_ = cbtest::read_array<float>(dir_ + "/points.f32");
    // The tests index up to row 2999 through list_of, so a short file has to stop here.
    ASSERT_EQ(points_.size(), 3000u * 128);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static vimo4_test::ScratchDir* scratch_;
  static std::string dir_;
  static std::vector<float> points_;
};
vimo4_test::ScratchDir* AssignOracle::scratch_ = nullptr;
std::string AssignOracle::dir_;
std::vector<float> AssignOracle::points_;

// Batch edges of the 1024-point matrix products: 0, 1, 1023, 1024, 1025, 3000.
TEST_F(AssignOracle, FlatCodebookEqualsTheArgmaxOfAbsoluteDotProducts) {
  std::vector<float> c = cbtest::read_array<float>(dir_ + "/flat_c.f32");
  std::vector<int32_t> expect = cbtest::read_array<int32_t>(dir_ + "/flat_expect.i32");
  std::vector<uint8_t> ok = cbtest::read_array<uint8_t>(dir_ + "/flat_ok.u8");
  ASSERT_EQ(c.size(), 1000u * 128);
  codebook_t* cb = codebook_new(0, 1000, 0);
  memcpy(cb->centroids1, c.data(), c.size() * sizeof(float));
  for (int n : {0, 1, 1023, 1024, 1025, 3000}) {
    SCOPED_TRACE(n);
    local_desc_list_t* list = list_of(points_.data(), n);
    EXPECT_EQ(codebook_assign(list, cb), 0);
    int compared = 0;
    for (int i = 0; i < n; i++) {
      // The counter goes up only for points really compared; a mask of zeros would otherwise let
      // the test pass without checking a single word.
      if (!ok[i]) continue;
      compared++;
      ASSERT_EQ(list->data[i]->vw, expect[i]) << "point " << i;
    }
    // Integer division: 1023 points need 920 comparisons and 3000 need 2700, while a single point
    // needs 0, so it may be masked out.
    EXPECT_GE(compared, n * 9 / 10);
    local_desc_list_delete(list);
  }
  codebook_delete(cb);
}

TEST_F(AssignOracle, TwoLevelCodebookSearchesOnlyTheWordsLinkedToTheCell) {
  codebook_t* cb = codebook_read((dir_ + "/two.bin").c_str());
  ASSERT_NE(cb, nullptr);
  std::vector<int32_t> expect = cbtest::read_array<int32_t>(dir_ + "/two_expect.i32");
  std::vector<uint8_t> ok = cbtest::read_array<uint8_t>(dir_ + "/two_ok.u8");
  // Cell 6 (all NaN) links every word, cell 7 none.
  EXPECT_EQ(cb->centroid_tab[6]->size, cb->size1);
  EXPECT_EQ(cb->centroid_tab[7]->size, 0);

  local_desc_list_t* list = list_of(points_.data(), 3000);
  testing::internal::CaptureStderr();
  int unlinked = codebook_assign(list, cb);
  std::string log = testing::internal::GetCapturedStderr();
  int want_unlinked = 0, compared = 0;
  for (int i = 0; i < 3000; i++) {
    // Counted ahead of the mask test, since the return value of codebook_assign covers all 3000
    // descriptors, masked ones included.
    if (expect[i] == CODEBOOK_NO_WORD) want_unlinked++;
    if (!ok[i]) continue;
    compared++;
    ASSERT_EQ(list->data[i]->vw, expect[i]) << "point " << i;
  }
  EXPECT_GE(compared, 2900);
  // The unlinked descriptors are counted and reported, not silently passed on.
  EXPECT_GT(want_unlinked, 0);
  EXPECT_EQ(unlinked, want_unlinked);
  EXPECT_NE(log.find(std::to_string(want_unlinked) + " of 3000 descriptors fall in coarse cells"),
            std::string::npos)
      << log;
  local_desc_list_delete(list);
  codebook_delete(cb);
}

// One case in sparse form: axes and rows not named stay zero, so the dot products can be read off
// the table.
struct TieCase {
  const char* what;
  std::vector<std::pair<int, int>> centroids;  // (row, axis) unit vectors along one axis
  int k;
  std::vector<std::pair<int, float>> x;        // (axis, value)
  int want;
};

TEST(QuantizeCodebook, TiesGoToTheSmallerIndexAndSignsAreIgnored) {
  const TieCase cases[] = {
      {"equal to centroid 7", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7},
                               {8, 8}, {9, 9}}, 10, {{7, 1.0f}}, 7},
      {"centroids 3 and 9 identical", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6},
                                       {7, 7}, {8, 8}, {9, 3}}, 10, {{3, 1.0f}, {5, 0.1f}}, 3},
      {"-0.9 beats +0.5", {{0, 0}, {1, 1}}, 2, {{0, -0.9f}, {1, 0.5f}}, 0},
  };
  for (const TieCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> cent((size_t)c.k * 128, 0.0f), x(128, 0.0f);
    // The entry {9, 3} sets element 9 * 128 + 3 = 1155, which makes row 9 equal to row 3. Both
    // then give 1.0 for a point on axis 3, and the smaller index 3 must win. In the last case the
    // products are -0.9 and 0.5, and word 0 wins by magnitude.
    for (auto [row, axis] : c.centroids) cent[(size_t)row * 128 + axis] = 1.0f;
    for (auto [axis, v] : c.x) x[axis] = v;
    int* r = quantize_codebook(c.k, cent.data(), 1, x.data());
    EXPECT_EQ(r[0], c.want);
    // The result array must start on a 16-byte boundary and still be releasable with plain free.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 16, 0u);
    free(r);
  }
}

// Weights that link every word to every cell (all not a number, as in a
// codebook from outside): the table keeps no row copies, which would take
// 128 times the weights' memory, and the search over the linked words reads
// the words' own rows: every descriptor gets the word of a flat search.
// Within the budget (one cell per word) the table keeps its copies.
TEST_F(AssignOracle, EveryWordLinkedToEveryCellKeepsNoCopies) {
  std::vector<float> c = cbtest::read_array<float>(dir_ + "/flat_c.f32");
  std::vector<int32_t> expect = cbtest::read_array<int32_t>(dir_ + "/flat_expect.i32");
  std::vector<uint8_t> ok = cbtest::read_array<uint8_t>(dir_ + "/flat_ok.u8");
  const int s1 = 1000, s2 = 10;
  codebook_t* cb = codebook_new(1, s1, s2);
  memcpy(cb->centroids1, c.data(), c.size() * sizeof(float));
  // The coarse centres may be anything, as each cell will link all words. The values are every
  // seventh float of the flat codebook; the largest index, 1279 * 7 = 8953, stays well inside it.
  for (int i = 0; i < s2 * 128; i++) cb->centroids2[i] = c[(size_t)i * 7 % c.size()];
  for (int i = 0; i < s1 * s2; i++) cb->edges[i] = NAN;
  // The table is derived from the edges, so it has to be filled again after each change to them.
  codebook_fill_centroid_tab(cb);
  for (int k = 0; k < s2; k++) {
    const centroid_tab_t* t = cb->centroid_tab[k];
    ASSERT_EQ(t->size, s1);
    EXPECT_EQ(t->centroids, nullptr);
    // The linked words are listed in ascending order, so with all 1000 linked the last entry is
    // 999.
    EXPECT_EQ(t->assign[s1 - 1], s1 - 1);
  }
  local_desc_list_t* list = list_of(points_.data(), 3000);
  EXPECT_EQ(codebook_assign(list, cb), 0);
  int compared = 0;
  for (int i = 0; i < 3000; i++) {
    if (!ok[i]) continue;
    compared++;
    ASSERT_EQ(list->data[i]->vw, expect[i]) << "point " << i;
  }
  EXPECT_GE(compared, 2900);

  // Word w is linked to cell w % 10 alone: cell 3 gets words 3, 13, 23 and so on, 100 in all.
  for (int w = 0; w < s1; w++)
    for (int k = 0; k < s2; k++) cb->edges[w * s2 + k] = k == w % s2 ? 1.0f : 0.0f;
  codebook_fill_centroid_tab(cb);
  const centroid_tab_t* t3 = cb->centroid_tab[3];
  ASSERT_EQ(t3->size, 100);
  ASSERT_NE(t3->centroids, nullptr);
  EXPECT_EQ(t3->assign[1], 13);
  // Row 1 of the copies belongs to the second linked word, 13, and must equal that word's own row
  // byte for byte.
  EXPECT_EQ(memcmp(t3->centroids + 128, cb->centroids1 + 13 * 128, 128 * sizeof(float)), 0);
  local_desc_list_delete(list);
  codebook_delete(cb);
}

// The kept fuzz input of that kind reads, and links all 24 words to each of
// its 24 cells without copies.
TEST(CodebookTable, FuzzRegressionAllEdgesNotANumber) {
  codebook_t* cb = codebook_read(
      (std::string(VIMO_SOURCE_DIR) + "/fuzz/regressions/codebook/all_edges_nan.bin").c_str());
  ASSERT_NE(cb, nullptr);
  ASSERT_EQ(cb->size2, 24);
  // No fill call comes before this: codebook_read has to build the table itself.
  for (int k = 0; k < 24; k++) {
    EXPECT_EQ(cb->centroid_tab[k]->size, 24);
    EXPECT_EQ(cb->centroid_tab[k]->centroids, nullptr);
  }
  codebook_delete(cb);
}

TEST(QuantizeCodebook, EmptyInputs) {
  std::vector<float> x(2 * 128, 1.0f);
  int* none = quantize_codebook(4, x.data(), 0, x.data());
  EXPECT_NE(none, nullptr);  // zero points is not out of memory
  free(none);
  // With no centroid to choose from, each point must get the no-word mark instead of index 0.
  int* nowords = quantize_codebook(0, x.data(), 2, x.data());
  EXPECT_EQ(nowords[0], CODEBOOK_NO_WORD);
  EXPECT_EQ(nowords[1], CODEBOOK_NO_WORD);
  free(nowords);

  // The centroids are left unset, since an empty list brings no descriptor to compare with them.
  codebook_t* cb = codebook_new(0, 2, 0);
  local_desc_list_t* empty = local_desc_list_new();
  EXPECT_EQ(codebook_assign(empty, cb), 0);
  local_desc_list_delete(empty);
  codebook_delete(cb);
}

}  // namespace
