/* The operations (operands) of an image kernel's chain.
 *
 * A memory reference is a float pointer: a value 0 to 7 (compared as an
 * unsigned number) names one of the kernel's eight tile buffers, any other
 * value is the data pointer of an image of the kernel's size. Pass buffer ids
 * through KERNEL_BUFFER so that a variable argument list carries a whole
 * pointer.
 */
#ifndef OPERAND_H
#define OPERAND_H

#include <stdint.h>

#include "src/filters/filter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The memory reference of tile buffer k (0 to 7). */
#define KERNEL_BUFFER(k) ((float *)(uintptr_t)(k))
/* Largest buffer id. */
#define KERNEL_BUFFER_MAX 7
/* True when a memory reference names a tile buffer. */
#define KERNEL_IS_BUFFER(mem) ((uintptr_t)(mem) <= KERNEL_BUFFER_MAX)

/* The kinds; destinations always come before sources in argument lists. */
typedef enum operand_type_e {
  OPERAND_COPY = 0,             /* dest, src */
  OPERAND_CONV_V = 1,           /* dest, src, int order, double sigma, int deriv */
  OPERAND_CONV_H = 2,           /* dest, src, int order, double sigma, int deriv */
  OPERAND_HARRIS_1 = 3,         /* dest_1, dest_2, dest_3, src_1, src_2 */
  OPERAND_HARRIS_2 = 4,         /* dest, src_1, src_2, src_3 */
  OPERAND_HARRIS_LAPLACE_1 = 5, /* dest, src_1, src_2 */
  OPERAND_HARRIS_LAPLACE_2 = 6, /* dest_1, dest_2, dest_3, src_1, src_2 */
  OPERAND_HARRIS_LAPLACE_3 = 7, /* dest, src_1, src_2, src_3 */
  OPERAND_HESSIAN = 8,          /* dest_1, dest_2, src_1, src_2, src_3 */
  OPERAND_LOG = 9               /* dest, src_1, src_2 */
} operand_type_t;

typedef struct operand_s {
  char name[32];       /* "COPY", "CONV_H_%d_%.1f_%d", "HESSIAN", ... */
  operand_type_t type;
  float **src;         /* sources, in argument order */
  float **dest;        /* destinations, in argument order */
  int src_nb;
  int dest_nb;
  int extra_width;     /* column border, set by planning (0 when made) */
  int extra_height;    /* row border, set by planning (0 when made) */
  union {
    filter_t *filter;  /* the convolution kinds only */
  } op;
} operand_t;

/* One constructor per kind, arguments in the order of the kind. The
 * convolutions build their filter with filter_new(order, sigma, deriv). */
operand_t *operand_copy_new(float *dest, float *src);
operand_t *operand_conv_h_new(float *dest, float *src, int order, float sigma, int deriv);
operand_t *operand_conv_v_new(float *dest, float *src, int order, float sigma, int deriv);
operand_t *operand_harris_1_new(float *dest_1, float *dest_2, float *dest_3, float *src_1,
                                float *src_2);
operand_t *operand_harris_2_new(float *dest, float *src_1, float *src_2, float *src_3);
operand_t *operand_harris_laplace_1_new(float *dest, float *src_1, float *src_2);
operand_t *operand_harris_laplace_2_new(float *dest_1, float *dest_2, float *dest_3,
                                        float *src_1, float *src_2);
operand_t *operand_harris_laplace_3_new(float *dest, float *src_1, float *src_2, float *src_3);
operand_t *operand_hessian_new(float *dest_1, float *dest_2, float *src_1, float *src_2,
                               float *src_3);
operand_t *operand_log_new(float *dest, float *src_1, float *src_2);

/* Deletes a convolution's filter, the arrays and the record; null does
 * nothing. */
void operand_delete(operand_t *operand);

#ifdef __cplusplus
}
#endif

#endif
