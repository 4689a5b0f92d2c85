/* The per-tile view of one operand, and the scalar tile operations that have
 * no vector twin (copy and the scalar response operators). */
#ifndef TILE_H
#define TILE_H

#include "src/filters/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tile_s {
  float **src;     /* per source, the top-left corner of its area */
  float **dest;    /* per destination, the same */
  int *src_width;  /* per source, its row pitch in floats (128 or the image stride) */
  int *dest_width; /* per destination, the same */
  int src_nb;      /* capacity of the source arrays */
  int dest_nb;     /* capacity of the destination arrays */
  int width;       /* columns of the current operand's area */
  int height;      /* rows of the current operand's area */
  int extra_width; /* the current operand's column border */
  int extra_height;
  int is_bottom;   /* 1 when the tile touches the image's bottom edge */
  int is_top;
  int is_left;
  int is_right;
} tile_t;

/* A tile record with room for max_dest_nb destinations and max_src_nb
 * sources (0 is valid). Ends the process when memory is exhausted. */
tile_t *tile_new(int max_dest_nb, int max_src_nb);

/* Frees the four arrays and the record; null does nothing. */
void tile_delete(tile_t *tile);

/* Fills the tile record for operand operand_idx of the kernel's chain at tile
 * (x, y) of a planned and split kernel: the edge flags (from the tile's place,
 * and set too when the tile's core lies closer to an image edge than the
 * chain's reach, whose areas then reach that edge), the area's size and, per
 * memory, the top-left corner and pitch. A buffer view has the 16-byte phase
 * of the image view. */
void tile_get_info(tile_t *tile, image_kernel_t *kernel, int operand_idx, int x, int y);

/* How far beyond a tile's core the chain of a planned kernel reads, by
 * columns and rows: the largest border, or the largest border plus order of
 * a convolution when that is more (a convolution that reads an image reads
 * its order beyond its own area). The run sizes its tiles and places areas
 * in the buffers by these values. */
void image_kernel_reach(image_kernel_t *kernel, int *reach_x, int *reach_y);

/* Floats to move a buffer offset buf forward so that it has the 16-byte phase
 * of the image offset mem: (mem - buf) mod 4. */
int buff_align(int buf, int mem);

/* Copies every pixel of the area of source 0 into destination 0. */
void tile_copy_cpu(tile_t *tile);

/* Scalar response operators, pixel by pixel over the area (sources and
 * destinations in the operand's argument order):
 *   harris_1 / harris_laplace_2: d1 = fx fx, d2 = fx fy, d3 = fy fy
 *   harris_2 / harris_laplace_3: d = (fyy fxx - fxy fxy) - (tr 0.05) tr, tr = fxx + fyy
 *   harris_laplace_1 / log:      d = |fxx + fyy|
 *   hessian:                     d1 = fxx + fyy, d2 = fyy fxx - (fxy 110) fxy */
void tile_harris_1_c(tile_t *tile);
void tile_harris_2_c(tile_t *tile);
void tile_harris_laplace_1(tile_t *tile);
void tile_harris_laplace_2(tile_t *tile);
void tile_harris_laplace_3(tile_t *tile);
void tile_hessian_c(tile_t *tile);
void tile_log(tile_t *tile);

#ifdef __cplusplus
}
#endif

#endif
