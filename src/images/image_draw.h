/* Drawing into an image: pixels, straight lines, rectangle and ellipse
 * outlines of one intensity, for example to mark interest points.
 *
 * Coordinates are columns (x) and rows (y) of the image; whatever falls
 * outside the image is not drawn, so figures may cross or lie beyond its
 * borders. An intensity of 256 or more draws nothing.
 */
#ifndef IMAGE_DRAW_H
#define IMAGE_DRAW_H

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets pixel (x, y) to intensity when it lies in the image and intensity is
 * not 256 or more (negative values are written, and so is a NaN). */
void image_draw_pixel(image_t *image, int x, int y, float intensity);

/* The segment from (x_1, y_1) to (x_2, y_2), both ends included, by integer
 * Bresenham from the end with the smaller x: the same pixels whichever end
 * is given first, max(|dx|, |dy|) + 1 of them (the part inside the image). */
void image_draw_line(image_t *image, int x_1, int y_1, int x_2, int y_2, float intensity);

/* The outline of the rectangle from (x, y) to (x + width, y + height):
 * width + 1 pixels wide and height + 1 high. */
void image_draw_rec(image_t *image, int x, int y, int width, int height, float intensity);

/* The ellipse of centre (x0, y0), semi-axes a and b, turned by theta
 * radians, as a closed polygon of steps segments (0 means 36; a negative
 * count draws nothing). Corner t is
 *   (trunc(c (a cos al) - s (b sin al) + x0), trunc(s (a cos al) + c (b sin al) + y0))
 * with c = cos theta, s = sin theta, al = t * 6.2831853 / steps, all in
 * single precision; corners beyond the int range are held at its ends, and
 * segments to a corner that is not a number are left out. */
void image_draw_ellipse(image_t *image, int x0, int y0, float a, float b, float theta, int steps,
                        float intensity);

#ifdef __cplusplus
}
#endif

#endif
