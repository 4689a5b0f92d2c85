#include "src/images/image_draw.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>

namespace {

/* floor(num / den) for den > 0. */
int64_t floor_div(__int128 num, __int128 den) {
  __int128 q = num / den;
  if (num % den != 0 && num < 0) q--;
  return (int64_t)q;
}

/* A coordinate held in the int range. */
int saturate(int64_t v) { return (int)std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX); }

/* trunc(v) as an int, held at the ends of the int range; false for NaN. */
bool truncate_coordinate(float v, int *out) {
  if (isnan(v)) return false;
  if (v >= 2147483648.0f)
    *out = INT_MAX;
  else if (v < -2147483648.0f)
    *out = INT_MIN;
  else
    *out = (int)v;
  return true;
}

}  // namespace

void image_draw_pixel(image_t *image, int x, int y, float intensity) {
  if (image == NULL || image->data == NULL) return;
  if (x < 0 || x >= image->width || y < 0 || y >= image->height) return;
  if (intensity >= 256.0f) return;
  image->data[(size_t)y * (size_t)image->stride + (size_t)x] = intensity;
}

/* Bresenham as usual: from the end with the smaller x, with the decision
 * value p = 2 dy - dx stepping the minor axis whenever p >= 0. After k steps
 * along the major axis that has moved the minor one
 * floor((2 minor k + major) / (2 major)) places, so each pixel is found
 * directly and only the steps that land inside the image are visited: a
 * segment between far-off points costs no more than one across the image,
 * and the arithmetic is wide enough for any int end points. */
void image_draw_line(image_t *image, int x_1, int y_1, int x_2, int y_2, float intensity) {
  if (image == NULL || image->width <= 0 || image->height <= 0) return;
  int64_t xs = x_1, ys = y_1, xe = x_2, ye = y_2;
  if (x_2 < x_1) {
    xs = x_2;
    ys = y_2;
    xe = x_1;
    ye = y_1;
  }
  const int64_t dx = xe - xs;
  const int64_t dy = ye >= ys ? ye - ys : ys - ye;
  const int64_t step = ys <= ye ? 1 : -1;
  const int64_t w = image->width, h = image->height;

  if (dx > dy) { /* shallow: one pixel per column */
    const int64_t first = std::max<int64_t>(0, -xs);
    const int64_t last = std::min<int64_t>(dx, w - 1 - xs);
    for (int64_t k = first; k <= last; k++) {
      const int64_t y = ys + step * floor_div((__int128)2 * dy * k + dx, (__int128)2 * dx);
      if (y >= 0 && y < h) image_draw_pixel(image, (int)(xs + k), (int)y, intensity);
    }
  } else if (dy == 0) { /* both ends the same point */
    image_draw_pixel(image, saturate(xs), saturate(ys), intensity);
  } else { /* steep: one pixel per row */
    const int64_t first = step > 0 ? std::max<int64_t>(0, -ys) : std::max<int64_t>(0, ys - (h - 1));
    const int64_t last = step > 0 ? std::min<int64_t>(dy, h - 1 - ys) : std::min<int64_t>(dy, ys);
    for (int64_t k = first; k <= last; k++) {
      const int64_t x = xs + floor_div((__int128)2 * dx * k + dy, (__int128)2 * dy);
      if (x >= 0 && x < w) image_draw_pixel(image, (int)x, (int)(ys + step * k), intensity);
    }
  }
}

void image_draw_rec(image_t *image, int x, int y, int width, int height, float intensity) {
  const int x2 = saturate((int64_t)x + width), y2 = saturate((int64_t)y + height);
  image_draw_line(image, x, y, x2, y, intensity);   /* top */
  image_draw_line(image, x, y2, x2, y2, intensity); /* bottom */
  image_draw_line(image, x, y, x, y2, intensity);   /* left */
  image_draw_line(image, x2, y, x2, y2, intensity); /* right */
}

void image_draw_ellipse(image_t *image, int x0, int y0, float a, float b, float theta, int steps,
                        float intensity) {
  if (steps < 0) return;
  const int n = steps == 0 ? 36 : steps;
  const float c = cosf(theta), s = sinf(theta);
  const float fx0 = (float)x0, fy0 = (float)y0;
  int px = 0, py = 0;
  bool have_previous = false;
  for (int t = 0; t <= n; t++) {
    const float alpha = (float)((double)t * 6.2831853 / n);
    const float ac = a * cosf(alpha), bs = b * sinf(alpha);
    int x, y;
    const bool ok =
        truncate_coordinate(c * ac - s * bs + fx0, &x) && truncate_coordinate(s * ac + c * bs + fy0, &y);
    if (ok && have_previous) image_draw_line(image, x, y, px, py, intensity);
    px = x;
    py = y;
    have_previous = ok;
  }
}
