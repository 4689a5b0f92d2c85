/* The affine shape normaliser: adapts the shape matrix mi of every interest
 * point to the local image structure by iterating on the second-moment
 * matrix of the gradient until it is isotropic.
 *
 * Per point, at most 16 times: a 19 x 19 patch is sampled through the frame
 * F (scale * mi at first), Lx and Ly come from 5-tap Gaussian and Gaussian
 * derivative filters of sigma 0.8, the Gaussian window of scale 1.8 sums
 * Lx^2, Lx Ly and Ly^2 at the centre into M, and F becomes U F with
 * U = M^-1/2 scaled to determinant 1. The loop stops when U is near the
 * identity (converged) or, after the second step, when U is far from it or
 * the shape's anisotropy passes 6 (diverged). The new mi is the symmetric
 * factor of F divided by scale: it keeps the starting determinant and drops
 * the rotation. x, y, scale and angle do not change.
 */
#ifndef SECOND_MOMENT_H
#define SECOND_MOMENT_H

#include "src/descriptors/local_desc_list.h"
#include "src/images/image_pyramid.h"
#include "src/normalizers/patch_sampler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adapts every point of desc_list in place, its patches cut from the
 * pyramid. A point survives when it converged with an anisotropy of at most
 * 6, or ran all 16 steps without diverging; the others (also those whose
 * second-moment matrix has no positive determinant, so no shape) are deleted
 * and the survivors keep their order. */
void normalizer_second_moment(local_desc_list_t *desc_list, image_pyramid_t *pyramid);

/* The same with the patches taken by sample(patch, source, F, x, y) (its
 * result is not tested). */
void normalizer_second_moment_sampled(local_desc_list_t *desc_list, patch_sampler_t sample,
                                      void *source);

#ifdef __cplusplus
}
#endif

#endif
