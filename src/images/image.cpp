/*
 * Pixel blocks are sized by one overflow-checked function, allocated with zeroed margins around
 * them, and then owned by an image record. Callers hold a pointer past the front margin, so a
 * block goes back through its own delete function, not plain free.
 */
#include "src/images/image.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/tools/quelt_log.h"

size_t image_block_bytes(int width, int height) {
  if (width < 0 || height < 0 || width > INT_MAX - 3) return 0;
  size_t stride = ((size_t)width + 3) & ~(size_t)3;
  size_t floats = stride * (size_t)height;
  // Unsigned multiplication wraps silently; dividing back exposes a wrapped product.
  if (height != 0 && floats / (size_t)height != stride) return 0;
  if (floats > (SIZE_MAX - 2 * IMAGE_MARGIN * sizeof(float)) / sizeof(float)) return 0;
  return floats * sizeof(float);
}

float *image_block_new(int width, int height) {
  if (width < 0 || height < 0 || width > INT_MAX - 3) return NULL;
  const size_t bytes = image_block_bytes(width, height);
  // Zero bytes means either a refused size or an empty image; a 0 x 5 image passes and gets a
  // block of margins alone.
  if (bytes == 0 && width != 0 && height != 0) return NULL;
  const size_t margin = IMAGE_MARGIN * sizeof(float);
  void *base = NULL;
  if (posix_memalign(&base, 16, bytes + 2 * margin) != 0 || base == NULL) return NULL;
  // The margin is 64 bytes, a multiple of 16, so data keeps the alignment of base.
  float *data = (float *)((char *)base + margin);
  memset(base, 0, margin);
  memset((char *)base + margin + bytes, 0, margin);
  const int stride = (width + 3) & ~3;
  if (stride != width) {
    // With width 5 the stride is 8, so floats 5 to 7 of each row are cleared.
    for (int y = 0; y < height; y++)
      memset(data + (size_t)y * stride + width, 0, (size_t)(stride - width) * sizeof(float));
  }
  return data;
}

void image_block_delete(float *data) {
  if (data != NULL) free(data - IMAGE_MARGIN);
}

image_t *image_new(int width, int height) {
  image_t *image = (image_t *)malloc(sizeof(image_t));
  if (image == NULL) quelt_log(2, "image_new", __FILE__, __LINE__, "Not enough memory !");
  /* A negative or unrepresentable size can never be allocated either. */
  float *data = image_block_new(width, height);
  if (data == NULL) quelt_log(2, "image_new", __FILE__, __LINE__, "Not enough memory !");
  image->width = width;
  image->height = height;
  image->stride = (width + 3) & ~3;
  image->data = data;
  return image;
}

image_t *image_cpy(image_t *src) {
  if (src == NULL) quelt_log(2, "image_cpy", __FILE__, __LINE__, "NULL Image pointer !");
  image_t *copy = image_new(src->width, src->height);
  // The length is recomputed from width and height, so src must have the stride image_new gives.
  memcpy(copy->data, src->data, image_block_bytes(src->width, src->height));
  return copy;
}

void image_delete(image_t *image) {
  if (image == NULL) return;
  image_block_delete(image->data);
  free(image);
}
