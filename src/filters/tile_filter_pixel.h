/* Per-pixel separable convolution, shared by the scalar kernels and by the
 * edges and tails of the vector wrappers so that every member computes the
 * same values. C++ only (internal to the filter modules). */
#ifndef TILE_FILTER_PIXEL_H
#define TILE_FILTER_PIXEL_H

#include <stddef.h>

#include "src/filters/tile.h"

namespace tile_filter {

/* out = sum over k of t[k] * s[(x - N + k) * step], products added in tap
 * order, the first product starting the sum. */
template <int N>
inline float plain(const float *s, ptrdiff_t step, int x, const float *t) {
  const float *p = s + (ptrdiff_t)(x - N) * step;
  float acc = t[0] * p[0];
  for (int k = 1; k <= 2 * N; k++) acc += t[k] * p[(ptrdiff_t)k * step];
  return acc;
}

/* The same with the position clamped to 0 below (lo_edge) and to n - 1 above
 * (hi_edge). Consecutive taps that land on one edge pixel are added first and
 * their sum is multiplied once by it; products are added in tap order. Valid
 * for any n >= 1, even when both edges clamp the same taps. */
template <int N>
inline float clamped(const float *s, ptrdiff_t step, int x, int n, bool lo_edge, bool hi_edge,
                     const float *t) {
  float acc = 0.0f;
  bool first = true;
  int k = 0;
  while (k <= 2 * N) {
    int j = x - N + k;
    if (lo_edge && j < 0) j = 0;
    if (hi_edge && j > n - 1) j = n - 1;
    float weight = t[k];
    int next = k + 1;
    while (next <= 2 * N) {
      int j2 = x - N + next;
      if (lo_edge && j2 < 0) j2 = 0;
      if (hi_edge && j2 > n - 1) j2 = n - 1;
      if (j2 != j) break;
      weight += t[next];
      next++;
    }
    const float product = weight * s[(ptrdiff_t)j * step];
    acc = first ? product : acc + product;
    first = false;
    k = next;
  }
  return acc;
}

/* Pixels [from, to) of one line of n pixels, with clamping where the line
 * touches an image edge. */
template <int N>
inline void line(const float *s, ptrdiff_t s_step, float *d, ptrdiff_t d_step, int n, int from,
                 int to, bool lo_edge, bool hi_edge, const float *t) {
  const int lo = lo_edge ? (N < n ? N : n) : 0;  /* [0, lo) needs the low clamp */
  const int hi = hi_edge ? (n - N > 0 ? n - N : 0) : n; /* [hi, n) the high clamp */
  const int a = to < lo ? to : lo;
  for (int x = from; x < a; x++)
    d[(ptrdiff_t)x * d_step] = clamped<N>(s, s_step, x, n, lo_edge, hi_edge, t);
  const int b = from > lo ? from : lo;
  const int c = to < hi ? to : hi;
  for (int x = b; x < c; x++) d[(ptrdiff_t)x * d_step] = plain<N>(s, s_step, x, t);
  int e = b > hi ? b : hi;
  if (e < from) e = from;
  for (int x = e; x < to; x++)
    d[(ptrdiff_t)x * d_step] = clamped<N>(s, s_step, x, n, lo_edge, hi_edge, t);
}

/* Row y, pixels [from, to), of a horizontal convolution of the tile area. */
template <int N>
inline void row_h(const tile_t *tile, const float *t, int y, int from, int to) {
  const float *s = tile->src[0] + (ptrdiff_t)y * tile->src_width[0];
  float *d = tile->dest[0] + (ptrdiff_t)y * tile->dest_width[0];
  line<N>(s, 1, d, 1, tile->width, from, to, tile->is_left, tile->is_right, t);
}

/* Column x, rows [from, to), of a vertical convolution of the tile area. */
template <int N>
inline void column_v(const tile_t *tile, const float *t, int x, int from, int to) {
  line<N>(tile->src[0] + x, tile->src_width[0], tile->dest[0] + x, tile->dest_width[0],
          tile->height, from, to, tile->is_top, tile->is_bottom, t);
}

}  // namespace tile_filter

#endif
