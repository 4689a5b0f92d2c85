/* Image files by name: the format is chosen by the file's first bytes when
 * reading and by the name's extension when writing. */
#ifndef IMAGE_IO_H
#define IMAGE_IO_H

#include <stdbool.h>

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a grey image from a JPEG (0xFF 0xD8), a binary PGM ("P0".."P6"; only
 * P5 loads) or a little-endian TIFF ("II"). Returns null with a log line
 * when the file cannot be opened, its format is not recognised (a big-endian
 * TIFF, "P7", a file shorter than two bytes...) or its reader fails. */
image_t *image_load(const char *fname);

/* Writes image as JPEG of quality 80 for a name ending exactly in ".jpg", or
 * as PGM for ".pgm". Any other name is refused with a warning on standard
 * error, before the file is touched. Returns true only when the whole file
 * was written and closed. */
bool image_save(image_t *image, const char *fname);

#ifdef __cplusplus
}
#endif

#endif
