#include "tools/images.h"

#include "tools/jpeg.h"

namespace vimo4 {

bool is_jpeg(unsigned char* img) { return img[0] == 0xFF && img[1] == 0xD8; }

bool is_tiff(unsigned char* img) {
  return (img[0] == 'I' && img[1] == 'I' && img[2] == '*') ||
         (img[0] == 'M' && img[1] == 'M' && img[2] == '*');
}

image_t* image_read(int size, unsigned char* data) { return jpeg_read(size, data); }

}  // namespace vimo4
