#include "src/descriptors/cslbp_asm.h"

#include <xmmintrin.h>
#include <emmintrin.h>
#include <immintrin.h>

namespace {

constexpr int kSize = CSLBP_ASM_SIZE;

/* One row of a 4-column strip seen three ways: shifted one column left
 * (the west neighbours), centred, and shifted one column right (east). */
struct RowViews {
  __m128 l, c, r;
};

/* [p3 a0 a1 a2]: the last float of prev followed by the first three of cur. */
inline __m128 shift_in_left(__m128 prev, __m128 cur) {
  const __m128 t = _mm_shuffle_ps(prev, cur, _MM_SHUFFLE(0, 0, 3, 3)); /* p3 p3 a0 a0 */
  return _mm_shuffle_ps(t, cur, _MM_SHUFFLE(2, 1, 2, 0));              /* p3 a0 a1 a2 */
}

/* [a1 a2 a3 n0]: the last three floats of cur followed by the first of next. */
inline __m128 shift_in_right(__m128 cur, __m128 next) {
  const __m128 t = _mm_shuffle_ps(cur, next, _MM_SHUFFLE(0, 0, 3, 3)); /* a3 a3 n0 n0 */
  return _mm_shuffle_ps(cur, t, _MM_SHUFFLE(2, 0, 2, 1));              /* a1 a2 a3 n0 */
}

/* Views of the strip at column 0: the west view repeats column 0. */
inline RowViews views_left(const float *row) {
  const __m128 cur = _mm_load_ps(row);
  const __m128 next = _mm_load_ps(row + 4);
  return {_mm_shuffle_ps(cur, cur, _MM_SHUFFLE(2, 1, 0, 0)), cur, shift_in_right(cur, next)};
}

/* Views of an inner strip at column col (4 <= col <= 56). */
inline RowViews views_center(const float *row, int col) {
  const __m128 prev = _mm_load_ps(row + col - 4);
  const __m128 cur = _mm_load_ps(row + col);
  const __m128 next = _mm_load_ps(row + col + 4);
  return {shift_in_left(prev, cur), cur, shift_in_right(cur, next)};
}

/* Views of the strip at column 60: the east view repeats column 63. */
inline RowViews views_right(const float *row) {
  const __m128 prev = _mm_load_ps(row + kSize - 8);
  const __m128 cur = _mm_load_ps(row + kSize - 4);
  return {shift_in_left(prev, cur), cur, _mm_shuffle_ps(cur, cur, _MM_SHUFFLE(3, 3, 2, 1))};
}

/* 0.5 d + 0.207 (a + b) + 0.086 p: a diagonal neighbour d moved onto the unit
 * circle from its two axis neighbours a, b and the centre p. */
inline __m128 diagonal(__m128 d, __m128 a, __m128 b, __m128 p) {
  const __m128 half = _mm_set1_ps(0.5f), side = _mm_set1_ps(0.207f), centre = _mm_set1_ps(0.086f);
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(half, d), _mm_mul_ps(side, _mm_add_ps(a, b))),
                    _mm_mul_ps(centre, p));
}

/* The bit where first - second <= T (an unordered compare gives 0). */
inline __m128i bit_if(__m128 first, __m128 second, __m128 t, int bit) {
  const __m128 le = _mm_cmple_ps(_mm_sub_ps(first, second), t);
  return _mm_and_si128(_mm_castps_si128(le), _mm_set1_epi32(bit));
}

/* Codes of four pixels of a row from the views of the rows above (up), at
 * (mid) and below (dn). */
inline __m128i codes(const RowViews &up, const RowViews &mid, const RowViews &dn, __m128 t) {
  const __m128 n = up.c, s = dn.c, e = mid.r, w = mid.l, p = mid.c;
  const __m128 ne = diagonal(up.r, n, e, p);
  const __m128 nw = diagonal(up.l, n, w, p);
  const __m128 se = diagonal(dn.r, s, e, p);
  const __m128 sw = diagonal(dn.l, s, w, p);
  __m128i code = bit_if(n, s, t, 8);
  code = _mm_or_si128(code, bit_if(ne, sw, t, 4));
  code = _mm_or_si128(code, bit_if(e, w, t, 2));
  code = _mm_or_si128(code, bit_if(se, nw, t, 1));
  return code;
}

/* Walks one strip from the top row to the bottom one, three rows of views
 * in registers; the first and last rows stand in for their missing
 * neighbours. */
template <typename Views>
inline void strip(int *tab, const float *patch, int col, __m128 t, Views views) {
  RowViews mid = views(patch);
  RowViews up = mid;
  for (int y = 0; y < kSize; y++) {
    const RowViews dn = (y + 1 < kSize) ? views(patch + (y + 1) * kSize) : mid;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(tab + y * kSize + col), codes(up, mid, dn, t));
    up = mid;
    mid = dn;
  }
}

/* One row of eight columns at col seen three ways, as RowViews: the west
 * view repeats column 0 at the left edge, the east view column 63 at the
 * right edge. */
struct RowViews8 {
  __m256 l, c, r;
};

__attribute__((target("avx2"))) inline RowViews8 views8(const float *row, int col) {
  const __m256 c = _mm256_loadu_ps(row + col);
  RowViews8 v;
  v.c = c;
  v.l = col == 0 ? _mm256_permutevar8x32_ps(c, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6))
                 : _mm256_loadu_ps(row + col - 1);
  v.r = col == kSize - 8 ? _mm256_permutevar8x32_ps(c, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7))
                         : _mm256_loadu_ps(row + col + 1);
  return v;
}

__attribute__((target("avx2"))) inline __m256 diagonal8(__m256 d, __m256 a, __m256 b, __m256 p) {
  const __m256 half = _mm256_set1_ps(0.5f), side = _mm256_set1_ps(0.207f),
               centre = _mm256_set1_ps(0.086f);
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(half, d), _mm256_mul_ps(side, _mm256_add_ps(a, b))),
                       _mm256_mul_ps(centre, p));
}

__attribute__((target("avx2"))) inline __m256i bit_if8(__m256 first, __m256 second, __m256 t,
                                                       int bit) {
  const __m256 le = _mm256_cmp_ps(_mm256_sub_ps(first, second), t, _CMP_LE_OQ);
  return _mm256_and_si256(_mm256_castps_si256(le), _mm256_set1_epi32(bit));
}

}  // namespace

extern "C" {

__attribute__((target("avx2"))) int wiener_mean_avx2(float *dest, const float *src) {
  const __m256 ninth = _mm256_set1_ps(0.11111111f);
  const __m256 limit = _mm256_set1_ps(1152921504606846976.0f); /* 2^60 */
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 in_range = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  for (int y = 0; y < kSize; y++) {
    const float *up = src + (y > 0 ? y - 1 : 0) * kSize;
    const float *mid = src + y * kSize;
    const float *dn = src + (y + 1 < kSize ? y + 1 : kSize - 1) * kSize;
    for (int col = 0; col < kSize; col += 8) {
      const RowViews8 u = views8(up, col), m = views8(mid, col), d = views8(dn, col);
      in_range = _mm256_and_ps(in_range,
                               _mm256_cmp_ps(_mm256_and_ps(m.c, magnitude), limit, _CMP_LT_OQ));
      __m256 sum = _mm256_add_ps(_mm256_setzero_ps(), u.l);
      sum = _mm256_add_ps(sum, u.c);
      sum = _mm256_add_ps(sum, u.r);
      sum = _mm256_add_ps(sum, m.l);
      sum = _mm256_add_ps(sum, m.c);
      sum = _mm256_add_ps(sum, m.r);
      sum = _mm256_add_ps(sum, d.l);
      sum = _mm256_add_ps(sum, d.c);
      sum = _mm256_add_ps(sum, d.r);
      _mm256_storeu_ps(dest + y * kSize + col, _mm256_mul_ps(sum, ninth));
    }
  }
  return _mm256_movemask_ps(in_range) == 0xff;
}

__attribute__((target("avx2"))) void operator_avx2(int *tab, float *patch, float T) {
  const __m256 t = _mm256_set1_ps(T);
  for (int y = 0; y < kSize; y++) {
    const float *up = patch + (y > 0 ? y - 1 : 0) * kSize;
    const float *mid = patch + y * kSize;
    const float *dn = patch + (y + 1 < kSize ? y + 1 : kSize - 1) * kSize;
    for (int col = 0; col < kSize; col += 8) {
      const RowViews8 u = views8(up, col), m = views8(mid, col), d = views8(dn, col);
      const __m256 n = u.c, s = d.c, e = m.r, w = m.l, p = m.c;
      const __m256 ne = diagonal8(u.r, n, e, p);
      const __m256 nw = diagonal8(u.l, n, w, p);
      const __m256 se = diagonal8(d.r, s, e, p);
      const __m256 sw = diagonal8(d.l, s, w, p);
      __m256i code = bit_if8(n, s, t, 8);
      code = _mm256_or_si256(code, bit_if8(ne, sw, t, 4));
      code = _mm256_or_si256(code, bit_if8(e, w, t, 2));
      code = _mm256_or_si256(code, bit_if8(se, nw, t, 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(tab + y * kSize + col), code);
    }
  }
}


void contrast_asm(float *patch) {
  const __m128 count = _mm_set1_ps(4096.0f);
  const __m128 spread = _mm_set1_ps(2.57f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  const int n = kSize * kSize;
  float part[4];

  __m128 acc = zero;
  for (int i = 0; i < n; i += 4) acc = _mm_add_ps(acc, _mm_load_ps(patch + i));
  _mm_storeu_ps(part, acc);
  const __m128 mean = _mm_div_ps(_mm_set1_ps(part[0] + part[1] + part[2] + part[3]), count);

  acc = zero;
  for (int i = 0; i < n; i += 4) {
    const __m128 d = _mm_sub_ps(_mm_load_ps(patch + i), mean);
    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
  }
  _mm_storeu_ps(part, acc);
  const __m128 var = _mm_div_ps(_mm_set1_ps(part[0] + part[1] + part[2] + part[3]), count);
  const __m128 div = _mm_mul_ps(spread, _mm_sqrt_ps(var));

  for (int i = 0; i < n; i += 4) {
    __m128 v = _mm_add_ps(_mm_div_ps(_mm_sub_ps(_mm_load_ps(patch + i), mean), div), half);
    v = _mm_max_ps(v, zero); /* v first: a NaN gives the second operand, 0 */
    v = _mm_min_ps(v, one);
    _mm_store_ps(patch + i, v);
  }
}

int wiener_mean_asm(float *dest, const float *src) {
  const __m128 ninth = _mm_set1_ps(0.11111111f);
  const __m128 limit = _mm_set1_ps(1152921504606846976.0f); /* 2^60 */
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 in_range = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (int y = 0; y < kSize; y++) {
    const float *up = src + (y > 0 ? y - 1 : 0) * kSize;
    const float *mid = src + y * kSize;
    const float *dn = src + (y + 1 < kSize ? y + 1 : kSize - 1) * kSize;
    for (int col = 0; col < kSize; col += 4) {
      RowViews u, m, d;
      if (col == 0) {
        u = views_left(up), m = views_left(mid), d = views_left(dn);
      } else if (col == kSize - 4) {
        u = views_right(up), m = views_right(mid), d = views_right(dn);
      } else {
        u = views_center(up, col), m = views_center(mid, col), d = views_center(dn, col);
      }
      /* |p| < 2^60 is false for a NaN too */
      in_range = _mm_and_ps(in_range, _mm_cmplt_ps(_mm_and_ps(m.c, magnitude), limit));
      __m128 sum = _mm_add_ps(_mm_setzero_ps(), u.l);
      sum = _mm_add_ps(sum, u.c);
      sum = _mm_add_ps(sum, u.r);
      sum = _mm_add_ps(sum, m.l);
      sum = _mm_add_ps(sum, m.c);
      sum = _mm_add_ps(sum, m.r);
      sum = _mm_add_ps(sum, d.l);
      sum = _mm_add_ps(sum, d.c);
      sum = _mm_add_ps(sum, d.r);
      _mm_store_ps(dest + y * kSize + col, _mm_mul_ps(sum, ninth));
    }
  }
  return _mm_movemask_ps(in_range) == 0xf;
}

void cs_lbp_left(int *tab, float *patch, float T) {
  strip(tab, patch, 0, _mm_set1_ps(T), views_left);
}

void cs_lbp_center(int *tab, float *patch, float T) {
  const __m128 t = _mm_set1_ps(T);
  for (int col = 4; col < kSize - 4; col += 4)
    strip(tab, patch, col, t, [col](const float *row) { return views_center(row, col); });
}

void cs_lbp_right(int *tab, float *patch, float T) {
  strip(tab, patch, kSize - 4, _mm_set1_ps(T), views_right);
}

void operator_asm(int *tab, float *patch, float T) {
  cs_lbp_left(tab, patch, T);
  cs_lbp_center(tab, patch, T);
  cs_lbp_right(tab, patch, T);
}

}  // extern "C"
