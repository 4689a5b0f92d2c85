/* The frame the interest point detectors share: per pyramid level, one run
 * of the tiled filter engine that fills the detector's response images, which
 * are collected into response pyramids.
 */
#ifndef DETECTOR_FRAME_H
#define DETECTOR_FRAME_H

#include "src/filters/kernel.h"
#include "src/images/image_pyramid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most response pyramids a detector makes. */
#define DETECTOR_MAX_RESPONSES 2

/* Appends a detector's operand chain to kernel: reads image (a level's
 * pixels), writes the responses (pixel blocks of images of the level's size). */
typedef void (*detector_chain_fn)(image_kernel_t *kernel, float *image, float **responses);

/* Fills responses[0 .. nb_responses - 1] with new pyramids having pyramid's
 * scale factor and minimum size, whose level i holds the responses of input
 * level i: for every level, new response images of the level's size, one
 * kernel for the level with chain appended, one run, the kernel deleted. The
 * input pyramid is not changed; the caller deletes the response pyramids. */
void detector_responses(image_pyramid_t *pyramid, detector_chain_fn chain, int nb_responses,
                        image_pyramid_t **responses);

#ifdef __cplusplus
}
#endif

#endif
