/* The multiple-orientation normaliser: a 64-bin histogram of gradient
 * orientations over a 32 x 32 patch gives an interest point one angle per
 * strong peak; every peak after the first adds a copy of the point.
 *
 * Angles are bin centres, (i + 0.5 + delta) 2 pi / 64 - pi: a patch
 * brightening evenly to the right gets pi/64, not 0.
 */
#ifndef GRAD_ORI_MULTIPLE_H
#define GRAD_ORI_MULTIPLE_H

#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/normalizers/patch_sampler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A growable list of angles (radians). */
typedef struct angle_list_s {
  int size;       /* angles in use */
  int alloc_size; /* slots of data */
  float *data;    /* the angles */
} angle_list_t;

/* An empty list with no array. Out of memory ends the process. */
angle_list_t *angle_list_new(void);
/* Appends an angle: the array grows to 10 slots, then by half, and always
 * by at least one. Out of memory ends the process. */
void angle_list_append(angle_list_t *angles, float angle);
/* Frees the array and the list; null does nothing. */
void angle_list_delete(angle_list_t *angles);

/* The histogram and peak search over the gradient magnitude image grad and
 * orientation image ori (radians in -pi..pi, same size): every pixel of
 * magnitude above 1 votes into the two nearest of 64 circular bins, the
 * histogram is smoothed 6 times by a circular [1 1 1]/3, and every strict
 * local maximum above 0.8 times the highest bin appends its parabola-refined
 * angle to angles, in bin order. */
void compute_hist_angle(image_t *grad, image_t *ori, angle_list_t *angles);

/* out[i] = (float)atan2((double)y[i], (double)x[i]) for i < n, bit for bit:
 * two (four with AVX2) arctangents at a time in double precision, each kept
 * only when it lies so far from a float rounding boundary that the library's
 * atan2 must round to the same float (within 1e-14 of its value, far above
 * both errors); the others, and zeros and values that are not numbers, go
 * through atan2 itself. */
void atan2_to_float(float *out, const float *y, const float *x, int n);

/* Sets the angle of every point present when the call starts: a 32 x 32
 * patch is cut from the pyramid in the frame scale * mi at the point, its
 * central differences go through compute_hist_angle, the point gets the
 * first angle found and a copy of the point (with its vector) is appended
 * to the list for each further one; a point with no peak keeps its angle.
 * The copies are not processed. */
void normalizer_grad_ori_multiple(local_desc_list_t *desc_list, image_pyramid_t *pyramid);

/* The same with the patches taken by sample(patch, source, scale * mi, x, y)
 * (its result is not tested). */
void normalizer_grad_ori_multiple_sampled(local_desc_list_t *desc_list, patch_sampler_t sample,
                                          void *source);

#ifdef __cplusplus
}
#endif

#endif
