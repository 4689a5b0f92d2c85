/*
 * Checks the matching of local image descriptors and the geometric check that follows, from single
 * Hough cells up to whole shortlists. Most tests build a query and some candidates as plain points
 * and turn them into descriptor lists. They then go through a fixed order: create the shortlist,
 * set the query, match by visual word, filter by Hough voting. The matching step leaves a linked
 * list of scored matches per candidate; the filter adds an affine map and votes, and sets the
 * scores of rejected matches to 0. Expected values come from maps applied to the points
 * beforehand, and where the result alone does not show a decision, tests read the filter's printed
 * trace.
 */
#include "src/geomfilter/geomfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const double kDeg = M_PI / 180;

struct Pt {
  double x, y, scale, angle;
  int vw;
  // Compared bit by bit: the Hamming distance between two signatures decides whether points with
  // the same word match, and with what score. Tests about geometry leave it at 0, so each of their
  // matches scores 1.
  uint64_t sign;
};

// The caller owns the returned list and frees it with local_desc_list_delete. Matching expects
// lists in word order, so pass sort = false only for points already written that way, when a test
// relies on their exact positions.
local_desc_list_t *make_list(const std::vector<Pt> &pts, bool sort = true) {
  local_desc_list_t *list = local_desc_list_new();
  for (const Pt &p : pts) {
    local_desc_t *d = local_desc_new(false);
    // Positions, scales and angles narrow from double to float here, which is why tests compare
    // fitted maps with a tolerance.
    d->x = static_cast<float>(p.x);
    d->y = static_cast<float>(p.y);
    d->scale = static_cast<float>(p.scale);
    d->angle = static_cast<float>(p.angle);
    d->vw = p.vw;
    d->binsign = p.sign;
    local_desc_list_append(list, d);
  }
  if (sort) local_desc_list_sort_by_vw(list);
  return list;
}

// A query point moved by the similarity (s, theta, tx, ty).
Pt similar(const Pt &q, double s, double theta, double tx, double ty) {
  // Rotates, scales, then shifts: (1, 0) with s = 2 and theta = 90 degrees lands at (tx, ty + 2).
  // The scale multiplies and the angle adds without being wrapped. Word and signature are copied,
  // so the moved point matches its source at distance 0.
  return {s * (std::cos(theta) * q.x - std::sin(theta) * q.y) + tx,
          s * (std::sin(theta) * q.x + std::cos(theta) * q.y) + ty, q.scale * s, q.angle + theta,
          q.vw, q.sign};
}

// One query against some candidates; owns the lists and the shortlist.
struct Verification {
  local_desc_list_t *query = nullptr;
  std::vector<local_desc_list_t *> cands;
  shortlist_t *sl = nullptr;
  // Stays empty when run() is called without capture.
  std::string trace;

  Verification(const std::vector<Pt> &q, const std::vector<std::vector<Pt>> &cs) {
    query = make_list(q);
    for (const auto &c : cs) cands.push_back(make_list(c));
  }
  // The shortlist goes first, before the lists it was built from; the tests that manage these
  // objects by hand keep the same order.
  ~Verification() {
    shortlist_delete(sl);
    local_desc_list_delete(query);
    for (auto *c : cands) local_desc_list_delete(c);
  }
  // Call this once per object, because it assigns sl anew and the destructor frees only the last
  // one. Null params are handed on as they are. Capturing redirects stdout for the whole process,
  // so runs on several threads must pass capture = false.
  void run(lowehough_parameters_t *params = nullptr, bool capture = true) {
    sl = shortlist_new(cands.data(), static_cast<int>(cands.size()));
    ASSERT_NE(sl, nullptr);
    shortlist_set_query(sl, query);
    // 22 is the largest Hamming distance still accepted; the 0 and the null pointer leave the text
    // filter off.
    shortlist_match_points_vw(sl, 22, 0, nullptr);
    if (capture) testing::internal::CaptureStdout();
    shortlist_filter_lowehough(sl, params);
    if (capture) trace = testing::internal::GetCapturedStdout();
  }
  imagematch_t *m(int i) { return shortlist_get_imagematch(sl, i); }
};

lowehough_parameters_t defaults() {
  lowehough_parameters_t p;
  lowehough_parameters_default(&p);
  return p;
}

// The fixed seed makes the points repeatable. Each point's word is its own index, so a word occurs
// once in the query and sorting by word keeps the order; tests can therefore use a match's qpt as
// an index into the returned vector.
std::vector<Pt> random_query(int n, unsigned seed, double w = 800, double h = 600) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ux(0, w), uy(0, h), us(1, 4), ua(-M_PI, M_PI);
  std::vector<Pt> q;
  // Braced initialisers are evaluated left to right, so the random draws are taken in the order x,
  // y, scale, angle.
  for (int i = 0; i < n; i++) q.push_back({ux(rng), uy(rng), us(rng), ua(rng), i, 0});
  return q;
}

TEST(HoughCells, HashMatchesReferenceValues) {
  struct Case {
    int key[4];
    // Needs more than 31 bits: hashes are unsigned 32-bit values held in a long. The key starting
    // with -1 shows the wrap, 4294967296 - 717914889 = 3577052407.
    long hash;
  } cases[] = {{{0, 0, 0, 0}, 0},
               {{0, 0, 0, 1}, 1},
               {{1, 0, 0, 0}, 717914889},
               {{1, 2, 3, 4}, 444147256},
               {{-1, 0, 0, 0}, 3577052407L},
               {{-36, 7, -2, 12}, 3871394939L}};
  for (const Case &c : cases) EXPECT_EQ(hash_lh_cell(c.key), c.hash) << c.key[0];
  int a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 4}, d[4] = {1, 2, 3, 5};
  // Works like memcmp: 0 means equal, so the result must not be read as a truth value for
  // equality.
  EXPECT_EQ(cmp_lh_cell(a, b), 0);
  EXPECT_NE(cmp_lh_cell(a, d), 0);
}

// Casts a single vote at h, given in units of cells, and returns each cell's share by its index.
// With one match and a null second one, every cell touched must list exactly that match.
// Coordinates that cannot be turned into cells give an empty map.
std::map<std::vector<int>, double> split(const double *h, double vote) {
  hash_table_t *ht = hash_table_init(hash_lh_cell, cmp_lh_cell);
  pointmatch_t pm{};
  hough_table_insert(ht, h, vote, &pm, nullptr);
  int n = 0;
  hough_bin_t **bins = hough_table_to_array(ht, &n);
  std::map<std::vector<int>, double> out;
  for (int i = 0; i < n; i++) {
    out[std::vector<int>(bins[i]->hi, bins[i]->hi + 4)] = bins[i]->vote;
    EXPECT_EQ(bins[i]->n, 1);
    EXPECT_EQ(bins[i]->matches[0], &pm);
    // The bins and the array that holds them are the caller's to release with free, apart from the
    // table itself.
    free(bins[i]);
  }
  free(bins);
  hash_table_delete(ht);
  return out;
}

// Multilinear split of one vote over the surrounding cells.
TEST(HoughCells, VoteSplitsMultilinearly) {
  using Cells = std::map<std::vector<int>, double>;
  struct Case {
    const char *name;
    // A coordinate x gives the fraction x - floor(x) to the upper cell and the rest to the lower
    // one, and a cell's share is the product over the four dimensions. For {0.25, 0.5, 0, 0}, cell
    // (0, 0, 0, 0) gets 0.75 * 0.5 = 0.375 and cell (1, 1, 0, 0) gets 0.25 * 0.5 = 0.125. For
    // -0.25 the floor is -1, so cell 0 gets 0.75.
    double h[4];
    Cells expected;
  } cases[] = {
      {"half in the first dimension", {0.5, 0, 0, 0}, {{{0, 0, 0, 0}, 0.5}, {{1, 0, 0, 0}, 0.5}}},
      {"integral coordinates", {3, -2, 0, 7}, {{{3, -2, 0, 7}, 1}}},
      {"two fractions",
       {0.25, 0.5, 0, 0},
       {{{0, 0, 0, 0}, 0.375}, {{0, 1, 0, 0}, 0.375}, {{1, 0, 0, 0}, 0.125}, {{1, 1, 0, 0}, 0.125}}},
      {"negative coordinate", {0, -0.25, 0, 0}, {{{0, -1, 0, 0}, 0.25}, {{0, 0, 0, 0}, 0.75}}},
      // floor(-1e-20) = -1 and the remainder rounds to 1: all goes up.
      {"remainder rounding to one", {-1e-20, 0, 0, 0}, {{{0, 0, 0, 0}, 1}}},
      {"infinite coordinate", {INFINITY, 0, 0, 0}, {}},
      {"not a number", {0, NAN, 0, 0}, {}},
      {"beyond the int range", {0, 0, 3e9, 0}, {}},
  };
  for (const Case &c : cases) {
    const Cells got = split(c.h, 1.0);
    // The loop below looks only for expected cells; the equal size is what rules out extra ones,
    // such as cells with a share of 0.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (const auto &e : c.expected) {
      ASSERT_TRUE(got.count(e.first)) << c.name;
      EXPECT_FLOAT_EQ(got.at(e.first), e.second) << c.name;
    }
  }
  // With a fraction in all four dimensions the vote reaches 2^4 = 16 cells, and the shares must
  // add up to the full 0.8.
  const double all[4] = {0.3, 1.7, -2.2, 5.9};
  const Cells got = split(all, 0.8);
  EXPECT_EQ(got.size(), 16u);
  double sum = 0;
  for (const auto &e : got) sum += e.second;
  EXPECT_NEAR(sum, 0.8, 1e-6);
}

// Cells outgrow their 8 inline slots many times; the table must follow
// each move (ASan catches a stale key).
TEST(HoughCells, FullCellsMoveAndStayFindable) {
  hash_table_t *ht = hash_table_init(hash_lh_cell, cmp_lh_cell);
  // Sized once before any insertion, because the table keeps pointers to these elements.
  std::vector<pointmatch_t> pms(300);
  for (int i = 0; i < 300; i++) {
    const double h[4] = {static_cast<double>(i % 3), 0, 0, 0};  // three cells
    // Integral coordinates put the whole vote into one cell. Odd i also adds a second match,
    // wrapping from 299 to 0, but still only one vote: each cell gets 100 insertions, 50 of them
    // with a partner, hence 100 votes and 150 matches.
    hough_table_insert(ht, h, 1.0, &pms[i], i % 2 ? &pms[(i + 1) % 300] : nullptr);
  }
  int n = 0;
  hough_bin_t **bins = hough_table_to_array(ht, &n);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < n; i++) {
    // Looking up the bin's own key must return the very pointer listed in the array, even after
    // the bin was moved to grow.
    EXPECT_EQ(hash_table_lookup(ht, bins[i]->hi), bins[i]);
    EXPECT_EQ(bins[i]->vote, 100.0f);
    EXPECT_EQ(bins[i]->n, 150);
    EXPECT_GE(bins[i]->na, bins[i]->n);
    const int cell = bins[i]->hi[0];
    std::vector<pointmatch_t *> expected;
    // Matches must stay in insertion order, each first match directly followed by its partner:
    // cell 0 starts with 0, 3, 4, 6.
    for (int k = cell; k < 300; k += 3) {
      expected.push_back(&pms[k]);
      if (k % 2) expected.push_back(&pms[(k + 1) % 300]);
    }
    EXPECT_EQ(std::vector<pointmatch_t *>(bins[i]->matches, bins[i]->matches + bins[i]->n), expected);
    free(bins[i]);
  }
  free(bins);
  hash_table_delete(ht);
}

TEST(HoughCells, SortComparatorsOrderByDecreasingValue) {
  pointmatch_t a{}, b{}, c{};
  a.score = 0.25f;
  b.score = 1.0f;
  c.score = 0.5f;
  pointmatch_t *v[] = {&a, &b, &c};
  // The array holds pointers, so the comparator receives pointers to pointers.
  qsort(v, 3, sizeof v[0], cmp_pointmatch);
  EXPECT_EQ(v[0], &b);
  EXPECT_EQ(v[1], &c);
  EXPECT_EQ(v[2], &a);
  EXPECT_EQ(cmp_pointmatch(&v[0], &v[0]), 0);
}

// Stage 2: visual words must agree; the Hamming distance gives the score.
TEST(PointMatching, MatchesEqualWordsByHammingDistance) {
  // Query words [1, 1, 3] against candidate words [0, 1, 1, 2, 3, 3].
  local_desc_list_t *query = make_list({{0, 0, 1, 0, 1, 0}, {0, 0, 1, 0, 1, 0}, {0, 0, 1, 0, 3, 0}}, false);
  // Against a query signature of 0 these lie at distances 22 and 23, the last one accepted and the
  // first one refused.
  const uint64_t h22 = (1ull << 22) - 1, h23 = (1ull << 23) - 1;
  local_desc_list_t *cand = make_list({{0, 0, 1, 0, 0, 0},
                                       {0, 0, 1, 0, 1, h22},
                                       {0, 0, 1, 0, 1, h23},
                                       {0, 0, 1, 0, 2, 0},
                                       {0, 0, 1, 0, 3, 0},
                                       {0, 0, 1, 0, 3, ~0ull}},
                                      false);
  // A null entry and an empty list are valid candidates that add no points, so the points of
  // candidate 1 start at offset 0 and make up all 6.
  local_desc_list_t *cands[] = {nullptr, cand, local_desc_list_new()};
  shortlist_t *sl = shortlist_new(cands, 3);
  ASSERT_NE(sl, nullptr);
  EXPECT_EQ(sl->npt, 6);
  EXPECT_EQ(sl->d, 128);
  EXPECT_EQ(sl->matches[1].ptofs, 0);
  EXPECT_EQ(sl->matches[1].npt, 6);
  EXPECT_EQ(sl->map_pt_to_im[5], 1);
  shortlist_set_query(sl, query);
  shortlist_match_points_vw(sl, 22, 0, nullptr);
  const imagematch_t *m = shortlist_get_imagematch(sl, 1);
  // Kept: (q0,c1) h=22, (q1,c1) h=22, (q2,c4) h=0; most recent first.
  ASSERT_EQ(m->stage2_nmatch, 3);
  const pointmatch_t *pm = m->ptmatches;
  // Pairs of query index and candidate index. Both query points with word 1 match c1, so a
  // candidate point may be used more than once; c2 and c5 share a word with the query but are too
  // far away, at 23 and 64 bits.
  const int expected[3][2] = {{2, 4}, {1, 1}, {0, 1}};
  for (const auto &e : expected) {
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->qpt, e[0]);
    EXPECT_EQ(pm->dbpt, e[1]);
    // The score is 1 - h / (threshold + 1): distance 0 gives 1, and distance 22 with threshold 22
    // gives 1/23, so a match at the limit still counts a little.
    EXPECT_FLOAT_EQ(pm->score, e[1] == 4 ? 1.0f : static_cast<float>(1.0 / 23));
    pm = pm->next;
  }
  EXPECT_EQ(pm, nullptr);
  EXPECT_NEAR(m->stage2_votes, 1 + 2.0 / 23, 1e-6);
  EXPECT_EQ(shortlist_get_imagematch(sl, 0)->stage2_nmatch, 0);
  EXPECT_EQ(shortlist_get_imagematch(sl, 2)->stage2_nmatch, 0);

  // Setting the query again drops the matches.
  shortlist_set_query(sl, query);
  // The shortlist can be reused for a new query, but matching has to be run again afterwards.
  EXPECT_EQ(shortlist_get_imagematch(sl, 1)->stage2_nmatch, 0);
  EXPECT_EQ(shortlist_get_imagematch(sl, 1)->ptmatches, nullptr);
  shortlist_delete(sl);
  local_desc_list_delete(query);
  local_desc_list_delete(cand);
  local_desc_list_delete(cands[2]);
}

// With threshold 3 and distance 1 the text filter rejects when
// (var + p)^2 >= 4.
TEST(PointMatching, TextFilterBoundaries) {
  // At the bound, 0.5 + 1.5 = 2 squares to 4 and the match goes; 1.9999 squares to 3.9996 and it
  // stays. 1e200 squares to infinity in double, which must still reject. A variance of 0.01 turns
  // the filter off even with a probability of 100, and values that are not numbers must keep the
  // match.
  struct Case {
    const char *name;
    float var;
    double p;
    bool use_probs;
    bool kept;
  } cases[] = {
      {"no probabilities", 0.5f, 1.5, false, true},
      {"variance 0.01 is off", 0.01f, 100, true, true},
      {"at the bound", 0.5f, 1.5, true, false},
      {"just below", 0.5f, 1.4999, true, true},
      {"huge product", 0.5f, 1e200, true, false},
      {"infinite variance", INFINITY, 0, true, true},
      {"variance not a number", NAN, 0, true, true},
      {"probability not a number", 0.5f, NAN, true, true},
  };
  local_desc_list_t *query = make_list({{0, 0, 1, 0, 2, 0}});
  local_desc_list_t *cand = make_list({{0, 0, 1, 0, 2, 1}});
  for (const Case &c : cases) {
    // Indexed by visual word: the only match has word 2, so the array must reach that entry.
    double probs[3] = {0, 0, c.p};
    shortlist_t *sl = shortlist_new(&cand, 1);
    shortlist_set_query(sl, query);
    shortlist_match_points_vw(sl, 3, c.var, c.use_probs ? probs : nullptr);
    EXPECT_EQ(shortlist_get_imagematch(sl, 0)->stage2_nmatch, c.kept ? 1 : 0) << c.name;
    if (c.kept) {
      // The text filter only keeps or drops; the score remains 1 - 1/4 for distance 1 with
      // threshold 3.
      EXPECT_FLOAT_EQ(sl->matches[0].ptmatches->score, 0.75f) << c.name;
    }
    shortlist_delete(sl);
  }
  local_desc_list_delete(query);
  local_desc_list_delete(cand);
}

// Callers must expect null both for no candidates and for candidates that hold no points between
// them.
TEST(Shortlist, NoneWithoutCandidatePoints) {
  local_desc_list_t *empty = local_desc_list_new();
  local_desc_list_t *lists[] = {empty, nullptr};
  EXPECT_EQ(shortlist_new(lists, 0), nullptr);
  EXPECT_EQ(shortlist_new(lists, 2), nullptr);
  local_desc_list_delete(empty);
}

// 60 query points seen through a known similarity, plus 20 false matches:
// the map is recovered, the inliers keep their scores, the rest drop to 0.
TEST(Verification, RecoversKnownSimilarityAndRejectsOutliers) {
  const double s = 1.7, theta = 25 * kDeg, tx = 120, ty = -40;
  const std::vector<Pt> q = random_query(60, 7);
  std::vector<Pt> inliers, outliers;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> ux(-200, 1600), us(1, 4), ua(-M_PI, M_PI);
  std::uniform_int_distribution<int> uw(0, 59);
  for (const Pt &p : q) inliers.push_back(similar(p, s, theta, tx, ty));
  // Draws again until the false position is more than 100 pixels from the true one, so no outlier
  // can fit the map by chance. Each reuses a query word and signature 0, so it passes the first
  // matching: 60 + 20 = 80 matches.
  while (outliers.size() < 20) {
    const int w = uw(rng);
    const Pt truth = similar(q[w], s, theta, tx, ty);
    Pt o{ux(rng), ux(rng), us(rng), ua(rng), w, 0};
    if (std::hypot(o.x - truth.x, o.y - truth.y) > 100) outliers.push_back(o);
  }
  std::vector<Pt> cand = inliers;
  cand.insert(cand.end(), outliers.begin(), outliers.end());
  std::vector<Pt> random_cand;  // false matches only
  for (const Pt &o : outliers) random_cand.push_back(o);
  for (int i = 0; i < 10; i++) random_cand.push_back({ux(rng), ux(rng), us(rng), ua(rng), uw(rng), 0});

  Verification v(q, {cand, random_cand});
  v.run();
  imagematch_t *m = v.m(0);
  EXPECT_EQ(m->stage2_nmatch, 80);
  EXPECT_EQ(m->stage3_nmatch, 60);
  EXPECT_NEAR(m->stage3_votes, 60, 1e-9);
  // Layout of the fitted map, row by row: x' = a[0] x + a[1] y + a[2] and y' = a[3] x + a[4] y +
  // a[5].
  const double truth[6] = {s * std::cos(theta), -s * std::sin(theta), tx,
                           s * std::sin(theta), s * std::cos(theta),  ty};
  for (int k = 0; k < 6; k++) EXPECT_NEAR(m->affine[k], truth[k], 1e-3) << k;
  int kept = 0;
  for (pointmatch_t *pm = m->ptmatches; pm; pm = pm->next) {
    // The list was sorted by word when it was built, so dbpt must index the list and not the cand
    // vector, where the outliers come last.
    const local_desc_t *c = v.cands[0]->data[pm->dbpt];
    const Pt expect = similar(q[pm->qpt], s, theta, tx, ty);
    // One pixel leaves room for float rounding, while the outliers are over 100 pixels off.
    const bool inlier = std::hypot(c->x - expect.x, c->y - expect.y) < 1;
    EXPECT_EQ(pm->score, inlier ? 1.0f : 0.0f);
    kept += inlier;
  }
  EXPECT_EQ(kept, 60);

  // Thirty matches by word but no common map: the result must be empty and every score cleared.
  EXPECT_EQ(v.m(1)->stage3_nmatch, 0);
  EXPECT_EQ(v.m(1)->stage3_votes, 0);
  for (pointmatch_t *pm = v.m(1)->ptmatches; pm; pm = pm->next) EXPECT_EQ(pm->score, 0.0f);
}

// Three matches under a 2-degree rotation vote together, unless one of them
// crosses the half turn: 179 -> -179 degrees is a difference of -358.
TEST(Verification, AngleDifferenceIsNotWrapped) {
  for (bool crossing : {false, true}) {
    std::vector<Pt> q = {{100, 100, 2, 0, 0, 0}, {300, 120, 2, 0, 1, 0},
                         {150, 400, 2, (crossing ? 179 : 100) * kDeg, 2, 0}};
    std::vector<Pt> c;
    for (const Pt &p : q) c.push_back(similar(p, 1, 2 * kDeg, 0, 0));
    // The rotation gives 181 degrees, the same direction as -179; only the stored number changes.
    // The third match then votes elsewhere, and the two left are too few to fit a map.
    if (crossing) c[2].angle = -179 * kDeg;
    Verification v(q, {c});
    v.run();
    EXPECT_EQ(v.m(0)->stage3_nmatch, crossing ? 0 : 3);
    EXPECT_NEAR(v.m(0)->stage3_votes, crossing ? 0 : 3, 1e-9);
  }
}

// Three matches whose query points are 3 or 4 pixels apart (tolerance 15
// squared pixels), or on one line.
TEST(Verification, ThreeMatchesNeedThreeDistinctPointsOffOneLine) {
  // Points 3 pixels apart have a squared distance of 9, within the tolerance, and count as one; at
  // 4 pixels it is 16 and they count as two. Points on one line cannot fix an affine map.
  struct Case {
    const char *name;
    std::vector<std::pair<double, double>> q;
    int nmatch;
  } cases[] = {
      {"3 px apart", {{100, 100}, {103, 100}, {100, 300}}, 0},
      {"4 px apart", {{100, 100}, {104, 100}, {100, 300}}, 3},
      {"on one line", {{100, 100}, {200, 200}, {300, 300}}, 0},
  };
  for (const Case &c : cases) {
    std::vector<Pt> q, cand;
    for (size_t i = 0; i < c.q.size(); i++) {
      q.push_back({c.q[i].first, c.q[i].second, 1, 0, static_cast<int>(i), 0});
      cand.push_back(similar(q.back(), 1, 0, 50, 60));
    }
    Verification v(q, {cand});
    v.run();
    EXPECT_EQ(v.m(0)->stage3_nmatch, c.nmatch) << c.name;
    EXPECT_EQ(v.m(0)->stage3_votes, c.nmatch) << c.name;
  }
}

// A fitted map must be plausible; the trace names the check that failed.
TEST(Verification, AcceptanceChecksTheFittedMap) {
  struct Case {
    const char *name;
    double a[6];              // positions: candidate = a applied to query
    // Kept apart from the positions because they steer different steps: the records choose the
    // Hough cell, the positions decide the fitted map. In the last case points near (400, 400) do
    // not move but claim a quarter turn, so their votes expect a shift near (800, 0) while the fit
    // finds (0, 0).
    double scale, rotation;   // what the point records claim
    double x0, y0, w, h;      // query points spread
    int code;
  } cases[] = {
      {"plausible", {1.7, 0, 120, 0, 1.7, -40}, 1.7, 0, 0, 0, 600, 400, 1},
      {"determinant too large", {150, 0, 10, 0, 150, 10}, 150, 0, 0, 0, 20, 20, -1},
      {"determinant too small", {0.008, 0, 10, 0, 0.008, 10}, 0.008, 0, 0, 0, 1000, 1000, -1},
      {"too flat", {1, 0, 0, 0, 0.3, 0}, 1, 0, 0, 0, 200, 10, -2},
      {"translation far from its cell", {1, 0, 0, 0, 1, 0}, 1, M_PI / 2, 390, 390, 20, 20, -3},
  };
  for (const Case &c : cases) {
    std::vector<Pt> q, cand;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> ux(c.x0, c.x0 + c.w), uy(c.y0, c.y0 + c.h);
    for (int i = 0; i < 8; i++) {
      const double x = ux(rng), y = uy(rng);
      q.push_back({x, y, 1, 0, i, 0});
      cand.push_back({c.a[0] * x + c.a[1] * y + c.a[2], c.a[3] * x + c.a[4] * y + c.a[5], c.scale,
                      c.rotation, i, 0});
    }
    lowehough_parameters_t p = defaults();
    // At this level the filter prints the result of the acceptance check, which the returned votes
    // alone would not tell apart.
    p.verbose = 3;
    Verification v(q, {cand});
    v.run(&p);
    const std::string want = "acceptable=" + std::to_string(c.code) + "\n";
    EXPECT_NE(v.trace.find(want), std::string::npos) << c.name << "\n" << v.trace;
    if (c.code != 1) {
      // Neighbouring cells are examined too, and none of them may be accepted either.
      EXPECT_EQ(v.trace.find("acceptable=1\n"), std::string::npos) << c.name;
      EXPECT_EQ(v.m(0)->stage3_votes, 0) << c.name;
    } else {
      EXPECT_EQ(v.m(0)->stage3_nmatch, 8) << c.name;
    }
  }
}

// Two cells with equal votes: the hypothesis examined later is kept.
TEST(Verification, LaterCellWinsATie) {
  // Integral cell coordinates: each match votes 1 into a single cell.
  std::vector<Pt> q = {{10, 10, 1, 0, 0, 0},    {50, 10, 1, 0, 1, 0},   {10, 50, 1, 0, 2, 0},
                       {200, 200, 1, 0, 3, 0},  {240, 200, 1, 0, 4, 0}, {200, 240, 1, 0, 5, 0}};
  std::vector<Pt> c;
  // Shifts of (160, 80) and (800, 800) are whole multiples of the 80-pixel cell, giving cells (2,
  // 1) and (10, 10) with three votes each.
  for (int i = 0; i < 6; i++) c.push_back(similar(q[i], 1, 0, i < 3 ? 160 : 800, i < 3 ? 80 : 800));
  lowehough_parameters_t p = defaults();
  p.verbose = 3;
  Verification v(q, {c});
  v.run(&p);
  int hi[4];
  // The order of cells with equal votes is not assumed: the test reads from the trace which cell
  // came second, then expects that cell's shift in the result.
  const size_t at = v.trace.find("    Bin 1 [");
  ASSERT_NE(at, std::string::npos) << v.trace;
  ASSERT_EQ(std::sscanf(v.trace.c_str() + at, "    Bin 1 [%d %d %d %d]", &hi[0], &hi[1], &hi[2], &hi[3]), 4);
  EXPECT_EQ(v.trace.find("    Bin 2 ["), std::string::npos);
  EXPECT_EQ(v.m(0)->stage3_nmatch, 3);
  EXPECT_NEAR(v.m(0)->affine[2], 80.0 * hi[2], 1e-6);
  EXPECT_NEAR(v.m(0)->affine[5], 80.0 * hi[3], 1e-6);
}

// Bad values in the parameters or in stored points neither hang nor crash.
TEST(Verification, SurvivesZeroBinSizesAndBrokenPoints) {
  const std::vector<Pt> q = random_query(12, 5);
  std::vector<Pt> good;
  for (const Pt &p : q) good.push_back(similar(p, 1.2, 10 * kDeg, 30, 30));
  std::vector<Pt> broken;
  for (int i = 0; i < 12; i++) {
    Pt b = good[i];
    // Four kinds of damage, three points each. Words and signatures stay intact, so the broken
    // points still match and reach the voting.
    switch (i % 4) {
      case 0: b.scale = 0; break;
      case 1: b.x = NAN; break;
      case 2: b.y = INFINITY; break;
      case 3: b.angle = NAN; break;
    }
    broken.push_back(b);
  }
  lowehough_parameters_t p = defaults();
  for (double &b : p.bin_sizes) b = 0;
  p.bin_sizes[1] = NAN;
  Verification v(q, {good, broken, {}});
  // Added after construction, because make_list cannot produce a null list; the steps of run() are
  // therefore written out here.
  v.cands.push_back(nullptr);  // a candidate without a list
  v.sl = shortlist_new(v.cands.data(), 4);
  shortlist_set_query(v.sl, v.query);
  shortlist_match_points_vw(v.sl, 22, 0, nullptr);
  shortlist_filter_lowehough(v.sl, &p);
  EXPECT_EQ(v.m(0)->stage3_nmatch, 12);  // zero sizes read as the defaults
  EXPECT_EQ(v.m(1)->stage3_votes, 0);
  EXPECT_EQ(v.m(2)->stage3_votes, 0);
  EXPECT_EQ(v.m(3)->stage3_votes, 0);
  // Takes the null entry out again, so the destructor sees only real lists.
  v.cands.pop_back();
}

// The two-scale model: pairs of matches vote for an axis-aligned map. Its
// cells hold the offsets in the second and fourth index.
TEST(Verification, TwoScaleModelRecoversAxisAlignedMap) {
  const double sx = 1.5, sy = 0.8, ox = 300, oy = -200;
  const std::vector<Pt> q = random_query(20, 9, 500, 500);
  std::vector<Pt> c;
  // Every candidate record says scale 1 and angle 0 while the query's are random, so the map can
  // only come from the positions.
  for (const Pt &p : q) c.push_back({sx * p.x + ox, sy * p.y + oy, 1, 0, p.vw, 0});
  lowehough_parameters_t p = defaults();
  p.use_2aff_model = 1;
  Verification v(q, {c});
  v.run(&p);
  EXPECT_EQ(v.m(0)->stage3_nmatch, 20);
  const double truth[6] = {sx, 0, ox, 0, sy, oy};
  for (int k = 0; k < 6; k++) EXPECT_NEAR(v.m(0)->affine[k], truth[k], 1e-3) << k;
}

// The two-scale model's pair enumeration: with six matches every pair of
// sorted positions votes exactly once (worked by hand: position sums 1 to 9,
// at most min(10, m) visits each, positions beyond the last skipped). The
// candidate point of match i is (x_i, y_i^2) for the query point (x_i, y_i),
// y_i a prime: a pair's map has x-scale 1, x offset 0 and y offset
// -y_i y_j, which names the pair.
TEST(Verification, TwoScaleModelVotesWithEveryPairOfSixMatchesOnce) {
  const int primes[6] = {2, 3, 5, 7, 11, 13};
  std::vector<Pt> q, c;
  for (int i = 0; i < 6; i++) {
    q.push_back({100.0 * i + 50, static_cast<double>(primes[i]), 1, 0, i, 0});
    // For y values 2 and 3 the candidate values are 4 and 9: the scale is 5 and the offset 4 - 5 *
    // 2 = -6, minus their product. Products of two different primes are unique, so each offset
    // names one pair.
    c.push_back({100.0 * i + 50, static_cast<double>(primes[i] * primes[i]), 1, 0, i, 0});
  }
  lowehough_parameters_t p = defaults();
  p.use_2aff_model = 1;
  p.bin_sizes_2aff[2] = 1e300;  // log y-scale: all in cell 0 (and a sliver in cell 1)
  p.bin_sizes_2aff[3] = 1;      // y offset: integral
  p.verbose = 3;
  Verification v(q, {c});
  v.run(&p);
  std::multiset<int> products;
  // Walks through all cell lines of the trace, starting one character further each time to move
  // past the line just read.
  for (size_t at = v.trace.find("    Bin "); at != std::string::npos;
       at = v.trace.find("    Bin ", at + 1)) {
    int b, hi[4], n, total;
    double vote;
    ASSERT_EQ(std::sscanf(v.trace.c_str() + at, "    Bin %d [%d %d %d %d] (%d/%d pts, vote=%lf)", &b,
                          &hi[0], &hi[1], &hi[2], &hi[3], &n, &total, &vote),
              8);
    EXPECT_EQ(hi[0], 0);
    EXPECT_EQ(hi[1], 0);
    EXPECT_EQ(n, 2);  // one pair per cell: too few to fit
    // Skips the slivers in cell 1, which would otherwise list each pair a second time.
    if (hi[2] == 0) {
      // A pair votes with the sum of its two scores, 1 + 1.
      EXPECT_EQ(vote, 2);
      products.insert(-hi[3]);
    }
  }
  // A multiset of the 15 pairs, so that a pair voting twice fails the comparison just as a missing
  // one does.
  std::multiset<int> expected;
  for (int i = 0; i < 6; i++)
    for (int j = 0; j < i; j++) expected.insert(primes[i] * primes[j]);
  EXPECT_EQ(products, expected) << v.trace;
}

// With the deformation weight, a map of scale e (log scale 1, sigma 1) keeps
// exp(-1) of its votes; an identity keeps all.
TEST(Verification, DeformationWeightScalesVotes) {
  for (double s : {1.0, M_E}) {
    const std::vector<Pt> q = random_query(10, 13, 300, 300);
    std::vector<Pt> c;
    for (const Pt &p : q) c.push_back(similar(p, s, 0, 20, 20));
    lowehough_parameters_t p = defaults();
    p.weight_deformation = 1;
    Verification v(q, {c});
    v.run(&p);
    EXPECT_EQ(v.m(0)->stage3_nmatch, 10);
    // For s = e this is 10 * exp(-1), about 3.679, while the match count stays 10: the weight
    // lowers the votes, not the number of inliers.
    EXPECT_NEAR(v.m(0)->stage3_votes, 10 * std::exp(-std::log(s) * std::log(s)), 1e-5) << s;
  }
}

// Shortlists share nothing: verifications on several threads at once give
// the same results as one alone.
TEST(Verification, ConcurrentShortlistsAgree) {
  const std::vector<Pt> q = random_query(200, 21, 1000, 1000);
  std::vector<Pt> c;
  for (const Pt &p : q) c.push_back(similar(p, 0.9, -40 * kDeg, -60, 250));
  for (int i = 0; i < 100; i++) c.push_back({5.0 * i, 700 - 3.0 * i, 2, 1, i, 0});
  // Each call builds its own lists and shortlist and only reads q and c, so threads share nothing
  // they write; each gets its own output slots.
  auto verify = [&](double *votes, double *affine) {
    Verification v(q, {c, c});
    v.run(nullptr, false);
    *votes = v.m(1)->stage3_votes;
    std::copy(v.m(1)->affine, v.m(1)->affine + 6, affine);
  };
  double ref_votes, ref_affine[6];
  verify(&ref_votes, ref_affine);
  EXPECT_NEAR(ref_votes, 200, 1e-9);
  double votes[4], affine[4][6];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(verify, &votes[t], affine[t]);
  for (auto &t : threads) t.join();
  for (int t = 0; t < 4; t++) {
    // Compared exactly, not with a tolerance: the same input must take the same steps whatever the
    // other threads do.
    EXPECT_EQ(votes[t], ref_votes);
    for (int k = 0; k < 6; k++) EXPECT_EQ(affine[t][k], ref_affine[k]);
  }
}

TEST(Verification, TraceReportsEachCandidate) {
  const std::vector<Pt> q = random_query(5, 2);
  std::vector<Pt> c;
  for (const Pt &p : q) c.push_back(similar(p, 1, 0, 0, 0));
  lowehough_parameters_t p = defaults();
  p.verbose = 2;
  // The query has words 0 to 4, so the single point with word 99 gives a candidate that has points
  // but no matches.
  Verification v(q, {c, {{1, 1, 1, 0, 99, 0}}});
  v.run(&p);
  // Position 0 means that the header must open the trace, with nothing printed before it.
  EXPECT_EQ(v.trace.find("shortlist_filter_lowehough: query image (5 pts), 2 db images\nimage 0\n"), 0u)
      << v.trace;
  EXPECT_NE(v.trace.find("\tdb image of 1 pts -> 0 matches -> 0 Hough bins\n"
                         "  Result: best n_agree=0  (no image match)\n"),
            std::string::npos)
      << v.trace;
  EXPECT_NE(v.trace.find("  Result: best n_agree=5 votes=5 affine=["), std::string::npos) << v.trace;
}

}  // namespace
