/* The owning, growable list of images (the levels of a pyramid, the
 * per-level responses of a detector). */
#ifndef IMAGE_LIST_H
#define IMAGE_LIST_H

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct image_list_s {
  int size;       /* images held */
  int alloc_size; /* slots of data */
  image_t **data; /* the images, in the order appended */
} image_list_t;

/* An empty list: size 0, alloc_size 0, no array. */
image_list_t *image_list_new(void);

/* Appends the pointer; the list takes ownership. Grows to 10 slots, then by
 * half as many again (10, 15, 22, 33, ...). */
void image_list_append(image_list_t *list, image_t *image);

/* Deletes every non-null image in index order, then the array and the
 * record; null does nothing. */
void image_list_delete(image_list_t *list);

#ifdef __cplusplus
}
#endif

#endif
