#include "src/filters/filter.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/tools/quelt_log.h"

namespace {

/* The two fixed kernels, from offset -k to +k. The first holds a negative
 * zero at offset -2 and a positive one at +2, as tabulated. */
const float kFixedMinus1[11] = {0.128f, 0.216f, 0.216f, -0.0f, -0.317f, -0.485f,
                                -0.317f, 0.0f,  0.216f, 0.216f, 0.128f};
const float kFixedMinus2[9] = {-0.027f, -0.0486f, -0.0605f, -0.044f, 0.0f,
                               0.044f,  0.0605f,  0.0486f,  0.027f};

/* Copies a fixed table centred on data[order]; taps of the table that fall
 * outside the filter are dropped and taps of the filter beyond the table are
 * 0, so a filter of another order stays well defined. */
void fixed_taps(float *data, int order, const float *table, int table_order) {
  for (int k = 0; k <= 2 * order; k++) {
    int offset = k - order;
    data[k] = (offset < -table_order || offset > table_order) ? 0.0f
                                                               : table[offset + table_order];
  }
}

void gaussian_taps(float *data, int n, float sigma, int deriv) {
  const float norm = 0.3989423f / sigma; /* 1 / sqrt(2 pi) as a float */
  const float s2 = sigma * sigma;
  const float inv = 1.0f / s2;
  const float half = 0.5f * inv;
  for (int i = 0; i <= n; i++) {
    const float fi = (float)i;
    const float i2 = fi * fi;
    const double e = exp((double)(-i2 * half));
    float factor;
    switch (deriv) {
      case 0: factor = norm; break;
      case 1: factor = fi * (norm * -inv); break;
      case 2: factor = (i2 - s2) * (norm * (inv * inv)); break;
      default: factor = ((norm * ((inv * inv) * inv)) * (3.0f * s2 - i2)) * fi; break;
    }
    data[n + i] = (float)((double)factor * e);
  }
  float right = 0.0f;
  for (int i = 1; i <= n; i++) right += data[n + i];
  const float sum = (float)((double)data[n] + 2.0 * (double)right);
  if (deriv == 0) {
    for (int i = 0; i <= n; i++) data[n + i] /= sum;
  } else if (deriv == 2 && n > 0) {
    /* Subtracts S / N, N being the order and not the tap count: the taps
     * then do not sum to zero. Kept as is: stored detections depend on it. */
    const float shift = sum / (float)n;
    for (int i = 0; i <= n; i++) data[n + i] -= shift;
  }
  for (int i = 0; i < n; i++) data[i] = (deriv % 2 == 0) ? data[2 * n - i] : -data[2 * n - i];
}

}  // namespace

filter_t *filter_new(int order, float sigma, int deriv) {
  if (deriv < -2 || deriv > 3)
    quelt_log(2, "image_cut_gaussian_get_coeffs", __FILE__, __LINE__,
              "Order of derivation not implemented !");
  if (order < 0 || order > 1000)
    quelt_log(2, "filter_new", __FILE__, __LINE__, "Filter order not valid !");
  filter_t *filter = (filter_t *)malloc(sizeof(filter_t));
  const size_t taps = 2 * (size_t)order + 1;
  float *data = (float *)malloc(taps * sizeof(float));
  void *data_128 = NULL;
  if (filter == NULL || data == NULL ||
      posix_memalign(&data_128, 16, 4 * taps * sizeof(float)) != 0 || data_128 == NULL)
    quelt_log(2, "filter_new", __FILE__, __LINE__, "Not enough memory !");
  filter->order = order;
  filter->data = data;
  filter->data_128 = (float *)data_128;
  if (deriv == -1)
    fixed_taps(data, order, kFixedMinus1, 5);
  else if (deriv == -2)
    fixed_taps(data, order, kFixedMinus2, 4);
  else
    gaussian_taps(data, order, sigma, deriv);
  for (size_t k = 0; k < taps; k++)
    for (int j = 0; j < 4; j++) filter->data_128[4 * k + j] = data[k];
  return filter;
}

void filter_delete(filter_t *filter) {
  if (filter == NULL) return;
  free(filter->data);
  free(filter->data_128);
  free(filter);
}
