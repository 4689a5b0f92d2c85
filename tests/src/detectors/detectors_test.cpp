// The three interest point detectors on synthetic scenes with known answers,
// and the repeatability of the default chain (scale pyramid 1.2 / 20, Harris,
// threshold 500) between a photograph and its copy scaled by 1/2 and turned
// by 30 degrees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/detectors/harris.h"
#include "src/detectors/harris_laplace.h"
#include "src/detectors/hessian.h"
#include "src/images/image_io.h"
#include "src/images/image_opts.h"

namespace {

using Detector = local_desc_list_t* (*)(image_pyramid_t*, float);

struct Named {
  const char* name;
  Detector run;
};
const Named kDetectors[] = {
    {"harris", detector_harris},
    {"hessian", detector_hessian},
    {"harris_laplace", detector_harris_laplace},
};

struct Point {
  float x, y, scale, cornerness;
  bool operator==(const Point& o) const {
    return x == o.x && y == o.y && scale == o.scale && cornerness == o.cornerness;
  }
};

void PrintTo(const Point& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ") scale " << p.scale << " response " << p.cornerness;
}

image_t* MakeImage(int w, int h, const std::function<float(int, int)>& f) {
  image_t* img = image_new(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img->data[y * img->stride + x] = f(x, y);
  return img;
}

std::vector<Point> Detect(Detector det, image_pyramid_t* pyramid, float threshold) {
  local_desc_list_t* list = det(pyramid, threshold);
  EXPECT_NE(list, nullptr);
  std::vector<Point> r;
  for (int i = 0; i < list->size; i++) {
    const local_desc_t* d = list->data[i];
    r.push_back({d->x, d->y, d->scale, d->cornerness});
    EXPECT_EQ(d->image_w, pyramid->images->data[0]->width);
    EXPECT_EQ(d->image_h, pyramid->images->data[0]->height);
    // Every point carries the vector the descriptor will fill.
    EXPECT_NE(d->desc, nullptr);
  }
  local_desc_list_delete(list);
  return r;
}

std::vector<Point> DetectImage(Detector det, image_t* img, float sf, float threshold) {
  image_pyramid_t* p = image_pyramid_build(img, sf, 20, 1);
  std::vector<Point> r = Detect(det, p, threshold);
  image_pyramid_delete(p);
  return r;
}

// A bright square, pixels 40 to 87, on black: Harris and Harris-Laplace find
// its four corners and nothing along its sides or inside.
TEST(Detectors, SquareCorners) {
  image_t* img = MakeImage(128, 128, [](int x, int y) {
    return x >= 40 && x <= 87 && y >= 40 && y <= 87 ? 200.0f : 0.0f;
  });
  const float corners[4][2] = {{40, 40}, {87, 40}, {40, 87}, {87, 87}};
  const float others[5][2] = {{63.5f, 40}, {63.5f, 87}, {40, 63.5f}, {87, 63.5f}, {63.5f, 63.5f}};
  for (Detector det : {detector_harris, detector_harris_laplace}) {
    const std::vector<Point> pts = DetectImage(det, img, 1.2f, 500.0f);
    ASSERT_FALSE(pts.empty());
    for (const auto& c : corners) {
      bool found = false;
      for (const Point& p : pts)
        found = found || std::hypot(p.x - c[0], p.y - c[1]) <= 1.5f * p.scale + 1.0f;
      EXPECT_TRUE(found) << c[0] << "," << c[1];
    }
    for (const Point& p : pts) {
      float to_corner = 1e9f, to_other = 1e9f;
      for (const auto& c : corners) to_corner = std::min(to_corner, std::hypot(p.x - c[0], p.y - c[1]));
      for (const auto& o : others) to_other = std::min(to_other, std::hypot(p.x - o[0], p.y - o[1]));
      EXPECT_LT(to_corner, to_other) << p.x << "," << p.y << " scale " << p.scale;
      EXPECT_GT(p.cornerness, 500.0f);
    }
  }
  image_delete(img);
}

// A Gaussian blob of scale s at (60, 70): the Hessian points sit on its
// centre and their scale grows with s.
TEST(Detectors, HessianBlobScaleGrowsWithBlobSize) {
  float last_mean = 0.0f;
  for (float s : {2.0f, 3.0f, 4.0f, 6.0f, 8.0f}) {
    SCOPED_TRACE(s);
    image_t* img = MakeImage(128, 128, [s](int x, int y) {
      const float dx = x - 60.0f, dy = y - 70.0f;
      return 200.0f * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
    });
    const std::vector<Point> pts = DetectImage(detector_hessian, img, 1.2f, 500.0f);
    ASSERT_FALSE(pts.empty());
    float mean = 0.0f;
    for (const Point& p : pts) {
      EXPECT_LE(std::hypot(p.x - 60.0f, p.y - 70.0f), 2.5f) << p.x << "," << p.y;
      EXPECT_EQ(p.x, std::trunc(p.x));  // whole pixels
      mean += p.scale / pts.size();
    }
    EXPECT_GT(mean, last_mean);
    last_mean = mean;
    image_delete(img);
  }
}

TEST(Detectors, FlatImageGivesAnEmptyList) {
  image_t* img = MakeImage(100, 80, [](int, int) { return 128.0f; });
  image_pyramid_t* p = image_pyramid_build(img, 1.2f, 20, 1);
  for (const Named& d : kDetectors) {
    local_desc_list_t* list = d.run(p, 500.0f);
    ASSERT_NE(list, nullptr) << d.name;
    EXPECT_EQ(list->size, 0) << d.name;
    local_desc_list_delete(list);
  }
  image_pyramid_delete(p);
  image_delete(img);
}

// 24 x 24 with factor 1.2 and minimum 20 makes a pyramid of two levels, too
// few for the search across levels; one level (factor 1) takes the
// single-level search, at scale 1.
TEST(Detectors, TwoLevelsNothingOneLevelSingleSearch) {
  image_t* square = MakeImage(24, 24, [](int x, int y) {
    return x >= 8 && x <= 15 && y >= 8 && y <= 15 ? 200.0f : 0.0f;
  });
  image_t* blob = MakeImage(24, 24, [](int x, int y) {
    const float dx = x - 12.0f, dy = y - 11.0f;
    return 200.0f * std::exp(-(dx * dx + dy * dy) / 18.0f);
  });
  for (const Named& d : kDetectors) {
    SCOPED_TRACE(d.name);
    image_t* img = d.run == detector_hessian ? blob : square;
    image_pyramid_t* two = image_pyramid_build(img, 1.2f, 20, 1);
    ASSERT_EQ(two->images->size, 2);
    EXPECT_TRUE(Detect(d.run, two, 500.0f).empty());
    image_pyramid_delete(two);

    image_pyramid_t* one = image_pyramid_build(img, 1.0f, 20, 1);
    ASSERT_EQ(one->images->size, 1);
    const std::vector<Point> pts = Detect(d.run, one, 500.0f);
    ASSERT_FALSE(pts.empty());
    for (const Point& p : pts) EXPECT_EQ(p.scale, 1.0f);
    if (d.run == detector_hessian) {
      ASSERT_EQ(pts.size(), 1u);
      EXPECT_EQ(pts[0].x, 12.0f);
      EXPECT_EQ(pts[0].y, 11.0f);
    } else {
      // The square's corners just inside its sides, within the border of 8,
      // in row then column order.
      const float want[4][2] = {{9, 9}, {14, 9}, {9, 14}, {14, 14}};
      ASSERT_EQ(pts.size(), 4u);
      for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pts[i].x, want[i][0]);
        EXPECT_EQ(pts[i].y, want[i][1]);
        EXPECT_NEAR(pts[i].cornerness, pts[0].cornerness, 1e-5f * pts[0].cornerness);
      }
    }
    image_pyramid_delete(one);
  }
  image_delete(square);
  image_delete(blob);
}

// Pyramids without a level (an image below the minimum size) and single
// levels of tiny images (factor 1 keeps any size) give empty lists, every
// pixel of the responses computed without reading or writing out of bounds.
TEST(Detectors, NoLevelAndTinySingleLevels) {
  struct Case {
    int w, h;
    float sf;
  };
  const Case cases[] = {{19, 40, 1.2f}, {1, 1, 1.0f}, {2, 5, 1.0f}, {7, 3, 1.0f}, {17, 17, 1.0f}};
  for (const Case& c : cases) {
    image_t* img = MakeImage(c.w, c.h, [](int x, int y) { return ((x * 7 + y * 13) % 5) * 50.0f; });
    image_pyramid_t* p = image_pyramid_build(img, c.sf, 20, 1);
    for (const Named& d : kDetectors) {
      SCOPED_TRACE(testing::Message() << d.name << " " << c.w << "x" << c.h);
      local_desc_list_t* list = d.run(p, 500.0f);
      ASSERT_NE(list, nullptr);
      // 17 x 17 leaves one pixel inside Harris's border of 8, and that
      // pixel is no corner of this pattern; Hessian may find maxima there.
      if (d.run != detector_hessian || c.w < 3 || c.h < 3) {
        EXPECT_EQ(list->size, 0);
      }
      local_desc_list_delete(list);
    }
    image_pyramid_delete(p);
    image_delete(img);
  }
}

// A textured grey test image: a photograph of the sample set when present,
// else a posterised fractal made with ImageMagick. Null when neither works.
image_t* TestPhoto() {
  const std::string sample = std::string(VIMO_SOURCE_DIR) + "/data/sample/camera.jpg";
  struct stat st;
  if (stat(sample.c_str(), &st) == 0) return image_load(sample.c_str());
  char dir[] = "/tmp/detectors_test_XXXXXX";
  if (mkdtemp(dir) == nullptr) return nullptr;
  const std::string file = std::string(dir) + "/plasma.pgm";
  const std::string cmd = "convert -size 512x384 -seed 3 plasma:fractal -colorspace gray -normalize "
                          "-posterize 4 -depth 8 " + file + " 2>/dev/null";
  image_t* img = std::system(cmd.c_str()) == 0 ? image_load(file.c_str()) : nullptr;
  unlink(file.c_str());
  rmdir(dir);
  return img;
}

class DetectorsOnPhoto : public testing::Test {
 protected:
  static void SetUpTestSuite() { photo_ = TestPhoto(); }
  static void TearDownTestSuite() {
    image_delete(photo_);
    photo_ = nullptr;
  }
  void SetUp() override {
    if (photo_ == nullptr) GTEST_SKIP() << "no test photograph (no sample and no ImageMagick)";
  }
  static image_t* photo_;
};
image_t* DetectorsOnPhoto::photo_ = nullptr;

// The threshold is compared, strictly, with the response stored as
// cornerness (Harris response, or Hessian determinant): raising it to the
// weakest point's response drops the points at that response; for Harris
// and Harris-Laplace exactly those, for Hessian also points with a direct
// neighbour at or below it.
TEST_F(DetectorsOnPhoto, ThresholdIsOnTheStoredResponse) {
  image_pyramid_t* p = image_pyramid_build(photo_, 1.2f, 20, 1);
  for (const Named& d : kDetectors) {
    SCOPED_TRACE(d.name);
    const std::vector<Point> all = Detect(d.run, p, 500.0f);
    ASSERT_GT(all.size(), 20u);
    float weakest = all[0].cornerness;
    for (const Point& q : all) {
      EXPECT_GT(q.cornerness, 500.0f);
      weakest = std::min(weakest, q.cornerness);
    }
    std::vector<Point> want;
    for (const Point& q : all)
      if (q.cornerness > weakest) want.push_back(q);
    const std::vector<Point> got = Detect(d.run, p, weakest);
    if (d.run == detector_hessian) {
      // A subsequence of want, in the same order.
      auto from = want.begin();
      for (const Point& q : got) {
        from = std::find(from, want.end(), q);
        ASSERT_NE(from, want.end());
        ++from;
      }
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, want);
    }
  }
  image_pyramid_delete(p);
}

// Detectors keep no state and change nothing shared: four threads at once
// give the serial results, and the input pyramid is left as it was.
TEST_F(DetectorsOnPhoto, ThreadsAgreeWithSerialAndInputUnchanged) {
  image_pyramid_t* p = image_pyramid_build(photo_, 1.2f, 20, 1);
  std::vector<std::vector<float>> before;
  for (int l = 0; l < p->images->size; l++) {
    image_t* img = p->images->data[l];
    before.emplace_back(img->data, img->data + img->stride * img->height);
  }
  std::vector<std::vector<Point>> serial;
  for (const Named& d : kDetectors) serial.push_back(Detect(d.run, p, 500.0f));
  std::vector<std::vector<Point>> parallel(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] { parallel[t] = Detect(kDetectors[t % 3].run, p, 500.0f); });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(parallel[t], serial[t % 3]) << t;
  for (int l = 0; l < p->images->size; l++) {
    image_t* img = p->images->data[l];
    EXPECT_TRUE(std::equal(before[l].begin(), before[l].end(), img->data)) << l;
  }
  image_pyramid_delete(p);
}

// The three detectors against an independent reference of the whole chain:
// per-level responses from the untiled numpy model of the filter chains, and
// the maxima searches written again in numpy (tests/oracles/detect_points.py).
// The library's vector response operators round differently from the
// reference in the last bit, so a point whose decisive comparison is a near
// tie may come out on one side only: the lists must agree point for point but
// for at most 1% of them.
TEST_F(DetectorsOnPhoto, AgreeWithTheNumpyReference) {
  image_t* half = image_new(1, 1);
  image_resize(half, photo_, 2.0f);
  image_pyramid_t* p = image_pyramid_build(half, 1.2f, 20, 1);
  char dir[] = "/tmp/detect_points_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  FILE* f = std::fopen((d + "/pyramid").c_str(), "w");
  std::fprintf(f, "%.9g %d\n", p->scale_factor, p->images->size);
  for (int l = 0; l < p->images->size; l++) {
    image_t* img = p->images->data[l];
    std::fprintf(f, "%d %d\n", img->width, img->height);
    FILE* lf = std::fopen((d + "/level" + std::to_string(l) + ".f32").c_str(), "wb");
    for (int y = 0; y < img->height; y++) std::fwrite(img->data + y * img->stride, 4, img->width, lf);
    std::fclose(lf);
  }
  std::fclose(f);
  const std::string cmd =
      "/usr/bin/python3 " VIMO_SOURCE_DIR "/tests/oracles/detect_points.py " + d;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::pair<std::string, Point>> ref;
  char name[32];
  Point q;
  while (std::fscanf(pipe, "%31s %f %f %f %f", name, &q.x, &q.y, &q.scale, &q.cornerness) == 5)
    ref.push_back({name, q});
  EXPECT_EQ(pclose(pipe), 0);
  for (int l = 0; l < p->images->size; l++)
    unlink((d + "/level" + std::to_string(l) + ".f32").c_str());
  unlink((d + "/pyramid").c_str());
  rmdir(dir);

  for (const Named& det : kDetectors) {
    SCOPED_TRACE(det.name);
    std::vector<Point> want;
    for (const auto& r : ref)
      if (r.first == det.name) want.push_back(r.second);
    const std::vector<Point> got = Detect(det.run, p, 500.0f);
    ASSERT_GT(want.size(), 20u);
    // Walk both lists in order, pairing equal positions and scales.
    size_t i = 0, j = 0;
    std::vector<std::string> unpaired;
    while (i < got.size() || j < want.size()) {
      if (i < got.size() && j < want.size() && got[i].x == want[j].x && got[i].y == want[j].y &&
          got[i].scale == want[j].scale) {
        EXPECT_NEAR(got[i].cornerness, want[j].cornerness, 1e-5f * std::fabs(want[j].cornerness));
        i++;
        j++;
        continue;
      }
      // Skip the one that cannot be paired with the other's next point.
      const bool got_later = j < want.size() &&
                             std::find_if(got.begin() + i, got.end(), [&](const Point& a) {
                               return a.x == want[j].x && a.y == want[j].y && a.scale == want[j].scale;
                             }) != got.end();
      if (got_later || j >= want.size()) {
        unpaired.push_back("only in the library: " + testing::PrintToString(got[i]));
        i++;
      } else {
        unpaired.push_back("only in the reference: " + testing::PrintToString(want[j]));
        j++;
      }
    }
    EXPECT_LE(unpaired.size(), want.size() / 100) << testing::PrintToString(unpaired);
  }
  image_pyramid_delete(p);
  image_delete(half);
}

// Repeatability of the default chain. The copy is the photograph resized by
// 1/2 and turned by 30 degrees about its centre (black outside). A point of
// either image counts when it maps to at least 18 pixels inside the resized
// image (clear of the copy's black border) and its scale, mapped to the
// other image, is one that image's pyramid can report. Two points
// correspond when the mapped position is within 1.5 x max(1, scale) pixels
// and the scales within a factor 1.2 (one pyramid step). Repeatability =
// min(points of the photo with a partner, points of the copy with a
// partner) / min(counted points of the photo, counted points of the copy).
struct Repeat {
  double rate;
  size_t counted_a, counted_b;
};

Repeat Repeatability(image_t* photo, double shift) {
  image_t* half = image_new(1, 1);
  image_resize(half, photo, 2.0f);
  const double rx = static_cast<double>(photo->width) / half->width;
  const double ry = static_cast<double>(photo->height) / half->height;
  const double a = 30.0 * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
  const int rw = static_cast<int>(std::ceil(c * half->width + s * half->height));
  const int rh = static_cast<int>(std::ceil(s * half->width + c * half->height));
  image_t* turned = image_new(rw, rh);
  float frame[4] = {static_cast<float>(c), static_cast<float>(-s), static_cast<float>(s),
                    static_cast<float>(c)};
  const double tx = half->width / 2.0, ty = half->height / 2.0, hw = rw / 2.0, hh = rh / 2.0;
  image_interpolate(turned, half, frame, static_cast<float>(tx), static_cast<float>(ty));

  image_pyramid_t* pa = image_pyramid_build(photo, 1.2f, 20, 1);
  image_pyramid_t* pb = image_pyramid_build(turned, 1.2f, 20, 1);
  const std::vector<Point> la = Detect(detector_harris, pa, 500.0f);
  const std::vector<Point> lb = Detect(detector_harris, pb, 500.0f);
  const double top_a = std::pow(1.2, pa->images->size - 2), top_b = std::pow(1.2, pb->images->size - 2);
  const double margin = 18.0;
  auto inside = [&](double hx, double hy) {
    return hx >= margin && hy >= margin && hx <= half->width - 1 - margin &&
           hy <= half->height - 1 - margin;
  };
  struct Mapped {
    double x, y, scale;  // in the turned copy
  };
  std::vector<Mapped> ma, mb;
  for (const Point& p : la) {
    const double hx = p.x / rx, hy = p.y / ry, dx = hx - tx, dy = hy - ty;
    const double scale = p.scale / 2.0;
    if (inside(hx, hy) && scale >= 1.2 && scale <= top_b)
      ma.push_back({hw + c * dx + s * dy + shift, hh - s * dx + c * dy, scale});
  }
  for (const Point& p : lb) {
    const double dx = p.x - hw, dy = p.y - hh;
    if (inside(tx + c * dx - s * dy, ty + s * dx + c * dy) && p.scale * 2.0 <= top_a)
      mb.push_back({p.x, p.y, p.scale});
  }
  std::vector<char> b_hit(mb.size(), 0);
  size_t a_hits = 0;
  for (const Mapped& p : ma) {
    bool hit = false;
    for (size_t k = 0; k < mb.size(); k++) {
      const Mapped& q = mb[k];
      if (std::hypot(p.x - q.x, p.y - q.y) <= 1.5 * std::max(1.0, p.scale) &&
          std::fabs(std::log(q.scale / p.scale)) <= std::log(1.2) + 1e-9) {
        hit = true;
        b_hit[k] = 1;
      }
    }
    a_hits += hit;
  }
  const size_t b_hits = std::count(b_hit.begin(), b_hit.end(), 1);
  image_pyramid_delete(pa);
  image_pyramid_delete(pb);
  image_delete(turned);
  image_delete(half);
  const size_t counted = std::min(ma.size(), mb.size());
  return {counted == 0 ? 0.0 : static_cast<double>(std::min(a_hits, b_hits)) / counted, ma.size(),
          mb.size()};
}

TEST_F(DetectorsOnPhoto, DefaultChainRepeatableUnderHalfScaleAndRotation) {
  const Repeat r = Repeatability(photo_, 0.0);
  // Measured 0.47 to 0.84 on the five sample photographs and 0.53 to 0.59
  // on the fractal with seeds 1 to 6.
  EXPECT_GE(r.rate, 0.40) << r.counted_a << " and " << r.counted_b << " points counted";
  EXPECT_GE(std::min(r.counted_a, r.counted_b), 25u);
  // The same measure with the copy's points shifted by 15 pixels: chance
  // level (measured at most 0.07), so the floor above means something.
  EXPECT_LT(Repeatability(photo_, 15.0).rate, 0.12);
}

}  // namespace
