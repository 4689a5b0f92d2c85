/*
 * Sets up the view of one operand on one tile and holds the scalar operations that run on such a
 * view. tile_new allocates the arrays once for the largest operand, and tile_get_info refills them
 * for each operand and tile from the borders that planning left in the kernel. The operations then
 * use just the corners, pitches and area size, so it makes no difference to them whether a memory
 * is an image or an intermediate buffer.
 */
#include "src/filters/tile.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

tile_t *tile_new(int max_dest_nb, int max_src_nb) {
  tile_t *tile = (tile_t *)calloc(1, sizeof(tile_t));
  if (tile == NULL) quelt_log(2, "tile_new", __FILE__, __LINE__, "Not enough memory !");
  // A negative count becomes 0, so the sizes below cannot wrap to huge values in the cast to
  // size_t.
  if (max_dest_nb < 0) max_dest_nb = 0;
  if (max_src_nb < 0) max_src_nb = 0;
  /* One spare slot each: a chain without operands still gets real arrays. */
  tile->dest = (float **)calloc((size_t)max_dest_nb + 1, sizeof(float *));
  tile->src = (float **)calloc((size_t)max_src_nb + 1, sizeof(float *));
  tile->dest_width = (int *)calloc((size_t)max_dest_nb + 1, sizeof(int));
  tile->src_width = (int *)calloc((size_t)max_src_nb + 1, sizeof(int));
  if (tile->dest == NULL || tile->src == NULL || tile->dest_width == NULL ||
      tile->src_width == NULL)
    quelt_log(2, "tile_new", __FILE__, __LINE__, "Not enough memory !");
  tile->dest_nb = max_dest_nb;
  tile->src_nb = max_src_nb;
  return tile;
}

void tile_delete(tile_t *tile) {
  if (tile == NULL) return;
  free(tile->src);
  free(tile->dest);
  free(tile->src_width);
  free(tile->dest_width);
  free(tile);
}

// Starts from the largest borders and widens them by the convolutions. With a largest border of 3,
// a horizontal convolution of order 2 that itself has border 3 reads 5 columns beyond the core, so
// reach_x becomes 5. The borders must already be planned.
void image_kernel_reach(image_kernel_t *kernel, int *reach_x, int *reach_y) {
  int rx = kernel->tile_max_extra_width, ry = kernel->tile_max_extra_height;
  operand_list_t *list = kernel->operand_list;
  for (int i = 0; i < list->size; i++) {
    const operand_t *op = list->operands[i];
    // The filter is looked at only for convolutions; other kinds read no further than their own
    // area.
    if (op->type != OPERAND_CONV_H && op->type != OPERAND_CONV_V) continue;
    const int order = op->op.filter->order;
    if (order < 1 || order > 5) continue; /* computes nothing, reads nothing */
    if (op->type == OPERAND_CONV_H && op->extra_width + order > rx) rx = op->extra_width + order;
    if (op->type == OPERAND_CONV_V && op->extra_height + order > ry) ry = op->extra_height + order;
  }
  *reach_x = rx;
  *reach_y = ry;
}

// The row is the buffer phase and the column the wanted one. For buf 645 (phase 1) and mem 1002
// (phase 2) the table gives 1, and 646 has phase 2 as well.
int buff_align(int buf, int mem) {
  static const int tab[4][4] = {{0, 1, 2, 3}, {3, 0, 1, 2}, {2, 3, 0, 1}, {1, 2, 3, 0}};
  return tab[buf & 3][mem & 3];
}

void tile_get_info(tile_t *tile, image_kernel_t *kernel, int operand_idx, int x, int y) {
  operand_t *operand = kernel->operand_list->operands[operand_idx];
  const int ew = operand->extra_width, eh = operand->extra_height;
  int reach_x, reach_y;
  image_kernel_reach(kernel, &reach_x, &reach_y);
  const ptrdiff_t stride = kernel->image_stride;
  tile->extra_width = ew;
  tile->extra_height = eh;
  tile->is_left = x == 0;
  tile->is_top = y == 0;
  tile->is_right = x == kernel->tile_w_nb - 1;
  tile->is_bottom = y == kernel->tile_h_nb - 1;
  // The last column and row of tiles have their own core size; the others share the common one.
  const int core_w = tile->is_right ? kernel->tile_w_last : kernel->tile_width;
  const int core_h = tile->is_bottom ? kernel->tile_h_last : kernel->tile_height;
  const int x0 = x * kernel->tile_width, y0 = y * kernel->tile_height;
  /* A core closer to an image edge than the widest read (a last core of 1
   * to 3 pixels on a very wide image, say) would let the areas and reads of
   * its neighbour run past that edge. Every area of such a tile is taken to
   * the edge instead and treated as touching it, as the whole image would be. */
  int left = ew, right = ew, top = eh, bottom = eh;
  // Example for the right side: with image width 203, tile width 100 and reach 5, tile 1 ends its
  // core at 200. Only 3 columns remain, fewer than 5, so is_right is set and right becomes 3,
  // whatever the operand's border is.
  if (!tile->is_left && x0 < reach_x) tile->is_left = 1, left = x0;
  if (!tile->is_top && y0 < reach_y) tile->is_top = 1, top = y0;
  if (!tile->is_right && kernel->image_width - (x0 + core_w) < reach_x)
    tile->is_right = 1, right = kernel->image_width - (x0 + core_w);
  if (!tile->is_bottom && kernel->image_height - (y0 + core_h) < reach_y)
    tile->is_bottom = 1, bottom = kernel->image_height - (y0 + core_h);
  // Tiles that lie on the image edge itself have nothing beyond it, so the border set above is
  // dropped on that side.
  if (x == 0) left = 0;
  if (y == 0) top = 0;
  if (x == kernel->tile_w_nb - 1) right = 0;
  if (y == kernel->tile_h_nb - 1) bottom = 0;
  // m is the core's offset in an image and b its offset in a buffer, where reach_x columns and
  // reach_y rows stay free before it. As left and top do not exceed the reach, b stays at or above
  // 0 when both move back to the area's corner. With pitches that are multiples of 4, the phase
  // shift below is the same for each operand of a tile, so a reader finds the pixels where the
  // writer put them.
  ptrdiff_t m = (ptrdiff_t)x0 + (ptrdiff_t)y0 * stride;
  int b = reach_y * KERNEL_BUFFER_SIDE + reach_x;
  m -= top * stride + left;
  b -= top * KERNEL_BUFFER_SIDE + left;
  tile->width = core_w + left + right;
  tile->height = core_h + top + bottom;
  /* The buffer view takes the image view's 16-byte phase. */
  b += buff_align(b, (int)(m & 3));
  for (int i = 0; i < operand->dest_nb; i++) {
    float *mem = operand->dest[i];
    // For a buffer the pointer value is no address but the index into kernel->buffers.
    if (KERNEL_IS_BUFFER(mem)) {
      tile->dest[i] = kernel->buffers[(uintptr_t)mem] + b;
      tile->dest_width[i] = KERNEL_BUFFER_SIDE;
    } else {
      tile->dest[i] = mem + m;
      tile->dest_width[i] = (int)stride;
    }
  }
  for (int i = 0; i < operand->src_nb; i++) {
    float *mem = operand->src[i];
    if (KERNEL_IS_BUFFER(mem)) {
      tile->src[i] = kernel->buffers[(uintptr_t)mem] + b;
      tile->src_width[i] = KERNEL_BUFFER_SIDE;
    } else {
      tile->src[i] = mem + m;
      tile->src_width[i] = (int)stride;
    }
  }
}

void tile_copy_cpu(tile_t *tile) {
  for (int y = 0; y < tile->height; y++) {
    // Source and destination step by their own pitches, so a copy between a buffer and an image
    // works too.
    const float *s = tile->src[0] + (ptrdiff_t)y * tile->src_width[0];
    float *d = tile->dest[0] + (ptrdiff_t)y * tile->dest_width[0];
    for (int x = 0; x < tile->width; x++) d[x] = s[x];
  }
}

/* Row y of source / destination i. */
static inline const float *src_row(const tile_t *tile, int i, int y) {
  return tile->src[i] + (ptrdiff_t)y * tile->src_width[i];
}
static inline float *dest_row(const tile_t *tile, int i, int y) {
  return tile->dest[i] + (ptrdiff_t)y * tile->dest_width[i];
}

void tile_harris_1_c(tile_t *tile) {
  for (int y = 0; y < tile->height; y++) {
    const float *fx = src_row(tile, 0, y), *fy = src_row(tile, 1, y);
    float *d1 = dest_row(tile, 0, y), *d2 = dest_row(tile, 1, y), *d3 = dest_row(tile, 2, y);
    for (int x = 0; x < tile->width; x++) {
      // Both inputs are read before the first store, so a destination may be the same memory as a
      // source.
      const float a = fx[x], b = fy[x];
      d1[x] = a * a;
      d2[x] = a * b;
      d3[x] = b * b;
    }
  }
}

void tile_harris_2_c(tile_t *tile) {
  for (int y = 0; y < tile->height; y++) {
    const float *fxx = src_row(tile, 0, y), *fxy = src_row(tile, 1, y), *fyy = src_row(tile, 2, y);
    float *d = dest_row(tile, 0, y);
    for (int x = 0; x < tile->width; x++) {
      // For fxx 2, fyy 3 and fxy 1, det is 5 and tr is 5, giving 5 - 1.25 = 3.75.
      const float det = fyy[x] * fxx[x] - fxy[x] * fxy[x];
      const float tr = fxx[x] + fyy[x];
      d[x] = det - (tr * 0.05f) * tr; /* Harris weight 0.05, kept */
    }
  }
}

void tile_harris_laplace_1(tile_t *tile) {
  for (int y = 0; y < tile->height; y++) {
    // Source 1 is fyy here, not fxy: this operator takes two sources where the determinant ones
    // take three.
    const float *fxx = src_row(tile, 0, y), *fyy = src_row(tile, 1, y);
    float *d = dest_row(tile, 0, y);
    for (int x = 0; x < tile->width; x++) d[x] = fabsf(fxx[x] + fyy[x]);
  }
}

void tile_harris_laplace_2(tile_t *tile) { tile_harris_1_c(tile); }

void tile_harris_laplace_3(tile_t *tile) { tile_harris_2_c(tile); }

void tile_hessian_c(tile_t *tile) {
  for (int y = 0; y < tile->height; y++) {
    const float *fxx = src_row(tile, 0, y), *fxy = src_row(tile, 1, y), *fyy = src_row(tile, 2, y);
    float *d1 = dest_row(tile, 0, y), *d2 = dest_row(tile, 1, y);
    for (int x = 0; x < tile->width; x++) {
      // Copied first because d1 is stored before the determinant is formed, and d1 may lie over
      // one of the sources.
      const float xx = fxx[x], xy = fxy[x], yy = fyy[x];
      d1[x] = xx + yy;
      d2[x] = yy * xx - (xy * 110.0f) * xy; /* determinant weight 110, kept */
    }
  }
}

void tile_log(tile_t *tile) { tile_harris_laplace_1(tile); }
