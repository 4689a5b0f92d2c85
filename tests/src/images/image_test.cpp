/*
 * Checks the memory layout of images, the copying of them, the growth of image lists and the way
 * failures end the process. Layout checks read the raw block through data and stride, including
 * the margins outside the pixel rows. The death tests need the log open first, because they match
 * the message it prints as well as the exit code.
 */
#include "src/images/image.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "src/images/image_list.h"
#include "src/tools/quelt_log.h"

namespace {

struct StrideCase {
  int width, height, stride;
};

TEST(Image, StrideAndAlignment) {
  // The stride is the width rounded up to a multiple of four floats, or 16 bytes, so 5 gives 8 and
  // 1023 gives 1024. Width 0 gives stride 0, and the margins still exist.
  const StrideCase cases[] = {{5, 3, 8}, {8, 3, 8}, {1, 1, 4}, {0, 5, 0}, {1023, 2, 1024}};
  for (const auto& c : cases) {
    image_t* image = image_new(c.width, c.height);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->stride, c.stride) << c.width;
    for (int y = 0; y < c.height; y++)
      EXPECT_EQ(reinterpret_cast<uintptr_t>(image->data + y * image->stride) % 16, 0u);
    // The margins are part of the allocation and zeroed.
    for (int i = 1; i <= IMAGE_MARGIN; i++) {
      EXPECT_EQ(image->data[-i], 0.0f);
      EXPECT_EQ(image->data[static_cast<size_t>(image->stride) * image->height + i - 1], 0.0f);
    }
    image_delete(image);
  }
}

TEST(Image, CopyIsDeepAndKeepsPadding) {
  image_t* src = image_new(5, 3);
  // The loop runs over stride times height, so the padding after each row gets values too and must
  // survive the copy.
  for (int i = 0; i < src->stride * src->height; i++) src->data[i] = static_cast<float>(i) + 0.5f;
  image_t* copy = image_cpy(src);
  ASSERT_NE(copy->data, src->data);
  for (int i = 0; i < src->stride * src->height; i++) EXPECT_EQ(copy->data[i], src->data[i]);
  copy->data[0] = -1.0f;
  EXPECT_EQ(src->data[0], 0.5f);
  image_delete(src);
  image_delete(copy);
}

TEST(Image, NullDeletesDoNothing) {
  image_delete(nullptr);
  image_list_delete(nullptr);
}

TEST(ImageList, GrowthSequence) {
  image_list_t* list = image_list_new();
  EXPECT_EQ(list->size, 0);
  EXPECT_EQ(list->alloc_size, 0);
  EXPECT_EQ(list->data, nullptr);
  // A full list grows by half, rounded down, after a first step to 10: 15 gives 22 and 33 gives
  // 49.
  const int expected[] = {10, 15, 22, 33, 49, 73};
  int next = 0;
  for (int i = 0; i < 50; i++) {
    // Null entries are legal, and image_list_delete has to cope with them.
    image_list_append(list, i % 7 == 3 ? nullptr : image_new(2, 2));
    // True just after an append has passed the previous capacity, at sizes 1, 11, 16, 23, 34 and
    // 50.
    if (list->size > (next == 0 ? 0 : expected[next - 1])) {
      EXPECT_EQ(list->alloc_size, expected[next]) << "after " << list->size;
      next++;
    }
  }
  EXPECT_EQ(list->size, 50);
  EXPECT_EQ(list->alloc_size, 73);
  image_list_delete(list);
}

TEST(ImageDeathTest, UnallocatableSizeEndsThroughTheLog) {
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  EXPECT_EXIT(image_new(INT_MAX, INT_MAX), testing::ExitedWithCode(255),
              "Critic : \\(image_new:.*\\) Not enough memory !");
  EXPECT_EXIT(image_new(-1, 3), testing::ExitedWithCode(255), "\\(image_new:.*\\) Not enough memory !");
  // Representable, but more than any allocator gives (2^30 x 2^30 floats).
  EXPECT_EXIT(image_new(1 << 30, 1 << 30), testing::ExitedWithCode(255),
              "\\(image_new:.*\\) Not enough memory !");
  EXPECT_EXIT(image_cpy(nullptr), testing::ExitedWithCode(255),
              "Critic : \\(image_cpy:.*\\) NULL Image pointer !");
  quelt_log_close();
}

}  // namespace
