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

/* The weights of one output position whose taps are clamped to 0 below
 * (lo_edge) and to n - 1 above (hi_edge): consecutive taps that land on one
 * edge pixel are added first (in tap order) and their sum weighs that pixel
 * once; the groups stay in tap order. Valid for any n >= 1, even when both
 * edges clamp the same taps. */
template <int N>
struct Taps {
  int count;
  int j[2 * N + 1];   /* source positions */
  float w[2 * N + 1]; /* their weights */

  void init(int x, int n, bool lo_edge, bool hi_edge, const float *t) {
    count = 0;
    for (int k = 0; k <= 2 * N; k++) {
      int p = x - N + k;
      if (lo_edge && p < 0) p = 0;
      if (hi_edge && p > n - 1) p = n - 1;
      if (count > 0 && j[count - 1] == p) {
        w[count - 1] += t[k];
      } else {
        j[count] = p;
        w[count] = t[k];
        count++;
      }
    }
  }

  float apply(const float *s, ptrdiff_t step) const {
    float acc = w[0] * s[(ptrdiff_t)j[0] * step];
    for (int i = 1; i < count; i++) acc += w[i] * s[(ptrdiff_t)j[i] * step];
    return acc;
  }
};

/* One line (a row, or a column) of n pixels of an area: the positions
 * [0, lo) take the low clamp, [edge, n) the high clamp, [lo, hi) the plain
 * formula. The clamped positions' weights are worked out once per area. */
template <int N>
struct Line {
  int n, lo, hi, edge;
  Taps<N> head[N]; /* positions 0 .. lo - 1 */
  Taps<N> tail[N]; /* positions edge .. n - 1 */

  Line(int n_, bool lo_edge, bool hi_edge, const float *t) : n(n_) {
    lo = lo_edge ? (N < n ? N : n) : 0;
    hi = hi_edge ? (n - N > 0 ? n - N : 0) : n;
    edge = lo > hi ? lo : hi;
    for (int x = 0; x < lo; x++) head[x].init(x, n, lo_edge, hi_edge, t);
    for (int x = edge; x < n; x++) tail[x - edge].init(x, n, lo_edge, hi_edge, t);
  }

  /* The weights of clamped position x. */
  const Taps<N> &taps(int x) const { return x < lo ? head[x] : tail[x - edge]; }

  /* Positions [from, to). */
  void run(const float *s, ptrdiff_t s_step, float *d, ptrdiff_t d_step, int from, int to,
           const float *t) const {
    const int a = to < lo ? to : lo;
    for (int x = from; x < a; x++) d[(ptrdiff_t)x * d_step] = head[x].apply(s, s_step);
    const int b = from > lo ? from : lo;
    const int c = to < hi ? to : hi;
    for (int x = b; x < c; x++) d[(ptrdiff_t)x * d_step] = plain<N>(s, s_step, x, t);
    int e = b > edge ? b : edge;
    for (int x = e; x < to; x++) d[(ptrdiff_t)x * d_step] = tail[x - edge].apply(s, s_step);
  }
};

/* The line of a horizontal convolution of the tile area (one per row). */
template <int N>
inline Line<N> row_line(const tile_t *tile, const float *t) {
  return Line<N>(tile->width, tile->is_left, tile->is_right, t);
}

/* The line of a vertical convolution of the tile area (one per column). */
template <int N>
inline Line<N> column_line(const tile_t *tile, const float *t) {
  return Line<N>(tile->height, tile->is_top, tile->is_bottom, t);
}

/* Row y, pixels [from, to), of a horizontal convolution of the tile area. */
template <int N>
inline void row_h(const tile_t *tile, const Line<N> &line, const float *t, int y, int from,
                  int to) {
  const float *s = tile->src[0] + (ptrdiff_t)y * tile->src_width[0];
  float *d = tile->dest[0] + (ptrdiff_t)y * tile->dest_width[0];
  line.run(s, 1, d, 1, from, to, t);
}

/* Column x, rows [from, to), of a vertical convolution of the tile area. */
template <int N>
inline void column_v(const tile_t *tile, const Line<N> &line, const float *t, int x, int from,
                     int to) {
  line.run(tile->src[0] + x, tile->src_width[0], tile->dest[0] + x, tile->dest_width[0], from,
           to, t);
}

}  // namespace tile_filter

#endif
