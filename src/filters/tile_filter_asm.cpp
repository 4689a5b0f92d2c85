#include "src/filters/tile_filter_asm.h"

#include <stddef.h>
#include <stdint.h>

#include "src/filters/tile_filter_asm1.h"
#include "src/filters/tile_filter_pixel.h"

namespace {

/* Floats from p to the next 16-byte boundary (0 when aligned). */
inline int floats_to_boundary(const float *p) {
  return (int)(((16 - ((uintptr_t)p & 15)) & 15) / sizeof(float));
}

}  // namespace

int align_tile(tile_t *tile, float **dest, float **src, int *width, int *beg_width, int *height,
               int order) {
  float *s = tile->src[0];
  float *d = tile->dest[0];
  int w = tile->width;
  if (height == NULL && tile->is_left) {
    int skip = (order + 3) & ~3;
    if (skip > w) skip = w;
    s += skip;
    d += skip;
    w -= skip;
  }
  const int beg = floats_to_boundary(s);
  const bool same_phase = beg == floats_to_boundary(d) && (tile->src_width[0] & 3) == 0 &&
                          (tile->dest_width[0] & 3) == 0;
  const int skipped = beg < w ? beg : w;
  s += skipped;
  d += skipped;
  *beg_width = skipped;
  *width = same_phase ? ((w - skipped) / 4) * 4 : 0;
  int ok = *width > 0;
  if (height != NULL) {
    int h = tile->height;
    if (tile->is_top) {
      h -= order;
      s += (ptrdiff_t)order * tile->src_width[0];
      d += (ptrdiff_t)order * tile->dest_width[0];
    }
    if (tile->is_bottom) h -= order;
    *height = h;
    ok = ok && h > 0;
  }
  *src = s;
  *dest = d;
  return ok;
}

namespace {

typedef void (*core_h_fn)(const float *, float *, int, const float *);
typedef void (*core_v_fn)(const float *, float *, int, int, int, const float *);

template <int N>
void conv_h(tile_t *tile, filter_t *filter, core_h_fn core) {
  float *dest, *src;
  int width, beg;
  const int w = tile->width;
  int a = align_tile(tile, &dest, &src, &width, &beg, NULL, N) ? width : 0;
  const int xa = (int)(dest - tile->dest[0]);
  if (tile->is_right) {
    /* The last N columns take the replicated edge: keep the core left of them. */
    int room = w - N - xa;
    room = room > 0 ? room & ~3 : 0;
    if (a > room) a = room;
  }
  const ptrdiff_t sp = tile->src_width[0], dp = tile->dest_width[0];
  for (int y = 0; y < tile->height; y++) {
    if (a > 0) {
      core(src + y * sp, dest + y * dp, a, filter->data_128);
      tile_filter::row_h<N>(tile, filter->data, y, 0, xa);
      tile_filter::row_h<N>(tile, filter->data, y, xa + a, w);
    } else {
      tile_filter::row_h<N>(tile, filter->data, y, 0, w);
    }
  }
}

template <int N>
void conv_v(tile_t *tile, filter_t *filter, core_v_fn core) {
  float *dest, *src;
  int width, beg, height;
  const int w = tile->width, h = tile->height;
  const bool ok = align_tile(tile, &dest, &src, &width, &beg, &height, N);
  if (!ok) {
    for (int x = 0; x < w; x++) tile_filter::column_v<N>(tile, filter->data, x, 0, h);
    return;
  }
  const int top = tile->is_top ? N : 0;
  const int xa = beg;
  for (int x = 0; x < width; x += 4)
    core(src + x, dest + x, tile->src_width[0], tile->dest_width[0], height, filter->data_128);
  for (int x = 0; x < w; x++) {
    if (x < xa || x >= xa + width) {
      tile_filter::column_v<N>(tile, filter->data, x, 0, h);
    } else {
      /* Edge rows, with replication. */
      tile_filter::column_v<N>(tile, filter->data, x, 0, top);
      tile_filter::column_v<N>(tile, filter->data, x, top + height, h);
    }
  }
}

}  // namespace

void tile_conv_1h_asm(tile_t *tile, filter_t *filter) { conv_h<1>(tile, filter, core_1h_asm); }
void tile_conv_2h_asm(tile_t *tile, filter_t *filter) { conv_h<2>(tile, filter, core_2h_asm); }
void tile_conv_3h_asm(tile_t *tile, filter_t *filter) { conv_h<3>(tile, filter, core_3h_asm); }
void tile_conv_4h_asm(tile_t *tile, filter_t *filter) { conv_h<4>(tile, filter, core_4h_asm); }
void tile_conv_5h_asm(tile_t *tile, filter_t *filter) { conv_h<5>(tile, filter, core_5h_asm); }
void tile_conv_1v_asm(tile_t *tile, filter_t *filter) { conv_v<1>(tile, filter, core_1v_asm); }
void tile_conv_2v_asm(tile_t *tile, filter_t *filter) { conv_v<2>(tile, filter, core_2v_asm); }
void tile_conv_3v_asm(tile_t *tile, filter_t *filter) { conv_v<3>(tile, filter, core_3v_asm); }
void tile_conv_4v_asm(tile_t *tile, filter_t *filter) { conv_v<4>(tile, filter, core_4v_asm); }
void tile_conv_5v_asm(tile_t *tile, filter_t *filter) { conv_v<5>(tile, filter, core_5v_asm); }
