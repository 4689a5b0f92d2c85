/* The Hessian interest point detector (the library's default). */
#ifndef HESSIAN_H
#define HESSIAN_H

#include "src/descriptors/local_desc_list.h"
#include "src/filters/kernel.h"
#include "src/images/image_pyramid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new list of the Hessian points of pyramid (not changed); the caller owns
 * it. Per level, the second derivatives Lxx, Lyy (fixed 11-tap kernel across,
 * 9-tap Gaussian of scale 2 along) and Lxy (fixed 9-tap kernel both ways)
 * give the trace Lxx + Lyy and the weighted determinant
 * Lxx Lyy - 110 Lxy^2. Points are the determinant's strict maxima above
 * threshold (with four neighbours above it too) at which the trace has an
 * extremum beyond +-5 across levels; the scale is interpolated between
 * levels and x, y are whole pixels of level 0. Order: level, row, column. */
local_desc_list_t *detector_hessian(image_pyramid_t *pyramid, float threshold);

/* Appends the Hessian chain for one level to kernel: responses[0] receives
 * the trace, responses[1] the determinant. Reads image (a level's pixels). */
void detector_hessian_chain(image_kernel_t *kernel, float *image, float **responses);

#ifdef __cplusplus
}
#endif

#endif
