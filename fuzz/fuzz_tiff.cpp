// TIFF bytes held in memory: the reader of any TIFF (through the TIFF library
// and the memory files) and the reader of the program's minimal layout.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include <tiffio.h>

#include "tools/jpeg.h"
#include "tools/log.h"
#include "tools/tiff.h"

namespace {
void quiet(const char *, const char *, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vimo4_log_open(LOG_METHOD_STD, 2, nullptr, 0);
  TIFFSetErrorHandler(quiet);
  TIFFSetWarningHandler(quiet);
  // The minimal-layout reader prints what it reads on standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  std::vector<unsigned char> bytes(data, data + size);
  for (image_t *(*read)(int, unsigned char *) : {vimo4::tiff_read, vimo4::tiff_read2}) {
    image_t *img = read((int)size, bytes.data());
    if (img == nullptr) continue;
    if (img->width < 1 || img->height < 1 || (long)img->width * img->height > vimo4::kMaxImagePixels)
      abort();
    image_delete(img);
  }
  return 0;
}
