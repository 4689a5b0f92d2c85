/* Scale-space maxima: turns the response pyramids of a detector into
 * interest points.
 *
 * The space pyramid's local maxima above a threshold are candidate positions;
 * the scale pyramid's values across levels accept a candidate and give its
 * scale. Both pyramids have the same number of levels and the same level
 * sizes; level l is the image reduced by sf^l (sf the scale factor). Every
 * accepted point becomes a new record appended to the caller's list, in the
 * order level, row, column, all ascending: x, y and scale in pixels of
 * level 0, image_w and image_h the size of level 0 of the scale pyramid,
 * cornerness the space response, angle 0, mi the identity and a vector of
 * zeros for the descriptor to fill.
 *
 * A strict 3x3 maximum is a value strictly greater than each of its eight
 * neighbours: no tie ever passes, nor any NaN.
 */
#ifndef MAXIMA_DETECTOR_H
#define MAXIMA_DETECTOR_H

#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/images/image_pyramid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The search of the Harris and Harris-Laplace detectors.
 * One space level: every pixel 8 <= x <= w - 9, 8 <= y <= h - 9 whose value
 * is above pos_threshold and a strict 3x3 maximum, at scale 1.
 * Several levels (nothing when the scale pyramid has fewer than 3): on levels
 * l = 1 .. n - 2 larger than 16 x 16, the same pixel range; a pixel is kept
 * when, in this order, its space value v > pos_threshold, its scale value
 * s > scale_threshold, v is a strict 3x3 maximum, and s is greater than the
 * bilinear value of scale level l - 1 at (x sf, y sf) and of scale level
 * l + 1 at (x / sf, y / sf). The point is (x k, y k) at scale k = sf^l. */
void maxima_detector_old(local_desc_list_t *desc_list, image_pyramid_t *scale_pyramid,
                         image_pyramid_t *space_pyramid, float pos_threshold,
                         float scale_threshold);

/* The search of the Hessian detector.
 * One space level: every pixel 1 <= x <= w - 2, 1 <= y <= h - 2 above
 * pos_threshold and a strict 3x3 maximum, at scale 1.
 * Several levels (nothing when the scale pyramid has fewer than 3): on levels
 * l = 1 .. n - 2 larger than 4 x 4, pixels 2 <= x <= w - 3, 2 <= y <= h - 3
 * whose value and four direct neighbours are above pos_threshold and whose
 * value is a strict 3x3 maximum; get_lap_max(scale_pyramid, l, 2, 7, x k, y k)
 * (k = sf^l) then decides: a level above 0 gives the point (x k, y k), each
 * truncated to a whole pixel, at the interpolated scale. scale_threshold is
 * not used: the scale extremum must pass the fixed limit 5. */
void maxima_detector(local_desc_list_t *desc_list, image_pyramid_t *scale_pyramid,
                     image_pyramid_t *space_pyramid, float pos_threshold,
                     float scale_threshold);

/* Searches the scale response at the level-0 point (x, y) across levels.
 * Samples L[i] (bilinear, at (x / f, y / f) with f = sf^i multiplied out in
 * single precision) from level 0 while the point stays more than 3 pixels
 * inside the level, for at most 100 levels and below level + max_level. Then
 * tries j = max(level - min_level, 2), j + 1, ... while j < level + max_level
 * and j < samples - 2: a maximum L[j] > 5 rising over the two levels below
 * and falling over the two above (extr 1), else a minimum L[j] < -5 the other
 * way round (extr -1). The first hit sets *sc = erp_scale(L[j-1], L[j],
 * L[j+1], j, sf) and returns j. Without one: *sc = 0, *extr = -2, returns -1. */
int get_lap_max(image_pyramid_t *pyramid, int level, int min_level, int max_level, float x,
                float y, float *sc, int *extr);

/* The offset of the vertex of the parabola through (-1, a), (0, b), (1, c):
 * 0.5 (a - c) / (a - 2b + c), worked in double. Float on purpose, like
 * erp_scale: an offset such as -1/6 is the point; a whole number would be 0. */
float erp_peak(float a, float b, float c);

/* The scale of a peak found at level i from the values a, b, c of levels
 * i - 1, i, i + 1: with s_k = sf^k and d = erp_peak(a, b, c), s_i + d (s_{i+1}
 * - s_i) when d > 0, else s_i + d (s_i - s_{i-1}). */
float erp_scale(float a, float b, float c, int i, float scale_factor);

/* True when val is strictly greater than the bilinear value of img at (x, y),
 * worked in double. On the last column or row, and outside the image, the
 * value is that of image_get_value. */
int greater_than_interp(float val, image_t *img, float x, float y);

/* A new list of the strict 3x3 maxima above threshold of one image, at scale
 * 1, with the image's size, the value as cornerness and a vector of zeros. Pixels of the
 * outermost rows and columns (which lack neighbours) are never maxima. */
local_desc_list_t *image_maxima_detector(image_t *src, float threshold);

#ifdef __cplusplus
}
#endif

#endif
