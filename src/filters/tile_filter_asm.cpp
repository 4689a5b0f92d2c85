#include "src/filters/tile_filter_asm.h"

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include <emmintrin.h>
#include <immintrin.h>

#include "src/filters/tile_filter_asm1.h"
#include "src/filters/tile_filter_pixel.h"

namespace {

/* Floats from p to the next 16-byte boundary (0 when aligned). */
inline int floats_to_boundary(const float *p) {
  return (int)(((16 - ((uintptr_t)p & 15)) & 15) / sizeof(float));
}

}  // namespace

int align_tile(tile_t *tile, float **dest, float **src, int *width, int *beg_width, int *height,
               int order) {
  float *s = tile->src[0];
  float *d = tile->dest[0];
  int w = tile->width;
  if (height == NULL && tile->is_left) {
    int skip = (order + 3) & ~3;
    if (skip > w) skip = w;
    s += skip;
    d += skip;
    w -= skip;
  }
  const int beg = floats_to_boundary(s);
  const bool same_phase = beg == floats_to_boundary(d) && (tile->src_width[0] & 3) == 0 &&
                          (tile->dest_width[0] & 3) == 0;
  const int skipped = beg < w ? beg : w;
  s += skipped;
  d += skipped;
  *beg_width = skipped;
  *width = same_phase ? ((w - skipped) / 4) * 4 : 0;
  int ok = *width > 0;
  if (height != NULL) {
    int h = tile->height;
    if (tile->is_top) {
      h -= order;
      s += (ptrdiff_t)order * tile->src_width[0];
      d += (ptrdiff_t)order * tile->dest_width[0];
    }
    if (tile->is_bottom) h -= order;
    *height = h;
    ok = ok && h > 0;
  }
  *src = s;
  *dest = d;
  return ok;
}

namespace {

typedef void (*core_h_fn)(const float *, float *, int, const float *);
typedef void (*core_v_fn)(const float *, float *, int, int, int, const float *);

/* One aligned group of a row computed by the core into a scratch vector, of
 * which only the floats of columns [from, to) (relative to the group) are
 * stored: the few plain columns before and after the aligned run. The core
 * reads source groups around it, as for any group; lanes outside the area
 * are computed from whatever lies there and dropped. */
inline void partial_group_h(core_h_fn core, const float *src, float *dest, int from, int to,
                            const float *taps128) {
  alignas(16) float lanes[4];
  core(src, lanes, 4, taps128);
  for (int i = from; i < to; i++) dest[i] = lanes[i];
}

template <int N>
void conv_h(tile_t *tile, filter_t *filter, core_h_fn core) {
  float *dest, *src;
  int width, beg;
  const int w = tile->width;
  int a = align_tile(tile, &dest, &src, &width, &beg, NULL, N) ? width : 0;
  const int xa = (int)(dest - tile->dest[0]);
  const float *t = filter->data;
  const tile_filter::Line<N> line = tile_filter::row_line<N>(tile, t);
  const int lo = line.lo; /* [0, lo) replicated */
  const int hi = line.hi; /* [hi, w) replicated */
  if (a > 0 && hi - xa < a) a = hi - xa > 0 ? (hi - xa) & ~3 : 0;
  const ptrdiff_t sp = tile->src_width[0], dp = tile->dest_width[0];
  for (int y = 0; y < tile->height; y++) {
    if (a <= 0) {
      tile_filter::row_h<N>(tile, line, t, y, 0, w);
      continue;
    }
    const float *s = src + y * sp;
    float *d = dest + y * dp;
    core(s, d, a, filter->data_128);
    /* Before the run: replicated columns one by one, plain ones from the
     * group before the run. */
    const int head = xa - 4 > lo ? xa - 4 : lo;
    tile_filter::row_h<N>(tile, line, t, y, 0, head < xa ? head : xa);
    if (head < xa) partial_group_h(core, s - 4, d - 4, head - (xa - 4), 4, filter->data_128);
    /* After it: plain columns from the group after the run, then the
     * replicated ones. */
    const int tail = xa + a;
    if (tail < hi) partial_group_h(core, s + a, d + a, 0, hi - tail, filter->data_128);
    tile_filter::row_h<N>(tile, line, t, y, tail > hi ? tail : hi, w);
  }
}

/* One four-column strip computed by the core into a scratch block, of which
 * only columns [from, to) are stored. */
inline void partial_strip_v(core_v_fn core, const float *src, int src_pitch, float *dest,
                            int dest_pitch, int rows, int from, int to, const float *taps128) {
  alignas(16) float lanes[4 * 128];
  for (int y0 = 0; y0 < rows; y0 += 128) {
    const int n = rows - y0 < 128 ? rows - y0 : 128;
    core(src + (ptrdiff_t)y0 * src_pitch, lanes, src_pitch, 4, n, taps128);
    for (int y = 0; y < n; y++)
      for (int i = from; i < to; i++) dest[(ptrdiff_t)(y0 + y) * dest_pitch + i] = lanes[4 * y + i];
  }
}

/* Row y of a vertical convolution at the top or bottom image edge, whose
 * weights e are the same for every column: the aligned columns
 * [xa, xa + width) four at a time, the others one at a time. */
template <int N>
void edge_row_v(const tile_t *tile, const tile_filter::Taps<N> &e, int y, int xa, int width) {
  const ptrdiff_t sp = tile->src_width[0];
  const float *s = tile->src[0];
  float *d = tile->dest[0] + (ptrdiff_t)y * tile->dest_width[0];
  for (int x = xa; x < xa + width; x += 4) {
    __m128 acc = _mm_mul_ps(_mm_set1_ps(e.w[0]), _mm_load_ps(s + e.j[0] * sp + x));
    for (int i = 1; i < e.count; i++)
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(e.w[i]), _mm_load_ps(s + e.j[i] * sp + x)));
    _mm_store_ps(d + x, acc);
  }
  for (int x = 0; x < xa; x++) d[x] = e.apply(s + x, sp);
  for (int x = xa + width; x < tile->width; x++) d[x] = e.apply(s + x, sp);
}

template <int N>
void conv_v(tile_t *tile, filter_t *filter, core_v_fn core) {
  float *dest, *src;
  int width, beg, height;
  const int w = tile->width, h = tile->height;
  const bool ok = align_tile(tile, &dest, &src, &width, &beg, &height, N);
  const tile_filter::Line<N> line = tile_filter::column_line<N>(tile, filter->data);
  if (!ok) {
    for (int x = 0; x < w; x++) tile_filter::column_v<N>(tile, line, filter->data, x, 0, h);
    return;
  }
  const int sp = tile->src_width[0], dp = tile->dest_width[0];
  const int top = tile->is_top ? N : 0;
  const int xa = beg;
  for (int x = 0; x < width; x += 4) core(src + x, dest + x, sp, dp, height, filter->data_128);
  /* The columns before and after the aligned part, from the strips around it. */
  if (xa > 0) partial_strip_v(core, src - 4, sp, dest - 4, dp, height, 4 - xa, 4, filter->data_128);
  if (xa + width < w)
    partial_strip_v(core, src + width, sp, dest + width, dp, height, 0, w - xa - width,
                    filter->data_128);
  /* Edge rows, with replication. */
  for (int y = 0; y < top; y++) edge_row_v(tile, line.taps(y), y, xa, width);
  for (int y = top + height; y < h; y++) edge_row_v(tile, line.taps(y), y, xa, width);
}

/* Whether the destination area may share memory with what the source reads
 * (rows of the area widened by the reach n on both sides). */
bool overlaps(const tile_t *tile, int n) {
  const float *s = tile->src[0], *d = tile->dest[0];
  const ptrdiff_t sp = tile->src_width[0], dp = tile->dest_width[0];
  const int w = tile->width, h = tile->height;
  const float *s_begin = s - n - (ptrdiff_t)n * sp, *s_end = s + (ptrdiff_t)(h - 1 + n) * sp + w + n;
  const float *d_begin = d, *d_end = d + (ptrdiff_t)(h - 1) * dp + w;
  return d_begin < s_end && s_begin < d_end;
}

/* The plain formula at eight columns: taps t[0 .. 2N] over s[0 .. 2N + 7]
 * (t: each tap four times, taps128), products added in tap order. */
template <int N, int... K>
__attribute__((target("avx2"))) inline __m256 plain8(const float *s, ptrdiff_t step,
                                                     const float *taps128,
                                                     std::integer_sequence<int, K...>) {
  __m256 acc = _mm256_mul_ps(_mm256_broadcast_ss(taps128), _mm256_loadu_ps(s));
  ((acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(taps128 + 4 * (K + 1)),
                                           _mm256_loadu_ps(s + (K + 1) * step)))),
   ...);
  return acc;
}

/* AVX2 horizontal member: per row, the plain columns eight at a time from
 * unaligned loads, the last eight overlapping the ones before when their
 * count is not a multiple of 8 (the same values written twice), the
 * replicated columns one at a time. Areas with fewer than eight plain
 * columns, or whose destination shares memory with the source, take the
 * SSE member. */
template <int N>
__attribute__((target("avx2"))) void conv_h_avx2(tile_t *tile, filter_t *filter, core_h_fn core) {
  const int w = tile->width;
  const float *t = filter->data;
  const tile_filter::Line<N> line = tile_filter::row_line<N>(tile, t);
  const int lo = line.lo, hi = line.hi; /* plain columns [lo, hi) */
  if (hi - lo < 8 || overlaps(tile, N)) {
    conv_h<N>(tile, filter, core);
    return;
  }
  const ptrdiff_t sp = tile->src_width[0], dp = tile->dest_width[0];
  const auto taps = std::make_integer_sequence<int, 2 * N>();
  for (int y = 0; y < tile->height; y++) {
    const float *s = tile->src[0] + y * sp;
    float *d = tile->dest[0] + y * dp;
    tile_filter::row_h<N>(tile, line, t, y, 0, lo);
    int x = lo;
    for (; x + 8 <= hi; x += 8) _mm256_storeu_ps(d + x, plain8<N>(s + x - N, 1, filter->data_128, taps));
    if (x < hi) _mm256_storeu_ps(d + hi - 8, plain8<N>(s + hi - 8 - N, 1, filter->data_128, taps));
    tile_filter::row_h<N>(tile, line, t, y, hi, w);
  }
}

/* Row y of a vertical convolution at an image edge with the weights e,
 * eight columns at a time (the last eight overlapping), as e.apply. */
template <int N>
__attribute__((target("avx2"))) void edge_row_v8(const tile_t *tile, const tile_filter::Taps<N> &e,
                                                 int y) {
  const ptrdiff_t sp = tile->src_width[0];
  const float *s = tile->src[0];
  float *d = tile->dest[0] + (ptrdiff_t)y * tile->dest_width[0];
  const int w = tile->width;
  for (int x0 = 0; x0 < w; x0 += 8) {
    const int x = x0 + 8 <= w ? x0 : w - 8;
    __m256 acc = _mm256_mul_ps(_mm256_set1_ps(e.w[0]), _mm256_loadu_ps(s + e.j[0] * sp + x));
    for (int i = 1; i < e.count; i++)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(e.w[i]), _mm256_loadu_ps(s + e.j[i] * sp + x)));
    _mm256_storeu_ps(d + x, acc);
  }
}

/* AVX2 vertical member: the plain rows one after the other, eight columns
 * at a time from unaligned loads of the 2N + 1 source rows (the last eight
 * overlapping the ones before), so that memory is read along rows; the edge
 * rows eight columns at a time with their own weights. Areas narrower than
 * eight columns, with no plain row, or whose destination shares memory with
 * the source, take the SSE member. */
template <int N>
__attribute__((target("avx2"))) void conv_v_avx2(tile_t *tile, filter_t *filter, core_v_fn core) {
  const int w = tile->width, h = tile->height;
  const tile_filter::Line<N> line = tile_filter::column_line<N>(tile, filter->data);
  const int lo = line.lo, hi = line.hi; /* plain rows [lo, hi) */
  if (w < 8 || hi - lo < 1 || overlaps(tile, N)) {
    conv_v<N>(tile, filter, core);
    return;
  }
  const ptrdiff_t sp = tile->src_width[0], dp = tile->dest_width[0];
  const auto taps = std::make_integer_sequence<int, 2 * N>();
  for (int y = lo; y < hi; y++) {
    const float *s = tile->src[0] + (ptrdiff_t)(y - N) * sp;
    float *d = tile->dest[0] + (ptrdiff_t)y * dp;
    for (int x0 = 0; x0 < w; x0 += 8) {
      const int x = x0 + 8 <= w ? x0 : w - 8;
      _mm256_storeu_ps(d + x, plain8<N>(s + x, sp, filter->data_128, taps));
    }
  }
  for (int y = 0; y < lo; y++) edge_row_v8(tile, line.taps(y), y);
  for (int y = hi; y < h; y++) edge_row_v8(tile, line.taps(y), y);
}

}  // namespace

void tile_conv_1h_asm(tile_t *tile, filter_t *filter) { conv_h<1>(tile, filter, core_1h_asm); }
void tile_conv_2h_asm(tile_t *tile, filter_t *filter) { conv_h<2>(tile, filter, core_2h_asm); }
void tile_conv_3h_asm(tile_t *tile, filter_t *filter) { conv_h<3>(tile, filter, core_3h_asm); }
void tile_conv_4h_asm(tile_t *tile, filter_t *filter) { conv_h<4>(tile, filter, core_4h_asm); }
void tile_conv_5h_asm(tile_t *tile, filter_t *filter) { conv_h<5>(tile, filter, core_5h_asm); }
void tile_conv_1v_asm(tile_t *tile, filter_t *filter) { conv_v<1>(tile, filter, core_1v_asm); }
void tile_conv_2v_asm(tile_t *tile, filter_t *filter) { conv_v<2>(tile, filter, core_2v_asm); }
void tile_conv_3v_asm(tile_t *tile, filter_t *filter) { conv_v<3>(tile, filter, core_3v_asm); }
void tile_conv_4v_asm(tile_t *tile, filter_t *filter) { conv_v<4>(tile, filter, core_4v_asm); }
void tile_conv_5v_asm(tile_t *tile, filter_t *filter) { conv_v<5>(tile, filter, core_5v_asm); }

void tile_conv_1h_avx2(tile_t *tile, filter_t *filter) { conv_h_avx2<1>(tile, filter, core_1h_asm); }
void tile_conv_2h_avx2(tile_t *tile, filter_t *filter) { conv_h_avx2<2>(tile, filter, core_2h_asm); }
void tile_conv_3h_avx2(tile_t *tile, filter_t *filter) { conv_h_avx2<3>(tile, filter, core_3h_asm); }
void tile_conv_4h_avx2(tile_t *tile, filter_t *filter) { conv_h_avx2<4>(tile, filter, core_4h_asm); }
void tile_conv_5h_avx2(tile_t *tile, filter_t *filter) { conv_h_avx2<5>(tile, filter, core_5h_asm); }
void tile_conv_1v_avx2(tile_t *tile, filter_t *filter) { conv_v_avx2<1>(tile, filter, core_1v_asm); }
void tile_conv_2v_avx2(tile_t *tile, filter_t *filter) { conv_v_avx2<2>(tile, filter, core_2v_asm); }
void tile_conv_3v_avx2(tile_t *tile, filter_t *filter) { conv_v_avx2<3>(tile, filter, core_3v_asm); }
void tile_conv_4v_avx2(tile_t *tile, filter_t *filter) { conv_v_avx2<4>(tile, filter, core_4v_asm); }
void tile_conv_5v_avx2(tile_t *tile, filter_t *filter) { conv_v_avx2<5>(tile, filter, core_5v_asm); }
