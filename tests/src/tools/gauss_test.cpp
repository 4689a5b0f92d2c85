// Gaussian tables, cut Gaussian filters and 1-D convolution against numpy
// (tests/oracles/gauss_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "src/images/image.h"
#include "src/tools/convolution.h"
#include "src/tools/cut_gauss_filter.h"
#include "src/tools/gauss_table.h"
#include "src/tools/quelt_log.h"

namespace {

using Arrays = std::map<std::string, std::vector<double>>;

// The script runs once, on the first call, because the function-local static is initialised a
// single time. The map is never deleted, so references into it stay valid for the whole run. If
// the pipe cannot be opened the map stays empty and each later lookup reports a failure.
const Arrays& oracle() {
  static const Arrays* arrays = [] {
    auto* a = new Arrays;
    FILE* p = popen("/usr/bin/python3 " VIMO_SOURCE_DIR "/tests/oracles/gauss_oracle.py", "r");
    if (p == nullptr) return a;
    char name[128];
    size_t n;
    // Each record is a name, a count and that many numbers. The width 127 leaves room for the
    // terminator in the 128-byte buffer.
    while (fscanf(p, "%127s %zu", name, &n) == 2) {
      std::vector<double>& v = (*a)[name];
      v.resize(n);
      for (double& x : v)
        if (fscanf(p, "%lf", &x) != 1) break;
    }
    pclose(p);
    return a;
  }();
  return *arrays;
}

// Uses find rather than operator[], so an unknown name is reported instead of being added as an
// empty array. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value.
const std::vector<double>& oracle_array(const std::string& name) {
  static const std::vector<double> none;
  auto it = oracle().find(name);
  EXPECT_NE(it, oracle().end()) << "oracle has no " << name;
  return it == oracle().end() ? none : it->second;
}

// The oracle's values are packed w to a row, while image rows start stride floats apart, so the
// two indices differ whenever the stride exceeds the width.
image_t* image_from(const std::vector<double>& v, int w, int h) {
  image_t* img = image_new(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img->data[y * img->stride + x] = static_cast<float>(v[y * w + x]);
  return img;
}

TEST(GaussTable, SmoothAndDerivativeTablesMatchNumpy) {
  struct Case {
    const char* scale;
    int radius;
  };
  // The radii agree with three times the scale with the fraction dropped: 1.8 gives 5.4 and so 5,
  // and 0.15 gives 0.45 and so 0, a table of one cell. The scale is kept as text because the same
  // string also names the oracle's arrays.
  const Case cases[] = {{"2.0", 6}, {"1.8", 5}, {"0.8", 2}, {"0.15", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    const float s = std::stof(c.scale);
    gauss_table_t* t = gauss_table_smooth_new(s);
    gauss_table_t* tx = gauss_table_dx_new(s);
    gauss_table_t* ty = gauss_table_dy_new(s);
    // Fatal on a mismatch, since the loops below index the tables with the expected radius.
    ASSERT_EQ(t->size, c.radius);
    EXPECT_EQ(t->scale, s);
    EXPECT_EQ(t->inv_conv, 0);
    EXPECT_EQ(tx->inv_conv, 0);
    EXPECT_EQ(ty->inv_conv, 1);
    const int side = 2 * c.radius + 1;
    const std::vector<double>& ws = oracle_array(std::string("smooth_") + c.scale);
    const std::vector<double>& wx = oracle_array(std::string("dx_") + c.scale);
    ASSERT_EQ(ws.size(), static_cast<size_t>(side * side));
    double sum = 0;
    for (int r = 0; r < side; r++) {
      for (int q = 0; q < side; q++) {
        // Single precision against double: a few float roundings apart.
        EXPECT_NEAR(t->data[r][q], ws[r * side + q], 1e-6 * std::fabs(ws[r * side + q]) + 1e-12)
            << r << "," << q;
        EXPECT_NEAR(tx->data[r][q], wx[r * side + q], 1e-6 * std::fabs(wx[r * side + q]) + 1e-12)
            << r << "," << q;
        // The y table stores the same numbers as the x table; inv_conv, 1 only for y, is what
        // tells them apart.
        EXPECT_EQ(ty->data[r][q], tx->data[r][q]);
        sum += t->data[r][q];
      }
    }
    // The smoothing weights are normalised over the cut window, so cutting the tails loses no
    // brightness.
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // Row R symmetric around column R.
    for (int j = 1; j <= c.radius; j++)
      EXPECT_EQ(t->data[c.radius][c.radius - j], t->data[c.radius][c.radius + j]);
    gauss_table_delete(t);
    gauss_table_delete(tx);
    gauss_table_delete(ty);
  }
  gauss_table_delete(nullptr);
}

TEST(GaussTable, AppliedAsCorrelationInsideThePatchOnly) {
  image_t* patch = image_from(oracle_array("patch19"), 19, 19);
  gauss_table_t* tables[3] = {gauss_table_smooth_new(2.0f), gauss_table_dx_new(2.0f),
                              gauss_table_dy_new(2.0f)};
  const char* kinds[3] = {"smooth", "dx", "dy"};
  // Radius 6 on 19 x 19: 6..12 fit; 5 and 13 are too close to a border.
  const int positions[][2] = {{6, 6}, {9, 9}, {12, 12}, {7, 10}, {5, 6}, {6, 5}, {13, 9}, {9, 13}};
  // Each oracle array here holds one number, the sum for that position and table.
  for (const auto& p : positions) {
    for (int k = 0; k < 3; k++) {
      char name[64];
      snprintf(name, sizeof name, "f_%s_%d_%d", kinds[k], p[0], p[1]);
      EXPECT_NEAR(gauss_table_f(p[0], p[1], patch, tables[k]), oracle_array(name)[0], 2e-6) << name;
    }
  }
  // A patch growing to the right gives a negative x-sum and no y-sum.
  image_t* ramp = image_new(13, 13);
  for (int y = 0; y < 13; y++)
    for (int x = 0; x < 13; x++) ramp->data[y * ramp->stride + x] = static_cast<float>(x);
  // On a 13 x 13 patch only the centre (6, 6) leaves room for radius 6. The sign is negative
  // because the table is applied as a correlation, without mirroring.
  EXPECT_LT(gauss_table_f(6, 6, ramp, tables[1]), -0.5f);
  // The ramp is constant down each column, so the y weights above and below the centre cancel.
  EXPECT_NEAR(gauss_table_f(6, 6, ramp, tables[2]), 0.0f, 1e-6f);
  // Symmetric weights that sum to 1 return the centre value of a ramp, here column 6.
  EXPECT_NEAR(gauss_table_f(6, 6, ramp, tables[0]), 6.0f, 1e-5f);
  // At 5 the window would start at -1, so the result is 0 and not the smoothed value near 5.
  EXPECT_EQ(gauss_table_f(5, 6, ramp, tables[0]), 0.0f);
  for (gauss_table_t* t : tables) gauss_table_delete(t);
  image_delete(patch);
  image_delete(ramp);
}

TEST(GaussTable, RefusesScalesWithoutTable) {
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  testing::internal::CaptureStderr();
  // NAN fails every ordered comparison, and 1e9 is positive and finite but would need a radius
  // beyond the range of int.
  for (float s : {0.0f, -1.0f, NAN, INFINITY, 1e9f}) {
    EXPECT_EQ(gauss_table_smooth_new(s), nullptr) << s;
    EXPECT_EQ(gauss_table_dx_new(s), nullptr) << s;
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid scale"), std::string::npos);
}

TEST(CutGaussFilter, TapsMatchNumpy) {
  for (int n : {1, 2, 3, 5}) {
    for (const char* s : {"0.8", "1.5"}) {
      for (int d = 0; d < 4; d++) {
        char name[64];
        snprintf(name, sizeof name, "cut_%d_%s_%d", n, s, d);
        cut_gauss_filter_t* f = cut_gauss_filter_new(n, std::stof(s), static_cast<derivation_order_t>(d));
        EXPECT_EQ(f->order, n);
        EXPECT_EQ(f->conv->order, n);
        const std::vector<double>& want = oracle_array(name);
        ASSERT_EQ(want.size(), static_cast<size_t>(2 * n + 1));
        for (int k = 0; k <= 2 * n; k++)
          EXPECT_NEAR(f->conv->coeffs[k], want[k], 2e-6 * (1 + std::fabs(want[k]))) << name << " " << k;
        // Border sums: coeffs[0..k] on the left, coeffs[k..2N] on the right.
        for (int k = 0; k < n; k++) {
          // For order 2, k = 1 compares entry 1 with taps 0 + 1 and entry 3 with taps 3 + 4. With
          // clamped edges, taps falling outside all meet the same edge pixel, so their sum is the
          // weight it needs. The middle entry is not compared.
          double left = 0, right = 0;
          for (int j = 0; j <= k; j++) left += want[j];
          for (int j = 2 * n - k; j <= 2 * n; j++) right += want[j];
          EXPECT_NEAR(f->conv->coeffs_accu[k], left, 1e-5) << name << " " << k;
          EXPECT_NEAR(f->conv->coeffs_accu[2 * n - k], right, 1e-5) << name << " " << k;
        }
        cut_gauss_filter_delete(f);
      }
    }
  }
  cut_gauss_filter_delete(nullptr);
}

TEST(CutGaussFilter, OrderTwoSmoothingAndDerivative) {
  cut_gauss_filter_t* g = cut_gauss_filter_new(2, 0.8f, D0);
  float sum = 0;
  for (int k = 0; k < 5; k++) sum += g->conv->coeffs[k];
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  cut_gauss_filter_t* d1 = cut_gauss_filter_new(2, 0.8f, D1);
  image_t* flat = image_new(19, 19);
  image_t* ramp = image_new(19, 19);
  for (int y = 0; y < 19; y++)
    for (int x = 0; x < 19; x++) {
      flat->data[y * flat->stride + x] = 3.5f;
      ramp->data[y * ramp->stride + x] = static_cast<float>(x);
    }
  // The _1 variants return a new image that the caller must delete, and the source can be used
  // again.
  image_t* a = cut_gauss_filter_horiz_1(flat, d1);
  image_t* b = cut_gauss_filter_horiz_1(ramp, d1);
  image_t* c = cut_gauss_filter_vert_1(flat, g);
  for (int y = 0; y < 19; y++)
    for (int x = 0; x < 19; x++) {
      EXPECT_NEAR(a->data[y * a->stride + x], 0.0f, 1e-6f);
      // At x = 0 the clamped left neighbours equal the centre, so only the right side adds to the
      // slope and the result is about half of the interior one. Column 18 mirrors this.
      if (x > 0 && x < 18) {
        EXPECT_GT(b->data[y * b->stride + x], 0.5f) << x;
      }
      EXPECT_NEAR(c->data[y * c->stride + x], 3.5f, 1e-5f);  // borders included
    }
  for (image_t* i : {flat, ramp, a, b, c}) image_delete(i);
  cut_gauss_filter_delete(g);
  cut_gauss_filter_delete(d1);
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test run. The
// log is opened first so that the child's message reaches stderr, where the pattern is matched.
TEST(CutGaussFilterDeathTest, RefusesUnknownDerivationAndUnusableOrder) {
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  EXPECT_EXIT(cut_gauss_filter_new(2, 0.8f, static_cast<derivation_order_t>(4)),
              testing::ExitedWithCode(255), "Order of derivation not implemented !");
  EXPECT_EXIT(cut_gauss_filter_new(0, 0.8f, D2), testing::ExitedWithCode(255), "not usable");
  EXPECT_EXIT(cut_gauss_filter_new(-1, 0.8f, D0), testing::ExitedWithCode(255), "not usable");
}

// Rows and columns against numpy's edge-clamped correlation, for images
// square, tall, wide and narrower than the kernel; in place as well.
TEST(Convolution, RowsAndColumnsMatchNumpy) {
  // Width, then height. The 3 x 2 image is smaller than the 11 taps of order 5, so a single window
  // can pass both borders at once.
  const int images[][2] = {{19, 19}, {7, 31}, {31, 7}, {3, 2}};
  const struct {
    int n;
    const char* s;
    int d;
  } kernels[] = {{1, "0.8", 0}, {2, "0.8", 1}, {3, "1.5", 2}, {2, "0.8", 3}, {5, "1.5", 0}};
  for (const auto& im : images) {
    const int w = im[0], h = im[1];
    char base[32];
    snprintf(base, sizeof base, "img_%dx%d", w, h);
    image_t* src = image_from(oracle_array(base), w, h);
    image_t* dest = image_new(w, h);
    for (const auto& k : kernels) {
      cut_gauss_filter_t* f = cut_gauss_filter_new(k.n, std::stof(k.s), static_cast<derivation_order_t>(k.d));
      for (int vert = 0; vert < 2; vert++) {
        char name[96];
        snprintf(name, sizeof name, "%s_%s_%d_%s_%d", vert ? "v" : "h", base, k.n, k.s, k.d);
        const std::vector<double>& want = oracle_array(name);
        ASSERT_EQ(want.size(), static_cast<size_t>(w * h)) << name;
        // A fresh copy for each run, because filtering in place overwrites it while src must stay
        // intact for the next kernel.
        image_t* inplace = image_cpy(src);
        if (vert) {
          convolve_vert(dest, src, f->conv);
          cut_gauss_filter_vert(inplace, inplace, f);
        } else {
          convolve_horiz(dest, src, f->conv);
          cut_gauss_filter_horiz(inplace, inplace, f);
        }
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++) {
            EXPECT_NEAR(dest->data[y * dest->stride + x], want[y * w + x], 1e-5) << name << " " << x << "," << y;
            // Exact equality: an in-place pass that read samples it had already overwritten would
            // differ from the two-image result.
            EXPECT_EQ(inplace->data[y * inplace->stride + x], dest->data[y * dest->stride + x]);
          }
        image_delete(inplace);
      }
      cut_gauss_filter_delete(f);
    }
    image_delete(src);
    image_delete(dest);
  }
}

TEST(Convolution, OddKernelLayoutAndSizeMismatch) {
  float half[3] = {0.5f, 0.25f, 0.125f};
  // The half kernel starts at the centre tap. With a last argument of 0 the left side takes its
  // values as given and the centre and right side take them negated.
  convolution_t* odd = convolution_new(2, half, 0);
  const float taps[5] = {0.125f, 0.25f, -0.5f, -0.25f, -0.125f};
  for (int k = 0; k < 5; k++) EXPECT_EQ(odd->coeffs[k], taps[k]) << k;
  // Sums run inwards from each end: 0.125, then 0.125 + 0.25 = 0.375 on the left, with the signs
  // reversed on the right. These are exact binary fractions, so EXPECT_EQ is enough.
  EXPECT_EQ(odd->coeffs_accu[0], 0.125f);
  EXPECT_EQ(odd->coeffs_accu[1], 0.375f);
  EXPECT_EQ(odd->coeffs_accu[3], -0.375f);
  EXPECT_EQ(odd->coeffs_accu[4], -0.125f);

  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  image_t* a = image_new(8, 8);
  image_t* b = image_new(9, 8);
  // A known fill shows whether the refused call wrote to the destination, which is 9 wide against
  // a source of 8.
  for (int i = 0; i < b->stride * b->height; i++) b->data[i] = 7.0f;
  testing::internal::CaptureStderr();
  convolve_horiz(b, a, odd);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("sizes differ"), std::string::npos);
  EXPECT_EQ(b->data[0], 7.0f);
  image_delete(a);
  image_delete(b);
  convolution_delete(odd);
  convolution_delete(nullptr);
}

}  // namespace
