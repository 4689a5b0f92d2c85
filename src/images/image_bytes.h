/* The conversion every image writer applies to a pixel: truncate toward zero
 * and keep the low eight bits, without clamping (255.9 -> 255, 256 -> 0,
 * -1 -> 255, 300 -> 44). Values that are not numbers or infinite give 0. */
#ifndef IMAGE_BYTES_H
#define IMAGE_BYTES_H

#include <math.h>

static inline unsigned char image_pixel_to_byte(float value) {
  const float t = truncf(value);
  /* From 2^31 on every float is a multiple of 256: its low byte is 0. */
  if (!(fabsf(t) < 2147483648.0f)) return 0;
  return (unsigned char)(unsigned int)(int)t;
}

#endif
