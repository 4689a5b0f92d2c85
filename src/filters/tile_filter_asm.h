/* Vector separable convolutions of a tile area, order N = 1 to 5: the same
 * values as the scalar kernels (tile_filter.h), the aligned middle of every
 * row (or four-column strip) computed by the SSE cores (tile_filter_asm1.h)
 * and the pixels before and after it, and at the image edges, one at a time.
 * Every pixel of any area is computed; rows or strips too short for an
 * aligned group are computed one pixel at a time. */
#ifndef TILE_FILTER_ASM_H
#define TILE_FILTER_ASM_H

#include "src/filters/filter.h"
#include "src/filters/tile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The aligned part of the tile's area for a member of the given order:
 * starting from source 0 and destination 0 (past the first (order + 3) & ~3
 * columns for a horizontal member, height null, at the left image edge), both
 * pointers move to the next 16-byte boundary; *beg_width is the number of
 * floats skipped and *width the rest rounded down to a multiple of 4. For a
 * vertical member (height given) *height is the area's height less order at
 * each image edge row side, the pointers moving down order rows at the top.
 * Returns true when there is an aligned part to compute: a positive width
 * (and height), source and destination in the same 16-byte phase, and pitches
 * that are multiples of four floats. */
int align_tile(tile_t *tile, float **dest, float **src, int *width, int *beg_width, int *height,
               int order);

void tile_conv_1h_asm(tile_t *tile, filter_t *filter);
void tile_conv_2h_asm(tile_t *tile, filter_t *filter);
void tile_conv_3h_asm(tile_t *tile, filter_t *filter);
void tile_conv_4h_asm(tile_t *tile, filter_t *filter);
void tile_conv_5h_asm(tile_t *tile, filter_t *filter);
void tile_conv_1v_asm(tile_t *tile, filter_t *filter);
void tile_conv_2v_asm(tile_t *tile, filter_t *filter);
void tile_conv_3v_asm(tile_t *tile, filter_t *filter);
void tile_conv_4v_asm(tile_t *tile, filter_t *filter);
void tile_conv_5v_asm(tile_t *tile, filter_t *filter);

/* AVX2 members: the same values, eight pixels per step from unaligned loads
 * over the whole area (the last step overlapping the one before), edges and
 * areas too small or sharing memory with their source as the SSE members;
 * only for processors with AVX2. */
void tile_conv_1h_avx2(tile_t *tile, filter_t *filter);
void tile_conv_2h_avx2(tile_t *tile, filter_t *filter);
void tile_conv_3h_avx2(tile_t *tile, filter_t *filter);
void tile_conv_4h_avx2(tile_t *tile, filter_t *filter);
void tile_conv_5h_avx2(tile_t *tile, filter_t *filter);
void tile_conv_1v_avx2(tile_t *tile, filter_t *filter);
void tile_conv_2v_avx2(tile_t *tile, filter_t *filter);
void tile_conv_3v_avx2(tile_t *tile, filter_t *filter);
void tile_conv_4v_avx2(tile_t *tile, filter_t *filter);
void tile_conv_5v_avx2(tile_t *tile, filter_t *filter);

#ifdef __cplusplus
}
#endif

#endif
