/*
 * Translates the JPEG decoder's verdict on uploaded bytes into a refusal, and a refusal into an
 * HTTP status and message. image_read passes the decoder's image through unchanged; the reason it
 * stores is what the two lookup functions take. The signature checks stand apart and read the
 * first bytes without knowing the length.
 */
#include "tools/images.h"

#include "tools/jpeg.h"

namespace vimo4 {

int image_refusal_status(ImageRefusal refusal) {
  switch (refusal) {
    case ImageRefusal::none: return 0;
    case ImageRefusal::unsupported: return 415;
    case ImageRefusal::too_large: return 413;
    case ImageRefusal::damaged: return 400;
  }
  // Reached only by a value that is no enumerator, which is answered like damaged.
  return 400;
}

const char* image_refusal_message(ImageRefusal refusal) {
  switch (refusal) {
    case ImageRefusal::none: return "";
    case ImageRefusal::unsupported: return "Unsupported image type.";
    case ImageRefusal::too_large: return "Image too large (at most 32 MiB and 40 million pixels, and past 4 million pixels at least a "
             "byte of data per 1000 pixels).";
    case ImageRefusal::damaged: return "Damaged image data.";
  }
  return "Damaged image data.";
}

bool is_jpeg(unsigned char* img) { return img[0] == 0xFF && img[1] == 0xD8; }

bool is_tiff(unsigned char* img) {
  return (img[0] == 'I' && img[1] == 'I' && img[2] == '*') ||
         (img[0] == 'M' && img[1] == 'M' && img[2] == '*');
}

image_t* image_read(int size, unsigned char* data, ImageRefusal* why) {
  JpegCheck status = JpegCheck::ok;
  image_t* image = jpeg_read(size, data, &status);
  if (why != nullptr) {
    switch (status) {
      case JpegCheck::ok: *why = ImageRefusal::none; break;
      case JpegCheck::not_jpeg: *why = ImageRefusal::unsupported; break;
      // The byte, pixel and density limits share one refusal, so the 413 message names all three.
      case JpegCheck::too_large:
      case JpegCheck::too_many_pixels:
      case JpegCheck::too_sparse: *why = ImageRefusal::too_large; break;
      case JpegCheck::empty:
      case JpegCheck::truncated:
      case JpegCheck::damaged:
      case JpegCheck::too_many_scans: *why = ImageRefusal::damaged; break;
    }
  }
  return image;
}

}  // namespace vimo4
