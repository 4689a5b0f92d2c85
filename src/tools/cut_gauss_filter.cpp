/*
 * Samples the half kernel of a Gaussian or of a derivative, adjusts its sum for D0 and D2, and
 * gives it to convolution_new, which mirrors it with the sign that the derivative's parity needs.
 * Filtering then only forwards that stored kernel to the row or column convolution. The filter
 * owns both the half kernel and the full one, and frees them together.
 */
#include "src/tools/cut_gauss_filter.h"

#include <math.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

/* The half kernel of the chosen derivative (before normalisation), in single
 * precision but for the exponential. */
static void image_cut_gaussian_get_coeffs(float *coeff, int n, float sigma,
                                          derivation_order_t deriv) {
  const float s2 = sigma * sigma;
  for (int i = 0; i <= n; i++) {
    const float fi = (float)i;
    const float ii = (float)(i * i);
    float g = (0.3989423f / sigma) * (float)exp((double)(-ii * 0.5f / s2));
    switch (deriv) {
      case D0:
        coeff[i] = g;
        break;
      case D1:
        // Negative for i > 0; the odd mirroring negates it again at +i, so the taps right of the
        // centre are positive.
        coeff[i] = -(fi / s2) * g;
        break;
      case D2:
        // Negative at the centre, zero at i = sigma and positive beyond.
        coeff[i] = ((ii - s2) / (s2 * s2)) * g;
        break;
      case D3:
        coeff[i] = (fi * (3.0f * s2 - ii) / (s2 * s2 * s2)) * g;
        break;
    }
  }
}

cut_gauss_filter_t *cut_gauss_filter_new(int order, float sigma, derivation_order_t deriv) {
  if ((int)deriv < (int)D0 || (int)deriv > (int)D3) {
    quelt_log(2, "image_cut_gaussian_get_coeffs", __FILE__, __LINE__,
              "Order of derivation not implemented !");
    return NULL;
  }
  /* The D2 correction divides by N; a negative or huge order has no kernel. */
  if (order < 0 || order > (1 << 20) || (deriv == D2 && order == 0)) {
    quelt_log(2, "cut_gauss_filter_new", __FILE__, __LINE__,
              "Order %d not usable for derivation %d !", order, (int)deriv);
    return NULL;
  }
  cut_gauss_filter_t *filter = (cut_gauss_filter_t *)calloc(1, sizeof(cut_gauss_filter_t));
  if (filter != NULL) filter->coeff = (float *)malloc(((size_t)order + 1) * sizeof(float));
  // The next lines dereference both pointers, so this relies on the level 2 log call not
  // returning.
  if (filter == NULL || filter->coeff == NULL)
    quelt_log(2, "cut_gauss_filter_new", __FILE__, __LINE__, "Not enough memory !");
  filter->order = order;
  filter->sigma = sigma;
  filter->deriv = deriv;
  float *coeff = filter->coeff;
  image_cut_gaussian_get_coeffs(coeff, order, sigma, deriv);

  // Each tap but the centre occurs twice in the full kernel: halves 0.5 and 0.25 give 0.5 + 2 *
  // 0.25 = 1.
  float tail = 0.0f;
  for (int i = 1; i <= order; i++) tail += coeff[i];
  const float sum = coeff[0] + 2.0f * tail;
  if (deriv == D0) {
    for (int i = 0; i <= order; i++) coeff[i] /= sum;
  } else if (deriv == D2) {
    /* S/N, not S/(2N+1): the kernel does not sum to zero, and stored
     * results depend on it. */
    const float shift = sum / (float)order;
    // With N = 2 and S = 1 the shift is 0.5 on each of five taps, which leaves a full sum of 1 -
    // 2.5 = -1.5.
    for (int i = 0; i <= order; i++) coeff[i] -= shift;
  }
  // convolution_new copies the half kernel into its own arrays, so coeff stays a separate
  // allocation of the filter.
  filter->conv = convolution_new(order, coeff, deriv == D0 || deriv == D2);
  return filter;
}

void cut_gauss_filter_delete(cut_gauss_filter_t *filter) {
  if (filter == NULL) return;
  convolution_delete(filter->conv);
  free(filter->coeff);
  free(filter);
}

void cut_gauss_filter_horiz(image_t *dest, image_t *src, cut_gauss_filter_t *filter) {
  // dest may be src, because the convolution copies each line out before writing it.
  convolve_horiz(dest, src, filter->conv);
}

void cut_gauss_filter_vert(image_t *dest, image_t *src, cut_gauss_filter_t *filter) {
  convolve_vert(dest, src, filter->conv);
}

image_t *cut_gauss_filter_horiz_1(image_t *src, cut_gauss_filter_t *filter) {
  image_t *dest = image_new(src->width, src->height);
  convolve_horiz(dest, src, filter->conv);
  return dest;
}

image_t *cut_gauss_filter_vert_1(image_t *src, cut_gauss_filter_t *filter) {
  image_t *dest = image_new(src->width, src->height);
  convolve_vert(dest, src, filter->conv);
  return dest;
}
