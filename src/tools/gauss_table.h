/* Square tables of 2-D Gaussian weights, or of the Gaussian's first
 * derivative, evaluated at one position of a small patch.
 */
#ifndef GAUSS_TABLE_H
#define GAUSS_TABLE_H

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gauss_table_s {
  int size;     /* the radius R: the table is (2R + 1) x (2R + 1) */
  int inv_conv; /* 1: gauss_table_f reads the table transposed */
  float scale;  /* sigma */
  float **data; /* 2R + 1 row pointers into one block; data[r][c] weighs the
                   offset (c - R, r - R) */
} gauss_table_t;

/* The smoothing table of scale s: radius R = rint(3 s), the 1-D Gaussian
 * sampled out to rint(5 s) with the tail beyond R folded back inside, its
 * outer product normalised to sum 1. A scale that is not a positive number
 * of reasonable size is logged at level 3 and gives null. Out of memory ends
 * the process. */
gauss_table_t *gauss_table_smooth_new(float scale);

/* The x-derivative table: -((c - R) / s^2) times the smoothing table (weights
 * right of the centre are negative). */
gauss_table_t *gauss_table_dx_new(float scale);

/* The same values as the x-derivative table, read transposed: the
 * y-derivative. */
gauss_table_t *gauss_table_dy_new(float scale);

/* Frees the table; null does nothing. */
void gauss_table_delete(gauss_table_t *gauss_table);

/* The table applied as a correlation around (x, y): the sum over q, r in
 * 0..2R of patch(x - R + q, y - R + r) * data[r][q] (data[q][r] when
 * inv_conv), accumulated in single precision column by column; 0 when the
 * window does not fit inside the patch. */
float gauss_table_f(int x, int y, image_t *patch, gauss_table_t *gauss_table);

#ifdef __cplusplus
}
#endif

#endif
