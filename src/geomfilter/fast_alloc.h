/* The unit allocator: hands out memory units of one fixed size from large
 * blocks and takes them all back in one step.
 *
 * Blocks are kept in a singly linked list. A cleared block is marked dirty
 * and is reused before any new block is allocated; memory goes back to the
 * system only in fa_free. A free unit holds the address of the next free unit
 * in its first 8 bytes. One thread owns an allocator.
 */
#ifndef FAST_ALLOC_H
#define FAST_ALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

/* One block: a header (next block, dirty mark) followed by room for upb
 * units. Defined in fast_alloc.cpp. */
struct fa_block_s;

typedef struct fast_alloc_s {
  int us;                 /* unit size in bytes */
  int upb;                /* units per block */
  struct fa_block_s *bl;  /* first block, or null */
  void *fst;              /* first free unit, or null */
} fast_alloc_t;

/* A new allocator with no blocks and an empty free list. Null when us < 8 (a
 * unit must hold a pointer), when upb < 1, when a block's size does not fit
 * in memory arithmetic, or when memory is exhausted. */
fast_alloc_t *fa_alloc(int us, int upb);

/* One unit of us bytes, 8-byte aligned when us is a multiple of 8. When a new
 * block cannot be allocated, writes "fa_allocunit: out of memory \n" to
 * standard error and ends the process with status 1. */
void *fa_allocunit(fast_alloc_t *fa);

/* Returns one unit to the free list. */
void fa_freeunit(fast_alloc_t *fa, void *unit);

/* Makes every unit free again at once, keeping the blocks; units handed out
 * before are no longer valid. */
void fa_clear(fast_alloc_t *fa);

/* Frees every block and the allocator; null is accepted. */
void fa_free(fast_alloc_t *fa);

/* Prints the unit size, the block counts and the free-list length on
 * standard output. */
void fa_describe(fast_alloc_t *fa);

/* Stores the number of blocks when n_block is given. */
void fa_stats(fast_alloc_t *fa, int *n_block);

#ifdef __cplusplus
}
#endif

#endif
