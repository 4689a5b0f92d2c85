/* The Harris interest point detector (the service's default). */
#ifndef HARRIS_H
#define HARRIS_H

#include "src/descriptors/local_desc_list.h"
#include "src/filters/kernel.h"
#include "src/images/image_pyramid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new list of the Harris points of pyramid (not changed); the caller owns
 * it. Per level, the response det(M) - 0.05 tr(M)^2 of the second-moment
 * matrix M of gradients at scale 0.7 (5 taps) smoothed at scale 1.8
 * (11 taps); points are its strict maxima above threshold that are also
 * maxima of the response across neighbouring levels (scale limit 3), in the
 * order level, row, column. */
local_desc_list_t *detector_harris(image_pyramid_t *pyramid, float threshold);

/* Appends the Harris response chain for one level to kernel: responses[0]
 * receives the response. Reads image (a level's pixels). */
void detector_harris_chain(image_kernel_t *kernel, float *image, float **responses);

#ifdef __cplusplus
}
#endif

#endif
