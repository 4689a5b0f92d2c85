/*
 * Trains flat and two-level codebooks with codebook_and_he_build on random clusters whose true
 * centres are known, then checks the words, the binary signatures, the cell links and the log.
 * Training comes first, then assignment with the finished codebook, then a save and reload through
 * memory that must give back the same floats bit for bit. The last test covers lists that are too
 * short, which bring a warning or end the process. Fixed seeds keep the runs repeatable.
 */
#include "src/codebook/codebook_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/codebook/codebook.h"
#include "src/codebook/codebook_assign.h"
#include "src/codebook/he_assign.h"
#include "src/descriptors/local_desc_list.h"
#include "tests/src/codebook/codebook_test_util.h"

namespace {

// n descriptors around k random unit centres (noise sigma), in random order;
// labels receive the centre of each.
local_desc_list_t* clustered(int n, int k, float sigma, unsigned seed, std::vector<float>* centres,
                             std::vector<int>* labels) {
  // One generator supplies centres, labels and noise in turn, so another seed gives other centres
  // too, not just other points around the same ones.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  centres->assign((size_t)k * 128, 0.0f);
  for (int c = 0; c < k; c++) {
    double norm = 0;
    for (int d = 0; d < 128; d++) {
      float v = normal(gen);
      (*centres)[c * 128 + d] = v;
      norm += (double)v * v;
    }
    // Scales the centre to length 1, so that its dot product with a word close to it is about 1.
    for (int d = 0; d < 128; d++) (*centres)[c * 128 + d] /= (float)sqrt(norm);
  }
  local_desc_list_t* list = local_desc_list_new();
  labels->clear();
  for (int i = 0; i < n; i++) {
    int c = (int)(gen() % (unsigned)k);
    labels->push_back(c);
    local_desc_t* d = local_desc_new(true);
    // The noise is added per coordinate and the sum is not normalised again. Its length is about
    // sigma * sqrt(128): 0.11 for sigma 0.01, but 3.4 for sigma 0.3, longer than the centre
    // itself.
    for (int j = 0; j < 128; j++) d->desc[j] = (*centres)[c * 128 + j] + sigma * normal(gen);
    local_desc_list_append(list, d);
  }
  return list;
}

// Saves cb to memory and reads it back. The buffer is freed before returning, so the new codebook
// must own all its data; the caller deletes it.
codebook_t* round_trip(const codebook_t* cb) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  codebook_save_to_memory(cb, &buf, &len);
  codebook_t* back = codebook_read_from_memory(buf, (int)len);
  free(buf);
  return back;
}

// Compares n floats by their bytes, with no tolerance: 0.0 and -0.0 count as different, and equal
// NaN patterns as the same.
bool same(const float* a, const float* b, size_t n) { return memcmp(a, b, n * 4) == 0; }

TEST(CodebookBuild, FlatTrainingFindsTheClustersAndRoundTrips) {
  quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);
  std::vector<float> centres;
  std::vector<int> labels;
  // 100 descriptors per word: no warning.
  local_desc_list_t* list = clustered(400, 4, 0.01f, 1, &centres, &labels);
  codebook_t* cb = codebook_new(0, 4, 0);
  // Fixes any draws from rand() during training.
  srand(1);
  testing::internal::CaptureStderr();
  codebook_and_he_build(cb, list, 10, 2);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("too low"), std::string::npos) << log;

  // Every true centre has a word within the noise, and the words separate
  // the clusters exactly.
  for (int c = 0; c < 4; c++) {
    double best = 0;
    for (int w = 0; w < 4; w++) {
      double dot = 0;
      for (int d = 0; d < 128; d++) dot += (double)centres[c * 128 + d] * cb->centroids1[w * 128 + d];
      best = std::max(best, dot);
    }
    // Random unit vectors in 128 dimensions have dot products near 0, so only a word sitting on
    // this very centre can reach 0.99.
    EXPECT_GT(best, 0.99) << c;
  }
  EXPECT_EQ(codebook_assign(list, cb), 0);
  // Word numbers need not follow the labels. The first descriptor of a cluster sets its word and
  // the rest must agree; four distinct words at the end rule out two clusters sharing one.
  std::vector<int> word_of(4, -1);
  for (int i = 0; i < list->size; i++) {
    int& w = word_of[labels[i]];
    if (w < 0) w = list->data[i]->vw;
    ASSERT_EQ(list->data[i]->vw, w) << i;
  }
  EXPECT_EQ(std::set<int>(word_of.begin(), word_of.end()).size(), 4u);

  // Medians split each word's points: every projection is on both sides.
  he_assign(list, cb);
  // any gathers the bits set in at least one descriptor, all keeps those set in every one. All
  // ones in any and zero in all mean that each of the 64 bits takes both values somewhere in the
  // list.
  uint64_t any = 0, all = ~0ull;
  for (int i = 0; i < list->size; i++) {
    any |= list->data[i]->binsign;
    all &= list->data[i]->binsign;
  }
  EXPECT_EQ(any, ~0ull);
  EXPECT_EQ(all, 0u);

  codebook_t* back = round_trip(cb);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(same(back->centroids1, cb->centroids1, 4 * 128));
  EXPECT_TRUE(same(back->he_p, cb->he_p, 64 * 128));
  EXPECT_TRUE(same(back->he_medians, cb->he_medians, 4 * 64));
  codebook_delete(back);
  codebook_delete(cb);
  local_desc_list_delete(list);
  // Puts the shared log set-up back in place of the one opened for this test.
  cbtest::log_to_stderr();
}

TEST(CodebookBuild, TwoLevelTrainingLinksEveryCellAndRoundTrips) {
  quelt_log_open(LOG_METHOD_STD, 5, nullptr, 0);
  std::vector<float> centres;
  std::vector<int> labels;
  local_desc_list_t* list = clustered(20000, 80, 0.3f, 2, &centres, &labels);
  codebook_t* cb = codebook_new(1, 50, 5);
  srand(2);
  testing::internal::CaptureStderr();
  codebook_and_he_build(cb, list, 10, 3);
  std::string log = testing::internal::GetCapturedStderr();

  size_t nonzero = 0;
  // A link is an edge that is not zero. With 200 of the 250 set, the log would have to read
  // 0.800000, in the same six-decimal form.
  for (int i = 0; i < 50 * 5; i++) nonzero += cb->edges[i] != 0;
  char want[64];
  snprintf(want, sizeof want, "  Connectivity = %f", nonzero / 250.0);
  EXPECT_NE(log.find(want), std::string::npos) << want;
  for (int c = 0; c < 5; c++) EXPECT_GE(cb->centroid_tab[c]->size, 1) << c;

  // The links come from the second half: per cell, the share of its points
  // that fall in each word (normalised per cell, not per word).
  const int n1 = list->size / 2, n2 = list->size - n1;
  // quantize_codebook wants one contiguous block, while each descriptor has its own array; 512
  // bytes are its 128 floats.
  std::vector<float> second((size_t)n2 * 128);
  for (int i = 0; i < n2; i++) memcpy(&second[(size_t)i * 128], list->data[n1 + i]->desc, 512);
  int* word_of = quantize_codebook(50, cb->centroids1, n2, second.data());
  int* cell_of = quantize_codebook(5, cb->centroids2, n2, second.data());
  std::vector<double> count(50 * 5, 0.0), in_cell(5, 0.0);
  for (int i = 0; i < n2; i++) {
    // One row per word, one column per cell: word 7 in cell 2 is element 7 * 5 + 2 = 37.
    count[word_of[i] * 5 + cell_of[i]] += 1;
    in_cell[cell_of[i]] += 1;
  }
  free(word_of);
  free(cell_of);
  for (int w = 0; w < 50; w++)
    for (int c = 0; c < 5; c++) {
      ASSERT_GT(in_cell[c], 0) << c;
      // If 500 of a cell's 2000 points fall in a word, the edge is 0.25, and each column sums to 1
      // over the words. The tolerance covers edges stored as float against a quotient in double.
      EXPECT_NEAR(cb->edges[w * 5 + c], count[w * 5 + c] / in_cell[c], 1e-6) << w << "," << c;
    }

  codebook_t* back = round_trip(cb);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(same(back->centroids2, cb->centroids2, 5 * 128));
  EXPECT_TRUE(same(back->edges, cb->edges, 50 * 5));
  for (int c = 0; c < 5; c++) EXPECT_EQ(back->centroid_tab[c]->size, cb->centroid_tab[c]->size);

  // Assignment only ever gives a word linked to the descriptor's coarse cell.
  local_desc_list_t* probe = clustered(2000, 80, 0.3f, 3, &centres, &labels);
  // The probe has a new seed and thus new centres, so the rule is tested on descriptors unlike the
  // training ones.
  std::vector<float> block((size_t)probe->size * 128);
  for (int i = 0; i < probe->size; i++) memcpy(&block[i * 128], probe->data[i]->desc, 512);
  int* cells = quantize_codebook(5, back->centroids2, probe->size, block.data());
  // Zero unlinked is due here, because each cell was shown above to have at least one word.
  EXPECT_EQ(codebook_assign(probe, back), 0);
  for (int i = 0; i < probe->size; i++) {
    const centroid_tab_t* tab = back->centroid_tab[cells[i]];
    const int* begin = tab->assign;
    const int* end = begin + tab->size;
    // Reaching end means that the word is not among those linked to the descriptor's cell.
    ASSERT_NE(std::find(begin, end, (int)probe->data[i]->vw), end) << i;
  }
  free(cells);
  local_desc_list_delete(probe);
  codebook_delete(back);
  codebook_delete(cb);
  local_desc_list_delete(list);
  cbtest::log_to_stderr();
}

TEST(CodebookBuild, DescriptorCountChecks) {
  std::vector<float> centres;
  std::vector<int> labels;
  const char* warning = "Number of descriptors too low ! Algorithme will continue";
  // Two words at 100 descriptors each need 200: 199 must bring the warning, and exactly 200 must
  // not.
  for (int n : {199, 200}) {
    local_desc_list_t* list = clustered(n, 2, 0.05f, 4, &centres, &labels);
    codebook_t* cb = codebook_new(0, 2, 0);
    quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);
    testing::internal::CaptureStderr();
    codebook_and_he_build(cb, list, 2, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(warning) != std::string::npos, n < 200) << n;
    codebook_delete(cb);
    local_desc_list_delete(list);
  }
  cbtest::log_to_stderr();

  // In this style the child process runs the test again from its start up to the death statement,
  // rather than carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* fatal = "Number of descriptors mutch too low ! Add more descriptors the the list";
  struct Case {
    // The first case has 7 descriptors for 8 words. The second has 15, whose first half is 7,
    // again below 8. The third has plenty of descriptors but asks for 9 cells with only 8 words.
    int type, size1, size2, n;
  } cases[] = {{0, 8, 0, 7}, {1, 8, 2, 15}, {1, 8, 9, 200}};
  for (const Case& c : cases) {
    local_desc_list_t* list = clustered(c.n, 2, 0.05f, 5, &centres, &labels);
    codebook_t* cb = codebook_new(c.type, c.size1, c.size2);
    // The message is looked for in the child's stderr, so the log is directed there inside the
    // statement. The build runs in the child alone, which leaves the parent's codebook and list to
    // be deleted below.
    EXPECT_EXIT(
        {
          cbtest::log_to_stderr();
          codebook_and_he_build(cb, list, 2, 1);
        },
        ::testing::ExitedWithCode(255), fatal);
    codebook_delete(cb);
    local_desc_list_delete(list);
  }
}

}  // namespace
