/*
 * Builds and frees the records that describe one step of a chain. The public constructors fix the
 * kind, the name and the number of memories, and operand_make allocates the record with its two
 * reference arrays, which are then filled in argument order. Convolutions also build and own a
 * filter. The references themselves are borrowed: deleting an operand leaves the images and
 * buffers alone.
 */
#include "src/filters/operand.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "src/tools/quelt_log.h"

namespace {

// Zeroed allocation leaves the borders at 0 until planning sets them, and the reference slots null
// until the caller fills them. Both counts must match the number of slots the caller then writes.
operand_t *operand_make(operand_type_t type, const char *name, int dest_nb, int src_nb) {
  operand_t *operand = (operand_t *)calloc(1, sizeof(operand_t));
  float **dest = (float **)calloc((size_t)dest_nb, sizeof(float *));
  float **src = (float **)calloc((size_t)src_nb, sizeof(float *));
  if (operand == NULL || dest == NULL || src == NULL)
    quelt_log(2, "operand_new", __FILE__, __LINE__, "Not enough memory !");
  // Bounded by the 32-byte field, so a longer name is cut to 31 characters and still terminated.
  snprintf(operand->name, sizeof(operand->name), "%s", name);
  operand->type = type;
  operand->dest = dest;
  operand->src = src;
  operand->dest_nb = dest_nb;
  operand->src_nb = src_nb;
  return operand;
}

operand_t *operand_conv_new(operand_type_t type, const char *prefix, float *dest, float *src,
                            int order, float sigma, int deriv) {
  char name[32];
  // Order 4, sigma 1.6 and deriv 0 give CONV_H_4_1.6_0. Sigma is rounded to one decimal, so 1.61
  // and 1.64 yield the same name, which therefore does not identify a filter.
  snprintf(name, sizeof(name), "%s_%d_%.1f_%d", prefix, order, (double)sigma, deriv);
  operand_t *operand = operand_make(type, name, 1, 1);
  operand->dest[0] = dest;
  operand->src[0] = src;
  // The filter gets the unrounded sigma and belongs to the operand, which frees it in
  // operand_delete.
  operand->op.filter = filter_new(order, sigma, deriv);
  return operand;
}

}  // namespace

operand_t *operand_copy_new(float *dest, float *src) {
  operand_t *operand = operand_make(OPERAND_COPY, "COPY", 1, 1);
  operand->dest[0] = dest;
  operand->src[0] = src;
  return operand;
}

operand_t *operand_conv_h_new(float *dest, float *src, int order, float sigma, int deriv) {
  return operand_conv_new(OPERAND_CONV_H, "CONV_H", dest, src, order, sigma, deriv);
}

operand_t *operand_conv_v_new(float *dest, float *src, int order, float sigma, int deriv) {
  return operand_conv_new(OPERAND_CONV_V, "CONV_V", dest, src, order, sigma, deriv);
}

// Shared by the first Harris step and the second Harris-Laplace step, which differ only in kind
// and name. Slot order matters, since later code finds each memory by its index.
static operand_t *three_from_two(operand_type_t type, const char *name, float *dest_1,
                                 float *dest_2, float *dest_3, float *src_1, float *src_2) {
  operand_t *operand = operand_make(type, name, 3, 2);
  operand->dest[0] = dest_1;
  operand->dest[1] = dest_2;
  operand->dest[2] = dest_3;
  operand->src[0] = src_1;
  operand->src[1] = src_2;
  return operand;
}

// Shared by the second Harris step and the third Harris-Laplace step.
static operand_t *one_from_three(operand_type_t type, const char *name, float *dest,
                                 float *src_1, float *src_2, float *src_3) {
  operand_t *operand = operand_make(type, name, 1, 3);
  operand->dest[0] = dest;
  operand->src[0] = src_1;
  operand->src[1] = src_2;
  operand->src[2] = src_3;
  return operand;
}

// Shared by the first Harris-Laplace step and the LOG step.
static operand_t *one_from_two(operand_type_t type, const char *name, float *dest, float *src_1,
                               float *src_2) {
  operand_t *operand = operand_make(type, name, 1, 2);
  operand->dest[0] = dest;
  operand->src[0] = src_1;
  operand->src[1] = src_2;
  return operand;
}

operand_t *operand_harris_1_new(float *dest_1, float *dest_2, float *dest_3, float *src_1,
                                float *src_2) {
  return three_from_two(OPERAND_HARRIS_1, "HARRIS_1", dest_1, dest_2, dest_3, src_1, src_2);
}

operand_t *operand_harris_2_new(float *dest, float *src_1, float *src_2, float *src_3) {
  return one_from_three(OPERAND_HARRIS_2, "HARRIS_2", dest, src_1, src_2, src_3);
}

operand_t *operand_harris_laplace_1_new(float *dest, float *src_1, float *src_2) {
  return one_from_two(OPERAND_HARRIS_LAPLACE_1, "HARRIS_LAPLACE_1", dest, src_1, src_2);
}

operand_t *operand_harris_laplace_2_new(float *dest_1, float *dest_2, float *dest_3,
                                        float *src_1, float *src_2) {
  return three_from_two(OPERAND_HARRIS_LAPLACE_2, "HARRIS_LAPLACE_2", dest_1, dest_2, dest_3,
                        src_1, src_2);
}

operand_t *operand_harris_laplace_3_new(float *dest, float *src_1, float *src_2, float *src_3) {
  return one_from_three(OPERAND_HARRIS_LAPLACE_3, "HARRIS_LAPLACE_3", dest, src_1, src_2, src_3);
}

operand_t *operand_hessian_new(float *dest_1, float *dest_2, float *src_1, float *src_2,
                               float *src_3) {
  // The only kind with two destinations and three sources, so it fills its slots directly.
  operand_t *operand = operand_make(OPERAND_HESSIAN, "HESSIAN", 2, 3);
  operand->dest[0] = dest_1;
  operand->dest[1] = dest_2;
  operand->src[0] = src_1;
  operand->src[1] = src_2;
  operand->src[2] = src_3;
  return operand;
}

operand_t *operand_log_new(float *dest, float *src_1, float *src_2) {
  return one_from_two(OPERAND_LOG, "LOG", dest, src_1, src_2);
}

void operand_delete(operand_t *operand) {
  if (operand == NULL) return;
  // Only the two convolution kinds set the union's filter, so the kind must be tested before the
  // member is used. A new kind that owns data needs its own release here.
  if (operand->type == OPERAND_CONV_H || operand->type == OPERAND_CONV_V)
    filter_delete(operand->op.filter);
  free(operand->src);
  free(operand->dest);
  free(operand);
}
