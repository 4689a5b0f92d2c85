/*
 * Grows an array of image pointers by reallocation and frees the images along with it, so a data
 * pointer read from a list may be stale after the next append.
 */
#include "src/images/image_list.h"

#include <limits.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

image_list_t *image_list_new(void) {
  image_list_t *list = (image_list_t *)calloc(1, sizeof(image_list_t));
  if (list == NULL) quelt_log(2, "image_list_new", __FILE__, __LINE__, "Not enough memory !");
  return list;
}

void image_list_append(image_list_t *list, image_t *image) {
  if (list->size == list->alloc_size) {
    long grown = list->size == 0 ? 10 : (long)list->size + list->size / 2;
    // Half of a size of 1 is 0, so growth would stall at 1; one slot is added instead, as it is
    // when the larger step passes INT_MAX.
    if (grown <= list->size || grown > INT_MAX) grown = (long)list->size + 1;
    if (grown > INT_MAX) quelt_log(2, "image_list_append", __FILE__, __LINE__, "Not enough memory !");
    image_t **data = (image_t **)realloc(list->data, (size_t)grown * sizeof(image_t *));
    if (data == NULL) quelt_log(2, "image_list_append", __FILE__, __LINE__, "Not enough memory !");
    list->data = data;
    list->alloc_size = (int)grown;
  }
  list->data[list->size++] = image;
}

void image_list_delete(image_list_t *list) {
  if (list == NULL) return;
  for (int i = 0; i < list->size; i++) image_delete(list->data[i]);
  free(list->data);
  free(list);
}
