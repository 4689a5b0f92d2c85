// Operands built through the variable argument lists: counts, order of the
// memory references, names, and the growth of the list.
#include "src/filters/operand_list.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "src/tools/quelt_log.h"

namespace {

void append(operand_list_t* list, operand_type_t type, ...) {
  va_list ap;
  va_start(ap, type);
  // The function under test takes a va_list, which only a variadic function can make. Numbers pass
  // through the dots with the usual promotions, so sigma must be written as a double such as 1.0,
  // not as 1.
  operand_list_append(list, type, ap);
  va_end(ap);
}

float* B(int k) { return KERNEL_BUFFER(k); }

TEST(OperandList, KindsTakeTheirArgumentsInOrder) {
  // Only addresses into this array are used: appending records them, and nothing here runs the
  // operands.
  float image[8] = {0};
  float* img = image + 4;  // any address above 7 is an image
  operand_list_t* list = operand_list_new();
  append(list, OPERAND_COPY, B(0), img);
  append(list, OPERAND_CONV_V, img, B(7), 3, 0.7, 2);
  append(list, OPERAND_CONV_H, B(0), img, 2, 1.0, 0);
  // Destinations are listed before sources: buffers 0, 1 and 4 are written, 2 and 3 are read. How
  // many belong to each side depends on the kind alone, so a missing or extra argument would shift
  // the rest.
  append(list, OPERAND_HARRIS_1, B(0), B(1), B(4), B(2), B(3));
  append(list, OPERAND_HARRIS_2, img, B(0), B(1), B(4));
  append(list, OPERAND_HARRIS_LAPLACE_1, img, B(3), B(4));
  append(list, OPERAND_HARRIS_LAPLACE_2, B(0), B(1), B(6), B(2), B(5));
  append(list, OPERAND_HARRIS_LAPLACE_3, img, B(0), B(1), B(6));
  // This kind has two destinations, img and buffer 5, followed by three sources.
  append(list, OPERAND_HESSIAN, img, B(5), B(3), B(4), B(1));
  append(list, OPERAND_LOG, img, B(2), B(3));
  append(list, OPERAND_CONV_H, B(1), B(2), 5, 1.75, 0);

  // The entries stand in the order of the appends above, as the loop pairs them by index.
  struct Expect {
    const char* name;
    operand_type_t type;
    std::vector<float*> dest, src;
  };
  const Expect expect[] = {
      {"COPY", OPERAND_COPY, {B(0)}, {img}},
      {"CONV_V_3_0.7_2", OPERAND_CONV_V, {img}, {B(7)}},
      {"CONV_H_2_1.0_0", OPERAND_CONV_H, {B(0)}, {img}},
      {"HARRIS_1", OPERAND_HARRIS_1, {B(0), B(1), B(4)}, {B(2), B(3)}},
      {"HARRIS_2", OPERAND_HARRIS_2, {img}, {B(0), B(1), B(4)}},
      {"HARRIS_LAPLACE_1", OPERAND_HARRIS_LAPLACE_1, {img}, {B(3), B(4)}},
      {"HARRIS_LAPLACE_2", OPERAND_HARRIS_LAPLACE_2, {B(0), B(1), B(6)}, {B(2), B(5)}},
      {"HARRIS_LAPLACE_3", OPERAND_HARRIS_LAPLACE_3, {img}, {B(0), B(1), B(6)}},
      {"HESSIAN", OPERAND_HESSIAN, {img, B(5)}, {B(3), B(4), B(1)}},
      {"LOG", OPERAND_LOG, {img}, {B(2), B(3)}},
      {"CONV_H_5_1.8_0", OPERAND_CONV_H, {B(1)}, {B(2)}},  // sigma 1.75 printed with one decimal
  };
  // Stop here if the sizes differ, since the loop indexes expect with the size of the list.
  ASSERT_EQ(list->size, static_cast<int>(std::size(expect)));
  for (int i = 0; i < list->size; i++) {
    const operand_t* op = list->operands[i];
    const Expect& e = expect[i];
    EXPECT_STREQ(op->name, e.name);
    EXPECT_EQ(op->type, e.type);
    // The counts are asserted first so that the loops below do not read beyond the pointers the
    // operand has.
    ASSERT_EQ(op->dest_nb, static_cast<int>(e.dest.size())) << e.name;
    ASSERT_EQ(op->src_nb, static_cast<int>(e.src.size())) << e.name;
    for (size_t k = 0; k < e.dest.size(); k++) EXPECT_EQ(op->dest[k], e.dest[k]) << e.name;
    for (size_t k = 0; k < e.src.size(); k++) EXPECT_EQ(op->src[k], e.src[k]) << e.name;
    // Appending leaves the borders at 0. They depend on the operands that follow and are filled in
    // by planning.
    EXPECT_EQ(op->extra_width, 0);
    EXPECT_EQ(op->extra_height, 0);
  }
  // The convolutions carry their filter.
  EXPECT_EQ(list->operands[1]->op.filter->order, 3);
  EXPECT_EQ(list->operands[10]->op.filter->order, 5);
  EXPECT_TRUE(KERNEL_IS_BUFFER(B(0)) && KERNEL_IS_BUFFER(B(7)) && !KERNEL_IS_BUFFER(img));
  operand_list_delete(list);
}

TEST(OperandList, GrowsToFiveThenByHalf) {
  operand_list_t* list = operand_list_new();
  EXPECT_EQ(list->alloc_size, 0);
  // The first append allocates 5, and a full list grows by half, rounded down: 5 + 2 = 7 at the
  // sixth append, 7 + 3 = 10 at the eighth and 10 + 5 = 15 at the eleventh.
  const int expected[] = {5, 5, 5, 5, 5, 7, 7, 10, 10, 10, 15};
  for (int i = 0; i < 11; i++) {
    append(list, OPERAND_COPY, B(1), B(0));
    EXPECT_EQ(list->alloc_size, expected[i]) << i;
  }
  operand_list_delete(list);
  // Both delete functions must accept null.
  operand_list_delete(nullptr);
  operand_delete(nullptr);
}

TEST(OperandListDeathTest, UnknownKindEndsTheProcess) {
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  operand_list_t* list = operand_list_new();
  // The append runs in a child process that ends, so the list in this process stays empty and can
  // serve the second check and the delete.
  EXPECT_EXIT(append(list, static_cast<operand_type_t>(10), B(0), B(1)),
              testing::ExitedWithCode(255), "operand_list_append.*Operand not supported !");
  EXPECT_EXIT(append(list, static_cast<operand_type_t>(-1), B(0), B(1)),
              testing::ExitedWithCode(255), "Operand not supported !");
  operand_list_delete(list);
}

}  // namespace
