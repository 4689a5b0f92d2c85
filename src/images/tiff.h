/* TIFF files by name (libtiff). */
#ifndef TIFF_H
#define TIFF_H

#include <stdbool.h>

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads any TIFF libtiff can turn into RGBA as a grey image, upright (row 0
 * is the picture's top row whatever the file's orientation), each pixel
 * (R + G + B) / 3 in single precision. Returns null when the file cannot be
 * opened, has no size, or a part of the picture cannot be read. */
image_t *image_load_tiff(const char *fname);

/* Writes image as an 8-bit RGB TIFF with R = G = B (pixels truncated, low
 * eight bits), orientation top-left. Returns false when the file cannot be
 * created or written. */
bool image_save_tiff(image_t *image, const char *fname);

#ifdef __cplusplus
}
#endif

#endif
