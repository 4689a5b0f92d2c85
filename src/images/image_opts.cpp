#include "src/images/image_opts.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <emmintrin.h>
#include <immintrin.h>

#include "src/tools/cpu_members.h"

namespace {

inline float pixel(const image_t *img, int x, int y) {
  return img->data[(size_t)y * (size_t)img->stride + (size_t)x];
}

inline float *row(image_t *img, int y) { return img->data + (size_t)y * (size_t)img->stride; }

/* (int)(n / scale + 0.5) in single precision; a result that is not a number or
 * negative gives 0, one beyond int gives INT_MAX (which cannot be allocated). */
int scaled_size(int n, float scale) {
  const float v = (float)n / scale + 0.5f;
  if (!(v >= 0.0f)) return 0;
  if (v >= 2147483648.0f) return INT_MAX;
  return (int)v;
}

/* Gives dest the size width x height, with a new block when the size changes. */
void resize_if_needed(image_t *dest, int width, int height) {
  if (dest->width == width && dest->height == height) return;
  float *data = image_block_new(width, height);
  if (data == NULL) {
    fputs("Error: resize_if_needed() - not enough memory !\n", stderr);
    exit(-1);
  }
  image_block_delete(dest->data);
  dest->width = width;
  dest->height = height;
  dest->stride = (width + 3) & ~3;
  dest->data = data;
}

/* Bilinear value of the four pixels at (ix, iy) in single precision. */
inline float bilinear(const image_t *img, int ix, int iy, float dx, float dy) {
  const float *p0 = img->data + (size_t)iy * (size_t)img->stride + (size_t)ix;
  const float *p1 = p0 + img->stride;
  return (1.0f - dy) * ((1.0f - dx) * p0[0] + dx * p0[1]) + dy * ((1.0f - dx) * p1[0] + dx * p1[1]);
}

/* Walks the patch from (px, py), one step (m0, m2) per column and (m1, m3)
 * per row, giving each pixel the bilinear value when the position lies in
 * [lo, xhi) x [lo, yhi) and 0 otherwise (NaN positions included). Positions
 * are compared in double before they are truncated to whole pixels. */
void walk_patch(image_t *patch, const image_t *image, float px, float py, const float *m, double lo, double xhi,
                double yhi) {
  const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
  for (int j = 0; j < patch->height; j++) {
    float *out = row(patch, j);
    float x = px, y = py;
    for (int i = 0; i < patch->width; i++) {
      if ((double)x >= lo && (double)y >= lo && (double)x < xhi && (double)y < yhi) {
        const int ix = (int)x, iy = (int)y;
        out[i] = bilinear(image, ix, iy, x - (float)ix, y - (float)iy);
      } else {
        out[i] = 0.0f;
      }
      x += m0;
      y += m2;
    }
    px += m1;
    py += m3;
  }
}

/* Two neighbouring floats p[0], p[1] in the low half of a vector. */
inline __m128 load_pair(const float *p) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u *>(p)));
}

/* The bilinear values of four positions (x, y) of image, one per lane, 0
 * where a position fails the bounds; the same operations as walk_patch on
 * each lane. */
struct Sampler4 {
  const float *data;
  size_t stride;
  __m128 low, x_high, y_high, one, stride_f;

  inline __m128 operator()(__m128 x, __m128 y) const {
    const __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(x, low), _mm_cmpge_ps(y, low)),
                                     _mm_and_ps(_mm_cmplt_ps(x, x_high), _mm_cmplt_ps(y, y_high)));
    if (_mm_movemask_ps(inside) == 0) return _mm_setzero_ps();
    const __m128i ix = _mm_cvttps_epi32(x), iy = _mm_cvttps_epi32(y);
    const __m128 fx = _mm_cvtepi32_ps(ix), fy = _mm_cvtepi32_ps(iy);
    const __m128 dx = _mm_sub_ps(x, fx);
    const __m128 dy = _mm_sub_ps(y, fy);
    /* The offsets iy stride + ix, exact in single precision for blocks
     * below 2^24 floats (walk_patch_sse checks). Lanes outside read pixel
     * (0, 0) and its neighbours, which the block's zeroed margin holds even
     * for a 1 x 1 image; their value is dropped. */
    const __m128i at = _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(fy, stride_f), fx)),
                                     _mm_castps_si128(inside));
    alignas(16) int offset[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(offset), at);
    const float *q0 = data + offset[0];
    const float *q1 = data + offset[1];
    const float *q2 = data + offset[2];
    const float *q3 = data + offset[3];
    /* [q0[0] q0[1] q1[0] q1[1]] and [q2[0] q2[1] q3[0] q3[1]], for the row
     * and the row below */
    const __m128 a = _mm_movelh_ps(load_pair(q0), load_pair(q1));
    const __m128 b = _mm_movelh_ps(load_pair(q2), load_pair(q3));
    const __m128 c = _mm_movelh_ps(load_pair(q0 + stride), load_pair(q1 + stride));
    const __m128 d = _mm_movelh_ps(load_pair(q2 + stride), load_pair(q3 + stride));
    const __m128 p00 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 p01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 p10 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 p11 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 wx = _mm_sub_ps(one, dx), wy = _mm_sub_ps(one, dy);
    const __m128 top = _mm_add_ps(_mm_mul_ps(wx, p00), _mm_mul_ps(dx, p01));
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(wx, p10), _mm_mul_ps(dx, p11));
    const __m128 v = _mm_add_ps(_mm_mul_ps(wy, top), _mm_mul_ps(dy, bottom));
    return _mm_and_ps(v, inside);
  }
};

/* walk_patch four rows at a time, one row per vector lane. Each lane steps
 * along its own row with the same float additions as walk_patch, and the
 * bounds, truncations and bilinear products are the same operations on
 * four values at once, so every pixel gets the same value. Four columns of
 * the four rows are turned into four row pieces before they are stored. The
 * bounds are compared, and the pixel offsets worked out, in single
 * precision, which for whole numbers below 2^24 is exact; images of 2^24
 * floats or more take walk_patch. */
void walk_patch_sse(image_t *patch, const image_t *image, float px, float py, const float *m,
                    double lo, double xhi, double yhi) {
  if ((size_t)image->stride * (size_t)image->height >= (1u << 24) || lo != (double)(float)lo ||
      xhi != (double)(float)xhi || yhi != (double)(float)yhi) {
    walk_patch(patch, image, px, py, m, lo, xhi, yhi);
    return;
  }
  const float m1 = m[1], m3 = m[3];
  const __m128 step_x = _mm_set1_ps(m[0]), step_y = _mm_set1_ps(m[2]);
  const Sampler4 sample = {image->data,           (size_t)image->stride, _mm_set1_ps((float)lo),
                           _mm_set1_ps((float)xhi), _mm_set1_ps((float)yhi), _mm_set1_ps(1.0f),
                           _mm_set1_ps((float)image->stride)};
  const int width = patch->width;
  int j = 0;
  for (; j + 4 <= patch->height; j += 4) {
    alignas(16) float start_x[4], start_y[4];
    float *out[4];
    for (int k = 0; k < 4; k++) {
      start_x[k] = px;
      start_y[k] = py;
      out[k] = row(patch, j + k);
      px += m1;
      py += m3;
    }
    __m128 x = _mm_load_ps(start_x), y = _mm_load_ps(start_y); /* lane k: row j + k */
    int i = 0;
    for (; i + 4 <= width; i += 4) {
      __m128 c0 = sample(x, y); /* column i of the four rows */
      x = _mm_add_ps(x, step_x);
      y = _mm_add_ps(y, step_y);
      __m128 c1 = sample(x, y);
      x = _mm_add_ps(x, step_x);
      y = _mm_add_ps(y, step_y);
      __m128 c2 = sample(x, y);
      x = _mm_add_ps(x, step_x);
      y = _mm_add_ps(y, step_y);
      __m128 c3 = sample(x, y);
      x = _mm_add_ps(x, step_x);
      y = _mm_add_ps(y, step_y);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3); /* now c_k: columns i .. i + 3 of row j + k */
      _mm_storeu_ps(out[0] + i, c0);
      _mm_storeu_ps(out[1] + i, c1);
      _mm_storeu_ps(out[2] + i, c2);
      _mm_storeu_ps(out[3] + i, c3);
    }
    for (; i < width; i++) {
      alignas(16) float value[4];
      _mm_store_ps(value, sample(x, y));
      for (int k = 0; k < 4; k++) out[k][i] = value[k];
      x = _mm_add_ps(x, step_x);
      y = _mm_add_ps(y, step_y);
    }
  }
  if (j == patch->height) return;
  /* The last rows, from the position the chain has reached. */
  image_t rest = *patch;
  rest.height = patch->height - j;
  rest.data = row(patch, j);
  walk_patch(&rest, image, px, py, m, lo, xhi, yhi);
}

/* Sampler4 for eight positions with AVX2 arithmetic; the neighbours are
 * still fetched lane by lane (gathers are slower here). */
struct Sampler8 {
  const float *data;
  size_t stride;
  __m256 low, x_high, y_high, one, stride_f;

  /* The four neighbours of lanes 4h .. 4h + 3 at the given offsets: the
   * low halves of p00 p01 p10 p11. */
  static inline void fetch4(const float *data, size_t stride, const int *offset, __m128 *p00,
                            __m128 *p01, __m128 *p10, __m128 *p11) {
    const float *q0 = data + offset[0], *q1 = data + offset[1], *q2 = data + offset[2],
                *q3 = data + offset[3];
    const __m128 a = _mm_movelh_ps(load_pair(q0), load_pair(q1));
    const __m128 b = _mm_movelh_ps(load_pair(q2), load_pair(q3));
    const __m128 c = _mm_movelh_ps(load_pair(q0 + stride), load_pair(q1 + stride));
    const __m128 d = _mm_movelh_ps(load_pair(q2 + stride), load_pair(q3 + stride));
    *p00 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    *p01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    *p10 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0));
    *p11 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1));
  }

  __attribute__((target("avx2"))) inline __m256 operator()(__m256 x, __m256 y) const {
    const __m256 inside = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(x, low, _CMP_GE_OQ), _mm256_cmp_ps(y, low, _CMP_GE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(x, x_high, _CMP_LT_OQ), _mm256_cmp_ps(y, y_high, _CMP_LT_OQ)));
    if (_mm256_movemask_ps(inside) == 0) return _mm256_setzero_ps();
    const __m256i ix = _mm256_cvttps_epi32(x), iy = _mm256_cvttps_epi32(y);
    const __m256 fx = _mm256_cvtepi32_ps(ix), fy = _mm256_cvtepi32_ps(iy);
    const __m256 dx = _mm256_sub_ps(x, fx);
    const __m256 dy = _mm256_sub_ps(y, fy);
    const __m256i at = _mm256_and_si256(
        _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(fy, stride_f), fx)),
        _mm256_castps_si256(inside));
    alignas(32) int offset[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(offset), at);
    __m128 a00, a01, a10, a11, b00, b01, b10, b11;
    fetch4(data, stride, offset, &a00, &a01, &a10, &a11);
    fetch4(data, stride, offset + 4, &b00, &b01, &b10, &b11);
    const __m256 p00 = _mm256_set_m128(b00, a00), p01 = _mm256_set_m128(b01, a01);
    const __m256 p10 = _mm256_set_m128(b10, a10), p11 = _mm256_set_m128(b11, a11);
    const __m256 wx = _mm256_sub_ps(one, dx), wy = _mm256_sub_ps(one, dy);
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(wx, p00), _mm256_mul_ps(dx, p01));
    const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(wx, p10), _mm256_mul_ps(dx, p11));
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(wy, top), _mm256_mul_ps(dy, bottom));
    return _mm256_and_ps(v, inside);
  }
};

/* walk_patch_sse with eight rows at a time (AVX2 arithmetic); the last rows
 * (fewer than eight) by walk_patch_sse. Same conditions on the image. */
__attribute__((target("avx2"))) void walk_patch_avx2(image_t *patch, const image_t *image,
                                                      float px, float py, const float *m,
                                                      double lo, double xhi, double yhi) {
  if ((size_t)image->stride * (size_t)image->height >= (1u << 24) || lo != (double)(float)lo ||
      xhi != (double)(float)xhi || yhi != (double)(float)yhi) {
    walk_patch(patch, image, px, py, m, lo, xhi, yhi);
    return;
  }
  const float m1 = m[1], m3 = m[3];
  const __m256 step_x = _mm256_set1_ps(m[0]), step_y = _mm256_set1_ps(m[2]);
  const Sampler8 sample = {image->data,
                           (size_t)image->stride,
                           _mm256_set1_ps((float)lo),
                           _mm256_set1_ps((float)xhi),
                           _mm256_set1_ps((float)yhi),
                           _mm256_set1_ps(1.0f),
                           _mm256_set1_ps((float)image->stride)};
  const int width = patch->width;
  int j = 0;
  for (; j + 8 <= patch->height; j += 8) {
    alignas(32) float start_x[8], start_y[8];
    float *out[8];
    for (int k = 0; k < 8; k++) {
      start_x[k] = px;
      start_y[k] = py;
      out[k] = row(patch, j + k);
      px += m1;
      py += m3;
    }
    __m256 x = _mm256_load_ps(start_x), y = _mm256_load_ps(start_y); /* lane k: row j + k */
    int i = 0;
    for (; i + 4 <= width; i += 4) {
      __m256 c[4]; /* columns i .. i + 3 of the eight rows */
      for (int k = 0; k < 4; k++) {
        c[k] = sample(x, y);
        x = _mm256_add_ps(x, step_x);
        y = _mm256_add_ps(y, step_y);
      }
      __m128 r0 = _mm256_castps256_ps128(c[0]), r1 = _mm256_castps256_ps128(c[1]),
             r2 = _mm256_castps256_ps128(c[2]), r3 = _mm256_castps256_ps128(c[3]);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3); /* rows j .. j + 3 */
      _mm_storeu_ps(out[0] + i, r0);
      _mm_storeu_ps(out[1] + i, r1);
      _mm_storeu_ps(out[2] + i, r2);
      _mm_storeu_ps(out[3] + i, r3);
      r0 = _mm256_extractf128_ps(c[0], 1), r1 = _mm256_extractf128_ps(c[1], 1);
      r2 = _mm256_extractf128_ps(c[2], 1), r3 = _mm256_extractf128_ps(c[3], 1);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3); /* rows j + 4 .. j + 7 */
      _mm_storeu_ps(out[4] + i, r0);
      _mm_storeu_ps(out[5] + i, r1);
      _mm_storeu_ps(out[6] + i, r2);
      _mm_storeu_ps(out[7] + i, r3);
    }
    for (; i < width; i++) {
      alignas(32) float value[8];
      _mm256_store_ps(value, sample(x, y));
      for (int k = 0; k < 8; k++) out[k][i] = value[k];
      x = _mm256_add_ps(x, step_x);
      y = _mm256_add_ps(y, step_y);
    }
  }
  if (j == patch->height) return;
  image_t rest = *patch;
  rest.height = patch->height - j;
  rest.data = row(patch, j);
  walk_patch_sse(&rest, image, px, py, m, lo, xhi, yhi);
}

image_t *decimate(image_t *src, int k) {
  image_t *dest = image_new(src->width / k, src->height / k);
  for (int y = 0; y < dest->height; y++) {
    float *d = row(dest, y);
    const float *s = row(src, k * y);
    for (int x = 0; x < dest->width; x++) d[x] = s[k * x];
  }
  return dest;
}

}  // namespace

float image_get_value(image_t *img, float x, float y) {
  const float fx = floorf(x), fy = floorf(y);
  const int w = img->width, h = img->height;
  /* Range test before converting, so NaN and huge positions are just outside. */
  if (!(fx >= 0.0f && fy >= 0.0f && (double)fx <= (double)(w - 1) && (double)fy <= (double)(h - 1)))
    return 0.0f;
  const int ix = (int)fx, iy = (int)fy;
  const float dx = x - (float)ix, dy = y - (float)iy;
  /* The weights and sums are double, the products dx * p and dy * p float. */
  if (ix < w - 1 && iy < h - 1)
    return (float)((1.0 - dy) * ((1.0 - dx) * pixel(img, ix, iy) + dx * pixel(img, ix + 1, iy)) +
                   dy * ((1.0 - dx) * pixel(img, ix, iy + 1) + dx * pixel(img, ix + 1, iy + 1)));
  if (iy < h - 1) return (float)((1.0 - dy) * pixel(img, ix, iy) + dy * pixel(img, ix, iy + 1));
  if (ix < w - 1) return (float)((1.0 - dx) * pixel(img, ix, iy) + dx * pixel(img, ix + 1, iy));
  return pixel(img, ix, iy);
}

int image_interpolate(image_t *patch, image_t *image, float *mi, float tx, float ty) {
  const int pw = patch->width, ph = patch->height;
  const float m0 = mi[0], m1 = mi[1], m2 = mi[2], m3 = mi[3];
  const float hw = 0.5f * (float)pw, hh = 0.5f * (float)ph;
  float px = tx - hw * m0 - hh * m1;
  float py = ty - hw * m2 - hh * m3;

  void (*walk)(image_t *, const image_t *, float, float, const float *, double, double, double) =
      cpu_members() >= CPU_MEMBERS_AVX2   ? walk_patch_avx2
      : cpu_members() >= CPU_MEMBERS_SSE2 ? walk_patch_sse
                                          : walk_patch;
  const float xmin = 10.0f, ymin = 10.0f;
  const float xmax = (float)(image->width - 10), ymax = (float)(image->height - 10);
  const float wl = (float)(pw - 1), hl = (float)(ph - 1);
  const float cx[4] = {px, px + m0 * wl, px + m1 * hl, px + m1 * hl + m0 * wl};
  const float cy[4] = {py, py + m2 * wl, py + m3 * hl, py + m3 * hl + m2 * wl};
  bool inside = true;
  for (int k = 0; k < 4; k++)
    inside = inside && cx[k] >= xmin && cx[k] < xmax && cy[k] >= ymin && cy[k] < ymax;

  if (inside) {
    /* The fast path samples from the whole-pixel centre: a patch taken here
     * is shifted by the centre's fraction against the same patch taken near
     * the border. Stored descriptors were computed this way; keep it. */
    const float itx = truncf(tx), ity = truncf(ty);
    px = itx - hw * m0 - hh * m1;
    py = ity - hw * m2 - hh * m3;
    /* Every position lies inside by construction; the bounds only guard
     * against rounding of extreme frames. */
    walk(patch, image, px, py, mi, 0.0, (double)image->width - 1.0, (double)image->height - 1.0);
    return 1;
  }
  /* Checked path, from the centre as given: whole pixels more than 9 from
   * every border get the bilinear value, the rest 0. */
  walk(patch, image, px, py, mi, 10.0, (double)image->width - 10.0, (double)image->height - 10.0);
  return 1;
}

/* One row of the horizontal pass from per-column source positions and
 * weights (1 - a, a); columns at or past the last source column (i < 0)
 * take that column. */
static void resize_row_h(float *d, const float *s, int sw, int dw, const int *pos,
                         const float *w0, const float *w1) {
  for (int x = 0; x < dw; x++) {
    const int i = pos[x];
    d[x] = i < 0 ? s[sw - 1] : w0[x] * s[i] + w1[x] * s[i + 1];
  }
}

void image_resize_horiz(image_t *dest, image_t *src, float scale) {
  resize_if_needed(dest, scaled_size(src->width, scale), src->height);
  const int sw = src->width, dw = dest->width;
  if (dw == 0 || dest->height == 0) return;
  const float r = (float)sw / (float)dw;
  const double last = (double)(sw - 1);
  if (cpu_members() >= CPU_MEMBERS_SSE2) {
    /* Every row has the same positions and weights: work them out once. */
    int *pos = (int *)malloc((size_t)dw * sizeof(int));
    float *w = (float *)malloc((size_t)dw * 2 * sizeof(float));
    if (pos == NULL || w == NULL) {
      fputs("Error: image_resize_horiz() - not enough memory !\n", stderr);
      exit(-1);
    }
    for (int x = 0; x < dw; x++) {
      const float f = (float)x * r;
      if (!((double)f < last)) {
        pos[x] = -1;
        w[x] = w[dw + x] = 0.0f;
        continue;
      }
      const int i = (int)floorf(f);
      const float a = f - (float)i;
      pos[x] = i;
      w[x] = 1.0f - a;
      w[dw + x] = a;
    }
    for (int y = 0; y < dest->height; y++) resize_row_h(row(dest, y), row(src, y), sw, dw, pos, w, w + dw);
    free(pos);
    free(w);
    return;
  }
  for (int y = 0; y < dest->height; y++) {
    const float *s = row(src, y);
    float *d = row(dest, y);
    for (int x = 0; x < dw; x++) {
      const float f = (float)x * r;
      if (!((double)f < last)) {
        d[x] = s[sw - 1];
        continue;
      }
      const int i = (int)floorf(f);
      const float a = f - (float)i;
      d[x] = (1.0f - a) * s[i] + a * s[i + 1];
    }
  }
}

/* Output row y of the vertical pass: (1 - a) row i + a row i + 1, four
 * columns per step. */
static void resize_row_v(float *d, const float *s0, const float *s1, float a, int width) {
  const float b = 1.0f - a;
  const __m128 vb = _mm_set1_ps(b), va = _mm_set1_ps(a);
  int x = 0;
  for (; x + 4 <= width; x += 4)
    _mm_storeu_ps(d + x, _mm_add_ps(_mm_mul_ps(vb, _mm_loadu_ps(s0 + x)),
                                    _mm_mul_ps(va, _mm_loadu_ps(s1 + x))));
  for (; x < width; x++) d[x] = b * s0[x] + a * s1[x];
}

void image_resize_vert(image_t *dest, image_t *src, float scale) {
  resize_if_needed(dest, src->width, scaled_size(src->height, scale));
  const int sh = src->height, dh = dest->height;
  if (dh == 0 || dest->width == 0) return;
  const float r = (float)sh / (float)dh;
  const double last = (double)(sh - 1);
  if (cpu_members() >= CPU_MEMBERS_SSE2) {
    /* Rows outside: every output pixel depends only on its own column, so
     * the order of the loops does not change a value. */
    for (int y = 0; y < dh; y++) {
      const float f = (float)y * r;
      float *d = row(dest, y);
      if (!((double)f < last)) {
        memcpy(d, row(src, sh - 1), (size_t)dest->width * sizeof(float));
        continue;
      }
      const int i = (int)floorf(f);
      resize_row_v(d, row(src, i), row(src, i + 1), f - (float)i, dest->width);
    }
    return;
  }
  for (int x = 0; x < dest->width; x++) {
    for (int y = 0; y < dh; y++) {
      const float f = (float)y * r;
      float v;
      if (!((double)f < last)) {
        v = pixel(src, x, sh - 1);
      } else {
        const int i = (int)floorf(f);
        const float a = f - (float)i;
        v = (1.0f - a) * pixel(src, x, i) + a * pixel(src, x, i + 1);
      }
      row(dest, y)[x] = v;
    }
  }
}

void image_resize(image_t *dest, image_t *src, float scale) {
  const int dw = scaled_size(src->width, scale);
  const int dh = scaled_size(src->height, scale);
  image_t *tmp = image_new(src->width, src->height);
  /* Run the pass that leaves the smaller intermediate first. */
  if ((int64_t)dw * src->height < (int64_t)src->width * dh) {
    image_resize_horiz(tmp, src, scale);
    image_resize_vert(dest, tmp, scale);
  } else {
    image_resize_vert(tmp, src, scale);
    image_resize_horiz(dest, tmp, scale);
  }
  image_delete(tmp);
}

image_t *image_resize_test(image_t *src) { return decimate(src, 2); }

image_t *image_resize_test_2(image_t *src) { return decimate(src, 4); }

image_t *image_resize_test_3(image_t *src) { return decimate(src, 8); }

image_t *image_rotate(image_t *src, int ori) {
  const int w = src->width, h = src->height;
  image_t *dest;
  switch (ori) {
    case 90:
      dest = image_new(h, w);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) row(dest, x)[h - 1 - y] = pixel(src, x, y);
      return dest;
    case 180:
      dest = image_new(w, h);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) row(dest, h - 1 - y)[w - 1 - x] = pixel(src, x, y);
      return dest;
    case 270:
      dest = image_new(h, w);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) row(dest, w - 1 - x)[y] = pixel(src, x, y);
      return dest;
    default:
      return image_cpy(src);
  }
}

void image_normalize(image_t *img) {
  float m = 0.0f;
  for (int y = 0; y < img->height; y++) {
    const float *r = row(img, y);
    for (int x = 0; x < img->width; x++)
      if (r[x] > m) m = r[x];
  }
  /* Without a positive value there is nothing to scale by. */
  if (m == 0.0f) return;
  for (int y = 0; y < img->height; y++) {
    float *r = row(img, y);
    for (int x = 0; x < img->width; x++) r[x] = (r[x] / m) * 255.0f;
  }
}
