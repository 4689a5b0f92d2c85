#include "src/ivf/ivf_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/ivf/ivf_add.h"
#include "src/ivf/ivf_layer.h"
#include "src/ivf/ivf_opts.h"
#include "src/tools/quelt_log.h"
#include "tests/src/ivf/ivf_test_util.h"
#include "tests/support/oracle.h"

namespace {

using ivftest::Case;
using ivftest::D;

// ---------------------------------------------------------------- top k

TEST(IvfTopK, SelectsTheLargestBestFirst) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; trial++) {
    int n = 1 + (int)(rng() % 60);
    int k = (int)(rng() % (n + 1));
    std::vector<float> v(n);
    for (float &x : v) x = (float)(rng() % 5);  // many ties and zeros
    int *sel = find_k_max(v.data(), n, k);
    std::vector<float> want = v;
    std::sort(want.begin(), want.end(), std::greater<float>());
    std::vector<int> seen(n, 0);
    for (int j = 0; j < k; j++) {
      if (sel[j] == -1) {
        EXPECT_EQ(want[j], 0.0f);
        continue;
      }
      ASSERT_GE(sel[j], 0);
      ASSERT_LT(sel[j], n);
      EXPECT_EQ(v[sel[j]], want[j]) << "trial " << trial;
      EXPECT_NE(v[sel[j]], 0.0f);
      EXPECT_EQ(seen[sel[j]]++, 0);
    }
    free(sel);
  }
}

TEST(IvfTopK, TieOrder) {
  // k = n: equal scores come higher slot first.
  float all[] = {2, 5, 2, 5, 0};
  int *sel = find_k_max(all, 5, 5);
  EXPECT_EQ(std::vector<int>(sel, sel + 5), (std::vector<int>{3, 1, 2, 0, -1}));
  free(sel);
  // n > k, traced by hand through the selection: pivot 1 at P[0] finds
  // nothing greater and goes to P[3] (P = 3 1 2 0, b = 3 > t = 2); then the
  // pivot at P[0] (slot 3) goes to P[2] (P = 2 1 3 0, b = 2 = t); the last
  // two, 3 0, stay in order and are read from the end.
  float ones[] = {1, 1, 1, 1};
  sel = find_k_max(ones, 4, 2);
  EXPECT_EQ(std::vector<int>(sel, sel + 2), (std::vector<int>{0, 3}));
  free(sel);
}

// The queries' selection against numpy: zeros never selected, higher score
// first, equal scores by ascending slot, NaN last, k above n meaning all.
TEST(IvfTopK, SelectionMatchesNumpy) {
  ivftest::TempDir dir;
  std::mt19937 rng(5);
  const float inf = INFINITY, nan = NAN;
  std::vector<std::vector<float>> cases = {
      {2, 5, 2, 5, 0},
      {0, 0, 0},
      {7},
      {nan, 1, -inf, nan, inf, -0.0f, 0, -1, inf, 1},
  };
  for (int trial = 0; trial < 6; trial++) {
    std::vector<float> v(1 + rng() % 300);
    for (float &x : v) x = (float)(rng() % 5) - (trial % 2 ? 1.0f : 0.0f);  // ties, zeros
    cases.push_back(v);
  }
  std::vector<float> sparse(100000, 0.0f);  // many slots, few scored
  for (int i = 0; i < 50; i++) sparse[rng() % sparse.size()] = (float)(1 + rng() % 8);
  cases.push_back(sparse);
  for (size_t c = 0; c < cases.size(); c++) {
    const std::vector<float> &v = cases[c];
    int n = (int)v.size();
    std::vector<int> ks = {0, 1, 3, n / 2, n, n + 7, 1000};
    std::string path = dir.root() + "/scores.f32";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(v.data(), sizeof(float), v.size(), f), v.size());
    fclose(f);
    std::string args;
    for (int k : ks) args += " " + std::to_string(k);
    std::string out = ivftest::run(vimo4_test::oracle("ivf_topk.py") + " " + path + args);
    std::istringstream lines(out);
    for (int k : ks) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << "case " << c;
      std::vector<int> want;
      std::istringstream w(line);
      for (int s; w >> s;) want.push_back(s);
      std::vector<int> got(std::max(k, 1));
      got.resize(ivf_select_best(v.data(), n, k, got.data()));
      EXPECT_EQ(got, want) << "case " << c << " k " << k;
    }
  }
}

TEST(IvfTopK, ScoreSortIsStable) {
  score_t s[] = {{0, 1}, {1, 3}, {2, 1}, {3, 3}, {4, 2}};
  score_sort(s, 5);
  int order[5];
  for (int i = 0; i < 5; i++) order[i] = s[i].idx;
  EXPECT_EQ(std::vector<int>(order, order + 5), (std::vector<int>{1, 3, 4, 0, 2}));
}

// The word order of verification: a stable sort by signed word, the
// words small or spread over the whole int range, few or many, with ties.
TEST(IvfTopK, WordOrderIsAStableSort) {
  std::mt19937 gen(5);
  for (int round = 0; round < 40; round++) {
    const int n = round < 5 ? round : 1 + (int)(gen() % 3000);
    const bool wide = round % 2 == 1;
    std::vector<local_desc_t> recs((size_t)n);
    local_desc_list_t list = {0, 0, nullptr};
    std::vector<local_desc_t *> ptrs((size_t)n);
    for (int i = 0; i < n; i++) {
      recs[(size_t)i].vw = wide ? (int32_t)gen() : (int32_t)(gen() % 50) - (round % 4 == 0 ? 3 : 0);
      ptrs[(size_t)i] = &recs[(size_t)i];
    }
    std::vector<local_desc_t *> want = ptrs;
    std::stable_sort(want.begin(), want.end(),
                     [](const local_desc_t *a, const local_desc_t *b) { return a->vw < b->vw; });
    list.size = list.alloc_size = n;
    list.data = ptrs.data();
    ivf_sort_by_word(&list);
    EXPECT_TRUE(ptrs == want) << "round " << round << ", " << n << " descriptors";
  }
}

TEST(IvfResults, ListGrowsAndOwnsItsTexts) {
  ivf_result_list_t *l = ivf_result_list_new();
  EXPECT_EQ(l->is_result_valid, 1);
  char id[] = "id";
  for (int i = 0; i < 16; i++) ivf_result_list_append(l, ivf_result_new(i, id, nullptr, 1, 0, 0));
  id[0] = 'X';
  EXPECT_EQ(l->alloc_size, 22);  // 10, 15, 22
  EXPECT_STREQ(l->data[3]->id, "id");
  EXPECT_EQ(l->data[3]->summary, nullptr);
  ivf_result_list_delete(l);
  ivf_result_list_delete(nullptr);
  ivf_result_delete(nullptr);
}

// ------------------------------------------------ scoring against the model

// Every list weight 1, so that small indexes whose words are everywhere
// still score.
void unit_weights(ivf_t *ivf) {
  for (int l = 0; l < ivf_nb_lists(ivf); l++) ivf->tfidf_weights[l] = 1.0f;
}

class IvfQuery : public ::testing::Test {
 protected:
  ivftest::TempDir dir;

  // Compares a result list with the oracle's lines "slot score".
  void expect_matches(ivf_result_list_t *r, const std::vector<std::string> &want,
                      const std::string &what) {
    std::vector<std::pair<int, double>> w;
    for (const std::string &l : want)
      if (!l.empty()) w.emplace_back(std::stoi(l), std::stod(l.substr(l.find(' ') + 1)));
    ASSERT_EQ(r->size, (int)w.size()) << what;
    for (int i = 0; i < r->size; i++) {
      double tol = 2e-5 * std::fabs(w[i].second);
      EXPECT_NEAR(r->data[i]->score, w[i].second, tol) << what << " rank " << i;
      if (r->data[i]->vimoid != w[i].first) {  // only a near tie may swap two images
        auto other = std::find_if(w.begin(), w.end(),
                                  [&](const auto &p) { return p.first == r->data[i]->vimoid; });
        ASSERT_NE(other, w.end()) << what << " rank " << i;
        EXPECT_NEAR(other->second, w[i].second, tol) << what << " rank " << i;
      }
      EXPECT_EQ(r->data[i]->dx, 0.0f);
      EXPECT_EQ(r->data[i]->dy, 0.0f);
    }
  }
};

// A random index of eight images over five words whose signatures lie near
// the query's, one image deleted, and a query of ten descriptors.
Case random_case(unsigned seed) {
  std::mt19937_64 rng(seed);
  Case c;
  c.nbvw = 5;
  auto sc = [&] { return (float)std::pow(1.2, (double)(rng() % 12)) * 1.05f; };
  auto an = [&] { return (float)((double)(rng() % 6283) / 1000.0 - M_PI + 0.0004); };
  for (int q = 0; q < 10; q++) c.query.push_back({(int)(rng() % 5), sc(), an(), rng()});
  for (int im = 0; im < 8; im++) {
    std::vector<D> ds;
    int n = 4 + (int)(rng() % 9);
    for (int i = 0; i < n; i++) {
      const D &q = c.query[rng() % c.query.size()];
      uint64_t sign = q.sign;
      int flips = (int)(rng() % 30);
      for (int f = 0; f < flips; f++) sign ^= 1ull << (rng() % 64);
      bool same_word = rng() % 4 != 0;
      ds.push_back({same_word ? q.vw : (int)(rng() % 5), sc(), an(), sign});
    }
    c.images.push_back(ds);
  }
  c.deleted.assign(8, false);
  c.deleted[2] = true;
  return c;
}

TEST_F(IvfQuery, PlainScoresMatchModel) {
  struct {
    int he_dist_w, he_thres, norm_type;
    double scale_w;
    int n;
  } settings[] = {{1, 24, 2, 0.06, 10}, {2, 20, 1, 0, 10}, {3, 64, 0, 0.06, 10},
                  {2, 64, 2, 0.2, 3},   {3, 12, 1, 0, 5},  {1, 64, 0, 0, 1}};
  std::vector<Case> cases;
  std::vector<ivf_result_list_t *> results;
  std::vector<std::string> names;
  for (unsigned seed : {1u, 2u}) {
    for (const auto &s : settings) {
      Case c = random_case(seed);
      c.he_dist_w = s.he_dist_w;
      c.he_thres = s.he_thres;
      c.norm_type = s.norm_type;
      c.scale_w = s.scale_w;
      c.n = s.n;
      ivf_t *ivf = ivftest::build(c, dir.descpath());
      local_desc_list_t *q = ivftest::make_list(c.query);
      results.push_back(ivf_query(ivf, q, c.n));
      names.push_back("seed " + std::to_string(seed) + " he " + std::to_string(s.he_dist_w) +
                      " norm " + std::to_string(s.norm_type) + " n " + std::to_string(s.n));
      EXPECT_LE(results.back()->size, std::min(c.n, ivf->nbvec_real));
      cases.push_back(c);
      local_desc_list_delete(q);
      ivf_delete(ivf);
    }
  }
  std::vector<std::vector<std::string>> want = ivftest::oracle_batch(cases, dir.root());
  for (size_t k = 0; k < cases.size(); k++) {
    ivf_result_list_t *r = results[k];
    expect_matches(r, want[k], names[k]);
    for (int i = 0; i < r->size; i++) {
      EXPECT_NE(r->data[i]->vimoid, 2) << names[k];  // the deleted image
      EXPECT_STREQ(r->data[i]->id, "id");
      EXPECT_STREQ(r->data[i]->summary, "summary");
    }
    ivf_result_list_delete(r);
  }
}

TEST_F(IvfQuery, WgcScoresMatchModel) {
  struct {
    int wgc_type, norm_type, he_dist_w, n;
  } settings[] = {{0x30305, 2, 3, 10}, {0x50545, 1, 1, 10}, {0x50585, 0, 2, 4},
                  {0x00105, 2, 1, 10}, {0x30306, 2, 3, 10}, {0x10146, 1, 2, 10},
                  {0x305C6, 0, 3, 3},  {0, 2, 1, 10},       {0, 0, 3, 2}};
  std::vector<Case> cases;
  std::vector<ivf_result_list_t *> results;
  std::vector<std::string> names;
  for (unsigned seed : {5u, 6u}) {
    for (const auto &s : settings) {
      Case c = random_case(seed);
      c.mode = "wgc";
      c.wgc_type = s.wgc_type;
      c.norm_type = s.norm_type;
      c.he_dist_w = s.he_dist_w;
      c.he_thres = 28;
      c.scale_w = 0.06;
      c.n = s.n;
      ivf_t *ivf = ivftest::build(c, dir.descpath());
      local_desc_list_t *q = ivftest::make_list(c.query);
      results.push_back(ivf_query_wgc(ivf, q, c.n, 0, nullptr));
      char what[80];
      snprintf(what, sizeof what, "seed %u wgc 0x%x norm %d", seed, s.wgc_type, s.norm_type);
      names.push_back(what);
      cases.push_back(c);
      local_desc_list_delete(q);
      ivf_delete(ivf);
    }
  }
  std::vector<std::vector<std::string>> want = ivftest::oracle_batch(cases, dir.root());
  for (size_t k = 0; k < cases.size(); k++) {
    expect_matches(results[k], want[k], names[k]);
    ivf_result_list_delete(results[k]);
  }
}

// Without verification, candidates are chosen by raw score and ranked by
// normalised score: with k = 1 the image with the best raw score is the only
// one, even though another has the better normalised score.
TEST_F(IvfQuery, WgcSelectsOnRawScores) {
  Case c;
  c.nbvw = 3;
  c.mode = "wgc";
  c.wgc_type = 0;
  c.norm_type = 1;
  // Image 0: two matches among eight descriptors (raw 1.77, norm 8); image
  // 1: one match alone (raw 0.57, norm 1).
  c.images = {{{0, 1, 0, 1}, {1, 1, 0, 1}}, {{0, 1, 0, 1}}};
  for (int i = 0; i < 6; i++) c.images[0].push_back({2, 1, 0, 9});
  c.query = {{0, 1, 0, 1}, {1, 1, 0, 1}};
  c.he_thres = 0;
  ivf_t *ivf = ivftest::build(c, dir.descpath());
  for (int n : {1, 2}) {
    local_desc_list_t *q = ivftest::make_list(c.query);
    ivf_result_list_t *r = ivf_query_wgc(ivf, q, n, 0, nullptr);
    c.n = n;
    expect_matches(r, ivftest::oracle(c, dir.root()), "n " + std::to_string(n));
    ASSERT_GE(r->size, 1);
    EXPECT_EQ(r->data[0]->vimoid, n == 1 ? 0 : 1);
    ivf_result_list_delete(r);
    local_desc_list_delete(q);
  }
  ivf_delete(ivf);
}

TEST_F(IvfQuery, EmptyIndexOrQueryGivesEmptyList) {
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
  local_desc_list_t *q = ivftest::make_list({{0, 1, 0, 1}});
  local_desc_list_t *empty = local_desc_list_new();
  // No image at all, then an image and an empty query.
  for (local_desc_list_t *query : {q, empty}) {
    if (query == empty) ivftest::add(ivf, {{0, 1, 0, 1}});
    unit_weights(ivf);
    for (int wgc = 0; wgc < 2; wgc++) {
      ivf_result_list_t *r = wgc ? ivf_query_wgc(ivf, query, 5, 0, nullptr) : ivf_query(ivf, query, 5);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->size, 0);
      ivf_result_list_delete(r);
    }
  }
  // A query word outside the vocabulary is ignored.
  local_desc_list_t *odd = ivftest::make_list({{-1, 1, 0, 1}, {3, 1, 0, 1}, {0, 1, 0, 1}});
  ivf_result_list_t *r = ivf_query(ivf, odd, 5);
  EXPECT_EQ(r->size, 1);
  ivf_result_list_delete(r);
  r = ivf_query_wgc(ivf, odd, 5, 0, nullptr);
  EXPECT_EQ(r->size, 1);
  ivf_result_list_delete(r);
  local_desc_list_delete(odd);
  local_desc_list_delete(q);
  local_desc_list_delete(empty);
  ivf_delete(ivf);
}

// Norm type 4: the plain query normalises as for type 2; the WGC query
// refuses it with an empty list instead of ending the process.
TEST_F(IvfQuery, NormTypeFour) {
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
  ivftest::add(ivf, {{1, 1, 0, 7}, {1, 1, 0, 7}, {2, 1, 0, 7}});
  unit_weights(ivf);
  local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}, {1, 1, 0, 7}, {2, 1, 0, 7}});
  ivf_result_list_t *two = ivf_query(ivf, q, 5);
  ivf->norm_type = NORM_TYPE_CDM;
  ivf_result_list_t *four = ivf_query(ivf, q, 5);
  ASSERT_EQ(two->size, 1);
  ASSERT_EQ(four->size, 1);
  EXPECT_EQ(four->data[0]->score, two->data[0]->score);
  // Query norm and image norm sqrt(5): (2 x 2 + 1) / 5 = 1.
  EXPECT_FLOAT_EQ(two->data[0]->score, 1.0f);
  ivf_result_list_t *wgc = ivf_query_wgc(ivf, q, 5, 0, nullptr);
  ASSERT_NE(wgc, nullptr);
  EXPECT_EQ(wgc->size, 0);
  ivf_result_list_delete(two);
  ivf_result_list_delete(four);
  ivf_result_list_delete(wgc);
  local_desc_list_delete(q);
  ivf_delete(ivf);
}

// Identical images score the same: they come by ascending slot, whatever
// the shortlist size.
TEST_F(IvfQuery, EqualScoresLowerSlotFirst) {
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
  for (int i = 0; i < 3; i++) ivftest::add(ivf, {{1, 1, 0, 7}, {2, 1, 0, 7}});
  local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}});
  for (int n : {10, 3, 2}) {
    for (bool wgc : {false, true}) {
      ivf_result_list_t *r = wgc ? ivf_query_wgc(ivf, q, n, 0, nullptr) : ivf_query(ivf, q, n);
      ASSERT_EQ(r->size, std::min(n, 3));
      for (int i = 0; i < r->size; i++) EXPECT_EQ(r->data[i]->vimoid, i) << n << " " << wgc;
      ivf_result_list_delete(r);
    }
  }
  local_desc_list_delete(q);
  ivf_delete(ivf);
}

// Additions, deletions and summary updates: queries see exactly the current
// entries, with the texts they have at the time of the query.
TEST_F(IvfQuery, QueriesSeeTheCurrentEntries) {
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
  ivftest::add(ivf, {{1, 1, 0, 7}}, "a", "first a");
  ivftest::add(ivf, {{1, 1, 0, 7}, {2, 1, 0, 1}}, "b", "first b");
  ivftest::add(ivf, {{0, 1, 0, 7}}, "c", "first c");
  unit_weights(ivf);
  auto ids = [&](bool wgc) {
    local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}, {0, 1, 0, 7}});
    ivf_result_list_t *r = wgc ? ivf_query_wgc(ivf, q, 10, 0, nullptr) : ivf_query(ivf, q, 10);
    std::vector<std::string> out;
    for (int i = 0; i < r->size; i++) out.push_back(std::string(r->data[i]->id) + "=" + r->data[i]->summary);
    ivf_result_list_delete(r);
    local_desc_list_delete(q);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (bool wgc : {false, true}) {
    EXPECT_EQ(ids(wgc), (std::vector<std::string>{"a=first a", "b=first b", "c=first c"}));
  }
  ivf_del(ivf, 0, 0);
  ivf_update_summary(ivf, 1, "second b", 0);
  ivftest::add(ivf, {{0, 1, 0, 7}}, "a", "second a");  // an entry re-added
  for (bool wgc : {false, true}) {
    EXPECT_EQ(ids(wgc), (std::vector<std::string>{"a=second a", "b=second b", "c=first c"}));
  }
  ivf_delete(ivf);
}

// Settings from outside for which no self-score exists (norm type 3 with a
// histogram kind other than 5 and 6, or box widths out of range) refuse the
// query, and the norm recomputation, with a log line; the process goes on.
TEST_F(IvfQuery, SettingsWithoutSelfScoreAreRefused) {
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
  ivftest::add(ivf, {{1, 1, 0, 7}, {2, 1, 0, 7}});
  ivftest::add(ivf, {{1, 1, 0, 7}});
  struct {
    int wgc_type;
    const char *log;
  } cases[] = {
      {0x30307, "Wrong algorithm !"},        // kind 7
      {0x024006, "Wrong values !"},          // kind 6, angle box 64
      {0x000506, "Wrong values !"},          // kind 6, angle box 5, scale box 0
  };
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wgc_type);
    ivf->norm_type = NORM_TYPE_AS;
    ivf_set_wgc_type(ivf, c.wgc_type);
    std::vector<float> norms(ivf->norms, ivf->norms + ivf->nbvec);
    testing::internal::CaptureStderr();
    local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}});
    ivf_result_list_t *plain = ivf_query(ivf, q, 10);
    ivf_result_list_t *wgc = ivf_query_wgc(ivf, q, 10, 0, nullptr);
    ivf_compute_norms(ivf);
    double self = ivf_self_wgc_score(ivf, q);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(plain->size, 0);
    EXPECT_EQ(wgc->size, 0);
    EXPECT_EQ(self, 0.0);
    EXPECT_EQ(std::vector<float>(ivf->norms, ivf->norms + ivf->nbvec), norms);
    size_t at = 0;
    int lines = 0;
    while ((at = log.find(c.log, at)) != std::string::npos) lines++, at++;
    EXPECT_EQ(lines, 4) << log;
    ivf_result_list_delete(plain);
    ivf_result_list_delete(wgc);
    local_desc_list_delete(q);
  }
  // Settings that have a self-score answer again.
  ivf_set_wgc_type(ivf, 0x30305);
  local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}});
  ivf_result_list_t *r = ivf_query(ivf, q, 10);
  EXPECT_EQ(r->size, 2);
  ivf_result_list_delete(r);
  local_desc_list_delete(q);
  quelt_log_open(LOG_METHOD_SYSLOG, 6, "ivf_query_test", 0);
  ivf_delete(ivf);
}

// ------------------------------------------------------------- layers

TEST_F(IvfQuery, WgcLayerFilter) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  for (int i = 0; i < 3; i++) ivftest::add(ivf, {{1, 1, 0, 7}});
  int extra = ivf_add_layer(ivf, "extra");
  int size = 1;
  ivf_assign_doc_layers(ivf, 2, &extra, &size);  // slot 2 leaves layer 0
  unit_weights(ivf);
  struct {
    const char *layers;
    bool has_params;
    std::vector<int> want;
  } cases[] = {
      {nullptr, false, {0, 1}},          {nullptr, true, {0, 1}},
      {"primary", true, {0, 1}},         {"primary|unknown", true, {0, 1}},
      {"Primary", true, {0, 1}},         {"extra", true, {2}},
      {"unknown|extra", true, {2}},      {"extra|primary", true, {0, 1, 2}},
      {"", true, {0, 1}},
  };
  for (const auto &c : cases) {
    local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}});
    additional_params_t params = {0.0f, nullptr};
    std::string text = c.layers != nullptr ? c.layers : "";
    if (c.layers != nullptr) params.layers = &text[0];
    ivf_result_list_t *r = ivf_query_wgc(ivf, q, 10, 0, c.has_params ? &params : nullptr);
    std::vector<int> got;
    for (int i = 0; i < r->size; i++) got.push_back(r->data[i]->vimoid);
    EXPECT_EQ(got, c.want) << (c.layers ? c.layers : "(none)");
    ivf_result_list_delete(r);
    local_desc_list_delete(q);
  }
  // The plain query ignores layers.
  local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}});
  ivf_result_list_t *r = ivf_query(ivf, q, 10);
  EXPECT_EQ(r->size, 3);
  ivf_result_list_delete(r);
  local_desc_list_delete(q);
  ivf_delete(ivf);
}

// ------------------------------------------------- geometric verification

// Image 0 holds the query's points moved by a translation, image 1 the same
// descriptors at scattered places, image 2 the same as image 0 without its
// summary file. All three have the same WGC score; only image 0 survives
// verification, scored by its votes.
TEST_F(IvfQuery, VerificationKeepsOnlyConsistentCandidates) {
  std::mt19937_64 rng(11);
  std::vector<D> query, moved, scattered;
  for (int i = 0; i < 10; i++) {
    D d{i, 2.0f, 0.3f, rng(), (float)(50 + rng() % 700), (float)(50 + rng() % 500), 1};
    query.push_back(d);
    D m = d;
    m.x += 30;
    m.y -= 20;
    moved.push_back(m);
    D s = d;
    s.x = (float)(rng() % 800);
    s.y = (float)(rng() % 600);
    scattered.push_back(s);
  }
  ivf_t *ivf = ivf_new(10, 0, 0, 1, 1, dir.descpath());
  ivftest::add(ivf, moved, "moved");
  ivftest::add(ivf, scattered, "scattered");
  ivftest::add(ivf, moved, "no file");
  unlink((std::string(dir.descpath()) + "/2.bin").c_str());

  struct {
    int use_geom;
    bool gf_enable;
    bool verified;
  } cases[] = {{0, true, false},  {1, false, true}, {2, false, false},
               {2, true, true},   {-1, true, true}};
  for (const auto &c : cases) {
    ivf->gf_enable = c.gf_enable;
    local_desc_list_t *q = ivftest::make_list(query);
    ivf_result_list_t *r = ivf_query_wgc(ivf, q, 10, c.use_geom, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < r->size; i++) got.push_back(r->data[i]->id);
    if (c.verified) {
      ASSERT_EQ(got, std::vector<std::string>{"moved"}) << c.use_geom;
      EXPECT_GE(r->data[0]->score, 3.0f);
      EXPECT_EQ(r->data[0]->score, std::floor(r->data[0]->score));  // matches of score 1 each
    } else {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"moved", "no file", "scattered"})) << c.use_geom;
    }
    ivf_result_list_delete(r);
    local_desc_list_delete(q);
  }
  ivf_delete(ivf);
}

// The query's points turned by a quarter turn about the image centre
// ("turned", ten descriptors) and a large entry ("large") holding the same
// descriptors upright at scattered places among 300 others. With the angle
// prior, "large" has the better raw score (its chance matches fall in the
// upright bin, weighed most) but by far the worse normalised one. With room
// for one candidate, verification must look at "turned"; without
// verification the one candidate is still the best raw score.
TEST_F(IvfQuery, VerificationCandidatesAreTakenOnNormalisedScores) {
  std::mt19937_64 rng(7);
  std::vector<D> query, turned, large;
  for (int i = 0; i < 10; i++) {
    const float x = (float)(rng() % 300) - 150, y = (float)(rng() % 300) - 150;
    D d{i, 2.0f, 0.3f, rng(), 320 + x, 240 + y, 1};
    query.push_back(d);
    D t = d;
    t.x = 320 - y;
    t.y = 240 + x;
    t.angle = d.angle + (float)M_PI / 2;
    turned.push_back(t);
    D s = d;
    s.x = (float)(rng() % 640);
    s.y = (float)(rng() % 480);
    large.push_back(s);
  }
  for (int i = 0; i < 300; i++)
    large.push_back({10 + i % 30, 2.0f, 0.3f, rng(), (float)(rng() % 640), (float)(rng() % 480), 1});
  ivf_t *ivf = ivf_new(40, 0, 0, 1, 1, dir.descpath());
  ivf_set_wgc_type(ivf, 0x50545);
  ivftest::add(ivf, large, "large");
  ivftest::add(ivf, turned, "turned");

  struct {
    int n, use_geom;
    std::vector<std::string> want;
  } cases[] = {{1, 1, {"turned"}}, {2, 1, {"turned"}}, {1, 0, {"large"}}};
  for (const auto &c : cases) {
    local_desc_list_t *q = ivftest::make_list(query);
    ivf_result_list_t *r = ivf_query_wgc(ivf, q, c.n, c.use_geom, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < r->size; i++) got.push_back(r->data[i]->id);
    EXPECT_EQ(got, c.want) << "n " << c.n << " verification " << c.use_geom;
    ivf_result_list_delete(r);
    local_desc_list_delete(q);
  }
  // The premise: on raw scores "large" leads, on normalised ones "turned".
  local_desc_list_t *q = ivftest::make_list(query);
  ivf_result_list_t *r = ivf_query_wgc(ivf, q, 2, 0, nullptr);
  ASSERT_EQ(r->size, 2);
  EXPECT_STREQ(r->data[0]->id, "turned");
  ivf_result_list_delete(r);
  local_desc_list_delete(q);
  ivf_delete(ivf);
}

// ------------------------------------------------------------ concurrency

// Queries on several threads while another thread adds and deletes: every
// result names an entry that exists at some point, with its own texts.
TEST_F(IvfQuery, ConcurrentQueriesAndChanges) {
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  for (int i = 0; i < 4; i++) ivftest::add(ivf, {{i % 4, 1, 0, 7}, {1, 1.2f, 1, 7}}, "base", "base");
  unit_weights(ivf);
  std::atomic<bool> stop{false};
  std::atomic<int> queries{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      while (!stop) {
        local_desc_list_t *q = ivftest::make_list({{1, 1, 0, 7}, {t % 4, 1, 0, 7}});
        ivf_result_list_t *r = t == 0 ? ivf_query(ivf, q, 10) : ivf_query_wgc(ivf, q, 10, 2, nullptr);
        for (int i = 0; i < r->size; i++) {
          std::string id = r->data[i]->id;
          EXPECT_TRUE(id == "base" || id == "new") << id;
          EXPECT_EQ(id, std::string(r->data[i]->summary));
        }
        ivf_result_list_delete(r);
        local_desc_list_delete(q);
        queries++;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  for (int i = 0; i < 3; i++) {
    // Each change waits for queries to run in between.
    int seen = queries.load();
    while (queries.load() < seen + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int s = ivftest::add(ivf, {{1, 1, 0, 7}}, "new", "new");
    EXPECT_GE(s, 0);
    EXPECT_EQ(ivf_del(ivf, s, 0), 1);
  }
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(ivf->nbvec, 7);
  EXPECT_EQ(ivf->nbvec_real, 4);
  EXPECT_EQ(ivf->nb_ro_threads, 0);
  ivf_delete(ivf);
}

}  // namespace

// Lists in slot order are read a block of slots at a time, lists out of
// order by keeping every match. Moving each list's postings of odd slots
// ahead of the others (each slot's own postings keeping their order) puts
// the lists out of slot order without changing what any slot adds or in
// which order, so both ways must give the same results bit for bit, over
// more slots than one block holds, with deleted entries.
TEST_F(IvfQuery, WgcListsOutOfSlotOrderGiveTheSameResults) {
  std::mt19937_64 rng(17);
  ivftest::Case c;
  c.nbvw = 5;
  auto sc = [&] { return (float)std::pow(1.2, (double)(rng() % 12)) * 1.05f; };
  auto an = [&] { return (float)((double)(rng() % 6283) / 1000.0 - M_PI + 0.0004); };
  for (int q = 0; q < 12; q++) c.query.push_back({(int)(rng() % 5), sc(), an(), rng()});
  const int images = 300;
  for (int im = 0; im < images; im++) {
    std::vector<ivftest::D> ds;
    const int n = 2 + (int)(rng() % 5);
    for (int i = 0; i < n; i++) {
      const ivftest::D &q = c.query[rng() % c.query.size()];
      ds.push_back({q.vw, sc(), an(), q.sign ^ (rng() & rng() & rng())});
    }
    c.images.push_back(ds);
  }
  c.deleted.assign(images, false);
  for (int d : {3, 250, 263}) c.deleted[(size_t)d] = true;
  c.he_thres = 24;
  c.he_dist_w = 2;
  c.scale_w = 0.06;
  for (int wgc_type : {0x30305, 0x50585, 0x30306, 0x305C6}) {
    c.wgc_type = wgc_type;
    ivf_t *ivf = ivftest::build(c, dir.descpath());
    auto run = [&] {
      local_desc_list_t *q = ivftest::make_list(c.query);
      ivf_result_list_t *r = ivf_query_wgc(ivf, q, images, 0, nullptr);
      local_desc_list_delete(q);
      return r;
    };
    ivf_result_list_t *in_order = run();
    bool moved = false;
    for (int w = 0; w < ivf->nbvw; w++) {
      ivf_elem_t *e = ivf->elems[w];
      std::stable_partition(e, e + ivf->nbelems[w],
                            [](const ivf_elem_t &x) { return ivf_elem_id(&x) % 2 == 1; });
      for (int i = 1; i < ivf->nbelems[w]; i++)
        moved |= ivf_elem_id(&e[i]) < ivf_elem_id(&e[i - 1]);
    }
    ASSERT_TRUE(moved);
    ivf_result_list_t *out_of_order = run();
    ASSERT_GT(in_order->size, 150) << std::hex << wgc_type;
    ASSERT_EQ(in_order->size, out_of_order->size) << std::hex << wgc_type;
    for (int i = 0; i < in_order->size; i++) {
      EXPECT_EQ(in_order->data[i]->vimoid, out_of_order->data[i]->vimoid) << i;
      uint32_t a, b;
      memcpy(&a, &in_order->data[i]->score, sizeof a);
      memcpy(&b, &out_of_order->data[i]->score, sizeof b);
      EXPECT_EQ(a, b) << std::hex << wgc_type << " rank " << std::dec << i;
    }
    ivf_result_list_delete(in_order);
    ivf_result_list_delete(out_of_order);
    ivf_delete(ivf);
  }
}
