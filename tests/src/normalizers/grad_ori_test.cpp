#include "src/normalizers/grad_ori.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"
#include "tests/src/normalizers/orientation_fixtures.h"

namespace {

const double kPi = 3.14159265358979323846;

double wrap(double a) { return std::remainder(a, 2 * kPi); }

local_desc_list_t* one_point(float x, float y, float scale) {
  local_desc_list_t* list = local_desc_list_new();
  local_desc_t* d = local_desc_new(true);
  d->x = x;
  d->y = y;
  d->scale = scale;
  local_desc_list_append(list, d);
  return list;
}

// The derivative tables weigh offset u by -u/s^2: a patch brightening to the
// right has a negative x-sum and gets an angle of magnitude pi.
TEST(OriSingle, RightwardRampGivesPi) {
  local_desc_list_t* list = one_point(0, 0, 1);
  normalizer_grad_ori_sampled(list, fill_patch, (void*)&kRampRight);
  EXPECT_NEAR(std::fabs(list->data[0]->angle), kPi, 1e-6);
  local_desc_list_delete(list);
}

// A linear ramp of direction theta: the angle is theta + pi.
TEST(OriSingle, RampDirectionGivesItsAnglePlusPi) {
  for (double theta : {0.0, 0.3, 1.0, 2.0, -2.5, 3.1, -1.2}) {
    image_t* img = ramp_image(120, 120, theta, 3.0);
    local_desc_list_t* list = one_point(60, 60, 2.0f);
    normalizer_grad_ori_sampled(list, sample_image, img);
    EXPECT_NEAR(wrap(list->data[0]->angle - (theta + kPi)), 0.0, 1e-4) << theta;
    local_desc_list_delete(list);
    image_delete(img);
  }
}

// Through the pyramid entry: points of several scales, each on its own
// pyramid level, see the same ramp direction.
TEST(OriSingle, PyramidEntryFollowsTheRampAtEveryScale) {
  for (double theta : {0.0, 1.0, -2.5}) {
    RampPyramid r(theta, {1.0f, 2.0f, 3.5f});
    normalizer_grad_ori(r.list, r.pyramid);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(wrap(r.list->data[i]->angle - (theta + kPi)), 0.0, 1e-3)
          << theta << " point " << i;
  }
}

// The same textured scene turned by alpha about the point: the angle turns
// by alpha (within what the square derivative window allows). The point's shape and scale set the
// frame: a point whose frame is turned with the scene sees the same patch and keeps its angle.
TEST(OriSingle, TurnedSceneTurnsTheAngle) {
  image_t* upright = texture_image(120, 120, 60, 60, 0.0);
  local_desc_list_t* ref = one_point(60, 60, 1.5f);
  normalizer_grad_ori_sampled(ref, sample_image, upright);
  const double a0 = ref->data[0]->angle;
  for (double alpha : {0.5, -1.3, 2.8}) {
    image_t* img = texture_image(120, 120, 60, 60, alpha);
    local_desc_list_t* list = one_point(60, 60, 1.5f);
    normalizer_grad_ori_sampled(list, sample_image, img);
    EXPECT_NEAR(wrap(list->data[0]->angle - a0 - alpha), 0.0, 0.03) << alpha;

    local_desc_t* d = list->data[0];
    d->mi[0] = d->mi[3] = (float)std::cos(alpha);
    d->mi[1] = (float)-std::sin(alpha);
    d->mi[2] = (float)std::sin(alpha);
    normalizer_grad_ori_sampled(list, sample_image, img);
    EXPECT_NEAR(wrap(d->angle - a0), 0.0, 0.01) << alpha;
    local_desc_list_delete(list);
    image_delete(img);
  }
  local_desc_list_delete(ref);
  image_delete(upright);
}

// Every point gets the angle of its own patch: 2 min(x, y) slopes along the
// diagonal at the centre, so its angle is -3 pi / 4 (pi away from pi / 4).
TEST(OriSingle, EveryPointGetsItsOwnAngle) {
  local_desc_list_t* list = local_desc_list_new();
  const Pattern* patterns[3] = {&kRampRight, &kTwoDirections, &kRampRight};
  for (int i = 0; i < 3; i++) {
    local_desc_t* d = local_desc_new(false);
    d->x = (float)i;
    d->angle = 0.5f;
    local_desc_list_append(list, d);
  }
  PatternSampler sampler{patterns, 0};
  normalizer_grad_ori_sampled(list, pattern_sampler, &sampler);
  EXPECT_EQ(sampler.calls, 3);
  ASSERT_EQ(list->size, 3);
  EXPECT_NEAR(std::fabs(list->data[0]->angle), kPi, 1e-6);
  EXPECT_NEAR(list->data[1]->angle, -3 * kPi / 4, 1e-5);
  EXPECT_NEAR(std::fabs(list->data[2]->angle), kPi, 1e-6);
  local_desc_list_delete(list);
}

}  // namespace
