#include "src/geomfilter/fast_alloc.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The header is padded to 16 bytes so that the units that follow it are as
 * aligned as malloc's result allows. */
struct alignas(16) fa_block_s {
  struct fa_block_s *next;
  bool dirty; /* set when all units of the block are free again after a clear */
};

namespace {

inline char *block_data(fa_block_s *b) { return (char *)b + sizeof(fa_block_s); }

/* The free-list link of a unit; units need not be pointer-aligned. */
inline void *unit_next(const void *unit) {
  void *next;
  memcpy(&next, unit, sizeof next);
  return next;
}

inline void unit_set_next(void *unit, void *next) { memcpy(unit, &next, sizeof next); }

}  // namespace

extern "C" {

fast_alloc_t *fa_alloc(int us, int upb) {
  if (us < (int)sizeof(void *) || upb < 1) return NULL;
  if ((size_t)us > (SIZE_MAX - sizeof(fa_block_s)) / (size_t)upb) return NULL;
  fast_alloc_t *fa = (fast_alloc_t *)malloc(sizeof(fast_alloc_t));
  if (fa == NULL) return NULL;
  fa->us = us;
  fa->upb = upb;
  fa->bl = NULL;
  fa->fst = NULL;
  return fa;
}

void *fa_allocunit(fast_alloc_t *fa) {
  if (fa->fst == NULL) {
    fa_block_s *b = fa->bl;
    while (b != NULL && !b->dirty) b = b->next;
    if (b == NULL) {
      b = (fa_block_s *)malloc(sizeof(fa_block_s) + (size_t)fa->us * (size_t)fa->upb);
      if (b == NULL) {
        fputs("fa_allocunit: out of memory \n", stderr);
        exit(1);
      }
      b->next = NULL;
      fa_block_s **tail = &fa->bl;
      while (*tail != NULL) tail = &(*tail)->next;
      *tail = b;
    }
    b->dirty = false;
    /* Unit k points to unit k-1, the first unit to the previous head; the
     * last unit becomes the head. */
    char *unit = block_data(b);
    void *prev = fa->fst;
    for (int k = 0; k < fa->upb; k++, unit += fa->us) {
      unit_set_next(unit, prev);
      prev = unit;
    }
    fa->fst = prev;
  }
  void *unit = fa->fst;
  fa->fst = unit_next(unit);
  return unit;
}

void fa_freeunit(fast_alloc_t *fa, void *unit) {
  unit_set_next(unit, fa->fst);
  fa->fst = unit;
}

void fa_clear(fast_alloc_t *fa) {
  /* Blocks in use form a prefix of the list: every block after the first
   * dirty one is still dirty from the previous clear. */
  for (fa_block_s *b = fa->bl; b != NULL && !b->dirty; b = b->next) b->dirty = true;
  fa->fst = NULL;
}

void fa_free(fast_alloc_t *fa) {
  if (fa == NULL) return;
  fa_block_s *b = fa->bl;
  while (b != NULL) {
    fa_block_s *next = b->next;
    free(b);
    b = next;
  }
  free(fa);
}

void fa_describe(fast_alloc_t *fa) {
  if (fa == NULL) {
    printf("fast_alloc_t is NULL\n");
    return;
  }
  int total = 0, dirty = 0, ready = 0;
  for (fa_block_s *b = fa->bl; b != NULL; b = b->next) {
    total++;
    if (b->dirty) dirty++;
  }
  for (void *u = fa->fst; u != NULL; u = unit_next(u)) ready++;
  printf("fast_alloc_t, unit size=%d, unit/block=%d\n", fa->us, fa->upb);
  printf(" %d used + %d dirty = %d total blocks\n", total - dirty, dirty, total);
  printf(" %d units ready to serve\n", ready);
}

void fa_stats(fast_alloc_t *fa, int *n_block) {
  if (n_block == NULL) return;
  int n = 0;
  for (fa_block_s *b = fa->bl; b != NULL; b = b->next) n++;
  *n_block = n;
}

}  // extern "C"
