/* The single-orientation normaliser: one angle per interest point from the
 * Gaussian-derivative gradient at the centre of its patch.
 *
 * Its angle points the opposite way to the multiple-orientation
 * normaliser's (grad_ori_multiple.h): a patch brightening to the right gets
 * an angle of magnitude pi here, about pi/64 there.
 */
#ifndef GRAD_ORI_H
#define GRAD_ORI_H

#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/normalizers/patch_sampler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the angle of every point of desc_list: a 13 x 13 patch is cut from
 * the pyramid in the frame scale * mi at the point, the x- and y-derivative
 * tables of scale 2 are applied at its centre, and angle = atan2(grady,
 * gradx). */
void normalizer_grad_ori(local_desc_list_t *desc_list, image_pyramid_t *pyramid);

/* The same with the patches taken by sample(patch, source, scale * mi, x, y)
 * (its result is not tested). */
void normalizer_grad_ori_sampled(local_desc_list_t *desc_list, patch_sampler_t sample,
                                 void *source);

#ifdef __cplusplus
}
#endif

#endif
