#include "src/codebook/codebook_assign.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"
#include "tests/src/codebook/codebook_test_util.h"

namespace {

local_desc_list_t* list_of(const float* points, int n) {
  local_desc_list_t* list = local_desc_list_new();
  for (int i = 0; i < n; i++) {
    local_desc_t* d = local_desc_new(true);
    memcpy(d->desc, points + (size_t)i * 128, 128 * sizeof(float));
    d->vw = 12345;
    local_desc_list_append(list, d);
  }
  return list;
}

class AssignOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cbtest::log_to_stderr();
    scratch_ = new vimo4_test::ScratchDir;
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(cbtest::run_oracle("codebook_assign.py", dir_));
    points_ = cbtest::read_array<float>(dir_ + "/points.f32");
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
      if (!ok[i]) continue;
      compared++;
      ASSERT_EQ(list->data[i]->vw, expect[i]) << "point " << i;
    }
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
    for (auto [row, axis] : c.centroids) cent[(size_t)row * 128 + axis] = 1.0f;
    for (auto [axis, v] : c.x) x[axis] = v;
    int* r = quantize_codebook(c.k, cent.data(), 1, x.data());
    EXPECT_EQ(r[0], c.want);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 16, 0u);
    free(r);
  }
}

TEST(QuantizeCodebook, EmptyInputs) {
  std::vector<float> x(2 * 128, 1.0f);
  int* none = quantize_codebook(4, x.data(), 0, x.data());
  EXPECT_NE(none, nullptr);  // zero points is not out of memory
  free(none);
  int* nowords = quantize_codebook(0, x.data(), 2, x.data());
  EXPECT_EQ(nowords[0], CODEBOOK_NO_WORD);
  EXPECT_EQ(nowords[1], CODEBOOK_NO_WORD);
  free(nowords);

  codebook_t* cb = codebook_new(0, 2, 0);
  local_desc_list_t* empty = local_desc_list_new();
  EXPECT_EQ(codebook_assign(empty, cb), 0);
  local_desc_list_delete(empty);
  codebook_delete(cb);
}

}  // namespace
