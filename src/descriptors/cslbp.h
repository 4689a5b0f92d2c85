/* The CS-LBP descriptor: 128 counts of centre-symmetric local binary
 * patterns per interest point.
 *
 * Per point a window_size x window_size patch is sampled in the point's
 * normalised frame, its contrast standardised, smoothed by a 3 x 3 filter,
 * every pixel given a 4-bit code, and the codes counted in an
 * index_size x index_size grid of cells. Per cell only the eight codes whose
 * bits change at most once (0, 1, 3, 7, 8, 12, 14, 15, in that order) are
 * kept. With window 64 and 4 cells per side, value 8 (4 cx + cy) + k counts
 * the pixels of cell column cx, cell row cy with the k-th kept code.
 *
 * Window 64 runs the SSE routines of cslbp_asm.h, any other window the
 * scalar ones below; the two differ only on NaN differences and in the
 * rounding of the contrast sums. With the faster members in force
 * (cpu_members.h) the filter and the cell counts take shorter forms that
 * give the same values.
 */
#ifndef CSLBP_H
#define CSLBP_H

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/images/image_pyramid.h"
#include "src/normalizers/patch_sampler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Contrast standardisation of a size x size patch (stride size) in place:
 * p -> (p - mean) / (2.57 sigma) + 0.5, clipped to [0, 1], with mean and
 * population variance summed pixel by pixel. A value that is not a number
 * stays so. */
void contrast_cpu(float *patch, int size);

/* The 3 x 3 adaptive filter of a width x width patch; dest may be src.
 * The noise level is the sum (not the mean) of all local variances, so the
 * gain is 0 wherever there is any variance and the result is the 3 x 3 mean
 * with clamp-to-edge borders (a flat patch gives 0/0, not a number). */
void wiener_cpu(float *dest, float *src, int width);

/* wiener_cpu(dest, src, width) through the 3 x 3 mean alone, where that is
 * certain to give the same values: width 64 (the vector mean of
 * cslbp_asm.h), every value of src a number below 2^60 in magnitude and at
 * least one local variance above 0. Returns 1 then; otherwise 0, with dest
 * not meaningful. dest must not be src. */
int wiener_fast(float *dest, const float *src, int width);

/* Writes into tab (size * size ints, row by row) the code of every pixel of
 * a size x size patch: 8 if N - S <= T, 4 if NE* - SW* <= T, 2 if E - W <= T,
 * 1 if SE* - NW* <= T, where a starred diagonal is 0.5 D + 0.207 (A + B) +
 * 0.086 P from its axis neighbours A, B and the pixel P, and neighbours
 * outside the patch repeat the nearest edge pixel. A bit whose difference is
 * not a number is set. */
void operator_cpu(int *tab, float T, float *patch, int size);

/* Stores the mean of the patch's pixels in desc->patch_mean and their
 * population variance in desc->patch_var. */
void get_mean_var(local_desc_t *desc, image_t *patch);

/* Describes one sampled window_size x window_size patch into values (128
 * floats): contrast, filter, codes, cell counts, kept codes, then Norm (1:
 * divided by 128; 2: divided by the L2 norm, an all-zero vector staying 0;
 * other: counts). The patch is overwritten by its filtered form. Returns 1,
 * or 0 with a level-3 line and values untouched for a window/cell layout
 * that the 256-value histogram cannot hold (the window must be a positive
 * multiple of 4 and (index_size^2 - 1) w + 15 < 256 for the cell width
 * w = window_size / index_size >= 1). */
int cslbp_describe_patch(float *values, image_t *patch, int index_size, float T, int Norm);

/* The library's entry point: cslbp with the same arguments. The system
 * calls it with window 64, 4 cells per side and Norm 0. */
void descriptor_cslbp(local_desc_list_t *desc_list, image_pyramid_t *pyramid, int window_size,
                      float scale_one, int index_size, float T, int norm);

/* Describes every point of desc_list in place, its patch cut from the
 * pyramid; see cslbp_sampled. */
void cslbp(local_desc_list_t *desc_list, image_pyramid_t *pyramid, int window_size, float scale_one,
           int index_size, float T, int Norm);

/* Describes every point of desc_list in place, sampling its patch through
 * sample(patch, source, m, x, y) with m = local_desc_image_mapping(point)
 * scaled by scale_one / window_size. A point whose patch cannot be sampled
 * is deleted and the others keep their order. A point without a vector gets
 * one. An unsupported layout (see cslbp_describe_patch) is refused with a
 * level-3 line and the list left untouched. */
void cslbp_sampled(local_desc_list_t *desc_list, patch_sampler_t sample, void *source,
                   int window_size, float scale_one, int index_size, float T, int Norm);

#ifdef __cplusplus
}
#endif

#endif
