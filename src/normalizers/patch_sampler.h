/* The sampling callback shared by the normalisers and the CS-LBP descriptor.
 *
 * A sampler fills the whole of patch with the neighbourhood of (tx, ty)
 * (level-0 image coordinates) seen through the affine frame mi (4 floats, row
 * order: patch offsets to image offsets), the patch centre landing on the
 * point. It returns 1, or 0 when the patch cannot be sampled. The pyramid
 * entry points pass the pyramid's affine-patch cutter; a caller that holds a
 * single image can pass its own.
 */
#ifndef PATCH_SAMPLER_H
#define PATCH_SAMPLER_H

#include "src/images/image.h"
#include "src/images/image_pyramid.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*patch_sampler_t)(image_t *patch, void *source, float *mi, float tx, float ty);

/* The sampler of a scale pyramid (source: an image_pyramid_t). */
static inline int patch_sampler_pyramid(image_t *patch, void *source, float *mi, float tx,
                                        float ty) {
  return image_pyramid_get_aff_patch(patch, (image_pyramid_t *)source, mi, tx, ty);
}

#ifdef __cplusplus
}
#endif

#endif
