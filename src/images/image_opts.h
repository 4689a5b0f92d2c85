/* Geometry operations on images: bilinear sampling, affine patches,
 * resizing, decimation, quarter-turn rotation and a 0..255 normalisation.
 *
 * Coordinates are in pixels, (0, 0) being the first pixel of the first row;
 * pixel (x, y) is sampled at the integer position, with no half-pixel offset.
 * An affine frame is a 2x2 matrix [m0 m1; m2 m3] (mat22_t) mapping a patch
 * offset (i, j) to the image offset (m0 i + m1 j, m2 i + m3 j).
 */
#ifndef IMAGE_OPTS_H
#define IMAGE_OPTS_H

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bilinear sample of img at (x, y). On the last column or row only the one
 * existing neighbour direction is used; the last pixel is returned as is; any
 * position outside the image (negative, beyond, NaN) gives 0. */
float image_get_value(image_t *img, float x, float y);

/* Fills the whole of patch from image so that the patch centre (W/2, H/2)
 * lands on (tx, ty), patch offsets mapped through the frame mi (4 floats).
 * When the patch lies at least 10 pixels inside the image the centre is first
 * truncated to whole pixels; otherwise pixels sampled within 10 pixels of the
 * border (or outside) are 0. Always returns 1. */
int image_interpolate(image_t *patch, image_t *image, float *mi, float tx, float ty);

/* Resizes src by 1/scale into dest, an existing image whose size and block are
 * replaced when they differ from the result's ((int)(size / scale + 0.5) on
 * each side). Two separable linear passes, the cheaper order first. dest must
 * not be src. */
void image_resize(image_t *dest, image_t *src, float scale);

/* The horizontal (vertical) pass alone: dest gets width (height)
 * (int)(size / scale + 0.5) and src's other side. dest must not be src. */
void image_resize_horiz(image_t *dest, image_t *src, float scale);
void image_resize_vert(image_t *dest, image_t *src, float scale);

/* New images decimated by 2, 4 and 8 without filtering:
 * d(x, y) = s(k x, k y), size (width / k) x (height / k). */
image_t *image_resize_test(image_t *src);
image_t *image_resize_test_2(image_t *src);
image_t *image_resize_test_3(image_t *src);

/* A new image turned by ori degrees: 90 clockwise, 180, 270 clockwise (that
 * is, a quarter turn counter-clockwise); any other value gives a copy. */
image_t *image_rotate(image_t *src, int ori);

/* Scales img in place so that its largest value becomes 255 (p / max * 255).
 * An image with no positive value is left unchanged. */
void image_normalize(image_t *img);

#ifdef __cplusplus
}
#endif

#endif
