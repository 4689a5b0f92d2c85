// Uploaded image bytes: signature checks for the upload handlers and the
// decoder the engine calls.
#ifndef VIMO_TOOLS_IMAGES_H
#define VIMO_TOOLS_IMAGES_H

#include "src/images/image.h"

namespace vimo4 {

// True iff the bytes start with 0xFF 0xD8; two bytes must be readable.
bool is_jpeg(unsigned char* img);

// True iff the bytes start with "II*" or "MM*" (the fourth byte is not
// examined); three bytes must be readable.
bool is_tiff(unsigned char* img);

// Decodes uploaded bytes into a new grey image, or null: only JPEG bytes can
// be decoded (jpeg_read).
image_t* image_read(int size, unsigned char* data);

}  // namespace vimo4

#endif
