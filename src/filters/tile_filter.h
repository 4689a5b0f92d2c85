/* Scalar separable convolutions of a tile area, order N = 1 to 5 (2N + 1
 * taps), along rows (h) or columns (v):
 *   d(x, y) = sum_k t_k s(c(x - N + k), y)
 * with c clamping to the area where it touches an image edge (the taps that
 * land on the edge pixel summed first) and reading the producer's border
 * elsewhere. Every pixel of any area (1 x 1 included) is computed and nothing
 * outside it is written. */
#ifndef TILE_FILTER_H
#define TILE_FILTER_H

#include "src/filters/filter.h"
#include "src/filters/tile.h"

#ifdef __cplusplus
extern "C" {
#endif

void tile_conv_1h_c(tile_t *tile, filter_t *filter);
void tile_conv_2h_c(tile_t *tile, filter_t *filter);
void tile_conv_3h_c(tile_t *tile, filter_t *filter);
void tile_conv_4h_c(tile_t *tile, filter_t *filter);
void tile_conv_5h_c(tile_t *tile, filter_t *filter);
void tile_conv_1v_c(tile_t *tile, filter_t *filter);
void tile_conv_2v_c(tile_t *tile, filter_t *filter);
void tile_conv_3v_c(tile_t *tile, filter_t *filter);
void tile_conv_4v_c(tile_t *tile, filter_t *filter);
void tile_conv_5v_c(tile_t *tile, filter_t *filter);

#ifdef __cplusplus
}
#endif

#endif
