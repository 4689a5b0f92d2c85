/*
 * Checks image scaling, decimation, rotation, normalising and patch sampling in three ways. Small
 * ramps have answers worked out by hand; a numpy script supplies records that are parsed line by
 * line and replayed against the library; and the resize and patch functions are run under two CPU
 * member settings on the same noise, where the results must agree bit for bit. The member setting
 * outlives a call, so the helpers that change it put the previous one back before the results are
 * compared.
 */
#include "src/images/image_opts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/tools/cpu_members.h"
#include "tests/support/oracle.h"

namespace {

// Ties a raw image from the library to a scope, so replacing a pointer or leaving a test early
// still calls image_delete.
struct ImageDeleter {
  void operator()(image_t* image) const { image_delete(image); }
};
using Image = std::unique_ptr<image_t, ImageDeleter>;

float& At(image_t* img, int x, int y) { return img->data[y * img->stride + x]; }

// An image whose pixel (x, y) is 10 x + y, easy to follow by hand.
Image Ramp(int w, int h) {
  Image img(image_new(w, h));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) At(img.get(), x, y) = static_cast<float>(10 * x + y);
  return img;
}

TEST(ImageOpts, GetValueEdges) {
  Image img = Ramp(5, 4);
  EXPECT_EQ(image_get_value(img.get(), 4, 3), 43.0f);    // last pixel as is
  // There is no column to the right, so the fraction of x is ignored and rows 2 and 3 are
  // averaged: (42 + 43) / 2 = 42.5. The last row below works likewise with (13 + 23) / 2 = 18.
  EXPECT_EQ(image_get_value(img.get(), 4.5f, 2.5f), 42.5f);  // last column: rows 2 and 3
  EXPECT_EQ(image_get_value(img.get(), 1.5f, 3.75f), 18.0f);  // last row: columns 1 and 2
  EXPECT_EQ(image_get_value(img.get(), 1.25f, 0.5f), 13.0f);  // interior
  // Valid positions start at 0 and stop just short of the width and height, so x = 5 is already
  // outside a 5-wide image. NaN fails no ordinary "less than" test in a useful way, which is why
  // it has its own rows.
  const float outside[][2] = {{-0.5f, 3}, {1, -0.01f}, {5, 1}, {1, 4}, {NAN, 1}, {1, NAN},
                              {INFINITY, 1}, {-INFINITY, 1}, {1e30f, 1e30f}};
  for (const auto& p : outside) EXPECT_EQ(image_get_value(img.get(), p[0], p[1]), 0.0f) << p[0] << "," << p[1];
}

TEST(ImageOpts, ResizeSizesAndBlockReuse) {
  struct Case {
    float scale;
    int w, h;
  };
  // The scale divides the size: 100 / 1.2 = 83.3 gives 83, and 0.5 doubles both sides. A scale of
  // NaN must give an empty image.
  const Case cases[] = {{1.2f, 83, 50}, {2.0f, 50, 30}, {0.5f, 200, 120}, {1.0f, 100, 60}, {NAN, 0, 0}};
  Image src = Ramp(100, 60);
  for (const auto& c : cases) {
    Image dest(image_new(1, 1));
    image_resize(dest.get(), src.get(), c.scale);
    EXPECT_EQ(dest->width, c.w) << c.scale;
    EXPECT_EQ(dest->height, c.h) << c.scale;
    // Rounds up to a multiple of 4: for 83, 86 with its low two bits cleared is 84.
    EXPECT_EQ(dest->stride, (c.w + 3) & ~3) << c.scale;
  }
  Image dest(image_new(83, 50));
  // The destination already has the result's size, so its pixel block must be kept rather than
  // allocated anew.
  float* block = dest->data;
  image_resize(dest.get(), src.get(), 1.2f);
  EXPECT_EQ(dest->data, block);
}

TEST(ImageOpts, HorizontalPassSamplePositions) {
  Image src = Ramp(10, 2);
  Image dest(image_new(0, 0));
  // Output pixel 4 samples the source at 4 * 2.0 = 8, which is 80 + 1 in row 1. The height stays
  // at 2, and the pass itself sizes the empty destination.
  image_resize_horiz(dest.get(), src.get(), 2.0f);
  ASSERT_EQ(dest->width, 5);
  ASSERT_EQ(dest->height, 2);
  EXPECT_EQ(At(dest.get(), 0, 1), 1.0f);   // the first pixel
  EXPECT_EQ(At(dest.get(), 4, 1), 81.0f);  // source position 8.0
}

TEST(ImageOpts, ResizeByHugeFactorExitsWithMessage) {
  Image src = Ramp(4, 4);
  // The statement runs in a child process, so its exit does not end the test program. A width of 4
  // / 1e-30 fits no int and must be caught before any allocation.
  EXPECT_EXIT(
      {
        Image dest(image_new(1, 1));
        image_resize_horiz(dest.get(), src.get(), 1e-30f);
      },
      ::testing::ExitedWithCode(255), "Error: resize_if_needed\\(\\) - not enough memory !");
  // A size that is representable but that no allocator can give (1e9 x 1024
  // floats, 4 TB) fails the same way, with the same message on standard error.
  Image tall = Ramp(4, 1024);
  EXPECT_EXIT(
      {
        Image dest(image_new(1, 1));
        image_resize_horiz(dest.get(), tall.get(), 4e-9f);
      },
      ::testing::ExitedWithCode(255), "Error: resize_if_needed\\(\\) - not enough memory !");
}

TEST(ImageOpts, DecimateAndRotateSmall) {
  Image s = Ramp(7, 5);
  // Odd sides lose their remainder, 7 / 2 = 3 and 5 / 2 = 2. Pixel (2, 1) is 42, the source's (4,
  // 2), so pixels are picked and not averaged.
  Image d(image_resize_test(s.get()));
  EXPECT_EQ(d->width, 3);
  EXPECT_EQ(d->height, 2);
  EXPECT_EQ(At(d.get(), 2, 1), 42.0f);

  Image r = Ramp(3, 2);
  // The bottom-left pixel moves to the top left, which makes this a clockwise turn and swaps width
  // and height.
  Image q(image_rotate(r.get(), 90));
  ASSERT_EQ(q->width, 2);
  ASSERT_EQ(q->height, 3);
  EXPECT_EQ(At(q.get(), 0, 0), 1.0f);  // s(0, 1)
  EXPECT_EQ(At(q.get(), 1, 0), 0.0f);  // s(0, 0)

  // An angle that is not a quarter turn gives an unturned copy with its own pixel block.
  Image c(image_rotate(r.get(), 45));
  EXPECT_NE(c->data, r->data);
  EXPECT_EQ(c->width, 3);
  EXPECT_EQ(At(c.get(), 2, 1), 21.0f);

  // Four quarter turns are the identity, and 90 then 270 too.
  Image t(image_cpy(r.get()));
  // The new image is built before reset deletes the old one, so the source is still alive while it
  // is read.
  for (int k = 0; k < 4; k++) t.reset(image_rotate(t.get(), 90));
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) EXPECT_EQ(At(t.get(), x, y), At(r.get(), x, y));
}

TEST(ImageOpts, NormalizeWithoutPositiveValueKeepsImage) {
  Image img(image_new(3, 1));
  At(img.get(), 0, 0) = -2;
  At(img.get(), 1, 0) = 0;
  At(img.get(), 2, 0) = -1;
  // The largest value here is 0, so scaling by the maximum would divide by zero.
  image_normalize(img.get());
  EXPECT_EQ(At(img.get(), 0, 0), -2.0f);
  EXPECT_EQ(At(img.get(), 2, 0), -1.0f);
}

TEST(ImageOpts, InterpolateNonFiniteFrameGivesZeros) {
  Image img = Ramp(40, 40);
  Image patch(image_new(6, 6));
  float frames[][4] = {{NAN, 0, 0, 1}, {INFINITY, 0, 0, INFINITY}, {1e20f, 0, 0, 1e20f}};
  for (auto& m : frames) {
    EXPECT_EQ(image_interpolate(patch.get(), img.get(), m, 20, 20), 1);
    for (int y = 0; y < 6; y++) {
      for (int x = 0; x < 6; x++) {
        // Pixel (3, 3) is the centre of a 6 x 6 patch, where the offsets are zero. With 1e20 the
        // product is still 0, so the sample falls on (20, 20) inside the image and need not be
        // zero.
        if (x != 3 || y != 3) {
          EXPECT_EQ(At(patch.get(), x, y), 0.0f) << m[0] << " " << x << "," << y;
        }
      }
    }
  }
}

// --- numpy reference (tests/oracles/image_opts_oracle.py) -----------------

std::string RunOracle() {
  // Starting from -1 makes the run count as failed unless a status of 0 is reported. A failure
  // becomes an empty text, which the caller rejects.
  int status = -1;
  std::string text = vimo4_test::run_command(vimo4_test::oracle("image_opts_oracle.py"), &status);
  return status == 0 ? text : "";
}

// Expects width, height and then the pixels row by row, and leaves the stream after the last one.
// Callers must therefore read a record's other fields first.
Image ReadImage(std::istream& in) {
  int w, h;
  in >> w >> h;
  Image img(image_new(w, h));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      double v;
      in >> v;
      At(img.get(), x, y) = static_cast<float>(v);
    }
  return img;
}

// Exact equality: the reference reproduces every single/double step.
void ExpectSame(image_t* got, image_t* want, const std::string& what) {
  ASSERT_EQ(got->width, want->width) << what;
  ASSERT_EQ(got->height, want->height) << what;
  // The counter goes up on each mismatch but stops the messages after three, so a wholly wrong
  // image does not flood the output. NaN never equals itself and would count as a mismatch.
  int bad = 0;
  for (int y = 0; y < want->height; y++)
    for (int x = 0; x < want->width; x++)
      if (At(got, x, y) != At(want, x, y) && bad++ < 3)
        ADD_FAILURE() << what << " at (" << x << "," << y << "): " << At(got, x, y) << " != " << At(want, x, y);
}

TEST(ImageOpts, AgreesWithNumpyReference) {
  const std::string text = RunOracle();
  ASSERT_FALSE(text.empty());
  // Images are kept by name for later records, so an image record must come before those that use
  // it; looking up an unknown name with at() throws.
  std::map<std::string, Image> images;
  std::map<std::string, int> seen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind, name;
    in >> kind >> name;
    seen[kind]++;
    // Cut to 80 characters because a record's line can carry a whole image.
    const std::string what = line.substr(0, 80);
    if (kind == "image") {
      images[name] = ReadImage(in);
      continue;
    }
    image_t* src = images.at(name).get();
    if (kind == "get_value") {
      double x, y, want;
      in >> x >> y >> want;
      EXPECT_EQ(image_get_value(src, (float)x, (float)y), (float)want) << what;
    } else if (kind == "resize" || kind == "horiz" || kind == "vert") {
      double scale;
      in >> scale;
      Image want = ReadImage(in);
      Image got(image_new(2, 2));
      if (kind == "resize") image_resize(got.get(), src, (float)scale);
      if (kind == "horiz") image_resize_horiz(got.get(), src, (float)scale);
      if (kind == "vert") image_resize_vert(got.get(), src, (float)scale);
      ExpectSame(got.get(), want.get(), what);
    } else if (kind == "rotate") {
      int ori;
      in >> ori;
      Image want = ReadImage(in);
      Image got(image_rotate(src, ori));
      ExpectSame(got.get(), want.get(), what);
    } else if (kind == "decimate") {
      int k;
      in >> k;
      Image want = ReadImage(in);
      Image got(k == 2 ? image_resize_test(src) : k == 4 ? image_resize_test_2(src) : image_resize_test_3(src));
      ExpectSame(got.get(), want.get(), what);
    } else if (kind == "interp") {
      int pw, ph;
      double m[4], tx, ty;
      std::string path;
      in >> pw >> ph >> m[0] >> m[1] >> m[2] >> m[3] >> tx >> ty >> path;
      // Counts the path label that the script wrote, in the same map as the record kinds. The
      // minimums at the end thus guard the reference data against losing one of the two paths.
      seen[path]++;
      Image want = ReadImage(in);
      Image got(image_new(pw, ph));
      float mi[4] = {(float)m[0], (float)m[1], (float)m[2], (float)m[3]};
      EXPECT_EQ(image_interpolate(got.get(), src, mi, (float)tx, (float)ty), 1);
      ExpectSame(got.get(), want.get(), what);
    } else if (kind == "normalize") {
      Image want = ReadImage(in);
      // Normalising works in place, so a copy keeps the source unchanged for later records.
      Image got(image_cpy(src));
      image_normalize(got.get());
      ExpectSame(got.get(), want.get(), what);
    } else {
      ADD_FAILURE() << "unknown oracle record: " << what;
    }
  }
  // Both sampling paths of the patch cutter were exercised.
  EXPECT_GE(seen["fast"], 3);
  EXPECT_GE(seen["checked"], 3);
}

// --- faster members against the reference members -----------------------

// What fn leaves in a new image, run with the given members.
Image WithMembers(cpu_members_t members, const std::function<void(image_t*)>& fn) {
  // The call returns the setting it replaces, which is put back after fn so that later tests are
  // not affected.
  const cpu_members_t previous = cpu_members_limit(members);
  Image out(image_new(1, 1));
  fn(out.get());
  cpu_members_limit(previous);
  return out;
}

// Same size and the same bits in every pixel.
void ExpectBits(image_t* got, image_t* want, const std::string& what) {
  // Comparing bytes is stricter than == in one way, as it tells -0 from +0, and looser in another,
  // as identical NaNs pass. Padding beyond the width is left out.
  ASSERT_EQ(got->width, want->width) << what;
  ASSERT_EQ(got->height, want->height) << what;
  for (int y = 0; y < want->height; y++)
    ASSERT_EQ(std::memcmp(&At(got, 0, y), &At(want, 0, y), want->width * sizeof(float)), 0)
        << what << " row " << y;
}

// Pixels are drawn in row order from the caller's generator, so adding or reordering images
// changes the ones that follow. Negative values are included.
Image Noise(int w, int h, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-20.0f, 255.0f);
  Image img(image_new(w, h));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) At(img.get(), x, y) = u(rng);
  return img;
}

TEST(ImageOptsMembers, ResizePassesMatchTheReference) {
  std::mt19937 rng(7);
  // Widths such as 1, 3, 17 and 61 are not multiples of 4 or 8, so code that handles several
  // pixels at once must also finish the leftovers correctly.
  const int sizes[][2] = {{1, 1}, {3, 7}, {17, 5}, {61, 90}, {640, 427}, {1024, 683}};
  const float scales[] = {1.2f, 1.44f, 1.05f, 2.0f, 3.7f, 0.5f, 1.0f};
  for (const auto& sz : sizes) {
    Image src = Noise(sz[0], sz[1], rng);
    for (float scale : scales) {
      const std::string what = std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + " / " +
                               std::to_string(scale);
      for (int pass = 0; pass < 3; pass++) {
        auto run = [&](image_t* out) {
          if (pass == 0) image_resize_horiz(out, src.get(), scale);
          if (pass == 1) image_resize_vert(out, src.get(), scale);
          if (pass == 2) image_resize(out, src.get(), scale);
        };
        Image ref = WithMembers(CPU_MEMBERS_REFERENCE, run);
        Image fast = WithMembers(CPU_MEMBERS_AVX2, run);
        ExpectBits(fast.get(), ref.get(), what + " pass " + std::to_string(pass));
      }
    }
  }
}

// Patches through the fast path and the checked path (centres well inside,
// near and past the borders), in turned, scaled and sheared frames, and
// frames that are not numbers; patch sides that are not a multiple of 4 or
// 8 too.
TEST(ImageOptsMembers, InterpolateMatchesTheReference) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int images[][2] = {{120, 90}, {23, 21}, {333, 64}};
  const int patches[][2] = {{32, 32}, {64, 64}, {13, 6}, {1, 1}, {7, 21}};
  std::vector<std::vector<float>> frames = {{1, 0, 0, 1}, {0.25f, 0, 0, 0.25f}, {NAN, 0, 0, 1},
                                            {1e20f, 0, 0, 1e20f}, {0.8f, -0.3f, 0.1f, 1.9f}};
  for (int k = 0; k < 12; k++) {
    const float a = 6.2831853f * u(rng), s = 0.2f + 2.5f * u(rng), t = 0.5f + u(rng);
    // A rotation by a with scale s, whose second axis is stretched by t. The determinant is s * s
    // * t, so it stays positive and no frame is mirrored; with a = 0 the frame is {s, 0, 0, s *
    // t}.
    frames.push_back({s * std::cos(a), -s * t * std::sin(a), s * std::sin(a), s * t * std::cos(a)});
  }
  int compared = 0;
  for (const auto& im : images) {
    Image img = Noise(im[0], im[1], rng);
    for (const auto& ps : patches)
      for (auto& f : frames)
        for (int c = 0; c < 8; c++) {
          // Centres range from 20 percent before the image to 20 percent past it: -24 to 144 for a
          // width of 120. They are drawn once per round, before sampling, so both runs see the
          // same position.
          const float tx = (1.4f * u(rng) - 0.2f) * im[0], ty = (1.4f * u(rng) - 0.2f) * im[1];
          auto sample = [&](cpu_members_t members) {
            const cpu_members_t previous = cpu_members_limit(members);
            Image patch(image_new(ps[0], ps[1]));
            EXPECT_EQ(image_interpolate(patch.get(), img.get(), f.data(), tx, ty), 1);
            cpu_members_limit(previous);
            return patch;
          };
          Image ref = sample(CPU_MEMBERS_REFERENCE);
          Image fast = sample(CPU_MEMBERS_AVX2);
          ExpectBits(fast.get(), ref.get(),
                     "patch " + std::to_string(ps[0]) + "x" + std::to_string(ps[1]) + " at " +
                         std::to_string(tx) + "," + std::to_string(ty));
          compared++;
        }
  }
  // Three images, five patch sizes, 5 + 12 = 17 frames and eight centres make 2040 rounds, so a
  // change to one of the tables must be matched here.
  EXPECT_EQ(compared, 3 * 5 * 17 * 8);
}

}  // namespace
