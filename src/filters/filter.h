/* Taps of the separable convolutions of the tiled filter engine.
 *
 * A filter of order N holds 2N + 1 single-precision taps; data[k] weights the
 * source pixel at offset k - N from the output pixel (a correlation: the taps
 * are not reversed). data_128 holds every tap four times in a row, 16-byte
 * aligned, for the vector kernels.
 */
#ifndef FILTER_H
#define FILTER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct filter_s {
  int order;       /* half-width N: 2N + 1 taps */
  float *data;     /* the 2N + 1 taps */
  float *data_128; /* 4 * (2N + 1) floats, data_128[4k .. 4k + 3] = data[k] */
} filter_t;

/* Builds the taps: deriv 0 to 3 is the sampled Gaussian of scale sigma or its
 * derivative of that order; deriv -1 (order 5) and -2 (order 4) are two fixed
 * kernels for which sigma plays no part. Another deriv ends the process
 * ("Order of derivation not implemented !"), as does a negative order. */
filter_t *filter_new(int order, float sigma, int deriv);

/* Frees both arrays and the record; null does nothing. */
void filter_delete(filter_t *filter);

#ifdef __cplusplus
}
#endif

#endif
