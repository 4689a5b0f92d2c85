/* Scale pyramid of a grey image: level 0 is the source smoothed by a 5 x 5
 * Gaussian of scale 1, every further level smaller by a constant factor.
 */
#ifndef IMAGE_PYRAMID_H
#define IMAGE_PYRAMID_H

#include "src/images/image.h"
#include "src/images/image_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct image_pyramid_s {
  float scale_factor;   /* size ratio of consecutive levels; -1 when empty */
  int min_size;         /* no level is smaller than this in either direction */
  image_list_t *images; /* the levels, level 0 first; owned */
} image_pyramid_t;

/* An empty pyramid: scale factor -1, minimum size 20, no level. */
image_pyramid_t *image_pyramid_new(void);

/* A new pyramid of src (not changed or kept). A scale factor below 1.001
 * gives one level, the smoothed source; an image smaller than min_size in
 * either direction none. Otherwise levels are added while both sides still
 * shrink and stay at least min_size: level 1 is level 0 resized by the
 * factor, level i >= 2 is level i - 2 resized by the factor squared; only
 * level 0 is smoothed. The last argument plays no part. */
image_pyramid_t *image_pyramid_build(image_t *src, float scale_factor, int min_size,
                                     int smooth_before_rescale);

/* The level for a scale: (int)(ln scale / ln factor + 0.5), clamped to the
 * levels (0 for a scale whose logarithm is not a number). */
int image_pyramid_get_index(image_pyramid_t *pyramid, float scale);

/* The scale of a level: 1 for level 0, else the factor to the power index
 * (multiplied out in single precision). */
float image_pyramid_get_scale(image_pyramid_t *pyramid, int index);

/* Fills patch with the neighbourhood of (tx, ty), in level-0 coordinates,
 * mapped through the frame mi (4 floats), sampled from the level that best
 * matches the frame's scale sqrt(det mi). Returns 1. A pyramid without
 * levels gives a patch of zeros. */
int image_pyramid_get_aff_patch(image_t *patch, image_pyramid_t *pyramid, float *mi, float tx,
                                float ty);

/* Deletes the levels, the list and the record; null does nothing. */
void image_pyramid_delete(image_pyramid_t *pyramid);

#ifdef __cplusplus
}
#endif

#endif
