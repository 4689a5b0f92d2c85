/* Little-endian packing of the library's file formats, independent of the
 * host's byte order. */
#ifndef BYTE_ORDER_H
#define BYTE_ORDER_H

#include <stdint.h>
#include <string.h>

static inline void put_u32(unsigned char *p, uint32_t v) {
  /* The lowest byte goes first: 0x01020304 is stored as 04 03 02 01. */
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static inline void put_u64(unsigned char *p, uint64_t v) {
  /* The low half goes first, so the eight bytes are little-endian as a whole. */
  put_u32(p, (uint32_t)v);
  put_u32(p + 4, (uint32_t)(v >> 32));
}

static inline void put_f32(unsigned char *p, float f) {
  uint32_t v;
  /* memcpy takes the bit pattern without breaking the aliasing rules. */
  memcpy(&v, &f, 4);
  put_u32(p, v);
}

static inline void put_i32(unsigned char *p, int32_t i) { put_u32(p, (uint32_t)i); }

static inline uint32_t get_u32(const unsigned char *p) {
  /* Widened before shifting: a plain byte promotes to int, and 0x80 << 24 does not fit in one. */
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint64_t get_u64(const unsigned char *p) {
  return (uint64_t)get_u32(p) | (uint64_t)get_u32(p + 4) << 32;
}

static inline float get_f32(const unsigned char *p) {
  uint32_t v = get_u32(p);
  float f;
  memcpy(&f, &v, 4);
  return f;
}

/* The cast restores the sign: 0xFFFFFFFF reads as -1. */
static inline int32_t get_i32(const unsigned char *p) { return (int32_t)get_u32(p); }

#endif
