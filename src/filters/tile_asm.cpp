/*
 * Computes the response operators row by row, with four-lane groups where alignment allows and
 * single pixels elsewhere. Each operator gives rows() two lambdas with the same formula, one for a
 * pixel and one for an aligned group. aligned_run decides once per tile which columns go to which,
 * and rows() advances the row pointers of the sources and destinations together.
 */
#include "src/filters/tile_asm.h"

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace {

/* Four-lane constants of the vector loops. */
const __m128 const_0_05 = _mm_set1_ps(0.05f); /* Harris weight, kept */
const __m128 const_110 = _mm_set1_ps(110.0f); /* Hessian determinant weight, kept */

// Position of p within its 16-byte group, 0 to 3 floats; an address ending in hex 8 gives 2.
int phase(const float *p) { return (int)(((uintptr_t)p & 15) / sizeof(float)); }

/* The aligned run of every row: a pixels from column beg, when every memory
 * of the operand has the same phase and a pitch that keeps it; 0 otherwise. */
void aligned_run(const tile_t *tile, int src_nb, int dest_nb, int *beg, int *a) {
  // The first destination sets the phase that the other memories must match. With phase 3 and
  // width 10, beg is 1 and a is 8, which leaves one pixel at the end.
  const int p = phase(tile->dest[0]);
  bool same = true;
  for (int i = 0; i < dest_nb; i++)
    same = same && phase(tile->dest[i]) == p && (tile->dest_width[i] & 3) == 0;
  // A pitch that is a multiple of 4 floats keeps the phase from row to row, so testing the first
  // row is enough for the whole tile.
  for (int i = 0; i < src_nb; i++)
    same = same && phase(tile->src[i]) == p && (tile->src_width[i] & 3) == 0;
  *beg = (4 - p) & 3;
  // An area can end before the first boundary, as with width 2 and beg 3; the clamp keeps the
  // remaining width from going negative.
  if (*beg > tile->width) *beg = tile->width;
  *a = same ? ((tile->width - *beg) / 4) * 4 : 0;
}

/* Calls pixel(row pointers, x) for the scalar part of each row and
 * block(row pointers, x) for the aligned groups. */
template <int S, int D, typename Pixel, typename Block>
void rows(tile_t *tile, Pixel pixel, Block block) {
  int beg, a;
  aligned_run(tile, S, D, &beg, &a);
  const float *s[S];
  float *d[D];
  for (int y = 0; y < tile->height; y++) {
    for (int i = 0; i < S; i++) s[i] = tile->src[i] + (ptrdiff_t)y * tile->src_width[i];
    for (int i = 0; i < D; i++) d[i] = tile->dest[i] + (ptrdiff_t)y * tile->dest_width[i];
    // Without an aligned run, beg is ignored and the whole row goes through the pixel form.
    if (a > 0) {
      for (int x = 0; x < beg; x++) pixel(s, d, x);
      for (int x = beg; x < beg + a; x += 4) block(s, d, x);
      for (int x = beg + a; x < tile->width; x++) pixel(s, d, x);
    } else {
      for (int x = 0; x < tile->width; x++) pixel(s, d, x);
    }
  }
}

}  // namespace

void tile_harris_1_asm(tile_t *tile) {
  rows<2, 3>(
      tile,
      [](const float *const *s, float *const *d, int x) {
        const float fx = s[0][x], fy = s[1][x];
        d[0][x] = fx * fx;
        d[1][x] = fx * fy;
        d[2][x] = fy * fy;
      },
      [](const float *const *s, float *const *d, int x) {
        // The aligned load and store need 16-byte addresses, which hold because block is called
        // only inside the run found by aligned_run.
        const __m128 fx = _mm_load_ps(s[0] + x);
        const __m128 fy = _mm_load_ps(s[1] + x);
        _mm_store_ps(d[0] + x, _mm_mul_ps(fx, fx));
        _mm_store_ps(d[1] + x, _mm_mul_ps(fx, fy));
        _mm_store_ps(d[2] + x, _mm_mul_ps(fy, fy));
      });
}

void tile_harris_2_asm(tile_t *tile) {
  rows<3, 1>(
      tile,
      [](const float *const *s, float *const *d, int x) {
        const float fxx = s[0][x], fxy = s[1][x], fyy = s[2][x];
        const float det = fyy * fxx - fxy * fxy;
        const float tr = fxx + fyy;
        d[0][x] = det - (tr * 0.05f) * tr; /* the scalar kernel's order */
      },
      [](const float *const *s, float *const *d, int x) {
        // The sources come in the order fxx, fxy, fyy, as in the pixel form; swapping two would
        // mix up determinant and trace.
        const __m128 fxx = _mm_load_ps(s[0] + x);
        const __m128 fxy = _mm_load_ps(s[1] + x);
        const __m128 fyy = _mm_load_ps(s[2] + x);
        const __m128 det = _mm_sub_ps(_mm_mul_ps(fyy, fxx), _mm_mul_ps(fxy, fxy));
        const __m128 tr = _mm_add_ps(fxx, fyy);
        _mm_store_ps(d[0] + x, _mm_sub_ps(det, _mm_mul_ps(_mm_mul_ps(tr, tr), const_0_05)));
      });
}

void tile_hessian_asm(tile_t *tile) {
  rows<3, 2>(
      tile,
      [](const float *const *s, float *const *d, int x) {
        const float fxx = s[0][x], fxy = s[1][x], fyy = s[2][x];
        d[0][x] = fxx + fyy;
        d[1][x] = fyy * fxx - (fxy * 110.0f) * fxy; /* the scalar kernel's order */
      },
      [](const float *const *s, float *const *d, int x) {
        // All three sources are loaded before the first store, so the determinant still sees the
        // old values if d[0] lies over a source.
        const __m128 fxx = _mm_load_ps(s[0] + x);
        const __m128 fxy = _mm_load_ps(s[1] + x);
        const __m128 fyy = _mm_load_ps(s[2] + x);
        _mm_store_ps(d[0] + x, _mm_add_ps(fxx, fyy));
        const __m128 det = _mm_sub_ps(_mm_mul_ps(fyy, fxx), _mm_mul_ps(_mm_mul_ps(fxy, fxy), const_110));
        _mm_store_ps(d[1] + x, det);
      });
}
