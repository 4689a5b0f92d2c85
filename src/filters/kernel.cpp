/*
 * Runs a chain of image operations tile by tile, so that intermediate results stay in eight small
 * buffers. A kernel is made for one image size and operands are appended to it; a run plans the
 * chain, derives the tile grid from how far the chain reads, then takes each tile through the
 * whole chain. The member tables choose the implementation of the convolution, Harris and Hessian
 * steps, while the other kinds use one function whatever the table.
 */
#include "src/filters/kernel.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "src/filters/operand_preprocess.h"
#include "src/filters/tile.h"
#include "src/filters/tile_asm.h"
#include "src/filters/tile_filter.h"
#include "src/filters/tile_filter_asm.h"
#include "src/tools/cpu_members.h"
#include "src/tools/quelt_log.h"

// Entries match the record by position: horizontal orders 1 to 5, vertical orders 1 to 5, then the
// two Harris steps and the Hessian. Horizontal orders 2 and 5 are scalar here, unlike in the
// vector table.
const kernel_members_t kernel_members_default = {
    {tile_conv_1h_asm, tile_conv_2h_c, tile_conv_3h_asm, tile_conv_4h_asm, tile_conv_5h_c},
    {tile_conv_1v_asm, tile_conv_2v_asm, tile_conv_3v_asm, tile_conv_4v_asm, tile_conv_5v_asm},
    tile_harris_1_asm,
    tile_harris_2_asm,
    tile_hessian_asm};

const kernel_members_t kernel_members_scalar = {
    {tile_conv_1h_c, tile_conv_2h_c, tile_conv_3h_c, tile_conv_4h_c, tile_conv_5h_c},
    {tile_conv_1v_c, tile_conv_2v_c, tile_conv_3v_c, tile_conv_4v_c, tile_conv_5v_c},
    tile_harris_1_c,
    tile_harris_2_c,
    tile_hessian_c};

const kernel_members_t kernel_members_vector = {
    {tile_conv_1h_asm, tile_conv_2h_asm, tile_conv_3h_asm, tile_conv_4h_asm, tile_conv_5h_asm},
    {tile_conv_1v_asm, tile_conv_2v_asm, tile_conv_3v_asm, tile_conv_4v_asm, tile_conv_5v_asm},
    tile_harris_1_asm,
    tile_harris_2_asm,
    tile_hessian_asm};

const kernel_members_t kernel_members_avx2 = {
    {tile_conv_1h_avx2, tile_conv_2h_avx2, tile_conv_3h_avx2, tile_conv_4h_avx2, tile_conv_5h_avx2},
    {tile_conv_1v_avx2, tile_conv_2v_avx2, tile_conv_3v_avx2, tile_conv_4v_avx2, tile_conv_5v_avx2},
    tile_harris_1_asm,
    tile_harris_2_asm,
    tile_hessian_asm};

image_kernel_t *image_kernel_new(int width, int stride, int height) {
  image_kernel_t *kernel = (image_kernel_t *)calloc(1, sizeof(image_kernel_t));
  if (kernel == NULL) quelt_log(2, "image_kernel_new", __FILE__, __LINE__, "Not enough memory !");
  kernel->image_width = width;
  kernel->image_stride = stride;
  kernel->image_height = height;
  const size_t side = (size_t)KERNEL_BUFFER_SIDE * KERNEL_BUFFER_SIDE;
  const size_t margin = KERNEL_BUFFER_MARGIN;
  // The stored pointer lies 16 floats (64 bytes) into its allocation and so keeps the 16-byte
  // alignment. Only the margins are zeroed; the tile area starts undefined.
  for (int i = 0; i < 8; i++) {
    void *base = NULL;
    if (posix_memalign(&base, 16, (side + 2 * margin) * sizeof(float)) != 0 || base == NULL)
      quelt_log(2, "image_kernel_new", __FILE__, __LINE__, "Not enough memory !");
    memset(base, 0, margin * sizeof(float));
    memset((float *)base + margin + side, 0, margin * sizeof(float));
    kernel->buffers[i] = (float *)base + margin;
  }
  kernel->operand_list = operand_list_new();
  return kernel;
}

// Default promotions apply to the variable arguments, so sigma arrives as a double and is read
// back as one.
void image_kernel_append(image_kernel_t *kernel, operand_type_t operand, ...) {
  va_list ap;
  va_start(ap, operand);
  operand_list_append(kernel->operand_list, operand, ap);
  va_end(ap);
}

void image_kernel_delete(image_kernel_t *kernel) {
  if (kernel == NULL) return;
  // Step back over the margin to the address posix_memalign returned, the only one free accepts.
  for (int i = 0; i < 8; i++)
    if (kernel->buffers[i] != NULL) free(kernel->buffers[i] - KERNEL_BUFFER_MARGIN);
  operand_list_delete(kernel->operand_list);
  free(kernel);
}

/* Splits n pixels into count cores of at most 2 * (64 - border): all but the
 * last of size *core, the last of size *last (1 to *core). */
static void split(int n, int border, int *count, int *core, int *last) {
  // A core with its border on both sides then fits the 128 floats of a buffer side. The border
  // must be below 64 and n positive, or a division by zero follows.
  const int room = 2 * (64 - border);
  // Spreads the pixels evenly instead of filling tiles to the limit: n = 640 with border 4 gives
  // room 120, 6 tiles, cores of 107 and a last core of 105.
  int nb = (n + room - 1) / room;
  *core = (n + nb - 1) / nb;
  *count = (n + *core - 1) / *core;
  *last = n - (*count - 1) * *core;
}

static void run_operand(tile_t *tile, operand_t *operand, const kernel_members_t *members) {
  switch (operand->type) {
    case OPERAND_COPY: tile_copy_cpu(tile); break;
    case OPERAND_CONV_V:
    case OPERAND_CONV_H: {
      filter_t *filter = operand->op.filter;
      if (filter->order < 1 || filter->order > 5) break; /* no kernel: nothing computed */
      const tile_conv_fn *table = operand->type == OPERAND_CONV_V ? members->conv_v : members->conv_h;
      // Tables start at order 1, so order 3 takes entry 2.
      table[filter->order - 1](tile, filter);
      break;
    }
    case OPERAND_HARRIS_1: members->harris_1(tile); break;
    case OPERAND_HARRIS_2: members->harris_2(tile); break;
    case OPERAND_HARRIS_LAPLACE_1: tile_harris_laplace_1(tile); break;
    case OPERAND_HARRIS_LAPLACE_2: tile_harris_laplace_2(tile); break;
    case OPERAND_HARRIS_LAPLACE_3: tile_harris_laplace_3(tile); break;
    case OPERAND_HESSIAN: members->hessian(tile); break;
    case OPERAND_LOG: tile_log(tile); break;
    default:
      quelt_log(2, "image_kernel_run", __FILE__, __LINE__, "Operand not supported !");
  }
}

void image_kernel_run_members(image_kernel_t *kernel, const kernel_members_t *members) {
  tile_t *tile = operand_preprocess(kernel);
  /* Tiles are sized by how far the chain reads beyond a core: the largest
   * border, or more when a convolution reads an image beyond its area. */
  int ew, eh;
  image_kernel_reach(kernel, &ew, &eh);
  // Planning has already made the tile, so each early return must delete it.
  if (kernel->image_width <= 0 || kernel->image_height <= 0) {
    tile_delete(tile);
    return;
  }
  if (ew >= 64 || eh >= 64) {
    quelt_log(3, "image_kernel_run", __FILE__, __LINE__,
              "Tile border too large (%d, %d): nothing computed !", ew, eh);
    tile_delete(tile);
    return;
  }
  split(kernel->image_width, ew, &kernel->tile_w_nb, &kernel->tile_width, &kernel->tile_w_last);
  split(kernel->image_height, eh, &kernel->tile_h_nb, &kernel->tile_height, &kernel->tile_h_last);
  operand_list_t *list = kernel->operand_list;
  // The tile loops enclose the operand loop because the buffers hold one tile's intermediates and
  // are reused by the next. The edge flags are set before tile_get_info receives the tile; an
  // image one tile wide is both left and right.
  for (int ty = 0; ty < kernel->tile_h_nb; ty++) {
    tile->is_top = ty == 0;
    tile->is_bottom = ty == kernel->tile_h_nb - 1;
    for (int tx = 0; tx < kernel->tile_w_nb; tx++) {
      tile->is_left = tx == 0;
      tile->is_right = tx == kernel->tile_w_nb - 1;
      for (int op = 0; op < list->size; op++) {
        tile_get_info(tile, kernel, op, tx, ty);
        run_operand(tile, list->operands[op], members);
      }
    }
  }
  tile_delete(tile);
}

void image_kernel_run(image_kernel_t *kernel) {
  /* Every member of one order and direction computes the same values; the
   * faster members take the vector wrappers for orders 2 and 5 too. */
  const cpu_members_t members = cpu_members();
  image_kernel_run_members(kernel, members >= CPU_MEMBERS_AVX2   ? &kernel_members_avx2
                                   : members >= CPU_MEMBERS_SSE2 ? &kernel_members_vector
                                                                 : &kernel_members_default);
}
