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
  if (height != 0 && floats / (size_t)height != stride) return 0;
  if (floats > (SIZE_MAX - 2 * IMAGE_MARGIN * sizeof(float)) / sizeof(float)) return 0;
  return floats * sizeof(float);
}

image_t *image_new(int width, int height) {
  image_t *image = (image_t *)malloc(sizeof(image_t));
  if (image == NULL) quelt_log(2, "image_new", __FILE__, __LINE__, "Not enough memory !");
  /* A negative or unrepresentable size can never be allocated. */
  if (width < 0 || height < 0) quelt_log(2, "image_new", __FILE__, __LINE__, "Not enough memory !");
  size_t bytes = image_block_bytes(width, height);
  if ((bytes == 0 && width != 0 && height != 0) || width > INT_MAX - 3)
    quelt_log(2, "image_new", __FILE__, __LINE__, "Not enough memory !");
  const size_t margin = IMAGE_MARGIN * sizeof(float);
  void *base = NULL;
  if (posix_memalign(&base, 16, bytes + 2 * margin) != 0 || base == NULL)
    quelt_log(2, "image_new", __FILE__, __LINE__, "Not enough memory !");
  image->width = width;
  image->height = height;
  image->stride = (width + 3) & ~3;
  image->data = (float *)((char *)base + margin);
  memset(base, 0, margin);
  memset((char *)base + margin + bytes, 0, margin);
  if (image->stride != width) {
    for (int y = 0; y < height; y++)
      memset(image->data + (size_t)y * image->stride + width, 0,
             (size_t)(image->stride - width) * sizeof(float));
  }
  return image;
}

image_t *image_cpy(image_t *src) {
  if (src == NULL) quelt_log(2, "image_cpy", __FILE__, __LINE__, "NULL Image pointer !");
  image_t *copy = image_new(src->width, src->height);
  memcpy(copy->data, src->data, image_block_bytes(src->width, src->height));
  return copy;
}

void image_delete(image_t *image) {
  if (image == NULL) return;
  free(image->data - IMAGE_MARGIN);
  free(image);
}
