/*
 * Builds square weight tables from a sampled 1-D Gaussian and applies one at a single patch
 * position. A derivative table is a temporary smoothing table weighted by the horizontal offset,
 * so the x and y tables hold the same numbers and differ only in inv_conv, which makes the
 * evaluation swap its indices. The tables share one allocator, whose layout the delete function
 * relies on.
 */
#include "src/tools/gauss_table.h"

#include <math.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

/* Scales above this would make tables of millions of entries; the system
 * uses 1.8 and 2.0. */
static const float GAUSS_TABLE_MAX_SCALE = 1000.0f;

static gauss_table_t *gauss_table_alloc(int radius, float scale, const char *section) {
  const size_t side = 2 * (size_t)radius + 1;
  gauss_table_t *table = (gauss_table_t *)calloc(1, sizeof(gauss_table_t));
  float *block = (float *)calloc(side * side, sizeof(float));
  float **rows = (float **)malloc(side * sizeof(float *));
  if (table == NULL || block == NULL || rows == NULL)
    quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
  // rows[0] is the start of the block, and gauss_table_delete frees the block through it: the row
  // pointers must not be reordered.
  for (size_t r = 0; r < side; r++) rows[r] = block + r * side;
  table->size = radius;
  table->scale = scale;
  table->data = rows;
  return table;
}

gauss_table_t *gauss_table_smooth_new(float scale) {
  const float s = scale;
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(s > 0.0f && s <= GAUSS_TABLE_MAX_SCALE)) {
    quelt_log(3, "gauss_table_smooth_new", __FILE__, __LINE__, "Invalid scale %g !", (double)s);
    return NULL;
  }
  const int R = (int)rint(3.0 * (double)s);
  // A scale of 1.8 gives R = rint(5.4) = 5 and L = 9; the fold below then adds g[6] to g[4], g[7]
  // to g[3], g[8] to g[2] and g[9] to g[1].
  const int L = (int)rintf(5.0f * s);
  float *g = (float *)malloc(((size_t)L + 1) * sizeof(float));
  if (g == NULL) quelt_log(2, "gauss_table_smooth_new", __FILE__, __LINE__, "Not enough memory !");
  const float denom = -2.0f * s * s;
  for (int i = 0; i <= L; i++) g[i] = (float)exp((double)((float)(i * i) / denom));
  /* Fold the tail beyond R back inside: g[R-1] += g[R+1], g[R-2] += g[R+2],
   * ...; for tiny scales (R = 0) there is nothing inside to fold onto. */
  for (int k = 0; k < L - R && R - 1 - k >= 0; k++) g[R - 1 - k] += g[R + 1 + k];

  gauss_table_t *table = gauss_table_alloc(R, s, "gauss_table_smooth_new");
  float **t = table->data;
  for (int i = 0; i <= R; i++) {
    for (int j = 0; j <= R; j++) {
      // One quadrant is computed and mirrored, so the table is exactly symmetric. The samples
      // carry no Gaussian prefactor, since the division by the sum below removes any common
      // factor.
      const float w = g[i] * g[j];
      t[R + i][R + j] = w;
      t[R + i][R - j] = w;
      t[R - i][R + j] = w;
      t[R - i][R - j] = w;
    }
  }
  free(g);
  const int side = 2 * R + 1;
  float sum = 0.0f;
  for (int r = 0; r < side; r++)
    for (int c = 0; c < side; c++) sum += t[r][c];
  for (int r = 0; r < side; r++)
    for (int c = 0; c < side; c++) t[r][c] /= sum;
  table->inv_conv = 0;
  return table;
}

static gauss_table_t *gauss_table_deriv_new(float scale, int inv_conv, const char *section) {
  gauss_table_t *smooth = gauss_table_smooth_new(scale);
  // The scale is checked by the smoothing constructor alone; its null is passed on.
  if (smooth == NULL) return NULL;
  const int R = smooth->size;
  const float s2 = scale * scale;
  gauss_table_t *table = gauss_table_alloc(R, scale, section);
  for (int r = 0; r <= 2 * R; r++) {
    for (int c = 0; c <= 2 * R; c++) {
      // With scale 2 the column right of the centre gets -0.25 and the one left of it +0.25. The
      // result is not normalised again.
      const float factor = -((float)(c - R) / s2);
      table->data[r][c] = factor * smooth->data[r][c];
    }
  }
  gauss_table_delete(smooth);
  table->inv_conv = inv_conv;
  return table;
}

gauss_table_t *gauss_table_dx_new(float scale) {
  return gauss_table_deriv_new(scale, 0, "gauss_table_dx_new");
}

gauss_table_t *gauss_table_dy_new(float scale) {
  return gauss_table_deriv_new(scale, 1, "gauss_table_dy_new");
}

void gauss_table_delete(gauss_table_t *gauss_table) {
  if (gauss_table == NULL) return;
  if (gauss_table->data != NULL) free(gauss_table->data[0]);
  free(gauss_table->data);
  free(gauss_table);
}

float gauss_table_f(int x, int y, image_t *patch, gauss_table_t *gauss_table) {
  const int R = gauss_table->size;
  // The window spans x - R to x + R: with R = 5 and a width of 11, only x = 5 passes.
  if (x < R || y < R || x + R >= patch->width || y + R >= patch->height) return 0.0f;
  float **t = gauss_table->data;
  const float *origin = patch->data + (ptrdiff_t)(y - R) * patch->stride + (x - R);
  float sum = 0.0f;
  // Columns are the outer loop although rows are contiguous: single-precision sums depend on the
  // order of the additions, so swapping the loops can change the last bits.
  for (int q = 0; q <= 2 * R; q++) {
    for (int r = 0; r <= 2 * R; r++) {
      // Transposed, the factor that varied with the column now varies with the row r, which gives
      // the vertical derivative.
      const float w = gauss_table->inv_conv ? t[q][r] : t[r][q];
      sum += origin[(ptrdiff_t)r * patch->stride + q] * w;
    }
  }
  return sum;
}
