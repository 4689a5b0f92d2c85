#include "src/images/image_io.h"

#include <stdio.h>
#include <string.h>

#include "src/images/jpg.h"
#include "src/images/pnm.h"
#include "src/images/tiff.h"
#include "src/tools/quelt_log.h"

image_t *image_load(const char *fname) {
  FILE *fp = fopen(fname, "rb");
  if (fp == NULL) {
    quelt_log(4, "image_load", __FILE__, __LINE__, "Can not open file `%s' !\n", fname);
    return NULL;
  }
  unsigned char sig[2] = {0, 0};
  const size_t got = fread(sig, 1, 2, fp);
  rewind(fp);

  image_t *image = NULL;
  if (got == 2 && sig[0] == 0xFF && sig[1] == 0xD8) {
    image = image_load_jpg(fp);
  } else if (got == 2 && sig[0] == 'P' && sig[1] >= '0' && sig[1] <= '6') {
    image = image_load_pnm(fp);
  } else if (got == 2 && sig[0] == 'I' && sig[1] == 'I') {
    image = image_load_tiff(fname);
  } else {
    quelt_log(4, "image_load", __FILE__, __LINE__, "Image format not recognized");
  }
  fclose(fp);
  return image;
}

/* The extension: from the last "." of the name, searching back to the second
 * character (a leading dot is no extension); "" when there is none. */
static const char *extension(const char *fname) {
  const size_t len = strlen(fname);
  for (size_t i = len; i-- > 1;)
    if (fname[i] == '.') return fname + i;
  return "";
}

bool image_save(image_t *image, const char *fname) {
  const char *ext = extension(fname);
  const bool jpg = strcmp(ext, ".jpg") == 0, pgm = strcmp(ext, ".pgm") == 0;
  /* An unknown format is refused before the file is opened, so an existing
   * file of that name is kept. */
  if (!jpg && !pgm) {
    fprintf(stderr, "Warning: image_save() - unknown format `%s'", ext);
    return false;
  }
  FILE *fp = fopen(fname, "wb");
  if (fp == NULL) {
    fprintf(stderr, "Warning: Can not open file `%s'\n", fname);
    return false;
  }
  bool ok = jpg ? image_save_jpg_checked(image, fp, 80) : image_save_pgm(image, fp) == 1;
  if (ferror(fp)) ok = false;
  if (fclose(fp) != 0) ok = false;
  return ok;
}
