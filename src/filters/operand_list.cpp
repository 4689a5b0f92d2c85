/*
 * Holds the operands of a chain in the order they were appended, which is also the order a run
 * executes them. Appending checks the kind, makes room, then decodes the variable arguments into
 * the matching constructor call. The list owns its operands and deletes them along with itself.
 */
#include "src/filters/operand_list.h"

#include <limits.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

operand_list_t *operand_list_new(void) {
  operand_list_t *list = (operand_list_t *)calloc(1, sizeof(operand_list_t));
  if (list == NULL) quelt_log(2, "operand_list_new", __FILE__, __LINE__, "Not enough memory !");
  return list;
}

// The types read here must match what the caller passed for each kind, as va_arg cannot check
// them. The caller may only end ap afterwards, since its value is indeterminate once read here.
static operand_t *operand_from_args(operand_type_t type, va_list ap) {
  float *m[5];
  switch (type) {
    case OPERAND_COPY:
      // References are read in separate statements because C++ does not fix the order in which
      // call arguments are evaluated; va_arg inside the call could swap destination and source.
      m[0] = va_arg(ap, float *);
      m[1] = va_arg(ap, float *);
      return operand_copy_new(m[0], m[1]);
    case OPERAND_CONV_V:
    case OPERAND_CONV_H: {
      m[0] = va_arg(ap, float *);
      m[1] = va_arg(ap, float *);
      int order = va_arg(ap, int);
      // A float passed through an ellipsis is promoted to double, so it has to be read as one and
      // narrowed.
      float sigma = (float)va_arg(ap, double);
      int deriv = va_arg(ap, int);
      return type == OPERAND_CONV_V ? operand_conv_v_new(m[0], m[1], order, sigma, deriv)
                                    : operand_conv_h_new(m[0], m[1], order, sigma, deriv);
    }
    case OPERAND_HARRIS_1:
    case OPERAND_HARRIS_LAPLACE_2:
      for (int i = 0; i < 5; i++) m[i] = va_arg(ap, float *);
      return type == OPERAND_HARRIS_1 ? operand_harris_1_new(m[0], m[1], m[2], m[3], m[4])
                                      : operand_harris_laplace_2_new(m[0], m[1], m[2], m[3], m[4]);
    case OPERAND_HARRIS_2:
    case OPERAND_HARRIS_LAPLACE_3:
      for (int i = 0; i < 4; i++) m[i] = va_arg(ap, float *);
      return type == OPERAND_HARRIS_2 ? operand_harris_2_new(m[0], m[1], m[2], m[3])
                                      : operand_harris_laplace_3_new(m[0], m[1], m[2], m[3]);
    case OPERAND_HARRIS_LAPLACE_1:
    case OPERAND_LOG:
      for (int i = 0; i < 3; i++) m[i] = va_arg(ap, float *);
      return type == OPERAND_LOG ? operand_log_new(m[0], m[1], m[2])
                                 : operand_harris_laplace_1_new(m[0], m[1], m[2]);
    case OPERAND_HESSIAN:
      for (int i = 0; i < 5; i++) m[i] = va_arg(ap, float *);
      return operand_hessian_new(m[0], m[1], m[2], m[3], m[4]);
  }
  return NULL;
}

void operand_list_append(operand_list_t *list, operand_type_t operand, va_list ap) {
  // The unsigned cast makes one comparison reject negative kinds too, so the null return of
  // operand_from_args is not reached from here.
  if ((unsigned)operand > (unsigned)OPERAND_LOG)
    quelt_log(2, "operand_list_append", __FILE__, __LINE__, "Operand not supported !");
  if (list->size == list->alloc_size) {
    if (list->alloc_size > INT_MAX / 2)
      quelt_log(2, "operand_list_append", __FILE__, __LINE__, "Not enough memory !");
    // Starts at 5 because half of zero would never grow; then 7, 10, 15, 22.
    int slots = list->size == 0 ? 5 : list->size + list->size / 2;
    operand_t **grown =
        (operand_t **)realloc(list->operands, (size_t)slots * sizeof(operand_t *));
    if (grown == NULL)
      quelt_log(2, "operand_list_append", __FILE__, __LINE__, "Not enough memory !");
    list->operands = grown;
    list->alloc_size = slots;
  }
  list->operands[list->size++] = operand_from_args(operand, ap);
}

void operand_list_delete(operand_list_t *list) {
  if (list == NULL) return;
  for (int i = 0; i < list->size; i++) operand_delete(list->operands[i]);
  free(list->operands);
  free(list);
}
