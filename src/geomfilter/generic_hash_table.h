/* A generic map from keys to values, both untyped pointers.
 *
 * Open addressing with coalesced chains: every entry sits in one slot of a
 * single array; entries whose home slots (hash AND (size - 1)) collide are
 * linked into a chain through slot indices, and a new chain element takes
 * the first free slot found by stepping 47 slots at a time from the chain's
 * end. The table starts with 2 slots and doubles whenever more than two
 * thirds of them are in use. It owns its slot array only: keys and values
 * belong to the caller. One thread owns a table.
 */
#ifndef GENERIC_HASH_TABLE_H
#define GENERIC_HASH_TABLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The full hash of a key, and a key comparison returning 0 for equal keys. */
typedef long (*hash_key_fcn)(const void *key);
typedef int (*cmp_key_fcn)(const void *a, const void *b);

typedef struct entry_s {
  void *key;  /* null: the slot is free */
  long hash;  /* the key's full hash */
  void *val;
  int link;   /* slot of the next entry of the chain; -1 ends it, -2 marks
                 an entry being moved while the table doubles */
} entry_t;

typedef struct hash_table_s {
  int log2n;         /* the table has 2^log2n slots */
  int p;             /* entries stored */
  entry_t *entries;  /* 2^log2n slots */
  hash_key_fcn hash_key;
  cmp_key_fcn cmp_key;
} hash_table_t;

/* The current entry of an iteration. */
typedef struct hash_table_it_s {
  void *key;
  void *val;
} hash_table_it_t;

/* A new empty table of 2 free slots. */
hash_table_t *hash_table_init(hash_key_fcn hash_key, cmp_key_fcn cmp_key);

/* Stores the pair. When an equal key is present, its entry takes the new key
 * and value and the old value is returned; otherwise returns null. */
void *hash_table_insert(hash_table_t *ht, void *key, void *val);

/* Like hash_table_insert, but an equal key already present with a non-null
 * value is left unchanged and that value is returned. */
void *hash_table_insert_weak(hash_table_t *ht, void *key, void *val);

/* The value stored under a key equal to key, or null. */
void *hash_table_lookup(hash_table_t *ht, const void *key);

/* Stores the number of slots and of entries, each only when its pointer is
 * given. */
void hash_table_stats(hash_table_t *ht, int *size, int *n_val);

/* With hit null, creates an iterator and returns the first entry in slot
 * order; with an iterator, returns the next entry. After the last entry the
 * iterator is freed and null is returned (at once for an empty table). */
hash_table_it_t *hash_table_iterate(hash_table_t *ht, hash_table_it_t *hit);

/* Writes the key pointer of every occupied slot, in slot order, as "%p\n"
 * lines to fname (created or truncated). Logs at level 4 and writes nothing
 * when the file cannot be opened. */
void hash_table_dump(hash_table_t *ht, const char *fname);

/* Frees the slot array and the table, not the keys or values; null is
 * accepted. */
void hash_table_delete(hash_table_t *ht);

/* 1 when the pointer ap is below bp (as addresses), else 0. */
int cmp_ptr(const void *ap, const void *bp);

#ifdef __cplusplus
}
#endif

#endif
