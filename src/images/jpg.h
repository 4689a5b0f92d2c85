/* JPEG files on open streams (libjpeg). */
#ifndef JPG_H
#define JPG_H

#include <stdbool.h>
#include <stdio.h>

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a JPEG from fp as a grey image (values 0..255), or returns null
 * after libjpeg has printed why: damaged, unsupported, empty or truncated
 * data. The stream stays open. */
image_t *image_load_jpg(FILE *fp);

/* Writes image to fp as a one-component grey baseline JPEG of the given
 * quality (pixels converted as by every writer: truncated, low eight bits).
 * A libjpeg error (a failed write, for example) is printed and abandons the
 * write; image_save_jpg_checked says whether it happened. */
void image_save_jpg(image_t *image, FILE *fp, int quality);

/* image_save_jpg that returns false when libjpeg reported an error. */
bool image_save_jpg_checked(image_t *image, FILE *fp, int quality);

#ifdef __cplusplus
}
#endif

#endif
