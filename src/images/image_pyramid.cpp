/*
 * Builds a stack of ever smaller images from one source and samples affine patches from the level
 * that suits their scale. Building smooths the source into the first level and resizes the others
 * from earlier levels. A patch request turns the frame's determinant into a scale and the scale
 * into a level index, using the scale_factor stored by the build.
 */
#include "src/images/image_pyramid.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/filters/kernel.h"
#include "src/images/image_opts.h"
#include "src/tools/mat22.h"
#include "src/tools/quelt_log.h"

image_pyramid_t *image_pyramid_new(void) {
  image_pyramid_t *pyramid = (image_pyramid_t *)malloc(sizeof(image_pyramid_t));
  if (pyramid == NULL)
    quelt_log(2, "image_pyramid_new", __FILE__, __LINE__, "Not enough memory !");
  pyramid->scale_factor = -1.0f;
  pyramid->min_size = 20;
  pyramid->images = image_list_new();
  return pyramid;
}

/* dest = src smoothed by the separable 5-tap Gaussian of scale 1, edges
 * replicated. */
static void smooth(image_t *dest, image_t *src) {
  image_kernel_t *kernel = image_kernel_new(src->width, src->stride, src->height);
  // The horizontal pass fills buffer 0 and the vertical pass reads it, so the order of the appends
  // matters.
  image_kernel_append(kernel, OPERAND_CONV_H, KERNEL_BUFFER(0), src->data, 2, 1.0, 0);
  image_kernel_append(kernel, OPERAND_CONV_V, dest->data, KERNEL_BUFFER(0), 2, 1.0, 0);
  image_kernel_run(kernel);
  image_kernel_delete(kernel);
}

/* The size of the next level along one side, in single precision. */
static int next_size(int size, float scale_factor) {
  return (int)((float)size / scale_factor + 0.5f);
}

image_pyramid_t *image_pyramid_build(image_t *src, float scale_factor, int min_size,
                                     int smooth_before_rescale) {
  (void)smooth_before_rescale;
  image_pyramid_t *pyramid = image_pyramid_new();
  pyramid->scale_factor = scale_factor;
  pyramid->min_size = min_size;
  const int width = src->width, height = src->height;
  if (!(scale_factor >= 1.001f)) { /* NaN too: one level */
    image_t *level = image_new(width, height);
    smooth(level, src);
    image_list_append(pyramid->images, level);
    return pyramid;
  }
  // Leaves the pyramid without levels; the single-level branch above does not apply min_size.
  if (width < min_size || height < min_size) return pyramid;
  /* Count and allocate. A side stops shrinking once (int)(s / f + 0.5) == s
   * (from 0.5 f / (f - 1) down); counting ends there too, whatever the
   * minimum size. */
  int n = 0, w = width, h = height;
  for (;;) {
    n++;
    image_list_append(pyramid->images, image_new(w, h));
    const int nw = next_size(w, scale_factor), nh = next_size(h, scale_factor);
    // With factor 1.5 and min_size 20, 100 x 80 gives 67 x 53, 45 x 35 and 30 x 23; 20 x 15 fails,
    // so n is 4.
    if (nw >= w || nh >= h || nw < min_size || nh < min_size) break;
    w = nw;
    h = nh;
  }
  // Read only after the last append, which may move the array.
  image_t **levels = pyramid->images->data;
  smooth(levels[0], src);
  if (n >= 2) image_resize(levels[1], levels[0], scale_factor);
  const float squared = scale_factor * scale_factor;
  // Resizing from two levels up halves the chain of interpolations. Rounding can differ from the
  // planned size, and image_resize then replaces the block: 100 / 2.25 gives 44, not 45.
  for (int i = 2; i < n; i++) image_resize(levels[i], levels[i - 2], squared);
  return pyramid;
}

int image_pyramid_get_index(image_pyramid_t *pyramid, float scale) {
  const int last = pyramid->images->size - 1;
  if (last <= 0) return 0;
  const double i = log((double)scale) / log((double)pyramid->scale_factor) + 0.5;
  // A negative determinant reaches this point as NaN through sqrtf.
  if (!(i >= 0.0)) return 0; /* negative or not a number */
  if (i >= (double)last) return last;
  return (int)i;
}

float image_pyramid_get_scale(image_pyramid_t *pyramid, int index) {
  float scale = 1.0f;
  for (int i = 0; i < index; i++) scale *= pyramid->scale_factor;
  return scale;
}

int image_pyramid_get_aff_patch(image_t *patch, image_pyramid_t *pyramid, float *mi, float tx,
                                float ty) {
  if (pyramid->images->size == 0) {
    memset(patch->data, 0, image_block_bytes(patch->width, patch->height));
    return 1;
  }
  const float s = sqrtf(mat22_det(mi));
  /* 0.99: a scale halfway between two levels picks the finer one. */
  const int index = image_pyramid_get_index(pyramid, (float)((double)s * 0.99));
  const float f = image_pyramid_get_scale(pyramid, index);
  float frame[4];
  // Frame and centre shrink with the level: for factor 2 and a frame of 4 times identity, 3.96
  // selects level 2, f is 4 and the frame becomes the identity.
  mat22_scalar_div(frame, mi, f);
  return image_interpolate(patch, pyramid->images->data[index], frame, tx / f, ty / f);
}

void image_pyramid_delete(image_pyramid_t *pyramid) {
  if (pyramid == NULL) return;
  image_list_delete(pyramid->images);
  free(pyramid);
}
