/* The image kernel: the library's tiled filter engine.
 *
 * A caller makes a kernel for one image size, appends a chain of operands
 * that read and write whole images (of that width, stride and height) and
 * eight 128 x 128 tile buffers, and runs it. The run plans the chain, cuts
 * the image into tiles whose intermediate results fit in the buffers, and
 * runs the whole chain on one tile before moving to the next.
 */
#ifndef KERNEL_H
#define KERNEL_H

#include "src/filters/filter.h"
#include "src/filters/operand_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Side of a tile buffer, in floats. */
#define KERNEL_BUFFER_SIDE 128
/* Floats of zeroed slack before and after every tile buffer: vector reads of
 * a group or two past an area, and areas moved up to three floats past the
 * end by the phase shift, stay inside the allocation. */
#define KERNEL_BUFFER_MARGIN 16

typedef struct image_kernel_s {
  int image_width;           /* W of every image of the chain */
  int image_stride;          /* row pitch, in floats, of every image of the chain */
  int image_height;          /* H of every image of the chain */
  int tile_max_extra_width;  /* largest column border (set by planning) */
  int tile_max_extra_height; /* largest row border (set by planning) */
  int tile_width;            /* columns of a tile's core, but the last of a row */
  int tile_height;           /* rows of a tile's core, but the last tile row */
  int tile_w_last;           /* columns of the last core of a row */
  int tile_h_last;           /* rows of the cores of the last tile row */
  int tile_w_nb;             /* tiles across */
  int tile_h_nb;             /* tiles down */
  float *buffers[8];         /* 128 x 128 floats each, 16-byte aligned, not cleared */
  operand_list_t *operand_list;
} image_kernel_t;

struct tile_s;

/* A kernel for images of width x height with the given row pitch, with its
 * eight buffers and an empty chain. */
image_kernel_t *image_kernel_new(int width, int stride, int height);

/* Appends one operand; the variable arguments are those of the kind (see
 * operand.h), buffer ids passed as KERNEL_BUFFER(k). */
void image_kernel_append(image_kernel_t *kernel, operand_type_t operand, ...);

/* Runs the chain over the whole image; may be called again (it plans again).
 * A chain whose border reaches 64 in one direction computes nothing. */
void image_kernel_run(image_kernel_t *kernel);

/* Frees the buffers, the chain with its operands and the record; null does
 * nothing. */
void image_kernel_delete(image_kernel_t *kernel);

/* The tile operations a run uses, by kind and order. image_kernel_run uses
 * kernel_members_default with the reference members (cpu_members.h), and
 * kernel_members_vector or kernel_members_avx2, which give the same values,
 * with the faster ones;
 * the scalar table serves tests and benchmarks that compare the scalar and
 * the vector members over whole chains. */
typedef void (*tile_conv_fn)(struct tile_s *tile, filter_t *filter);
typedef void (*tile_op_fn)(struct tile_s *tile);
typedef struct kernel_members_s {
  tile_conv_fn conv_h[5]; /* orders 1 to 5 */
  tile_conv_fn conv_v[5];
  tile_op_fn harris_1;
  tile_op_fn harris_2;
  tile_op_fn hessian;
} kernel_members_t;

extern const kernel_members_t kernel_members_default; /* the production dispatch */
extern const kernel_members_t kernel_members_scalar;  /* scalar members only */
extern const kernel_members_t kernel_members_vector;  /* vector members wherever one exists */
extern const kernel_members_t kernel_members_avx2;    /* the same with AVX2 cores (AVX2 only) */

/* image_kernel_run with the given members. */
void image_kernel_run_members(image_kernel_t *kernel, const kernel_members_t *members);

#ifdef __cplusplus
}
#endif

#endif
