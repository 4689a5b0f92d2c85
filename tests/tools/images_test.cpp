/*
 * Checks how image data is recognised by its leading bytes and which kind is then decoded. A table
 * of short headers goes through the JPEG and TIFF tests; after that a small generated image is
 * saved as JPEG and read back, while a buffer that only carries a TIFF signature must yield no
 * image.
 */
#include "tools/images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tools/jpeg.h"

namespace {

TEST(Images, Signatures) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool jpeg, tiff;
  };
  const Case cases[] = {
      {{0xFF, 0xD8, 0x00}, true, false},       // whatever follows
      {{0xFF, 0xD8, 0xFF, 0xE0}, true, false},
      {{0xFF, 0xD9, 0x00}, false, false},
      {{0xD8, 0xFF, 0x00}, false, false},
      {{'I', 'I', '*', 0}, false, true},
      {{'I', 'I', '*', 7}, false, true},        // the fourth byte is not examined
      {{'M', 'M', '*', 0}, false, true},
      {{'M', 'M', 0, '*'}, false, false},       // big-endian TIFF is not recognised
      {{'I', 'M', '*', 0}, false, false},
      {{0x89, 'P', 'N', 'G'}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> b = c.bytes;
    EXPECT_EQ(vimo4::is_jpeg(b.data()), c.jpeg) << int(b[0]) << " " << int(b[1]);
    EXPECT_EQ(vimo4::is_tiff(b.data()), c.tiff) << b[0] << b[1] << int(b[2]);
  }
}

TEST(Images, ReadDecodesOnlyJpeg) {
  image_t* source = image_new(16, 8);
  // Rows are addressed by stride, which may be larger than the width. The values rise from 0 to
  // 150 along each row.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++) source->data[y * source->stride + x] = static_cast<float>(x * 10);
  int size = 0;
  unsigned char* jpeg = nullptr;
  vimo4::image_save_jpg(source, &size, &jpeg);
  ASSERT_NE(jpeg, nullptr);
  image_t* image = vimo4::image_read(size, jpeg);
  ASSERT_NE(image, nullptr);
  // Only the size is compared, since JPEG is lossy and need not return the same pixel values.
  EXPECT_EQ(image->width, 16);
  EXPECT_EQ(image->height, 8);
  image_delete(image);

  // A TIFF signature passes the upload check but is not decoded.
  unsigned char tiff[] = {'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
  EXPECT_TRUE(vimo4::is_tiff(tiff));
  EXPECT_EQ(vimo4::image_read(sizeof tiff, tiff), nullptr);
  free(jpeg);
  image_delete(source);
}

}  // namespace
