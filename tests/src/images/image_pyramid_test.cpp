// The scale pyramid: level count and sizes against a float32 script, the
// level loop's termination, level 0 smoothing against the numpy reference,
// later levels plain resamplings, and the level choice of patches.
#include "src/images/image_pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/images/image_opts.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

// One input row for image_pyramid_build. The factor is kept as a float, so the build and the
// script start from the same single-precision value.
struct SizeCase {
  int w, h;
  float sf;
  int min_size;
};

// LevelSizesAndCount also reads rows 0, 2, 4 and 5 by position for its hand-worked values, so new
// rows belong at the end.
const SizeCase kSizeCases[] = {
    {640, 480, 1.2f, 20},   // the service's defaults
    {1024, 768, 1.2f, 20},
    {34, 40, 1.2f, 20},     // level 2 resized from level 0 is 24 wide, counted 23
    {159, 200, 1.2f, 20},   // level 4 is 76 wide, counted 78
    {25, 25, 1.5f, 20},     // next size 17: one level
    {15, 200, 1.2f, 16},    // below the minimum: no level
    {640, 480, 1.0f, 20},   // factor 1: one level
    {3, 2, 0.5f, 20},       // one level of any size
    {640, 480, 1.2f, 1},    // sides stop shrinking at 3, 2, 1: must end
    {640, 480, 1.5f, 1},
    {640, 30, 1.01f, 20},   // 30 / 1.01 rounds back to 30: must end
    {200, 200, 1.02f, 20},  // sticks at 25
    {1, 1, 1.2f, 0},
    {0, 0, 1.2f, 0},
};

// Runs the script once for the whole table, with four arguments per row. It is expected to print
// one line per row in table order, so line i answers kSizeCases[i].
std::vector<std::string> oracle_sizes() {
  std::string cmd = vimo4_test::oracle("pyramid_sizes.py");
  for (const SizeCase& c : kSizeCases) {
    char arg[96];
    // Nine significant digits bring any float back unchanged: 1.2f goes out as 1.20000005, which
    // rounds to the same float. Fewer digits could make the script compute with another factor and
    // round a side differently.
    std::snprintf(arg, sizeof arg, " %d %d %.9g %d", c.w, c.h, static_cast<double>(c.sf),
                  c.min_size);
    cmd += arg;
  }
  std::vector<std::string> lines;
  std::istringstream out(vimo4_test::run_command(cmd));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Whole grey values from a seeded generator, so equal arguments give equal pixels. Rows are
// addressed through the stride, which can exceed the width. The caller deletes the image.
image_t* random_image(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grey(0, 255);
  image_t* img = image_new(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img->data[y * img->stride + x] = static_cast<float>(grey(rng));
  return img;
}

// Writes the level sizes in the form of the script's lines, such as "25x25" or "34x40 28x33
// 24x28", with "-" for a pyramid without levels, so that the two can be compared as strings.
std::string describe(const image_pyramid_t* p) {
  if (p->images->size == 0) return "-";
  std::ostringstream out;
  for (int i = 0; i < p->images->size; i++)
    out << (i ? " " : "") << p->images->data[i]->width << "x" << p->images->data[i]->height;
  return out.str();
}

TEST(ImagePyramid, NewIsEmpty) {
  image_pyramid_t* p = image_pyramid_new();
  // Before a build the factor is -1, while the minimum size already has its default.
  EXPECT_EQ(p->scale_factor, -1.0f);
  EXPECT_EQ(p->min_size, 20);
  EXPECT_EQ(p->images->size, 0);
  image_pyramid_delete(p);
  image_pyramid_delete(nullptr);
}

TEST(ImagePyramid, LevelSizesAndCount) {
  const auto expected = oracle_sizes();
  // This has to stop the test on a mismatch: the loop and the checks after it index expected, and
  // a script that failed would leave it short.
  ASSERT_EQ(expected.size(), std::size(kSizeCases));
  for (size_t i = 0; i < std::size(kSizeCases); i++) {
    const SizeCase& c = kSizeCases[i];
    image_t* src = random_image(c.w, c.h, 1);
    image_pyramid_t* p = image_pyramid_build(src, c.sf, c.min_size, 1);
    EXPECT_EQ(describe(p), expected[i]) << c.w << "x" << c.h << " sf " << c.sf << " min "
                                        << c.min_size;
    EXPECT_EQ(p->scale_factor, c.sf);
    EXPECT_EQ(p->min_size, c.min_size);
    image_pyramid_delete(p);
    image_delete(src);
  }
  // Hand-worked values.
  EXPECT_EQ(expected[0].substr(0, 23), "640x480 533x400 444x333");
  // Level 2 comes from level 0: 34 / 1.44 = 23.6 gives 24, whereas 28 / 1.2 = 23.3 from level 1
  // would give 23.
  EXPECT_EQ(expected[2], "34x40 28x33 24x28");
  // 25 / 1.5 = 16.7 rounds to 17, below the minimum of 20, so only the source size remains.
  EXPECT_EQ(expected[4], "25x25");
  EXPECT_EQ(expected[5], "-");
}

// Rebuilds each later level with a bare image_resize from the pyramid's own levels and asks for
// equal pixels. Any extra smoothing after level 0, or a different source level, would show up
// here.
TEST(ImagePyramid, OnlyLevelZeroIsSmoothed) {
  image_t* src = random_image(100, 80, 5);
  // The copy is taken before the build, so the comparison below can reveal a build that smooths
  // its input in place.
  image_t* keep = image_cpy(src);
  image_pyramid_t* p = image_pyramid_build(src, 1.2f, 20, 1);
  // The source is unchanged.
  EXPECT_EQ(std::memcmp(src->data, keep->data, image_block_bytes(100, 80)), 0);
  // With four levels the loop covers both rules: level 1 from 0 by the factor, then 2 from 0 and 3
  // from 1 by the square.
  ASSERT_GE(p->images->size, 4);
  // Level 1 from level 0 by the factor, level i from level i - 2 by its square.
  for (int i = 1; i < p->images->size; i++) {
    // The 1 x 1 size is only a placeholder; image_resize has to give the target its real
    // dimensions.
    image_t* expect = image_new(1, 1);
    // The square is a float product, because the exact pixel comparison leaves no room for a
    // factor rounded in another way.
    image_resize(expect, p->images->data[i == 1 ? 0 : i - 2], i == 1 ? 1.2f : 1.2f * 1.2f);
    const image_t* got = p->images->data[i];
    // The sizes must agree before the pixel loop, which uses the bounds of got to index expect as
    // well.
    ASSERT_EQ(got->width, expect->width);
    ASSERT_EQ(got->height, expect->height);
    for (int y = 0; y < got->height; y++)
      for (int x = 0; x < got->width; x++)
        ASSERT_EQ(got->data[y * got->stride + x], expect->data[y * expect->stride + x]) << i;
    image_delete(expect);
  }
  image_pyramid_delete(p);
  image_delete(src);
  image_delete(keep);
}

// Level 0 against the whole-image numpy reference of the 5 x 5 Gaussian.
TEST(ImagePyramid, LevelZeroMatchesReferenceSmoothing) {
  const vimo4_test::ScratchDir scratch;
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  // The sizes cover the minimum side, widths with and without row padding, and an image with fewer
  // rows than the 5 x 5 kernel.
  const int sizes[][2] = {{20, 20}, {129, 131}, {300, 200}, {7, 1}};
  std::vector<image_t*> sources;
  {
    // The enclosing block closes this stream before the script runs, so no manifest line is still
    // sitting in a buffer.
    std::ofstream manifest(dir + "/manifest");
    for (size_t i = 0; i < std::size(sizes); i++) {
      image_t* img = random_image(sizes[i][0], sizes[i][1], 20 + static_cast<unsigned>(i));
      std::ofstream out(dir + "/p" + std::to_string(i) + ".f32", std::ios::binary);
      // Only width floats of each row are written, without the padding. For the 129-wide image the
      // stride is 132, and writing whole strides would shift every row after the first.
      for (int y = 0; y < img->height; y++)
        out.write(reinterpret_cast<const char*>(img->data + y * img->stride),
                  static_cast<std::streamsize>(sizeof(float)) * img->width);
      manifest << "p" << i << " " << img->width << " " << img->height << "\n";
      sources.push_back(img);
    }
  }
  // Starting at -1 means the test passes only if run_command really reports 0.
  int status = -1;
  vimo4_test::run_command(vimo4_test::oracle("filter_chains.py ") + dir, &status);
  ASSERT_EQ(status, 0);
  for (size_t i = 0; i < sources.size(); i++) {
    image_t* img = sources[i];
    std::ifstream in(dir + "/p" + std::to_string(i) + ".level0.f32", std::ios::binary);
    // The reference is packed, so below it is indexed by width while the level is indexed by
    // stride.
    std::vector<float> ref(static_cast<size_t>(img->width) * img->height);
    in.read(reinterpret_cast<char*>(ref.data()),
            static_cast<std::streamsize>(ref.size() * sizeof(float)));
    // A missing or short file leaves the stream in a failed state, which stops the test before ref
    // is compared.
    ASSERT_TRUE(in.good());
    // A factor below 1.001 for the 7 x 1 image: one level of any size.
    image_pyramid_t* p = image_pyramid_build(img, img->height == 1 ? 1.0f : 1.2f, 20, 0);
    const image_t* level0 = p->images->data[0];
    for (int y = 0; y < img->height; y++)
      for (int x = 0; x < img->width; x++)
        ASSERT_EQ(level0->data[y * level0->stride + x], ref[y * img->width + x])
            << img->width << "x" << img->height << " (" << x << ", " << y << ")";
    image_pyramid_delete(p);
    image_delete(img);
  }
}

// The index is the rounded logarithm of the scale to base 1.2, held between 0 and the last level:
// ln 1.98 / ln 1.2 = 3.75 gives 4. Scales below 1, negative ones and NaN give 0, and infinity
// gives the last level.
TEST(ImagePyramid, IndexAndScale) {
  image_t* src = random_image(200, 200, 2);
  image_pyramid_t* p = image_pyramid_build(src, 1.2f, 20, 1);
  const int last = p->images->size - 1;
  // Levels 3 and 4 must exist, or the cases expecting them would be cut to the last level.
  ASSERT_GE(last, 4);
  const float sf3 = 1.2f * 1.2f * 1.2f;
  struct Case {
    float scale;
    int index;
  };
  const Case cases[] = {{1.0f, 0}, {sf3, 3}, {1.98f, 4}, {1e6f, last}, {0.5f, 0},
                        {-1.0f, 0}, {NAN, 0}, {INFINITY, last}};
  for (const Case& c : cases) EXPECT_EQ(image_pyramid_get_index(p, c.scale), c.index) << c.scale;
  EXPECT_EQ(image_pyramid_get_scale(p, 0), 1.0f);
  EXPECT_EQ(image_pyramid_get_scale(p, 3), sf3);
  EXPECT_FLOAT_EQ(image_pyramid_get_scale(p, 4), 2.0736f);
  image_pyramid_delete(p);
  image_delete(src);
}

TEST(ImagePyramid, PatchComesFromTheMatchingLevel) {
  image_t* src = random_image(300, 300, 3);
  image_pyramid_t* p = image_pyramid_build(src, 1.2f, 20, 1);
  // mi = 2 I: s = 2, 0.99 s = 1.98, ln 1.98 / ln 1.2 = 3.75: level 4, f = 1.2^4.
  float mi[4] = {2.0f, 0.0f, 0.0f, 2.0f};
  const float f = image_pyramid_get_scale(p, 4);
  image_t* patch = image_new(21, 21);
  image_t* expect = image_new(21, 21);
  EXPECT_EQ(image_pyramid_get_aff_patch(patch, p, mi, 150.0f, 140.0f), 1);
  // Level 4 is smaller by f = 2.0736, so matrix and centre are both divided by it: 2 becomes about
  // 0.96 and x = 150 becomes about 72.3.
  float scaled[4] = {2.0f / f, 0.0f, 0.0f, 2.0f / f};
  image_interpolate(expect, p->images->data[4], scaled, 150.0f / f, 140.0f / f);
  EXPECT_EQ(std::memcmp(patch->data, expect->data, image_block_bytes(21, 21)), 0);
  // A scale just past halfway between levels 3 and 4 (1.2^3.52) would round
  // to level 4; the factor 0.99 takes it to the finer level 3.
  const float a = std::pow(1.2f, 3.52f);
  float between[4] = {a, 0.0f, 0.0f, a};
  const float f3 = image_pyramid_get_scale(p, 3);
  // Without the 0.99 the exponent 3.52 rounds to 4. The factor takes off about 0.055, leaving
  // 3.465, which rounds to 3.
  EXPECT_EQ(image_pyramid_get_index(p, a), 4);
  image_pyramid_get_aff_patch(patch, p, between, 150.0f, 140.0f);
  float scaled3[4] = {a / f3, 0.0f, 0.0f, a / f3};
  image_interpolate(expect, p->images->data[3], scaled3, 150.0f / f3, 140.0f / f3);
  EXPECT_EQ(std::memcmp(patch->data, expect->data, image_block_bytes(21, 21)), 0);
  // A negative determinant falls back to level 0.
  float flip[4] = {1.0f, 0.0f, 0.0f, -1.0f};
  image_pyramid_get_aff_patch(patch, p, flip, 150.0f, 140.0f);
  // The scale of level 0 is 1, so matrix and centre are used as they stand.
  image_interpolate(expect, p->images->data[0], flip, 150.0f, 140.0f);
  EXPECT_EQ(std::memcmp(patch->data, expect->data, image_block_bytes(21, 21)), 0);
  image_pyramid_delete(p);
  // No level: a patch of zeros.
  image_t* tiny = random_image(10, 10, 4);
  p = image_pyramid_build(tiny, 1.2f, 20, 1);
  ASSERT_EQ(p->images->size, 0);
  // A planted nonzero pixel makes sure that the zeros are written by the call and were not there
  // already.
  patch->data[0] = 5.0f;
  EXPECT_EQ(image_pyramid_get_aff_patch(patch, p, mi, 5.0f, 5.0f), 1);
  for (int y = 0; y < 21; y++)
    for (int x = 0; x < 21; x++) EXPECT_EQ(patch->data[y * patch->stride + x], 0.0f);
  image_pyramid_delete(p);
  image_delete(tiny);
  image_delete(patch);
  image_delete(expect);
  image_delete(src);
}

}  // namespace
