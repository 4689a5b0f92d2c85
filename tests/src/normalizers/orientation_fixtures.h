// Patches and images shared by the orientation normaliser tests.
#ifndef TESTS_NORMALIZERS_ORIENTATION_FIXTURES_H
#define TESTS_NORMALIZERS_ORIENTATION_FIXTURES_H

#include <cmath>
#include <initializer_list>

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"

#include "src/images/image.h"
#include "src/images/image_opts.h"
#include "src/images/image_pyramid.h"

namespace {

// Patch contents written straight into the patch, whatever the frame.
enum class Pattern { kRampRight, kTwoDirections, kFlat };
const Pattern kRampRight = Pattern::kRampRight;
// 2 min(x, y): gradient to the right above the diagonal, downwards below it.
const Pattern kTwoDirections = Pattern::kTwoDirections;
const Pattern kFlat = Pattern::kFlat;

void fill(image_t* patch, Pattern pattern) {
  for (int y = 0; y < patch->height; y++)
    for (int x = 0; x < patch->width; x++) {
      float v = 7.0f;
      if (pattern == Pattern::kRampRight) v = 2.0f * x;
      if (pattern == Pattern::kTwoDirections) v = 2.0f * std::min(x, y);
      patch->data[y * patch->stride + x] = v;
    }
}

int fill_patch(image_t* patch, void* source, float*, float, float) {
  fill(patch, *static_cast<const Pattern*>(source));
  return 1;
}

// Picks the pattern by the point's x (0, 1, 2, ...) and counts the calls.
struct PatternSampler {
  const Pattern** patterns;
  int calls;
};

int pattern_sampler(image_t* patch, void* source, float*, float tx, float) {
  auto* s = static_cast<PatternSampler*>(source);
  s->calls++;
  fill(patch, *s->patterns[(int)tx]);
  return 1;
}

// Samples a single image (a pyramid of one level).
int sample_image(image_t* patch, void* source, float* mi, float tx, float ty) {
  return image_interpolate(patch, static_cast<image_t*>(source), mi, tx, ty);
}

// 1000 + slope (cos(theta) x + sin(theta) y): its gradient points along theta
// (y downwards).
image_t* ramp_image(int w, int h, double theta, double slope) {
  image_t* img = image_new(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      img->data[y * img->stride + x] =
          (float)(1000.0 + slope * (std::cos(theta) * x + std::sin(theta) * y));
  return img;
}

// A blurred edge with a small bump beside it, turned by alpha about (cx, cy).
image_t* texture_image(int w, int h, double cx, double cy, double alpha) {
  image_t* img = image_new(w, h);
  const double c = std::cos(alpha), s = std::sin(alpha);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // Back into the upright scene.
      const double u = c * (x - cx) + s * (y - cy), v = -s * (x - cx) + c * (y - cy);
      const double edge = 100.0 * std::tanh((0.8 * u + 0.6 * v) / 6.0);
      const double bump = 25.0 * std::exp(-((u - 4) * (u - 4) + (v + 6) * (v + 6)) / 18.0);
      img->data[y * img->stride + x] = (float)(128.0 + edge + bump);
    }
  return img;
}

// A pyramid (factor 1.2, levels down to 20 pixels) of a ramp of direction
// theta and one point per scale at its centre.
struct RampPyramid {
  image_pyramid_t* pyramid;
  local_desc_list_t* list;
  RampPyramid(double theta, std::initializer_list<float> scales) {
    image_t* img = ramp_image(240, 240, theta, 3.0);
    pyramid = image_pyramid_build(img, 1.2f, 20, 0);
    image_delete(img);
    list = local_desc_list_new();
    for (float s : scales) {
      local_desc_t* d = local_desc_new(true);
      d->x = 120;
      d->y = 120;
      d->scale = s;
      local_desc_list_append(list, d);
    }
  }
  ~RampPyramid() {
    local_desc_list_delete(list);
    image_pyramid_delete(pyramid);
  }
};

}  // namespace

#endif
