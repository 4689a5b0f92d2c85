#include "src/tools/wiener_asm.h"

#include <assert.h>
#include <pmmintrin.h>
#include <stdint.h>

namespace {

const int kSide = WIENER_ASM_SIZE;
const int kGroups = WIENER_ASM_SIZE / 4; /* four-pixel groups per row */

/* 1/9 as the filter has always used it (0x3de38e39). */
const float kNinth = 0.11111111f;

inline bool aligned16(const void *p) { return ((uintptr_t)p & 15) == 0; }

/* (a1 a2 a3 b0): a row read one place further on, from two aligned groups. */
inline __m128 next1(__m128 a, __m128 b) {
  const __m128 t = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3)); /* a3 a3 b0 b0 */
  return _mm_shuffle_ps(a, t, _MM_SHUFFLE(2, 0, 2, 1));
}

/* (a2 a3 b0 b1): a row read two places further on. */
inline __m128 next2(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 3, 2)); }

/* (p3 t0 t1 t2): t moved up one lane, the last lane of p in front. */
inline __m128 carry_in(__m128 p, __m128 t) {
  const __m128 x = _mm_shuffle_ps(p, t, _MM_SHUFFLE(0, 0, 3, 3)); /* p3 p3 t0 t0 */
  return _mm_shuffle_ps(x, t, _MM_SHUFFLE(2, 1, 2, 0));
}

/* (u0 u1 u2 e3): the last lane of u replaced by the one of e. */
inline __m128 last_lane(__m128 u, __m128 e) {
  const __m128 w = _mm_shuffle_ps(u, e, _MM_SHUFFLE(3, 3, 2, 2)); /* u2 u2 e3 e3 */
  return _mm_shuffle_ps(u, w, _MM_SHUFFLE(2, 0, 1, 0));
}

/* One row of three-term sums: out[x] = (in[x-1] + in[x]) + in[x+1], with
 * 2 in[0] + in[1] first and in[62] + 2 in[63] last. Each step adds the
 * groups read at offsets 0, 1 and 2, which gives the sums centred one place
 * further on, and moves them up one lane behind the lane carried over from
 * the previous step. */
inline void row_sums(float *out, const __m128 *in) {
  const __m128 first = _mm_set1_ps(in[0][0]);
  /* The lane carried into the first step: 2 in[0] + in[1]. */
  __m128 carried = _mm_add_ps(_mm_add_ps(first, first), _mm_set1_ps(in[0][1]));
#pragma GCC unroll 16
  for (int g = 0; g < kGroups; g++) {
    const __m128 a = in[g];
    /* Past the row's end the group is the last pixel repeated; only the
     * lane of in[63]'s right neighbour is used, and that lane is replaced. */
    const __m128 b = g + 1 < kGroups ? in[g + 1] : _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 3, 3));
    const __m128 t = _mm_add_ps(_mm_add_ps(a, next1(a, b)), next2(a, b));
    __m128 u = carry_in(carried, t);
    if (g + 1 == kGroups) {
      /* in[62] + 2 in[63] */
      const __m128 end = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 3, 3));
      const __m128 before = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 2, 2));
      u = last_lane(u, _mm_add_ps(before, _mm_add_ps(end, end)));
    }
    _mm_store_ps(out + 4 * g, u);
    carried = t;
  }
}

/* Row sums of the source into sums and of its squares into squares. */
void horiz(float *dest, float *src, float *sums, float *squares) {
  (void)dest;
  __m128 row[kGroups], sq[kGroups];
  for (int y = 0; y < kSide; y++) {
    /* The row is read once; its squares are formed from the copy. */
    for (int g = 0; g < kGroups; g++) {
      row[g] = _mm_load_ps(src + y * kSide + 4 * g);
      sq[g] = _mm_mul_ps(row[g], row[g]);
    }
    row_sums(sums + y * kSide, row);
    row_sums(squares + y * kSide, sq);
  }
}

/* Column sums of the row sums, three rows at a time, into means and
 * variances in place; returns the noise (the sum of all variances) in every
 * lane. */
__m128 vert(float *dest, float *src, float *sums, float *squares) {
  (void)dest;
  (void)src;
  const __m128 ninth = _mm_set1_ps(kNinth);
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 noise = _mm_setzero_ps();
  for (int g = 0; g < kGroups; g++) {
    float *s = sums + 4 * g;
    float *q = squares + 4 * g;
    /* The rows above, at and below the current one, as read before the
     * current row is overwritten. */
    __m128 s_up = _mm_load_ps(s), s_at = s_up, s_dn = _mm_load_ps(s + kSide);
    __m128 q_up = _mm_load_ps(q), q_at = q_up, q_dn = _mm_load_ps(q + kSide);
    for (int y = 0; y < kSide; y++) {
      __m128 s3, q3;
      if (y == 0) {
        s3 = _mm_add_ps(_mm_add_ps(s_at, s_at), s_dn);
        q3 = _mm_add_ps(_mm_add_ps(q_at, q_at), q_dn);
      } else if (y + 1 == kSide) {
        s3 = _mm_add_ps(s_up, _mm_add_ps(s_at, s_at));
        q3 = _mm_add_ps(q_up, _mm_add_ps(q_at, q_at));
      } else {
        s3 = _mm_add_ps(_mm_add_ps(s_up, s_at), s_dn);
        q3 = _mm_add_ps(_mm_add_ps(q_up, q_at), q_dn);
      }
      const __m128 mean = _mm_mul_ps(s3, ninth);
      /* |E[v^2] - mean^2| */
      const __m128 var = _mm_andnot_ps(sign, _mm_sub_ps(_mm_mul_ps(q3, ninth), _mm_mul_ps(mean, mean)));
      _mm_store_ps(s + y * kSide, mean);
      _mm_store_ps(q + y * kSide, var);
      __m128 h = _mm_hadd_ps(var, var); /* v0+v1 v2+v3 v0+v1 v2+v3 */
      h = _mm_hadd_ps(h, h);            /* (v0+v1)+(v2+v3) in every lane */
      noise = _mm_add_ps(noise, h);
      if (y + 2 < kSide) {
        s_up = s_at;
        s_at = s_dn;
        s_dn = _mm_load_ps(s + (y + 2) * kSide);
        q_up = q_at;
        q_at = q_dn;
        q_dn = _mm_load_ps(q + (y + 2) * kSide);
      } else {
        s_up = s_at;
        s_at = s_dn;
        q_up = q_at;
        q_at = q_dn;
      }
    }
  }
  return noise;
}

/* dest = g (src - mean) + mean, g = max(m - noise, 0) / m, m = max(var, noise). */
void wiener(float *dest, float *src, float *means, float *vars, __m128 noise) {
  const __m128 zero = _mm_setzero_ps();
  for (int i = 0; i < kSide * kSide; i += 4) {
    const __m128 mean = _mm_load_ps(means + i);
    const __m128 m = _mm_max_ps(_mm_load_ps(vars + i), noise);
    const __m128 g = _mm_div_ps(_mm_max_ps(_mm_sub_ps(m, noise), zero), m);
    const __m128 v = _mm_sub_ps(_mm_load_ps(src + i), mean);
    _mm_store_ps(dest + i, _mm_add_ps(_mm_mul_ps(g, v), mean));
  }
}

}  // namespace

void wiener_asm(float *dest, float *src, float *sums, float *squares) {
  assert(aligned16(dest) && aligned16(src) && aligned16(sums) && aligned16(squares));
  horiz(dest, src, sums, squares);
  const __m128 noise = vert(dest, src, sums, squares);
  wiener(dest, src, sums, squares, noise);
}
