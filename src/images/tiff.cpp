#include "src/images/tiff.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <tiffio.h>

#include "src/images/image_bytes.h"
#include "src/tools/quelt_log.h"

/* Rows fetched from libtiff at a time: the RGBA raster never holds more than
 * this many rows, so a header that lies about the size costs no raster. */
static const uint32_t kChunkRows = 64;

image_t *image_load_tiff(const char *fname) {
  TIFF *tif = TIFFOpen(fname, "r");
  if (tif == NULL) return NULL;

  uint32_t width = 0, height = 0;
  char emsg[1024] = "";
  TIFFRGBAImage rgba;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      image_block_bytes((int)width, (int)height) == 0) {
    quelt_log(3, "image_load_tiff", __FILE__, __LINE__, "Image size not valid in `%s'", fname);
    TIFFClose(tif);
    return NULL;
  }
  /* Stop on the first damaged strip or tile: a truncated file is refused. */
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&rgba, tif, 1, emsg)) {
    quelt_log(3, "image_load_tiff", __FILE__, __LINE__, "Can not read `%s': %s", fname, emsg);
    TIFFClose(tif);
    return NULL;
  }
  /* Pieces are read in the file's own row order (libtiff would turn each
   * piece over on its own, not the picture) and placed upright here; left
   * and right are put right by libtiff. */
  const bool bottom_up = rgba.orientation == ORIENTATION_BOTLEFT || rgba.orientation == ORIENTATION_BOTRIGHT ||
                         rgba.orientation == ORIENTATION_LEFTBOT || rgba.orientation == ORIENTATION_RIGHTBOT;
  rgba.req_orientation = bottom_up ? ORIENTATION_BOTLEFT : ORIENTATION_TOPLEFT;

  const uint32_t rows = height < kChunkRows ? height : kChunkRows;
  uint32_t *raster = (uint32_t *)calloc((size_t)width * rows, sizeof(uint32_t));
  if (raster == NULL) quelt_log(2, "image_load_tiff", __FILE__, __LINE__, "Not enough memory !");

  image_t *image = NULL;
  bool ok = true;
  for (uint32_t y0 = 0; ok && y0 < height; y0 += rows) {
    const uint32_t n = height - y0 < rows ? height - y0 : rows;
    rgba.row_offset = (int)y0;
    rgba.col_offset = 0;
    memset(raster, 0, (size_t)width * n * sizeof(uint32_t));
    ok = TIFFRGBAImageGet(&rgba, raster, width, n) != 0;
    if (!ok) break;
    /* The first block read, then the image: a file whose data is missing is
     * refused before the whole picture is allocated. */
    if (image == NULL) image = image_new((int)width, (int)height);
    for (uint32_t y = 0; y < n; y++) {
      const uint32_t *src = raster + (size_t)y * width;
      const uint32_t row = bottom_up ? height - 1 - (y0 + y) : y0 + y;
      float *dst = image->data + (size_t)row * (size_t)image->stride;
      for (uint32_t x = 0; x < width; x++) {
        const uint32_t w = src[x];
        dst[x] = (float)(TIFFGetR(w) + TIFFGetG(w) + TIFFGetB(w)) / 3.0f;
      }
    }
  }
  free(raster);
  TIFFRGBAImageEnd(&rgba);
  TIFFClose(tif);
  if (!ok) {
    quelt_log(3, "image_load_tiff", __FILE__, __LINE__, "Can not read the picture of `%s'", fname);
    image_delete(image);
    return NULL;
  }
  return image;
}

bool image_save_tiff(image_t *image, const char *fname) {
  TIFF *tif = TIFFOpen(fname, "w");
  if (tif == NULL) return false;
  const uint32_t width = (uint32_t)image->width;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)image->height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);

  size_t line = 3 * (size_t)width;
  const tmsize_t scan = TIFFScanlineSize(tif);
  if (scan > 0 && (size_t)scan > line) line = (size_t)scan;
  unsigned char *buf = (unsigned char *)malloc(line > 0 ? line : 1);
  if (buf == NULL) quelt_log(2, "image_save_tiff", __FILE__, __LINE__, "Not enough memory !");
  /* The argument is a row count request; passing 3 x width keeps the files
   * this library has always written (normally one strip). */
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 3 * width));

  bool ok = true;
  for (int y = 0; ok && y < image->height; y++) {
    const float *row = image->data + (size_t)y * (size_t)image->stride;
    for (int x = 0; x < image->width; x++) {
      const unsigned char v = image_pixel_to_byte(row[x]);
      buf[3 * x] = buf[3 * x + 1] = buf[3 * x + 2] = v;
    }
    ok = TIFFWriteScanline(tif, buf, (uint32_t)y, 0) == 1;
  }
  free(buf);
  /* The last strip and the directory are written here: a full disk shows. */
  if (TIFFFlush(tif) != 1) ok = false;
  TIFFClose(tif);
  return ok;
}
