#include "src/normalizers/grad_ori_multiple.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/images/image_opts.h"
#include "src/tools/cpu_members.h"
#include "tests/src/normalizers/orientation_fixtures.h"

namespace {

const double kPi = 3.14159265358979323846;
const double kBin = 2 * kPi / 64;

// Orientations for which a = o + pi lands exactly on bin k's start (checked
// for these k): all of a pixel's vote goes to one bin.
float bin_start(int k) { return (float)(k * kBin - kPi); }

struct Vote {
  float magnitude, orientation;
};

std::vector<float> hist_angles(const std::vector<Vote>& votes) {
  image_t* grad = image_new(32, 32);
  image_t* ori = image_new(32, 32);
  for (int i = 0; i < 32 * 32; i++) {
    const int x = i % 32, y = i / 32;
    const bool used = i < (int)votes.size();
    grad->data[y * grad->stride + x] = used ? votes[i].magnitude : 0.0f;
    ori->data[y * ori->stride + x] = used ? votes[i].orientation : 0.0f;
  }
  angle_list_t* angles = angle_list_new();
  compute_hist_angle(grad, ori, angles);
  std::vector<float> out(angles->data, angles->data + angles->size);
  angle_list_delete(angles);
  image_delete(grad);
  image_delete(ori);
  return out;
}

double wrap(double a) { return std::remainder(a, 2 * kPi); }

// Peak search worked by hand: equal neighbouring bins are no peak, a second
// peak must pass 0.8 of the highest, peaks come out in bin order (not by
// height), magnitudes of 1 and below do not vote, and orientations of
// exactly +-float(pi) land in bin 0 (the lower one just below -pi wraps).
TEST(OriHistogram, PeaksWorkedByHand) {
  const float pi_f = (float)kPi;
  struct {
    const char* name;
    std::vector<Vote> votes;
    std::vector<double> angles;  // expected
    double tol;
  } cases[] = {
      {"flat: no vote", {{1.0f, 0.3f}, {0.5f, -2.0f}}, {}, 0},
      {"one bin: its centre", {{729, bin_start(32)}}, {kBin / 2}, 1e-6},
      {"equal neighbours: no strict peak", {{729, bin_start(24)}, {729, bin_start(25)}}, {}, 0},
      {"second peak at 85 %: lower bin first",
       {{1000, bin_start(44)}, {850, bin_start(20)}},
       {bin_start(20) + kBin / 2, bin_start(44) + kBin / 2},
       1e-6},
      {"second peak at 75 %: dropped",
       {{1000, bin_start(44)}, {750, bin_start(20)}},
       {bin_start(44) + kBin / 2},
       1e-6},
      {"float(pi) votes into bins 0 and 1", {{729, pi_f}}, {-kPi + kBin / 2}, 1e-6},
      {"-float(pi) wraps to bins 63 and 0", {{729, -pi_f}}, {-kPi + kBin / 2}, 1e-4},
  };
  for (const auto& c : cases) {
    const std::vector<float> got = hist_angles(c.votes);
    ASSERT_EQ(got.size(), c.angles.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], c.angles[i], c.tol) << c.name;
  }
}

// Mixtures of noisy directions against an independent numpy computation of
// the same float and double steps: equal bit for bit.
TEST(OriHistogram, MatchesNumpyReference) {
  FILE* in = popen("/usr/bin/python3 " VIMO_SOURCE_DIR "/tests/oracles/ori_hist_oracle.py", "r");
  ASSERT_NE(in, nullptr);
  char line[1 << 16];
  int cases = 0;
  while (fgets(line, sizeof line, in)) {
    std::string name(line + 5);
    image_t* grad = image_new(32, 32);
    image_t* ori = image_new(32, 32);
    for (image_t* img : {grad, ori})
      for (int i = 0; i < 1024; i++)
        ASSERT_EQ(fscanf(in, "%f", &img->data[(i / 32) * img->stride + i % 32]), 1);
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);  // rest of the image line
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);
    std::vector<float> expected;
    for (char *p = line, *end; (expected.push_back(strtof(p, &end)), end != p); p = end) {
    }
    expected.pop_back();
    angle_list_t* angles = angle_list_new();
    compute_hist_angle(grad, ori, angles);
    ASSERT_EQ(angles->size, (int)expected.size()) << name;
    for (int i = 0; i < angles->size; i++) EXPECT_EQ(angles->data[i], expected[i]) << name;
    angle_list_delete(angles);
    image_delete(grad);
    image_delete(ori);
    cases++;
  }
  EXPECT_EQ(pclose(in), 0);
  EXPECT_EQ(cases, 24);
}

// The vector arctangent against the library's, bit for bit, at every member
// level: gradients of 8-bit and smoothed pixels (whole numbers, halves, and
// arbitrary floats), every magnitude from denormals to the largest float,
// and signed zeros, infinities and NaN.
TEST(OriAtan2, EqualsTheLibraryBitForBit) {
  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> byte(-255, 255);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-140.0f, 127.0f);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  std::vector<float> ys, xs;
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, nan, 1e-45f, -1e-45f, 3.4e38f};
  for (float a : specials)
    for (float b : specials) {
      ys.push_back(a);
      xs.push_back(b);
    }
  const int n = 1 << 20;
  for (int i = 0; i < n; i++) {
    switch (i % 4) {
      case 0:
        ys.push_back((float)byte(rng));
        xs.push_back((float)byte(rng));
        break;
      case 1:
        ys.push_back(0.5f * byte(rng));
        xs.push_back(0.25f * byte(rng));
        break;
      case 2:
        ys.push_back(255.0f * unit(rng));
        xs.push_back(255.0f * unit(rng));
        break;
      default:
        ys.push_back(unit(rng) * std::exp2(exponent(rng)));
        xs.push_back(unit(rng) * std::exp2(exponent(rng)));
    }
  }
  const int total = (int)ys.size();
  std::vector<float> want(total);
  for (int i = 0; i < total; i++) want[i] = (float)std::atan2((double)ys[i], (double)xs[i]);
  for (cpu_members_t members : {CPU_MEMBERS_REFERENCE, CPU_MEMBERS_SSE2, CPU_MEMBERS_AVX2}) {
    const cpu_members_t previous = cpu_members_limit(members);
    std::vector<float> got(total);
    atan2_to_float(got.data(), ys.data(), xs.data(), total);
    cpu_members_limit(previous);
    int bad = 0;
    for (int i = 0; i < total && bad < 5; i++)
      if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
        ADD_FAILURE() << "members " << members << ": atan2(" << ys[i] << ", " << xs[i]
                      << ") = " << got[i] << ", want " << want[i];
        bad++;
      }
  }
}

// Random patches whose content depends on the point's x: smooth blobs with
// noise of several strengths (from patches where almost no pixel votes to
// patches where all do), NaN pixels, and leftward ramps between rows of +0
// and -0 whose orientations are exactly -pi and +pi (the wrapped bin).
int noise_sampler(image_t* patch, void*, float*, float tx, float) {
  if ((int)tx % 13 == 3) {
    for (int y = 0; y < patch->height; y++)
      for (int x = 0; x < patch->width; x++)
        patch->data[y * patch->stride + x] =
            y % 2 ? 200.0f - 7.0f * x : (y % 4 == 2 ? -0.0f : 0.0f);
    return 1;
  }
  std::mt19937 rng((unsigned)tx);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const float strength = (float)((int)tx % 7) * 3.0f, cx = 32 * u(rng), cy = 32 * u(rng);
  for (int y = 0; y < patch->height; y++)
    for (int x = 0; x < patch->width; x++)
      patch->data[y * patch->stride + x] =
          40.0f * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 90.0f) +
          strength * u(rng);
  if ((int)tx % 11 == 5) patch->data[7 * patch->stride + 9] = std::nanf("");
  return 1;
}

// The faster members (voters only, vector magnitudes and arctangents) give
// every point, and every copy for a second orientation, the same angle.
TEST(OriMultiple, FasterMembersGiveTheSameAngles) {
  std::vector<float> angles[2];
  for (int level = 0; level < 2; level++) {
    const cpu_members_t previous =
        cpu_members_limit(level == 0 ? CPU_MEMBERS_REFERENCE : CPU_MEMBERS_AVX2);
    local_desc_list_t* list = local_desc_list_new();
    for (int i = 0; i < 300; i++) {
      local_desc_t* d = local_desc_new(true);
      d->x = (float)i;
      local_desc_list_append(list, d);
    }
    normalizer_grad_ori_multiple_sampled(list, noise_sampler, nullptr);
    for (int i = 0; i < list->size; i++) angles[level].push_back(list->data[i]->angle);
    local_desc_list_delete(list);
    cpu_members_limit(previous);
  }
  ASSERT_EQ(angles[0].size(), angles[1].size());
  EXPECT_GT(angles[0].size(), 300u);  // some second orientations
  EXPECT_EQ(std::memcmp(angles[0].data(), angles[1].data(), angles[0].size() * sizeof(float)), 0);
}

TEST(OriHistogram, AngleListGrowsFromTenByHalves) {
  angle_list_t* a = angle_list_new();
  EXPECT_EQ(a->alloc_size, 0);
  EXPECT_EQ(a->data, nullptr);
  const int sizes[][2] = {{1, 10}, {10, 10}, {11, 15}, {16, 22}};
  int n = 0;
  for (const auto& s : sizes) {
    while (n < s[0]) angle_list_append(a, (float)n++);
    EXPECT_EQ(a->alloc_size, s[1]) << s[0];
  }
  for (int i = 0; i < n; i++) EXPECT_EQ(a->data[i], (float)i);
  angle_list_delete(a);
}

// A patch brightening evenly to the right votes only into bin 32: after
// smoothing bins 31 and 33 are equal (up to the rounding of the sums) and the
// angle is pi/64.
TEST(OriMultiple, RightwardRampGivesHalfABin) {
  local_desc_list_t* list = local_desc_list_new();
  local_desc_list_append(list, local_desc_new(true));
  normalizer_grad_ori_multiple_sampled(list, fill_patch, (void*)&kRampRight);
  ASSERT_EQ(list->size, 1);
  EXPECT_NEAR(list->data[0]->angle, kPi / 64, 1e-6);
  local_desc_list_delete(list);
}

// A linear ramp of direction theta sampled from an image: the angle is
// theta plus the half-bin offset, within a small part of a bin.
TEST(OriMultiple, RampDirectionGivesItsAngle) {
  for (double theta : {0.0, 0.3, 1.0, 2.0, -2.5, 3.1, -1.2}) {
    image_t* img = ramp_image(200, 200, theta, 3.0);
    local_desc_list_t* list = local_desc_list_new();
    local_desc_t* d = local_desc_new(true);
    d->x = 100;
    d->y = 100;
    d->scale = 1.5f;
    local_desc_list_append(list, d);
    normalizer_grad_ori_multiple_sampled(list, sample_image, img);
    ASSERT_EQ(list->size, 1) << theta;
    EXPECT_NEAR(wrap(list->data[0]->angle - (theta + kPi / 64)), 0.0, 0.1 * kBin) << theta;
    local_desc_list_delete(list);
    image_delete(img);
  }
}

// Through the pyramid entry: points of several scales, each on its own
// pyramid level, see the same ramp direction.
TEST(OriMultiple, PyramidEntryFollowsTheRampAtEveryScale) {
  for (double theta : {0.0, 1.0, -2.5}) {
    RampPyramid r(theta, {1.0f, 2.0f, 3.5f});
    normalizer_grad_ori_multiple(r.list, r.pyramid);
    ASSERT_EQ(r.list->size, 3);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(wrap(r.list->data[i]->angle - (theta + kPi / 64)), 0.0, 0.1 * kBin)
          << theta << " point " << i;
  }
}

// The same textured scene turned by alpha about the point: every angle of
// the turned scene is an angle of the upright one plus alpha.
TEST(OriMultiple, TurnedSceneTurnsTheAngles) {
  for (double alpha : {0.5, -1.3, 2.8}) {
    std::vector<float> angles[2];
    for (int turned = 0; turned < 2; turned++) {
      image_t* img = texture_image(160, 160, 80, 80, turned ? alpha : 0.0);
      local_desc_list_t* list = local_desc_list_new();
      local_desc_t* d = local_desc_new(true);
      d->x = 80;
      d->y = 80;
      d->scale = 1.0f;
      local_desc_list_append(list, d);
      normalizer_grad_ori_multiple_sampled(list, sample_image, img);
      for (int i = 0; i < list->size; i++) angles[turned].push_back(list->data[i]->angle);
      local_desc_list_delete(list);
      image_delete(img);
    }
    ASSERT_FALSE(angles[0].empty());
    ASSERT_EQ(angles[0].size(), angles[1].size()) << alpha;
    for (float b : angles[1]) {
      double best = 10;
      for (float a : angles[0]) best = std::min(best, std::fabs(wrap(b - a - alpha)));
      EXPECT_LT(best, 0.3 * kBin) << "alpha " << alpha << " angle " << b;
    }
  }
}

// Points are processed once each in list order; a point with two peaks gets
// the lower bin's angle and one copy (vector included) at the end of the
// list; a flat point keeps its angle. The list starts with a single slot, so
// the copy must grow it.
TEST(OriMultiple, SecondPeaksBecomeCopiesAtTheEnd) {
  local_desc_list_t* list = local_desc_list_new();
  const Pattern* patterns[3] = {&kRampRight, &kTwoDirections, &kFlat};
  for (int i = 0; i < 3; i++) {
    local_desc_t* d = local_desc_new(true);
    d->x = (float)i;
    d->angle = 0.25f;
    d->cornerness = 10.0f + i;
    for (int k = 0; k < 128; k++) d->desc[k] = (float)(i * 1000 + k);
    local_desc_list_append(list, d);
  }
  // Trim the array to exactly its records, as a selector keeping them all does.
  list->data = (local_desc_t**)realloc(list->data, 3 * sizeof(local_desc_t*));
  list->alloc_size = 3;
  PatternSampler sampler{patterns, 0};
  normalizer_grad_ori_multiple_sampled(list, pattern_sampler, &sampler);
  EXPECT_EQ(sampler.calls, 3);
  ASSERT_EQ(list->size, 4);
  EXPECT_NEAR(list->data[0]->angle, kPi / 64, 1e-6);
  const float first = list->data[1]->angle, second = list->data[3]->angle;
  EXPECT_NEAR(first, kPi / 64, 0.1 * kBin);             // rightward half: bin 32
  EXPECT_NEAR(second, kPi / 2 + kPi / 64, 0.1 * kBin);  // downward half: bin 48
  EXPECT_EQ(list->data[2]->angle, 0.25f);
  local_desc_t* copy = list->data[3];
  EXPECT_EQ(copy->x, 1.0f);
  EXPECT_EQ(copy->cornerness, 11.0f);
  ASSERT_NE(copy->desc, nullptr);
  EXPECT_EQ(copy->desc[127], 1127.0f);
  EXPECT_NE(copy, list->data[1]);
  local_desc_list_delete(list);
}

// A list trimmed to a single slot (a selector keeping one point) must still
// grow for the copy.
TEST(OriMultiple, SingleSlotListGrowsForTheCopy) {
  local_desc_list_t* list = local_desc_list_new();
  local_desc_list_append(list, local_desc_new(true));
  list->data = (local_desc_t**)realloc(list->data, sizeof(local_desc_t*));
  list->alloc_size = 1;
  normalizer_grad_ori_multiple_sampled(list, fill_patch, (void*)&kTwoDirections);
  ASSERT_EQ(list->size, 2);
  EXPECT_GE(list->alloc_size, 2);
  EXPECT_NEAR(list->data[1]->angle, kPi / 2 + kPi / 64, 0.1 * kBin);
  local_desc_list_delete(list);
}

}  // namespace
