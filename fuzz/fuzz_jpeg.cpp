// Uploaded image bytes: the signature checks, the JPEG marker check and the
// decoder with its EXIF orientation.
#include <stdint.h>
#include <stdlib.h>

#include <climits>
#include <vector>

#include "tools/images.h"
#include "tools/jpeg.h"
#include "tools/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vimo4_log_open(LOG_METHOD_STD, 2, nullptr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  // The decoders may not write into the caller's bytes: a copy of exactly
  // the size, so that any read past it is caught.
  std::vector<unsigned char> bytes(data, data + size);
  unsigned char *p = bytes.data();
  vimo4::jpeg_check_message(vimo4::jpeg_check((int)size, p));
  if (size >= 3) {
    vimo4::is_jpeg(p);
    vimo4::is_tiff(p);
  }
  image_t *img = vimo4::image_read((int)size, p);
  if (img != nullptr) {
    if (img->width < 1 || img->height < 1 || (long)img->width * img->height > vimo4::kMaxImagePixels)
      abort();
    image_delete(img);
  }
  return 0;
}
