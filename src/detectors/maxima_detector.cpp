#include "src/detectors/maxima_detector.h"

#include <math.h>

#include <emmintrin.h>

#include "src/images/image_opts.h"
#include "src/tools/cpu_members.h"

/* Pixel (x, y) of img. */
static inline float px(const image_t *img, int x, int y) {
  return img->data[(size_t)y * (size_t)img->stride + (size_t)x];
}

/* True when (x, y), with all eight neighbours inside img, is strictly
 * greater than each of them (false for NaN and for any tie). */
static bool strict_max_3x3(const image_t *img, int x, int y) {
  const float *above = img->data + (size_t)(y - 1) * (size_t)img->stride;
  const float *row = above + img->stride;
  const float *below = row + img->stride;
  const float v = row[x];
  return v > above[x - 1] && v > above[x] && v > above[x + 1] && v > row[x - 1] &&
         v > row[x + 1] && v > below[x - 1] && v > below[x] && v > below[x + 1];
}

/* The first x in [x, end) with row[x] > threshold (end when none), four
 * columns per step: the comparison of the scan loops, most of whose pixels
 * fail it. */
static int next_above(const float *row, int x, int end, float threshold) {
  const __m128 t = _mm_set1_ps(threshold);
  for (; x + 4 <= end; x += 4) {
    const int mask = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row + x), t));
    if (mask != 0) return x + __builtin_ctz(mask);
  }
  for (; x < end; x++)
    if (row[x] > threshold) return x;
  return end;
}

static image_t *level_of(image_pyramid_t *pyramid, int l) { return pyramid->images->data[l]; }

/* Appends a new record (with a vector of zeros) at (x, y) with the given
 * scale and response, found in an image the size of ref. */
static void append_record(local_desc_list_t *list, const image_t *ref, float x, float y,
                          float scale, float cornerness) {
  local_desc_t *d = local_desc_new(true);
  d->image_w = ref->width;
  d->image_h = ref->height;
  d->x = x;
  d->y = y;
  d->scale = scale;
  d->cornerness = cornerness;
  local_desc_list_append(list, d);
}

/* Appends, at scale 1, the strict 3x3 maxima above threshold of img that lie
 * at least border pixels inside it, in row then column order; ref gives the
 * records' image size. */
static void append_strict_maxima(local_desc_list_t *list, const image_t *img,
                                 const image_t *ref, float threshold, int border) {
  for (int y = border; y <= img->height - 1 - border; y++)
    for (int x = border; x <= img->width - 1 - border; x++) {
      const float v = px(img, x, y);
      if (v > threshold && strict_max_3x3(img, x, y))
        append_record(list, ref, (float)x, (float)y, 1.0f, v);
    }
}

/* The image size of the records of a search: level 0 of the scale pyramid
 * (of the space pyramid when the scale pyramid has no level). */
static const image_t *reference_level(image_pyramid_t *scale_pyramid,
                                      image_pyramid_t *space_pyramid) {
  return scale_pyramid->images->size > 0 ? level_of(scale_pyramid, 0)
                                         : level_of(space_pyramid, 0);
}

/* The levels of the multi-level searches: as many as both pyramids have. */
static int common_levels(image_pyramid_t *scale_pyramid, image_pyramid_t *space_pyramid) {
  const int a = scale_pyramid->images->size, b = space_pyramid->images->size;
  return a < b ? a : b;
}

static bool same_size(const image_t *a, const image_t *b) {
  return a->width == b->width && a->height == b->height && a->stride == b->stride;
}

/* sf^l worked in double, kept in single precision. */
static float level_scale(float scale_factor, int l) {
  return (float)pow((double)scale_factor, (double)l);
}

void maxima_detector_old(local_desc_list_t *desc_list, image_pyramid_t *scale_pyramid,
                         image_pyramid_t *space_pyramid, float pos_threshold,
                         float scale_threshold) {
  if (space_pyramid->images->size == 1) {
    append_strict_maxima(desc_list, level_of(space_pyramid, 0),
                         reference_level(scale_pyramid, space_pyramid), pos_threshold, 8);
    return;
  }
  if (scale_pyramid->images->size < 3) return;
  const image_t *ref = level_of(scale_pyramid, 0);
  const float sf = scale_pyramid->scale_factor;
  const int n = common_levels(scale_pyramid, space_pyramid);
  for (int l = 1; l <= n - 2; l++) {
    const image_t *space = level_of(space_pyramid, l);
    image_t *scale = level_of(scale_pyramid, l);
    image_t *finer = level_of(scale_pyramid, l - 1);
    image_t *coarser = level_of(scale_pyramid, l + 1);
    const int w = space->width, h = space->height;
    if (w <= 16 || h <= 16 || !same_size(space, scale)) continue;
    const float k = level_scale(sf, l);
    const bool fast = cpu_members() >= CPU_MEMBERS_SSE2;
    for (int y = 8; y <= h - 9; y++)
      for (int x = 8; x <= w - 9; x++) {
        /* The faster members skip straight to the next pixel above the
         * threshold; the others fail the test below anyway. */
        if (fast) {
          x = next_above(space->data + (size_t)y * (size_t)space->stride, x, w - 8, pos_threshold);
          if (x > w - 9) break;
        }
        const float v = px(space, x, y);
        if (!(v > pos_threshold)) continue;
        const float s = px(scale, x, y);
        if (!(s > scale_threshold)) continue;
        if (!strict_max_3x3(space, x, y)) continue;
        if (!greater_than_interp(s, finer, (float)x * sf, (float)y * sf)) continue;
        if (!greater_than_interp(s, coarser, (float)x / sf, (float)y / sf)) continue;
        append_record(desc_list, ref, (float)x * k, (float)y * k, k, v);
      }
  }
}

void maxima_detector(local_desc_list_t *desc_list, image_pyramid_t *scale_pyramid,
                     image_pyramid_t *space_pyramid, float pos_threshold,
                     float scale_threshold) {
  (void)scale_threshold; /* the scale search has its own fixed limit */
  if (space_pyramid->images->size == 1) {
    append_strict_maxima(desc_list, level_of(space_pyramid, 0),
                         reference_level(scale_pyramid, space_pyramid), pos_threshold, 1);
    return;
  }
  if (scale_pyramid->images->size < 3) return;
  const image_t *ref = level_of(scale_pyramid, 0);
  const float sf = scale_pyramid->scale_factor;
  const int n = common_levels(scale_pyramid, space_pyramid);
  for (int l = 1; l <= n - 2; l++) {
    const image_t *space = level_of(space_pyramid, l);
    const int w = space->width, h = space->height;
    if (w <= 4 || h <= 4) continue;
    const float k = level_scale(sf, l);
    for (int y = 2; y <= h - 3; y++)
      for (int x = 2; x <= w - 3; x++) {
        const float v = px(space, x, y);
        if (!(v > pos_threshold && px(space, x - 1, y) > pos_threshold &&
              px(space, x + 1, y) > pos_threshold && px(space, x, y - 1) > pos_threshold &&
              px(space, x, y + 1) > pos_threshold))
          continue;
        if (!strict_max_3x3(space, x, y)) continue;
        const float fx = (float)x * k, fy = (float)y * k;
        float sc;
        int extr;
        if (get_lap_max(scale_pyramid, l, 2, 7, fx, fy, &sc, &extr) > 0)
          append_record(desc_list, ref, truncf(fx), truncf(fy), sc, v);
      }
  }
}

int get_lap_max(image_pyramid_t *pyramid, int level, int min_level, int max_level, float x,
                float y, float *sc, int *extr) {
  enum { MAX_SAMPLES = 100 };
  float L[MAX_SAMPLES];
  const float sf = pyramid->scale_factor;
  const int levels = pyramid->images->size;
  const long end = (long)level + (long)max_level; /* first level not sampled */
  int ns = 0;
  float f = 1.0f;
  for (int i = 0; i < levels && i < end && ns < MAX_SAMPLES; i++) {
    image_t *img = level_of(pyramid, i);
    const float lx = x / f, ly = y / f;
    if (!(lx > 3.0f && lx < (float)(img->width - 3) && ly > 3.0f &&
          ly < (float)(img->height - 3)))
      break;
    L[ns++] = image_get_value(img, lx, ly);
    f *= sf;
  }
  long j = (long)level - (long)min_level;
  if (j < 2) j = 2;
  for (; j < end && j < ns - 2; j++) {
    const float a2 = L[j - 2], a1 = L[j - 1], b = L[j], c1 = L[j + 1], c2 = L[j + 2];
    if (b > 5.0f && a2 < a1 && a1 < b && b > c1 && c1 > c2) {
      *sc = erp_scale(a1, b, c1, (int)j, sf);
      *extr = 1;
      return (int)j;
    }
    if (b < -5.0f && a2 > a1 && a1 > b && b < c1 && c1 < c2) {
      *sc = erp_scale(a1, b, c1, (int)j, sf);
      *extr = -1;
      return (int)j;
    }
  }
  *sc = 0.0f;
  *extr = -2;
  return -1;
}

float erp_peak(float a, float b, float c) {
  const double da = a, db = b, dc = c;
  return (float)(0.5 * (da - dc) / (da - 2.0 * db + dc));
}

float erp_scale(float a, float b, float c, int i, float scale_factor) {
  const float s0 = level_scale(scale_factor, i - 1);
  const float s1 = level_scale(scale_factor, i);
  const float s2 = level_scale(scale_factor, i + 1);
  const float d = erp_peak(a, b, c);
  if (d > 0.0f) return s1 + d * (s2 - s1);
  return s1 + d * (s1 - s0);
}

int greater_than_interp(float val, image_t *img, float x, float y) {
  /* The callers' borders keep the sample inside with room for the right and
   * lower neighbours for moderate scale factors; elsewhere (last row or
   * column, outside, not a number) take the edge rules of image_get_value. */
  if (!(x >= 0.0f && y >= 0.0f && (double)x < (double)(img->width - 1) &&
        (double)y < (double)(img->height - 1)))
    return val > image_get_value(img, x, y);
  const int ix = (int)x, iy = (int)y;
  const double dx = (double)(x - (float)ix), dy = (double)(y - (float)iy);
  const float v = (float)((1.0 - dy) * (px(img, ix, iy) * (1.0 - dx) + px(img, ix + 1, iy) * dx) +
                          dy * (px(img, ix, iy + 1) * (1.0 - dx) + px(img, ix + 1, iy + 1) * dx));
  return val > v;
}

local_desc_list_t *image_maxima_detector(image_t *src, float threshold) {
  local_desc_list_t *list = local_desc_list_new();
  append_strict_maxima(list, src, src, threshold, 1);
  return list;
}
