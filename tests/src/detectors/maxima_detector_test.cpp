#include "src/detectors/maxima_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "src/tools/cpu_members.h"

namespace {

// A hand-made pyramid: the given level sizes, every pixel `fill`.
image_pyramid_t* MakePyramid(float sf, const std::vector<std::pair<int, int>>& sizes,
                             float fill) {
  image_pyramid_t* p = image_pyramid_new();
  p->scale_factor = sf;
  for (auto [w, h] : sizes) {
    image_t* img = image_new(w, h);
    for (int i = 0; i < img->stride * h; i++) img->data[i] = fill;
    image_list_append(p->images, img);
  }
  return p;
}

float& At(image_pyramid_t* p, int level, int x, int y) {
  image_t* img = p->images->data[level];
  return img->data[y * img->stride + x];
}

void FillLevel(image_pyramid_t* p, int level, float v) {
  image_t* img = p->images->data[level];
  for (int i = 0; i < img->stride * img->height; i++) img->data[i] = v;
}

struct Point {
  float x, y, scale, cornerness;
};

// The descriptor fills the vector the search created, all zeros until then.
void ExpectZeroVector(const local_desc_t* d) {
  ASSERT_NE(d->desc, nullptr);
  for (int k = 0; k < LOCAL_DESC_DIM; k++) EXPECT_EQ(d->desc[k], 0.0f) << k;
}

std::vector<Point> Points(local_desc_list_t* list) {
  std::vector<Point> r;
  for (int i = 0; i < list->size; i++) {
    local_desc_t* d = list->data[i];
    r.push_back({d->x, d->y, d->scale, d->cornerness});
  }
  return r;
}

const std::vector<std::pair<int, int>> kThree = {{40, 36}, {33, 30}, {28, 25}};

// Runs maxima_detector_old with one pyramid as space and scale pyramid.
std::vector<Point> RunOld(image_pyramid_t* p, float pos, float scale_thr) {
  local_desc_list_t* list = local_desc_list_new();
  maxima_detector_old(list, p, p, pos, scale_thr);
  std::vector<Point> r = Points(list);
  local_desc_list_delete(list);
  return r;
}

TEST(MaximaDetectorOld, SpikeOnMiddleLevelGivesOnePointInLevelZeroPixels) {
  image_pyramid_t* p = MakePyramid(1.2f, kThree, 1.0f);
  At(p, 1, 10, 12) = 100.0f;
  local_desc_list_t* list = local_desc_list_new();
  maxima_detector_old(list, p, p, 50.0f, 3.0f);
  ASSERT_EQ(list->size, 1);
  local_desc_t* d = list->data[0];
  const float k = static_cast<float>(std::pow(1.2, 1.0));
  EXPECT_EQ(d->x, 10.0f * k);
  EXPECT_EQ(d->y, 12.0f * k);
  EXPECT_EQ(d->scale, k);
  EXPECT_EQ(d->cornerness, 100.0f);
  EXPECT_EQ(d->image_w, 40);
  EXPECT_EQ(d->image_h, 36);
  EXPECT_EQ(d->angle, 0.0f);
  EXPECT_EQ(d->mi[0], 1.0f);
  EXPECT_EQ(d->mi[1], 0.0f);
  EXPECT_EQ(d->mi[3], 1.0f);
  ExpectZeroVector(d);
  local_desc_list_delete(list);
  image_pyramid_delete(p);
}

// Each case changes the stack around a spike of 100 at (10, 12) of level 1
// and says whether the point survives.
TEST(MaximaDetectorOld, AcceptanceTable) {
  struct Case {
    const char* what;
    void (*edit)(image_pyramid_t*);
    float pos, scale_thr;
    bool kept;
  };
  const Case cases[] = {
      {"plain spike", [](image_pyramid_t*) {}, 50, 3, true},
      {"threshold is strict", [](image_pyramid_t*) {}, 100, 3, false},
      {"scale threshold is strict", [](image_pyramid_t*) {}, 50, 100, false},
      {"plateau of two", [](image_pyramid_t* p) { At(p, 1, 11, 12) = 100; }, 50, 3, false},
      {"diagonal tie", [](image_pyramid_t* p) { At(p, 1, 9, 11) = 100; }, 50, 3, false},
      {"NaN neighbour", [](image_pyramid_t* p) { At(p, 1, 11, 13) = NAN; }, 50, 3, false},
      {"NaN point", [](image_pyramid_t* p) { At(p, 1, 10, 12) = NAN; }, -1e30f, -1e30f, false},
      {"finer level larger", [](image_pyramid_t* p) { FillLevel(p, 0, 150); }, 50, 3, false},
      {"finer level equal", [](image_pyramid_t* p) { FillLevel(p, 0, 100); }, 50, 3, false},
      {"coarser level larger", [](image_pyramid_t* p) { FillLevel(p, 2, 150); }, 50, 3, false},
      {"coarser bump at x / sf", [](image_pyramid_t* p) {
         // (10 / 1.2, 12 / 1.2) = (8.33, 10): the bump of 1000 at (8, 10)
         // interpolates to about 667 there, above the spike's 100.
         At(p, 2, 8, 10) = 1000;
       }, 50, 3, false},
      {"coarser bump elsewhere", [](image_pyramid_t* p) { At(p, 2, 20, 20) = 1000; }, 50, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    image_pyramid_t* p = MakePyramid(1.2f, kThree, 1.0f);
    At(p, 1, 10, 12) = 100.0f;
    c.edit(p);
    const std::vector<Point> got = RunOld(p, c.pos, c.scale_thr);
    // (A bump on level 2 is never a point itself: the last level is not
    // searched.)
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u);
    image_pyramid_delete(p);
  }
}

// Pixels 8 .. w - 9 (and 8 .. h - 9) are searched, no further out.
TEST(MaximaDetectorOld, BorderTable) {
  const int w = 33, h = 30;  // level 1 of kThree
  struct Case {
    int x, y;
    bool kept;
  };
  const Case cases[] = {{7, 12, false}, {8, 12, true},  {w - 9, 12, true}, {w - 8, 12, false},
                        {10, 7, false}, {10, 8, true},  {10, h - 9, true}, {10, h - 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    image_pyramid_t* p = MakePyramid(1.2f, kThree, 1.0f);
    At(p, 1, c.x, c.y) = 100.0f;
    EXPECT_EQ(RunOld(p, 50, 3).size(), c.kept ? 1u : 0u);
    image_pyramid_delete(p);
  }
}

TEST(MaximaDetectorOld, LevelCountsAndSmallLevels) {
  // Two levels: nothing, whatever the values.
  image_pyramid_t* two = MakePyramid(1.2f, {{40, 36}, {33, 30}}, 1.0f);
  At(two, 0, 10, 10) = At(two, 1, 10, 10) = 100;
  EXPECT_TRUE(RunOld(two, 50, 3).empty());
  image_pyramid_delete(two);

  // One level: the single-level search, at scale 1, no scale threshold.
  image_pyramid_t* one = MakePyramid(1.2f, {{40, 36}}, 1.0f);
  At(one, 0, 8, 9) = 100;
  At(one, 0, 7, 20) = 100;  // outside the border of 8
  std::vector<Point> got = RunOld(one, 50, 1e9f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].x, 8.0f);
  EXPECT_EQ(got[0].y, 9.0f);
  EXPECT_EQ(got[0].scale, 1.0f);
  image_pyramid_delete(one);

  // A middle level of 16 columns is skipped; 17 columns give x = 8 only.
  for (int w : {16, 17}) {
    image_pyramid_t* p = MakePyramid(1.2f, {{40, 36}, {w, 30}, {14, 25}}, 1.0f);
    At(p, 1, 8, 12) = 100;
    EXPECT_EQ(RunOld(p, 50, 3).size(), w == 17 ? 1u : 0u) << w;
    image_pyramid_delete(p);
  }
}

// Points come out level by level, row by row, column by column; space and
// scale pyramids play different parts.
TEST(MaximaDetectorOld, OrderAndSeparatePyramids) {
  const std::vector<std::pair<int, int>> sizes = {{60, 60}, {50, 50}, {42, 42}, {35, 35}};
  image_pyramid_t* space = MakePyramid(1.2f, sizes, 0.0f);
  image_pyramid_t* scale = MakePyramid(1.2f, sizes, 0.0f);
  FillLevel(scale, 1, 10);
  FillLevel(scale, 2, 10);
  At(space, 2, 20, 9) = 7;
  At(space, 1, 30, 20) = 5;
  At(space, 1, 12, 20) = 6;
  At(space, 1, 25, 10) = 4;
  At(scale, 2, 20, 9) = 12;  // level 2 must stand out of levels 1 and 3
  local_desc_list_t* list = local_desc_list_new();
  maxima_detector_old(list, scale, space, 1.0f, 3.0f);
  std::vector<Point> got = Points(list);
  // Level 1, scale 10 equal on level 2 at (x/sf, y/sf): not greater, so no
  // level-1 point survives; level 2 keeps its one point.
  ASSERT_EQ(got.size(), 1u);
  const float k2 = static_cast<float>(std::pow(1.2, 2.0));
  EXPECT_EQ(got[0].x, 20.0f * k2);
  EXPECT_EQ(got[0].cornerness, 7.0f);
  local_desc_list_delete(list);

  // With level 2 of the scale pyramid lower, the three level-1 points pass,
  // in row then column order.
  FillLevel(scale, 2, 2);
  list = local_desc_list_new();
  maxima_detector_old(list, scale, space, 1.0f, 3.0f);
  got = Points(list);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].cornerness, 4.0f);  // row 10
  EXPECT_EQ(got[1].cornerness, 6.0f);  // row 20, column 12
  EXPECT_EQ(got[2].cornerness, 5.0f);  // row 20, column 30
  local_desc_list_delete(list);
  image_pyramid_delete(space);
  image_pyramid_delete(scale);
}

// The faster scan (four columns at a time to the next pixel above the
// threshold) finds the same points in the same order as the reference scan,
// on noisy responses with many candidates, on sparse ones, with NaN pixels,
// and on level widths that leave every remainder of four.
TEST(MaximaDetectorOld, FasterScanFindsTheSamePoints) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int w0 : {61, 62, 63, 64, 97}) {
    for (float density : {0.5f, 0.02f}) {
      const std::vector<std::pair<int, int>> sizes = {
          {w0, 70}, {w0 * 5 / 6, 58}, {w0 * 25 / 36, 48}, {w0 * 125 / 216, 40}};
      image_pyramid_t* p = MakePyramid(1.2f, sizes, 0.0f);
      for (int l = 0; l < 4; l++) {
        image_t* img = p->images->data[l];
        for (int y = 0; y < img->height; y++)
          for (int x = 0; x < img->width; x++)
            img->data[y * img->stride + x] = u(rng) < density ? 100.0f * u(rng) : u(rng);
        img->data[img->stride * 20 + 17] = std::nanf("");
      }
      std::vector<Point> got[2];
      for (int level = 0; level < 2; level++) {
        const cpu_members_t previous =
            cpu_members_limit(level == 0 ? CPU_MEMBERS_REFERENCE : CPU_MEMBERS_AVX2);
        got[level] = RunOld(p, 20.0f, 3.0f);
        cpu_members_limit(previous);
      }
      ASSERT_EQ(got[0].size(), got[1].size()) << w0 << " " << density;
      EXPECT_GT(got[0].size(), 0u) << w0 << " " << density;
      EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(Point)), 0)
          << w0 << " " << density;
      image_pyramid_delete(p);
    }
  }
}

// A pyramid whose level i is the constant values[i]: the scale samples of
// get_lap_max at any inner point.
image_pyramid_t* ConstantLevels(const std::vector<float>& values, float sf = 1.2f, int side = 60) {
  image_pyramid_t* p = image_pyramid_new();
  p->scale_factor = sf;
  float s = static_cast<float>(side);
  for (float v : values) {
    const int n = static_cast<int>(s);
    image_t* img = image_new(n, n);
    for (int i = 0; i < img->stride * n; i++) img->data[i] = v;
    image_list_append(p->images, img);
    s /= sf;
  }
  return p;
}

TEST(GetLapMax, Table) {
  struct Case {
    const char* what;
    std::vector<float> values;
    int level, min_level, max_level;
    int want_level, want_extr;
  };
  const Case cases[] = {
      {"maximum at 3", {1, 2, 3, 10, 3, 2, 1}, 1, 2, 7, 3, 1},
      {"limit 5 is strict", {1, 2, 3, 5, 3, 2, 1}, 1, 2, 7, -1, -2},
      {"minimum at 3", {-1, -2, -3, -6, -3, -2, -1}, 1, 2, 7, 3, -1},
      {"lower minimum wins over a maximum", {-1, -2, -8, -3, 9, 3, 1}, 1, 2, 7, 2, -1},
      {"lower maximum wins over a minimum", {1, 2, 9, 3, 1, -2, -8, -3, -1}, 1, 2, 7, 2, 1},
      {"maximum at the first candidate level", {1, 2, 9, 3, 1, 0}, 1, 2, 7, 2, 1},
      {"not monotone two below", {1, 5, 4, 10, 3, 2, 1}, 1, 2, 7, -1, -2},
      {"not monotone two above", {1, 2, 3, 10, 3, 4, 1}, 1, 2, 7, -1, -2},
      {"four samples: nothing", {1, 2, 9, 3}, 1, 2, 7, -1, -2},
      {"five samples: level 2", {1, 2, 9, 3, 1}, 1, 2, 7, 2, 1},
      {"start at level - min_level", {1, 2, 9, 3, 1, 0, 1, 2, 20, 3, 1}, 6, 2, 7, 8, 1},
      {"max_level cuts the samples", {1, 2, 3, 4, 10, 3, 1}, 0, 2, 6, -1, -2},
      {"max_level just enough", {1, 2, 3, 4, 10, 3, 1}, 0, 2, 7, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    image_pyramid_t* p = ConstantLevels(c.values, 1.2f, 200);
    float sc = -7;
    int extr = 7;
    const int got = get_lap_max(p, c.level, c.min_level, c.max_level, 40.0f, 40.0f, &sc, &extr);
    EXPECT_EQ(got, c.want_level);
    EXPECT_EQ(extr, c.want_extr);
    if (got < 0) {
      EXPECT_EQ(sc, 0.0f);
    } else {
      const std::vector<float>& v = c.values;
      EXPECT_EQ(sc, erp_scale(v[got - 1], v[got], v[got + 1], got, 1.2f));
    }
    image_pyramid_delete(p);
  }
}

// Sampling stops where the point comes within 3 pixels of a level's border,
// so a peak above that level is never seen.
TEST(GetLapMax, SamplingStopsNearTheBorder) {
  const std::vector<float> v = {1, 2, 3, 10, 3, 2, 1};
  // Levels 60, 50, 41, 34, 28, 23, 19 wide. x = 40 is at 40 / 1.2^4 = 19.3 of
  // level 4 (28 wide, inner limit 25): sampled. x = 60 is at 60 / 1.2^4 = 28.9:
  // sampling stops at level 4 and the peak at 3 has only one level above it.
  image_pyramid_t* p = ConstantLevels(v, 1.2f, 60);
  float sc;
  int extr;
  EXPECT_EQ(get_lap_max(p, 1, 2, 7, 40.0f, 20.0f, &sc, &extr), 3);
  EXPECT_EQ(get_lap_max(p, 1, 2, 7, 58.0f, 20.0f, &sc, &extr), -1);
  EXPECT_EQ(get_lap_max(p, 1, 2, 7, 3.0f, 20.0f, &sc, &extr), -1);  // not above 3 on level 0
  image_pyramid_delete(p);
}

// At most 100 samples: with a scale factor of 1 every level has the same
// size, and a peak needing sample 100 is never found.
TEST(GetLapMax, HundredSampleCap) {
  for (int peak : {97, 98}) {
    std::vector<float> v(110, 1.0f);
    v[peak - 2] = 2;
    v[peak - 1] = 3;
    v[peak] = 10;
    v[peak + 1] = 3;
    v[peak + 2] = 2;
    image_pyramid_t* p = ConstantLevels(v, 1.0f, 10);
    float sc;
    int extr;
    EXPECT_EQ(get_lap_max(p, 100, 200, 50, 5.0f, 5.0f, &sc, &extr), peak == 97 ? 97 : -1) << peak;
    image_pyramid_delete(p);
  }
}

TEST(ErpPeakScale, HandWorkedValues) {
  EXPECT_EQ(erp_peak(1, 2, 1), 0.0f);
  EXPECT_FLOAT_EQ(erp_peak(2, 3, 1), -1.0f / 6.0f);
  EXPECT_FLOAT_EQ(erp_peak(1, 3, 2), 1.0f / 6.0f);
  const float s0 = 1.2f, s1 = static_cast<float>(1.44), s2 = static_cast<float>(1.728);
  EXPECT_FLOAT_EQ(erp_scale(1, 2, 1, 2, 1.2f), s1);
  // A sixth of the way from s1 towards s0, or towards s2.
  EXPECT_FLOAT_EQ(erp_scale(2, 3, 1, 2, 1.2f), s1 - (s1 - s0) / 6);
  EXPECT_FLOAT_EQ(erp_scale(1, 3, 2, 2, 1.2f), s1 + (s2 - s1) / 6);
}

TEST(GreaterThanInterp, BilinearAndEdges) {
  image_t* img = image_new(3, 3);  // stride 4: one float of padding per row
  for (int y = 0; y < 3; y++) {
    for (int x = 0; x < 3; x++) img->data[y * img->stride + x] = static_cast<float>(x + 10 * y);
    img->data[y * img->stride + 3] = 1e30f;  // the padding must never be read
  }
  // Linear data: the bilinear value is exact. (1.25, 1.5) -> 1.25 + 15.
  EXPECT_FALSE(greater_than_interp(16.25f, img, 1.25f, 1.5f));
  EXPECT_TRUE(greater_than_interp(16.26f, img, 1.25f, 1.5f));
  // Last column and last row: the one existing neighbour direction.
  EXPECT_FALSE(greater_than_interp(22.0f, img, 2.0f, 2.0f));
  EXPECT_TRUE(greater_than_interp(22.01f, img, 2.0f, 2.0f));
  EXPECT_FALSE(greater_than_interp(17.0f, img, 2.0f, 1.5f));
  EXPECT_TRUE(greater_than_interp(17.01f, img, 2.0f, 1.5f));
  EXPECT_FALSE(greater_than_interp(20.5f, img, 0.5f, 2.0f));
  EXPECT_TRUE(greater_than_interp(20.51f, img, 0.5f, 2.0f));
  // Outside or not a number: the value 0.
  EXPECT_TRUE(greater_than_interp(0.5f, img, 7.0f, 1.0f));
  EXPECT_TRUE(greater_than_interp(0.5f, img, NAN, 1.0f));
  EXPECT_FALSE(greater_than_interp(0.0f, img, 1e30f, 1.0f));
  image_delete(img);

  // A non-linear cell: corners 0, 1, 2, 7 give 2.5 at the centre.
  image_t* cell = image_new(2, 2);
  cell->data[0] = 0;
  cell->data[1] = 1;
  cell->data[cell->stride] = 2;
  cell->data[cell->stride + 1] = 7;
  EXPECT_FALSE(greater_than_interp(2.5f, cell, 0.5f, 0.5f));
  EXPECT_TRUE(greater_than_interp(2.5001f, cell, 0.5f, 0.5f));
  image_delete(cell);
}

// A large scale factor puts the level l + 1 sample on the last column and
// row of that level; the comparison stays inside the image.
TEST(MaximaDetectorOld, LargeScaleFactorSamplesTheLastColumn) {
  image_pyramid_t* p = MakePyramid(5.0f, {{200, 200}, {40, 40}, {7, 7}}, 1.0f);
  At(p, 1, 31, 31) = 100.0f;  // (31 / 5, 31 / 5) = (6.2, 6.2): last pixel of level 2
  image_t* coarse = p->images->data[2];
  // Anything right of or below the last pixel would make the point fail.
  for (int i = 0; i < coarse->stride * coarse->height; i++) coarse->data[i] = 1e30f;
  for (int y = 0; y < 7; y++)
    for (int x = 0; x < 7; x++) coarse->data[y * coarse->stride + x] = 1.0f;
  const std::vector<Point> got = RunOld(p, 50, 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].x, 31.0f * 5.0f);
  image_pyramid_delete(p);
}

TEST(MaximaDetector, SingleLevelBorderOfOne) {
  image_pyramid_t* p = MakePyramid(1.2f, {{10, 8}}, 0.0f);
  At(p, 0, 1, 1) = 5;
  At(p, 0, 8, 6) = 6;
  At(p, 0, 0, 4) = 9;  // outermost column
  At(p, 0, 4, 7) = 9;  // outermost row
  local_desc_list_t* list = local_desc_list_new();
  maxima_detector(list, p, p, 1.0f, 123.0f);
  const std::vector<Point> got = Points(list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].x, 1.0f);
  EXPECT_EQ(got[1].x, 8.0f);
  EXPECT_EQ(got[1].y, 6.0f);
  EXPECT_EQ(got[1].scale, 1.0f);
  local_desc_list_delete(list);
  image_pyramid_delete(p);
}

// Space response: a spike on level 1; scale response: constant levels with a
// maximum on level 3.
TEST(MaximaDetector, CandidatesNeedFourNeighboursAndAScaleExtremum) {
  const std::vector<float> trace = {1, 2, 4, 10, 3, 2, 1};
  struct Case {
    const char* what;
    float neighbours;  // the four direct neighbours of the spike
    float corners;     // the four diagonal ones
    bool kept;
  };
  const Case cases[] = {
      {"neighbours above the threshold", 60, 0, true},
      {"neighbours at the threshold", 50, 0, false},
      {"diagonal ties", 60, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    image_pyramid_t* scale = ConstantLevels(trace, 1.2f, 200);
    std::vector<std::pair<int, int>> sizes;
    for (int i = 0; i < scale->images->size; i++)
      sizes.push_back({scale->images->data[i]->width, scale->images->data[i]->height});
    image_pyramid_t* space = MakePyramid(1.2f, sizes, 0.0f);
    const int x = 33, y = 41;
    At(space, 1, x, y) = 100;
    At(space, 1, x - 1, y) = At(space, 1, x + 1, y) = At(space, 1, x, y - 1) =
        At(space, 1, x, y + 1) = c.neighbours;
    At(space, 1, x - 1, y - 1) = At(space, 1, x + 1, y + 1) = c.corners;
    local_desc_list_t* list = local_desc_list_new();
    maxima_detector(list, scale, space, 50.0f, 0.0f);
    ASSERT_EQ(list->size, c.kept ? 1 : 0);
    if (c.kept) {
      local_desc_t* d = list->data[0];
      const float k = 1.2f;
      EXPECT_EQ(d->x, std::trunc(x * k));  // 39.6 -> 39
      EXPECT_EQ(d->y, std::trunc(y * k));  // 49.2 -> 49
      EXPECT_EQ(d->scale, erp_scale(4, 10, 3, 3, 1.2f));
      EXPECT_LT(d->scale, static_cast<float>(std::pow(1.2, 3)));  // pulled towards level 2
      EXPECT_EQ(d->cornerness, 100.0f);
      EXPECT_EQ(d->image_w, 200);
      ExpectZeroVector(d);
    }
    local_desc_list_delete(list);
    image_pyramid_delete(space);
    image_pyramid_delete(scale);
  }
}

TEST(MaximaDetector, TwoLevelsGiveNothing) {
  image_pyramid_t* p = MakePyramid(1.2f, {{40, 40}, {33, 33}}, 0.0f);
  At(p, 1, 10, 10) = 100;
  local_desc_list_t* list = local_desc_list_new();
  maxima_detector(list, p, p, -1.0f, 0.0f);
  EXPECT_EQ(list->size, 0);
  local_desc_list_delete(list);
  image_pyramid_delete(p);
}

TEST(ImageMaximaDetector, StrictMaximaInside) {
  image_t* img = image_new(6, 5);
  for (int i = 0; i < img->stride * 5; i++) img->data[i] = 0;
  img->data[1 * img->stride + 1] = 4;
  img->data[3 * img->stride + 3] = 4;
  img->data[3 * img->stride + 4] = 4;  // plateau
  img->data[0 * img->stride + 4] = 9;  // first row: never a maximum
  local_desc_list_t* list = image_maxima_detector(img, 1.0f);
  ASSERT_EQ(list->size, 1);
  EXPECT_EQ(list->data[0]->x, 1.0f);
  EXPECT_EQ(list->data[0]->y, 1.0f);
  EXPECT_EQ(list->data[0]->image_w, 6);
  EXPECT_EQ(list->data[0]->cornerness, 4.0f);
  ExpectZeroVector(list->data[0]);
  local_desc_list_delete(list);
  image_delete(img);

  image_t* empty = image_new(5, 0);
  list = image_maxima_detector(empty, 0.0f);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size, 0);
  local_desc_list_delete(list);
  image_delete(empty);
}

}  // namespace
