// Uploaded image bytes: signature checks for the upload handlers and the
// decoder the engine calls.
#ifndef VIMO_TOOLS_IMAGES_H
#define VIMO_TOOLS_IMAGES_H

#include "src/images/image.h"

namespace vimo4 {

// Why uploaded bytes were not decoded, in the terms an answer gives.
enum class ImageRefusal {
  none,         // decoded
  unsupported,  // not a format this service decodes (TIFF, PNG, anything else)
  too_large,    // more than 32 MiB of bytes or 40 million pixels
  damaged,      // a JPEG whose data is broken, cut short or would cost too much
};

// The HTTP status of a refusal: 415, 413, 400 (0 for none).
int image_refusal_status(ImageRefusal refusal);

// The one-line reason an answer shows ("" for none).
const char* image_refusal_message(ImageRefusal refusal);

// True iff the bytes start with 0xFF 0xD8; two bytes must be readable.
bool is_jpeg(unsigned char* img);

// True iff the bytes start with "II*" or "MM*" (the fourth byte is not
// examined); three bytes must be readable.
bool is_tiff(unsigned char* img);

// Decodes uploaded bytes into a new grey image, or null: only JPEG bytes can
// be decoded (jpeg_read). When why is given it receives the reason of a null
// answer (none on success).
image_t* image_read(int size, unsigned char* data, ImageRefusal* why = nullptr);

}  // namespace vimo4

#endif
