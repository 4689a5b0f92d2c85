/* The library's one-channel float image.
 *
 * Pixel (x, y) is data[y * stride + x]. stride is width rounded up to a
 * multiple of 4 floats and data is 16-byte aligned, so every row start is too.
 * The block carries IMAGE_MARGIN zeroed floats before and after it, so vector
 * reads a group or two past an area stay inside the allocation.
 */
#ifndef IMAGE_H
#define IMAGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct image_s {
  int width;   /* pixels per row */
  int height;  /* rows */
  int stride;  /* floats per row: (width + 3) & ~3 */
  float *data; /* stride * height floats, 16-byte aligned */
} image_t;

/* Floats of zeroed slack before and after every image's pixel block. */
#define IMAGE_MARGIN 16

/* A new image with an uninitialised-content block (the stride padding and
 * margins are zero). Never returns null: a size that cannot be allocated
 * ends the process through the library log ("Not enough memory !"). */
image_t *image_new(int width, int height);

/* A new image with the same size whose whole block, padding included, is a
 * copy of src's. A null src ends the process ("NULL Image pointer !"). */
image_t *image_cpy(image_t *src);

/* Frees the block and the record; null does nothing. */
void image_delete(image_t *image);

/* The pixel block of a width x height image as image_new lays it out (16-byte
 * aligned, IMAGE_MARGIN zeroed floats before and after it, zeroed row
 * padding), or null when the size is negative, does not fit in memory
 * arithmetic or cannot be allocated. Freed by image_block_delete. */
float *image_block_new(int width, int height);

/* Frees a block of image_block_new; null does nothing. */
void image_block_delete(float *data);

/* Bytes of a stride * height block, or 0 when the size is negative or does
 * not fit in memory arithmetic (the caller then refuses the image). */
size_t image_block_bytes(int width, int height);

#ifdef __cplusplus
}
#endif

#endif
