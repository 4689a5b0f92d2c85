#include "src/normalizers/grad_ori_multiple.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/descriptors/local_desc.h"
#include "src/tools/mat22.h"
#include "src/tools/quelt_log.h"

namespace {

constexpr int kBins = 64;
constexpr int kPatch = 32;

inline float &at(image_t *img, int x, int y) { return img->data[(size_t)y * img->stride + x]; }

}  // namespace

extern "C" {

angle_list_t *angle_list_new(void) {
  angle_list_t *angles = (angle_list_t *)calloc(1, sizeof(angle_list_t));
  if (angles == nullptr) quelt_log(2, "angle_list_new", __FILE__, __LINE__, "Not enough memory !");
  return angles;
}

void angle_list_append(angle_list_t *angles, float angle) {
  if (angles->size >= angles->alloc_size) {
    int grown = angles->alloc_size == 0 ? 10 : angles->size + angles->size / 2;
    if (grown <= angles->size) grown = angles->size + 1;
    float *data = (float *)realloc(angles->data, (size_t)grown * sizeof(float));
    if (data == nullptr)
      quelt_log(2, "angle_list_append", __FILE__, __LINE__, "Not enough memory !");
    angles->data = data;
    angles->alloc_size = grown;
  }
  angles->data[angles->size++] = angle;
}

void angle_list_delete(angle_list_t *angles) {
  if (angles == nullptr) return;
  free(angles->data);
  free(angles);
}

void compute_hist_angle(image_t *grad, image_t *ori, angle_list_t *angles) {
  float hist[kBins] = {0};
  for (int y = 0; y < grad->height; y++) {
    for (int x = 0; x < grad->width; x++) {
      const float magnitude = at(grad, x, y);
      if (!(magnitude > 1.0f)) continue;
      const float a = at(ori, x, y) + 3.1415926535;
      const float f = a * kBins / 6.2831853072;
      /* f lies in [0, 64] for an angle in -pi..pi, but float(-pi) falls just
       * below -pi and gives f < 0: the histogram is circular, so wrap. */
      if (!(f > -(float)kBins && f < 2.0f * kBins)) continue;
      const float lower = floorf(f);
      const float d = f - lower;
      const int b = (((int)lower % kBins) + kBins) % kBins;
      hist[b] += (1.0f - d) * magnitude;
      hist[(b + 1) % kBins] += d * magnitude;
    }
  }

  for (int pass = 0; pass < 6; pass++) {
    float prev[kBins];
    memcpy(prev, hist, sizeof(hist));
    for (int i = 0; i < kBins; i++)
      hist[i] = (prev[(i + kBins - 1) % kBins] + prev[i] + prev[(i + 1) % kBins]) / 3.0f;
  }

  float max = 0.0f;
  for (int i = 0; i < kBins; i++)
    if (hist[i] > max) max = hist[i];

  for (int i = 0; i < kBins; i++) {
    const float hp = hist[(i + kBins - 1) % kBins], h = hist[i], hn = hist[(i + 1) % kBins];
    if (!(h > hp && h > hn && (double)h / (double)max > 0.8)) continue;
    const float delta = 0.5f * (hp - hn) / (hp - 2.0f * h + hn);
    /* The bin centre (i + 0.5) rather than its start: a half-bin offset that
     * stored codebooks depend on. */
    angle_list_append(angles, (float)((i + 0.5 + delta) * 6.2831853072 * 0.015625 - 3.1415926535));
  }
}

void normalizer_grad_ori_multiple_sampled(local_desc_list_t *desc_list, patch_sampler_t sample,
                                          void *source) {
  const int count = desc_list->size;
  if (count == 0) return;
  image_t *patch = image_new(kPatch, kPatch);
  image_t *dx = image_new(kPatch, kPatch);
  image_t *dy = image_new(kPatch, kPatch);
  image_t *grad = image_new(kPatch, kPatch);
  image_t *ori = image_new(kPatch, kPatch);
  const size_t block = (size_t)dx->stride * kPatch * sizeof(float);
  memset(dx->data, 0, block); /* the borders stay 0 */
  memset(dy->data, 0, block);
  angle_list_t *angles = angle_list_new();

  for (int i = 0; i < count; i++) {
    local_desc_t *d = desc_list->data[i];
    mat22_t m;
    mat22_scalar_mul(m, d->mi, d->scale);
    sample(patch, source, m, d->x, d->y);
    for (int y = 1; y < kPatch - 1; y++)
      for (int x = 1; x < kPatch - 1; x++) {
        at(dx, x, y) = at(patch, x + 1, y) - at(patch, x - 1, y);
        at(dy, x, y) = at(patch, x, y + 1) - at(patch, x, y - 1);
      }
    for (int y = 0; y < kPatch; y++)
      for (int x = 0; x < kPatch; x++) {
        const float gx = at(dx, x, y), gy = at(dy, x, y);
        at(grad, x, y) = sqrtf(gx * gx + gy * gy);
        at(ori, x, y) = (float)atan2((double)gy, (double)gx);
      }

    angles->size = 0;
    compute_hist_angle(grad, ori, angles);
    if (angles->size == 0) continue;
    d->angle = angles->data[0];
    for (int k = 1; k < angles->size; k++) {
      local_desc_t *copy = local_desc_copy(d, true);
      copy->angle = angles->data[k];
      local_desc_list_append(desc_list, copy);
    }
  }

  angle_list_delete(angles);
  image_delete(patch);
  image_delete(dx);
  image_delete(dy);
  image_delete(grad);
  image_delete(ori);
}

void normalizer_grad_ori_multiple(local_desc_list_t *desc_list, image_pyramid_t *pyramid) {
  normalizer_grad_ori_multiple_sampled(desc_list, patch_sampler_pyramid, pyramid);
}

}  // extern "C"
