/*
 * Tests the geometry behind point matching: least-squares affine fits, selection of matches that
 * obey a transform, counting of distinct points and a Gaussian weight. Matches collects coordinate
 * pairs through add(), and finish() then builds the pointer arrays and the linked list that the
 * tested functions take. Fits are compared with numpy, which receives the same coordinates through
 * a scratch file. The other tests use small inputs whose answers can be worked out by hand.
 */
#include "src/geomfilter/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

// Points and matches owned by one test: match i pairs query point i with
// candidate point i unless set otherwise.
struct Matches {
  // qp, cp, pms and the next links point into q, c and pm. An add() after finish() may reallocate
  // q and c, so finish() must run again before the arrays are used.
  std::vector<local_desc_t> q, c;
  std::vector<local_desc_t *> qp, cp;
  std::vector<pointmatch_t> pm;
  std::vector<pointmatch_t *> pms;

  void add(double qx, double qy, double cx, double cy) {
    local_desc_t a{}, b{};
    // Narrowing to float happens here, so both the tested fit and numpy see the rounded
    // coordinates.
    a.x = static_cast<float>(qx);
    a.y = static_cast<float>(qy);
    b.x = static_cast<float>(cx);
    b.y = static_cast<float>(cy);
    q.push_back(a);
    c.push_back(b);
  }
  // Builds the pointer arrays and links the matches in index order.
  void finish() {
    const int n = static_cast<int>(q.size());
    pm.assign(n, pointmatch_t{});
    qp.clear();
    cp.clear();
    pms.clear();
    for (int i = 0; i < n; i++) {
      qp.push_back(&q[i]);
      cp.push_back(&c[i]);
      pm[i].qpt = pm[i].dbpt = i;
      pm[i].score = 1;
      // The null link on the last match ends the list that find_agreeing_matches is given.
      pm[i].next = i + 1 < n ? &pm[i + 1] : nullptr;
      pms.push_back(&pm[i]);
    }
  }
};

std::vector<double> numpy_fit(const Matches &m) {
  vimo4_test::ScratchDir scratch;
  const std::string path = scratch.file("matches.txt");
  FILE *f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  // A function that returns a value cannot use ASSERT, so it returns NaNs, which also fail the
  // caller's comparisons.
  if (f == nullptr) return std::vector<double>(6, NAN);
  for (size_t i = 0; i < m.q.size(); i++)
    std::fprintf(f, "%.17g %.17g %.17g %.17g\n", m.q[i].x, m.q[i].y, m.c[i].x, m.c[i].y);
  // Closing flushes the matches to disk before the script reads them.
  std::fclose(f);
  std::istringstream fit(
      vimo4_test::run_command(vimo4_test::oracle("geom_affine_fit.py") + " " + path));
  std::vector<double> out(6, NAN);
  for (double &v : out) EXPECT_TRUE(static_cast<bool>(fit >> v));
  return out;
}

// Noisy matches under a known affine map, checked against numpy's least
// squares; above 2000 matches the fit must use the same evenly spread subset.
TEST(AffineFit, AgreesWithNumpyLeastSquares) {
  // Row by row: x' = 1.3x - 0.4y + 120.5 and y' = 0.35x + 0.9y - 42.25.
  const double map[6] = {1.3, -0.4, 120.5, 0.35, 0.9, -42.25};
  for (int npm : {3, 4, 57, 2000, 2001, 5000}) {
    SCOPED_TRACE(npm);
    std::mt19937 rng(npm);
    std::uniform_real_distribution<double> px(0, 640), py(0, 480);
    // Three matches give six equations for six unknowns, so without noise the fit must recover the
    // map itself.
    std::normal_distribution<double> noise(0, npm == 3 ? 0 : 2.0);
    Matches m;
    for (int i = 0; i < npm; i++) {
      const double x = px(rng), y = py(rng);
      m.add(x, y, map[0] * x + map[1] * y + map[2] + noise(rng),
            map[3] * x + map[4] * y + map[5] + noise(rng));
    }
    m.finish();
    double aff[6];
    ASSERT_EQ(estimate_affine_transform(m.qp.data(), m.cp.data(), m.pms.data(), npm, aff), 0);
    const std::vector<double> ref = numpy_fit(m);
    for (int k = 0; k < 6; k++) {
      // The tolerance is relative for large coefficients and absolute below 1: an offset near
      // 120.5 may differ by about 1.2e-6.
      EXPECT_NEAR(aff[k], ref[k], 1e-8 * std::max(1.0, std::fabs(ref[k]))) << "a" << k;
      // Four noisy matches can stray far from the true map, so that case is held only to numpy's
      // answer.
      if (npm == 3 || npm > 50) {
        EXPECT_NEAR(aff[k], map[k], k % 3 == 2 ? 2.0 : 0.01) << "a" << k;
      }
    }
  }
}

TEST(AffineFit, RefusesTooFewDegenerateAndNonFiniteMatches) {
  // The sevens are a marker: the loop at the end checks that none of the refused calls wrote to
  // aff.
  double aff[6] = {7, 7, 7, 7, 7, 7};
  Matches two;
  two.add(0, 0, 1, 1);
  two.add(5, 0, 6, 1);
  two.finish();
  // Two matches give four equations, too few for six unknowns.
  EXPECT_EQ(estimate_affine_transform(two.qp.data(), two.cp.data(), two.pms.data(), 2, aff), -1);

  // Query points that do not span the plane make a singular system, refused
  // whatever kernels the BLAS picks (OPENBLAS_CORETYPE).
  Matches same;  // one point three times
  for (int i = 0; i < 3; i++) same.add(10, 20, 30, 40);
  same.finish();
  EXPECT_LT(estimate_affine_transform(same.qp.data(), same.cp.data(), same.pms.data(), 3, aff), 0);
  Matches line;  // four points on one slanted line
  // Each query point satisfies 3y - 7x = -10, so x, y and the constant term are linearly
  // dependent.
  for (int i = 0; i < 4; i++) line.add(10 + 3 * i, 20 + 7 * i, 30 + i, 40 - 2 * i);
  line.finish();
  EXPECT_LT(estimate_affine_transform(line.qp.data(), line.cp.data(), line.pms.data(), 4, aff), 0);

  Matches nonfinite;
  nonfinite.add(0, 0, 1, 1);
  nonfinite.add(50, 0, 51, 1);
  nonfinite.add(0, INFINITY, 1, 51);
  nonfinite.finish();
  EXPECT_EQ(estimate_affine_transform(nonfinite.qp.data(), nonfinite.cp.data(),
                                      nonfinite.pms.data(), 3, aff),
            -1);
  for (double v : aff) EXPECT_EQ(v, 7);
}

// The threshold is strict: at exactly thresh a match does not agree.
TEST(AgreeingMatches, KeepsListOrderAndStrictThreshold) {
  const double shift[6] = {1, 0, 100, 0, 1, 50};
  struct Case {
    // Offset of the candidate from where the transform sends the query point. (15, 20) is exactly
    // 25 away and fails, while (-14.9, 20) has squared length 622.01, below 625, and passes.
    double dx, dy;
    bool agrees;
  } cases[] = {{0, 0, true}, {15, 20, false}, {-14.9, 20, true}, {24.99, 0, true},
               {0, -25, false}, {100, 100, false}, {3, 4, true}};
  Matches m;
  int x = 0;
  for (const Case &c : cases) {
    m.add(x, 2 * x, x + 100 + c.dx, 2 * x + 50 + c.dy);
    x += 37;
  }
  m.finish();
  // Sized for the case where all matches agree.
  std::vector<pointmatch_t *> out(m.pm.size());
  double aff[6];
  std::copy(shift, shift + 6, aff);
  const int n = find_agreeing_matches(m.qp.data(), m.cp.data(), aff, &m.pm[0], 25, out.data());
  std::vector<pointmatch_t *> expected;
  for (size_t i = 0; i < m.pm.size(); i++)
    if (cases[i].agrees) expected.push_back(&m.pm[i]);
  ASSERT_EQ(n, static_cast<int>(expected.size()));
  for (int i = 0; i < n; i++) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(DistinctPoints, CountsPointsApartByTheSquaredTolerance) {
  struct Case {
    const char *name;
    std::vector<std::pair<double, double>> pts;  // query side; candidate side far apart
    int stopat;
    int expected;
  } cases[] = {
      {"3 px apart is one point", {{0, 0}, {3, 0}}, 3, 1},
      {"4 px apart are two", {{0, 0}, {4, 0}}, 3, 2},
      {"diagonal 2.8 px is one", {{0, 0}, {2, 2}, {100, 0}}, 3, 2},
      {"stops at stopat", {{0, 0}, {100, 0}, {200, 0}, {300, 0}}, 2, 2},
      {"stopat 0", {{0, 0}, {100, 0}}, 0, 0},
  };
  for (const Case &c : cases) {
    Matches m;
    // Candidates lie 1000 apart, so on that side the count is limited only by the number of
    // matches and stopat.
    double cx = 0;
    for (auto &p : c.pts) {
      m.add(p.first, p.second, cx, 0);
      cx += 1000;
    }
    m.finish();
    const int n = static_cast<int>(m.pms.size());
    // The 1 selects the query index of each match, the 0 below the candidate index. The tolerance
    // 15 is a squared distance: 3 px gives 9 and merges, 4 px gives 16 and does not.
    EXPECT_EQ(count_distinct_points(m.qp.data(), m.pms.data(), n, 1, c.stopat, 15), c.expected)
        << c.name;
    EXPECT_EQ(count_distinct_points(m.cp.data(), m.pms.data(), n, 0, c.stopat, 15),
              std::min(n, std::max(c.stopat, 0)))
        << c.name;
  }
  // The same point index counts once whatever the tolerance.
  Matches m;
  m.add(0, 0, 0, 0);
  m.add(500, 0, 500, 0);
  m.finish();
  // Both matches now share query point 0 but keep different candidates, hence 1 on one side and 2
  // on the other.
  m.pm[1].qpt = 0;
  EXPECT_EQ(count_distinct_points(m.qp.data(), m.pms.data(), 2, 1, 3, 0), 1);
  EXPECT_EQ(count_distinct_points(m.cp.data(), m.pms.data(), 2, 0, 3, 0), 2);
  EXPECT_EQ(count_distinct_points(m.qp.data(), m.pms.data(), 0, 1, 3, 15), 0);
}

TEST(GaussianWeight, Values) {
  // The first argument is the scale and the second the distance. A negative scale gives full
  // weight at any distance.
  EXPECT_EQ(gaussian_weight(-1, 5), 1);
  EXPECT_DOUBLE_EQ(gaussian_weight(1, 1), std::exp(-1.0));
  // (0.2 / 0.4) squared is 0.25, so the exponent has no factor of one half.
  EXPECT_DOUBLE_EQ(gaussian_weight(0.4, 0.2), std::exp(-0.25));
  EXPECT_EQ(gaussian_weight(0, 0), 1);  // not 0/0
  // With zero scale, any distance above zero gets no weight.
  EXPECT_EQ(gaussian_weight(0, 0.1), 0);
}

}  // namespace
