/* The Harris-Laplace interest point detector. */
#ifndef HARRIS_LAPLACE_H
#define HARRIS_LAPLACE_H

#include "src/descriptors/local_desc_list.h"
#include "src/filters/kernel.h"
#include "src/images/image_pyramid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new list of the Harris-Laplace points of pyramid (not changed); the
 * caller owns it. Per level, the space response is the Harris response and
 * the scale response the Laplacian magnitude |Lxx + Lyy| (7-tap second
 * derivatives at scale 0.7). Points are the space response's strict maxima
 * above threshold whose scale response is above 3 and a maximum across
 * neighbouring levels, in the order level, row, column. */
local_desc_list_t *detector_harris_laplace(image_pyramid_t *pyramid, float threshold);

/* Appends the Harris-Laplace chain for one level to kernel: responses[0]
 * receives the scale response, responses[1] the space response. Reads image (a level's pixels). */
void detector_harris_laplace_chain(image_kernel_t *kernel, float *image, float **responses);

#ifdef __cplusplus
}
#endif

#endif
