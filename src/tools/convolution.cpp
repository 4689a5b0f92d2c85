#include "src/tools/convolution.h"

#include <stdlib.h>
#include <string.h>

#include "src/tools/quelt_log.h"

convolution_t *convolution_new(int order, float *half_coeffs, int even) {
  if (order < 0 || order > (1 << 20)) {
    quelt_log(2, "convolution_new", __FILE__, __LINE__, "Invalid order %d !", order);
    return NULL;
  }
  convolution_t *conv = (convolution_t *)calloc(1, sizeof(convolution_t));
  size_t taps = 2 * (size_t)order + 1;
  if (conv != NULL) {
    conv->coeffs = (float *)malloc(taps * sizeof(float));
    conv->coeffs_accu = (float *)malloc(taps * sizeof(float));
  }
  if (conv == NULL || conv->coeffs == NULL || conv->coeffs_accu == NULL)
    quelt_log(2, "convolution_new", __FILE__, __LINE__, "Not enough memory !");
  const int n = order;
  conv->order = n;
  for (int i = 0; i <= n; i++) {
    conv->coeffs[n - i] = half_coeffs[i];
    conv->coeffs[n + i] = even ? half_coeffs[i] : -half_coeffs[i];
  }
  float partial = 0.0f;
  for (int i = 0; i <= n; i++) {
    partial += conv->coeffs[i];
    conv->coeffs_accu[i] = partial;
    conv->coeffs_accu[2 * n - i] = even ? partial : -partial;
  }
  return conv;
}

void convolution_delete(convolution_t *conv) {
  if (conv == NULL) return;
  free(conv->coeffs);
  free(conv->coeffs_accu);
  free(conv);
}

/* Correlates one line of len samples (copied out first, so that dest may be
 * src) into out, step floats apart. Outputs within N of an end take the taps
 * that fall outside at once, through the border sums, times the edge sample;
 * the same formula covers lines shorter than the kernel. */
static void convolve_line(float *out, ptrdiff_t step, const float *line, int len,
                          const convolution_t *conv) {
  const int n = conv->order;
  const float *c = conv->coeffs;
  for (int x = 0; x < len; x++) {
    float acc = 0.0f;
    if (x < n) acc = conv->coeffs_accu[n - 1 - x] * line[0];
    if (x > len - 1 - n) acc += conv->coeffs_accu[n + len - x] * line[len - 1];
    int lo = x < n ? -x : -n;
    int hi = x + n > len - 1 ? len - 1 - x : n;
    for (int d = lo; d <= hi; d++) acc += c[n + d] * line[x + d];
    out[x * step] = acc;
  }
}

/* Shared driver: lines of len samples, sample step sstep, line step lstep. */
static void convolve_lines(image_t *dest, image_t *src, convolution_t *conv, int horiz,
                           const char *section) {
  if (dest->width != src->width || dest->height != src->height) {
    quelt_log(3, section, __FILE__, __LINE__, "Image sizes differ (%dx%d and %dx%d) !",
              dest->width, dest->height, src->width, src->height);
    return;
  }
  int len = horiz ? src->width : src->height;
  int lines = horiz ? src->height : src->width;
  if (len <= 0 || lines <= 0) return;
  ptrdiff_t sstep = horiz ? 1 : src->stride;
  ptrdiff_t lstep = horiz ? src->stride : 1;
  ptrdiff_t dsstep = horiz ? 1 : dest->stride;
  ptrdiff_t dlstep = horiz ? dest->stride : 1;
  float *line = (float *)malloc((size_t)len * sizeof(float));
  if (line == NULL) quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
  for (int l = 0; l < lines; l++) {
    const float *s = src->data + l * lstep;
    for (int i = 0; i < len; i++) line[i] = s[i * sstep];
    convolve_line(dest->data + l * dlstep, dsstep, line, len, conv);
  }
  free(line);
}

void convolve_horiz(image_t *dest, image_t *src, convolution_t *conv) {
  convolve_lines(dest, src, conv, 1, "convolve_horiz");
}

void convolve_vert(image_t *dest, image_t *src, convolution_t *conv) {
  convolve_lines(dest, src, conv, 0, "convolve_vert");
}
