/* 1-D convolution of an image along its rows or its columns, with
 * clamp-to-edge borders.
 *
 * The kernel is applied as a correlation: dest(x) = sum over d = -N..N of
 * coeffs[N + d] * src(x + d), positions outside the image reading the
 * nearest edge pixel.
 */
#ifndef CONVOLUTION_H
#define CONVOLUTION_H

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct convolution_s {
  int order;          /* N: the kernel has 2N + 1 taps */
  float *coeffs;      /* 2N + 1 taps; coeffs[N + d] weighs offset d */
  float *coeffs_accu; /* border sums: for k <= N the sum of coeffs[0..k],
                         for k >= N the sum of coeffs[k..2N] */
} convolution_t;

/* A kernel of order N (N >= 0) from its half, half[i] for offsets 0..N. Even
 * kernels mirror it; odd ones put half[i] at offset -i and -half[i] at +i
 * (the centre becomes -half[0]). Out of memory ends the process. */
convolution_t *convolution_new(int order, float *half_coeffs, int even);

/* Frees the kernel; null does nothing. */
void convolution_delete(convolution_t *conv);

/* dest = src correlated with the kernel along each row (horiz) or each column
 * (vert). dest must have src's size and may be src itself; images narrower
 * (lower) than the kernel are handled with the same clamping. A size mismatch
 * is logged at level 3 and leaves dest unchanged. */
void convolve_horiz(image_t *dest, image_t *src, convolution_t *conv);
void convolve_vert(image_t *dest, image_t *src, convolution_t *conv);

#ifdef __cplusplus
}
#endif

#endif
