/*
 * Runs the scalar convolutions of orders 1 to 5 from two templates, one along rows and one along
 * columns. Each first derives a line description from the tile and the taps, then passes it to the
 * shared pixel helpers for one full row or column at a time.
 */
#include "src/filters/tile_filter.h"

#include "src/filters/tile_filter_pixel.h"

namespace {

/* Rows outside, columns inside. */
template <int N>
void conv_h(tile_t *tile, filter_t *filter) {
  // The description does not depend on y, so one serves all rows of the tile.
  const tile_filter::Line<N> line = tile_filter::row_line<N>(tile, filter->data);
  for (int y = 0; y < tile->height; y++)
    tile_filter::row_h<N>(tile, line, filter->data, y, 0, tile->width);
}

/* Columns outside, rows inside. */
template <int N>
void conv_v(tile_t *tile, filter_t *filter) {
  const tile_filter::Line<N> line = tile_filter::column_line<N>(tile, filter->data);
  for (int x = 0; x < tile->width; x++)
    tile_filter::column_v<N>(tile, line, filter->data, x, 0, tile->height);
}

}  // namespace

// The order is fixed by the function called and filter->order is not consulted, so the caller must
// pick the function that matches the filter's taps.
void tile_conv_1h_c(tile_t *tile, filter_t *filter) { conv_h<1>(tile, filter); }
void tile_conv_2h_c(tile_t *tile, filter_t *filter) { conv_h<2>(tile, filter); }
void tile_conv_3h_c(tile_t *tile, filter_t *filter) { conv_h<3>(tile, filter); }
void tile_conv_4h_c(tile_t *tile, filter_t *filter) { conv_h<4>(tile, filter); }
void tile_conv_5h_c(tile_t *tile, filter_t *filter) { conv_h<5>(tile, filter); }
void tile_conv_1v_c(tile_t *tile, filter_t *filter) { conv_v<1>(tile, filter); }
void tile_conv_2v_c(tile_t *tile, filter_t *filter) { conv_v<2>(tile, filter); }
void tile_conv_3v_c(tile_t *tile, filter_t *filter) { conv_v<3>(tile, filter); }
void tile_conv_4v_c(tile_t *tile, filter_t *filter) { conv_v<4>(tile, filter); }
void tile_conv_5v_c(tile_t *tile, filter_t *filter) { conv_v<5>(tile, filter); }
