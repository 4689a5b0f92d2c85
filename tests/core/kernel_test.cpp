// The kernel's pure steps: input scaling, the search-validity rule and the
// upload digest.
#include "core/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/images/image.h"
#include "src/ivf/ivf_query.h"
#include "tests/support/engine_fixture.h"

namespace vimo4 {
namespace {

// A w x h image whose pixel (x, y) is x + 1000 y (exact in float for the
// sizes used), so that the origin of every scaled pixel can be told.
image_t* coordinateImage(int w, int h) {
  image_t* image = image_new(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) image->data[y * image->stride + x] = (float)(x + 1000 * y);
  return image;
}

std::vector<float> pixels(const image_t* image) {
  std::vector<float> out;
  for (int y = 0; y < image->height; y++)
    out.insert(out.end(), image->data + y * image->stride, image->data + y * image->stride + image->width);
  return out;
}

// The size image_resize gives for a width over maxWidth, worked out by numpy
// in single precision.
std::pair<int, int> oracleResizedSize(int w, int h, int maxWidth) {
  int status = -1;
  std::string out = vimo4_test::run_command(
      "/usr/bin/python3 -c \"import numpy as np; f=np.float32; r=f(" + std::to_string(w) + ")/f(" +
          std::to_string(maxWidth) + "); print(int(f(" + std::to_string(w) + ")/r+f(0.5)), int(f(" +
          std::to_string(h) + ")/r+f(0.5)))\"",
      &status);
  int ow = -1, oh = -1;
  if (status == 0) sscanf(out.c_str(), "%d %d", &ow, &oh);
  return {ow, oh};
}

TEST(KernelInputScale, SizesAndSampling) {
  const std::pair<int, int> odd = oracleResizedSize(1601, 1203, 640);
  ASSERT_GT(odd.first, 0);
  const struct {
    int w, h, scale, maxWidth;
    int ew, eh;  // expected size
    bool same;   // the caller's image is used as it is
  } cases[] = {
      {1600, 1200, 1, 640, 640, 480, false},
      {1601, 1203, 1, 640, odd.first, odd.second, false},
      {640, 480, 1, 640, 640, 480, true},
      {1600, 1200, 1, 0, 1600, 1200, true},
      {1600, 1200, 1, -5, 1600, 1200, true},
      {1001, 999, 4, 640, 250, 249, false},  // decimation ignores the width limit
      {7, 5, 2, 0, 3, 2, false},
      {15, 15, 8, 0, 1, 1, false},
      {64, 48, 3, 0, 64, 48, true},  // not a valid scale: left as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " scale " + std::to_string(c.scale) +
                 " max " + std::to_string(c.maxWidth));
    image_t* image = coordinateImage(c.w, c.h);
    const std::vector<float> before = pixels(image);
    quelt_timing_t timing{};
    testing::internal::CaptureStderr();
    image_t* scaled = Kernel::scaleInput(image, c.scale, c.maxWidth, &timing);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(scaled == image, c.same);
    EXPECT_EQ(scaled->width, c.ew);
    EXPECT_EQ(scaled->height, c.eh);
    EXPECT_EQ(pixels(image), before);
    if (c.scale == 2 || c.scale == 4 || c.scale == 8) {
      // Every n-th pixel of every n-th row.
      for (int y = 0; y < scaled->height; y++)
        for (int x = 0; x < scaled->width; x++)
          ASSERT_EQ(scaled->data[y * scaled->stride + x], (float)(c.scale * x + 1000 * c.scale * y));
      EXPECT_GE(timing.resize, 0.0f);
    } else {
      EXPECT_EQ(timing.resize, 0.0f);  // the width limit is not timed
    }
    if (c.scale == 3) {
      EXPECT_NE(log.find("Input scale not valid !"), std::string::npos) << log;
    }
    if (scaled != image) image_delete(scaled);
    image_delete(image);
  }
  EXPECT_EQ(Kernel::scaleInput(nullptr, 1, 640, nullptr), nullptr);
}

ivf_result_list_t* resultsWithScores(const std::vector<float>& scores, int valid) {
  ivf_result_list_t* list = ivf_result_list_new();
  for (size_t i = 0; i < scores.size(); i++)
    ivf_result_list_append(list, ivf_result_new((int)i, "id", "summary", scores[i], 0, 0));
  list->is_result_valid = valid;
  return list;
}

TEST(KernelValidityRule, Table) {
  const struct {
    std::vector<float> scores;
    int validBefore;
    int validAfter;
  } cases[] = {
      {{12, 2, 2}, 1, 1},    // mean 2, times 6 is 12: not above the first
      {{11, 2, 2}, 1, 0},    // 12 > 11
      {{12.5f, 3, 1}, 1, 1},
      {{7, 1, 1, 1, 2}, 1, 0},  // mean 1.25, times 6 is 7.5
      {{5}, 1, 1},           // one result: never changed
      {{5}, 0, 0},
      {{}, 1, 1},
      {{12, 2, 2}, 0, 0},    // an invalid list stays invalid
  };
  for (const auto& c : cases) {
    ivf_result_list_t* list = resultsWithScores(c.scores, c.validBefore);
    Kernel::applyValidityRule(list, 6.0f);
    EXPECT_EQ(list->is_result_valid, c.validAfter) << testing::PrintToString(c.scores);
    ivf_result_list_delete(list);
  }
  Kernel::applyValidityRule(nullptr, 6.0f);
}

TEST(KernelDigest, MatchesOpenSslCommandAndGeneratorSums) {
  const auto sums = vimo4_test::fixtureMd5s();
  for (const std::string name : {"scene1.jpg", "scene3.tif", "truncated.jpg"}) {
    const std::string hex = vimo4_test::md5OfFile(vimo4_test::fixtureImagePath(name));
    ASSERT_EQ(hex.size(), 32u) << name;
    EXPECT_EQ(hex, sums.at(name)) << name;
    const std::string bytes = vimo4_test::readFixtureBytes(name);
    unsigned char* digest = Kernel::md5Digest((const unsigned char*)bytes.data(), bytes.size());
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(digest, digest + 16), vimo4_test::md5Bytes(hex)) << name;
    free(digest);
  }
  // RFC 1321's digest of the empty message.
  unsigned char* digest = Kernel::md5Digest(nullptr, 0);
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(digest, digest + 16),
            vimo4_test::md5Bytes("d41d8cd98f00b204e9800998ecf8427e"));
  free(digest);
}

}  // namespace
}  // namespace vimo4
