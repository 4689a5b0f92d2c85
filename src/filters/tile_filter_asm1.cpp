#include "src/filters/tile_filter_asm1.h"

#include <emmintrin.h>
#include <stddef.h>

#include <utility>

namespace {

/* Floats S .. S + 3 of the eight floats lo[0..3] hi[0..3], built from the
 * two registers with shuffles. */
template <int S>
inline __m128 window(__m128 lo, __m128 hi) {
  if constexpr (S == 0) {
    return lo;
  } else if constexpr (S == 4) {
    return hi;
  } else if constexpr (S == 2) {
    return _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 3, 2)); /* lo2 lo3 hi0 hi1 */
  } else {
    const __m128 seam = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(0, 0, 3, 3)); /* lo3 lo3 hi0 hi0 */
    if constexpr (S == 1)
      return _mm_shuffle_ps(lo, seam, _MM_SHUFFLE(2, 0, 2, 1)); /* lo1 lo2 lo3 hi0 */
    else
      return _mm_shuffle_ps(seam, hi, _MM_SHUFFLE(2, 1, 2, 0)); /* lo3 hi0 hi1 hi2 */
  }
}

/* g[0 .. 4] are the groups at x - 8, x - 4, x, x + 4, x + 8; the vector of
 * source floats x + J .. x + J + 3. */
template <int J>
inline __m128 shifted(const __m128 *g) {
  constexpr int offset = J + 8;
  constexpr int group = offset / 4;
  if constexpr (offset % 4 == 0)
    return g[group];
  else
    return window<offset % 4>(g[group], g[group + 1]);
}

/* Sum over k of taps k times the source shifted by k - N, in tap order. */
template <int N, int... K>
inline __m128 weigh_h(const __m128 *g, const float *taps128, std::integer_sequence<int, K...>) {
  __m128 acc = _mm_mul_ps(_mm_load_ps(taps128), shifted<-N>(g));
  ((acc = _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(taps128 + 4 * (K + 1)), shifted<K + 1 - N>(g)))),
   ...);
  return acc;
}

template <int N>
void core_h(const float *src, float *dest, int count, const float *taps128) {
  static_assert(N >= 1 && N <= 5, "order 1 to 5");
  __m128 g[5];
  /* The sliding window: each source group is loaded once. */
  if constexpr (N == 5) {
    g[0] = _mm_load_ps(src - 8);
    g[3] = _mm_load_ps(src + 4);
  }
  g[1] = _mm_load_ps(src - 4);
  g[2] = _mm_load_ps(src);
  for (int x = 0; x < count; x += 4) {
    if constexpr (N == 5)
      g[4] = _mm_load_ps(src + x + 8);
    else
      g[3] = _mm_load_ps(src + x + 4);
    _mm_store_ps(dest + x, weigh_h<N>(g, taps128, std::make_integer_sequence<int, 2 * N>()));
    if constexpr (N == 5) g[0] = g[1];
    g[1] = g[2];
    g[2] = g[3];
    if constexpr (N == 5) g[3] = g[4];
  }
}

/* r[0 .. 2N] hold rows y - N .. y + N of the strip. */
template <int N, int... K>
inline __m128 weigh_v(const __m128 *r, const float *taps128, std::integer_sequence<int, K...>) {
  __m128 acc = _mm_mul_ps(_mm_load_ps(taps128), r[0]);
  ((acc = _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(taps128 + 4 * (K + 1)), r[K + 1]))), ...);
  return acc;
}

template <int... K>
inline void rotate(__m128 *r, std::integer_sequence<int, K...>) {
  ((r[K] = r[K + 1]), ...);
}

template <int N>
void core_v(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
            const float *taps128) {
  static_assert(N >= 1 && N <= 5, "order 1 to 5");
  const ptrdiff_t sp = src_pitch, dp = dest_pitch;
  __m128 r[2 * N + 1];
  /* Each row of the strip is loaded once and kept while 2N + 1 output rows
   * use it. */
  for (int k = 0; k < 2 * N; k++) r[k] = _mm_load_ps(src + (ptrdiff_t)(k - N) * sp);
  for (int y = 0; y < rows; y++) {
    r[2 * N] = _mm_load_ps(src + (ptrdiff_t)(y + N) * sp);
    _mm_store_ps(dest + (ptrdiff_t)y * dp,
                 weigh_v<N>(r, taps128, std::make_integer_sequence<int, 2 * N>()));
    rotate(r, std::make_integer_sequence<int, 2 * N>());
  }
}

}  // namespace

void core_1h_asm(const float *src, float *dest, int count, const float *taps128) {
  core_h<1>(src, dest, count, taps128);
}
void core_2h_asm(const float *src, float *dest, int count, const float *taps128) {
  core_h<2>(src, dest, count, taps128);
}
void core_3h_asm(const float *src, float *dest, int count, const float *taps128) {
  core_h<3>(src, dest, count, taps128);
}
void core_4h_asm(const float *src, float *dest, int count, const float *taps128) {
  core_h<4>(src, dest, count, taps128);
}
void core_5h_asm(const float *src, float *dest, int count, const float *taps128) {
  core_h<5>(src, dest, count, taps128);
}
void core_1v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128) {
  core_v<1>(src, dest, src_pitch, dest_pitch, rows, taps128);
}
void core_2v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128) {
  core_v<2>(src, dest, src_pitch, dest_pitch, rows, taps128);
}
void core_3v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128) {
  core_v<3>(src, dest, src_pitch, dest_pitch, rows, taps128);
}
void core_4v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128) {
  core_v<4>(src, dest, src_pitch, dest_pitch, rows, taps128);
}
void core_5v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128) {
  core_v<5>(src, dest, src_pitch, dest_pitch, rows, taps128);
}
