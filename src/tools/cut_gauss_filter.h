/* The cut Gaussian filter: a sampled 1-D Gaussian, or one of its first three
 * derivatives, of 2N + 1 taps, applied along the rows or the columns of an
 * image through a convolution (clamp-to-edge borders, correlation).
 */
#ifndef CUT_GAUSS_FILTER_H
#define CUT_GAUSS_FILTER_H

#include "src/images/image.h"
#include "src/tools/convolution.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum derivation_order_e {
  D0 = 0, /* the Gaussian */
  D1 = 1, /* its first derivative */
  D2 = 2, /* second */
  D3 = 3  /* third */
} derivation_order_t;

typedef struct cut_gauss_filter_s {
  int order;                /* N: the kernel has 2N + 1 taps */
  float sigma;              /* standard deviation, pixels */
  derivation_order_t deriv; /* which derivative */
  float *coeff;             /* N + 1 floats: the half kernel, offsets 0..N */
  convolution_t *conv;      /* the full kernel, owned */
} cut_gauss_filter_t;

/* A filter of order N >= 0 (N >= 1 for D2). With G(i) = (0.3989423 / sigma)
 * exp(-i^2 / (2 sigma^2)): D0 taps G(i), normalised to sum 1; D1 -(i/s^2) G(i);
 * D2 ((i^2 - s^2)/s^4) G(i) minus S/N, S being the full kernel's sum; D3
 * (i (3 s^2 - i^2)/s^6) G(i). D1 and D3 are odd kernels: a signal growing with
 * x gives a positive D1 output. Any other derivation order ends the process
 * ("Order of derivation not implemented !"), as does an order that the
 * derivation cannot use; so does exhausted memory. */
cut_gauss_filter_t *cut_gauss_filter_new(int order, float sigma, derivation_order_t deriv);

/* Frees the filter and its convolution; null does nothing. */
void cut_gauss_filter_delete(cut_gauss_filter_t *filter);

/* dest = src filtered along its rows (horiz) or columns (vert); dest has
 * src's size. */
void cut_gauss_filter_horiz(image_t *dest, image_t *src, cut_gauss_filter_t *filter);
void cut_gauss_filter_vert(image_t *dest, image_t *src, cut_gauss_filter_t *filter);

/* The same into a new image of src's size, returned to the caller. */
image_t *cut_gauss_filter_horiz_1(image_t *src, cut_gauss_filter_t *filter);
image_t *cut_gauss_filter_vert_1(image_t *src, cut_gauss_filter_t *filter);

#ifdef __cplusplus
}
#endif

#endif
