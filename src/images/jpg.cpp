#include "src/images/jpg.h"

#include <setjmp.h>
#include <stdlib.h>

#include <jpeglib.h>
#include <jerror.h>

#include "src/images/image_bytes.h"
#include "src/tools/quelt_log.h"

/* The error record of the reader and the writer: libjpeg's manager, then the
 * point to jump back to. Written C-style: nothing with a destructor lives
 * across setjmp. */
struct my_error_mgr {
  struct jpeg_error_mgr pub;
  jmp_buf setjmp_buffer;
};

typedef struct my_error_mgr *my_error_ptr;

/* Lets libjpeg print its message, then returns to the caller's jump point. */
static void my_error_exit(j_common_ptr cinfo) {
  my_error_ptr err = (my_error_ptr)cinfo->err;
  (*cinfo->err->output_message)(cinfo);
  longjmp(err->setjmp_buffer, 1);
}

/* Warnings stay warnings, except running out of data (the file ends, or the
 * compressed data stops before the picture does): such a file is refused
 * instead of being padded with grey. */
static void my_emit_message(j_common_ptr cinfo, int msg_level) {
  const int code = cinfo->err->msg_code;
  if (msg_level == -1 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) my_error_exit(cinfo);
  struct jpeg_error_mgr standard;
  jpeg_std_error(&standard)->emit_message(cinfo, msg_level);
}

image_t *image_load_jpg(FILE *fp) {
  struct jpeg_decompress_struct cinfo;
  struct my_error_mgr jerr;
  image_t *volatile image = NULL;

  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = my_error_exit;
  jerr.pub.emit_message = my_emit_message;
  if (setjmp(jerr.setjmp_buffer)) {
    jpeg_destroy_decompress(&cinfo);
    image_delete(image);
    return NULL;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, fp);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_GRAYSCALE;
  /* libjpeg refuses sides above 65500, so the size fits the image record. */
  image = image_new((int)cinfo.image_width, (int)cinfo.image_height);
  jpeg_start_decompress(&cinfo);
  {
    const JDIMENSION samples = cinfo.output_width * (JDIMENSION)cinfo.output_components;
    JSAMPARRAY buffer = (*cinfo.mem->alloc_sarray)((j_common_ptr)&cinfo, JPOOL_IMAGE, samples, 1);
    image_t *out = image;
    const JDIMENSION width = (JDIMENSION)out->width < samples ? (JDIMENSION)out->width : samples;
    while (cinfo.output_scanline < cinfo.output_height && (int)cinfo.output_scanline < out->height) {
      float *row = out->data + (size_t)cinfo.output_scanline * (size_t)out->stride;
      jpeg_read_scanlines(&cinfo, buffer, 1);
      for (JDIMENSION x = 0; x < width; x++) row[x] = (float)buffer[0][x];
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}

bool image_save_jpg_checked(image_t *image, FILE *fp, int quality) {
  struct jpeg_compress_struct cinfo;
  struct my_error_mgr jerr;
  JSAMPLE *volatile row = (JSAMPLE *)malloc(image->width > 0 ? (size_t)image->width : 1);
  if (row == NULL) quelt_log(2, "image_save_jpg", __FILE__, __LINE__, "Not enough memory !");

  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = my_error_exit;
  if (setjmp(jerr.setjmp_buffer)) {
    jpeg_destroy_compress(&cinfo);
    free(row);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, fp);
  cinfo.image_width = (JDIMENSION)image->width;
  cinfo.image_height = (JDIMENSION)image->height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const float *src = image->data + (size_t)cinfo.next_scanline * (size_t)image->stride;
    JSAMPLE *out = row;
    for (int x = 0; x < image->width; x++) out[x] = image_pixel_to_byte(src[x]);
    JSAMPROW rows[1] = {out};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  free(row);
  return true;
}

void image_save_jpg(image_t *image, FILE *fp, int quality) { image_save_jpg_checked(image, fp, quality); }
