#include "src/geomfilter/generic_hash_table.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "src/tools/quelt_log.h"

namespace {

/* Slot step when looking for a free slot; odd, so it visits every slot of a
 * power-of-two table. */
const int kFreeSlotStep = 47;
/* 2^29 slots of 32 bytes is already 16 GiB; beyond that the slot count would
 * no longer fit the int links. */
const int kMaxLog2n = 29;

/* What the iteration handle points to: the visible entry first. */
struct it_t {
  hash_table_it_t cur;
  int i; /* the current slot */
};

void out_of_memory(const char *section) {
  quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
}

inline int table_size(const hash_table_t *ht) { return 1 << ht->log2n; }

/* Moves every entry of a full table to a table of twice the size, rebuilding
 * all chains in place. */
void double_size(hash_table_t *ht) {
  if (ht->log2n >= kMaxLog2n) out_of_memory("hash_table_insert");
  const int old_size = table_size(ht);
  const int new_size = 2 * old_size;
  const long old_mask = old_size - 1;
  const long new_mask = new_size - 1;
  entry_t *e = (entry_t *)realloc(ht->entries, sizeof(entry_t) * (size_t)new_size);
  if (e == NULL) out_of_memory("hash_table_insert");
  memset(e + old_size, 0, sizeof(entry_t) * (size_t)old_size);
  for (int i = old_size; i < new_size; i++) e[i].link = -1;

  /* Entries at home either stay or move to their new home in the upper half;
   * entries away from home are marked for moving. */
  for (int i = 0; i < old_size; i++) {
    if (e[i].key == NULL) continue;
    if ((e[i].hash & old_mask) != i) {
      e[i].link = -2;
    } else if ((e[i].hash & new_mask) == i + old_size) {
      e[i + old_size] = e[i];
      e[i + old_size].link = -1;
      memset(&e[i], 0, sizeof(entry_t));
      e[i].link = -1;
    } else {
      e[i].link = -1;
    }
  }

  /* Settle the marked entries. Only settled entries ever join a chain, and a
   * slot is freed only when its marked entry leaves, so chains never lead to
   * a free slot. */
  for (int i = 0; i < old_size; i++) {
    while (e[i].key != NULL && e[i].link == -2) {
      const int j = (int)(e[i].hash & new_mask);
      if (j == i) {
        /* The entry in hand is at home (defensive: the swap rule settles
         * such pairs before they can arise). */
        e[i].link = -1;
      } else if (e[j].key == NULL) {
        e[j] = e[i];
        e[j].link = -1;
        memset(&e[i], 0, sizeof(entry_t));
        e[i].link = -1;
      } else if (e[j].link == -2) {
        /* Swap: ours settles at home, the other one is now in hand. */
        entry_t tmp = e[j];
        e[j] = e[i];
        e[j].link = -1;
        e[i] = tmp;
      } else {
        int k = j;
        while (e[k].link >= 0) k = e[k].link;
        e[k].link = i;
        e[i].link = -1;
      }
    }
  }
  ht->entries = e;
  ht->log2n++;
}

/* The slot of the entry whose key equals key, or -1. */
int find_slot(const hash_table_t *ht, const void *key, long hash) {
  const long mask = table_size(ht) - 1;
  int j = (int)(hash & mask);
  if (ht->entries[j].key == NULL) return -1;
  for (;;) {
    const entry_t *en = &ht->entries[j];
    if (en->hash == hash && ht->cmp_key(en->key, key) == 0) return j;
    if (en->link < 0) return -1;
    j = en->link;
  }
}

void *insert(hash_table_t *ht, void *key, void *val, bool weak) {
  const long hash = ht->hash_key(key);
  const long mask = table_size(ht) - 1;
  const int home = (int)(hash & mask);
  entry_t *e = ht->entries;
  int slot = -1;
  void *old = NULL;
  if (e[home].key == NULL) {
    slot = home;
  } else {
    int j = home;
    for (;;) {
      if (e[j].hash == hash && ht->cmp_key(e[j].key, key) == 0) {
        old = e[j].val;
        if (old != NULL) {
          if (!weak) {
            e[j].key = key;
            e[j].hash = hash;
            e[j].val = val;
          }
          return old;
        }
        /* A matched entry without a value is taken as a new entry. */
        slot = j;
        break;
      }
      if (e[j].link < 0) break;
      j = e[j].link;
    }
    if (slot < 0) {
      /* Load is below two thirds, so a free slot exists. */
      int k = j;
      do {
        k = (int)((k + kFreeSlotStep) & mask);
      } while (e[k].key != NULL);
      e[j].link = k;
      slot = k;
      e[slot].link = -1;
    }
  }
  if (slot == home && e[home].key == NULL) e[home].link = -1;
  e[slot].key = key;
  e[slot].hash = hash;
  e[slot].val = val;
  ht->p++;
  if (3L * ht->p > 2L * table_size(ht)) double_size(ht);
  return NULL;
}

}  // namespace

extern "C" {

hash_table_t *hash_table_init(hash_key_fcn hash_key, cmp_key_fcn cmp_key) {
  hash_table_t *ht = (hash_table_t *)malloc(sizeof(hash_table_t));
  if (ht == NULL) out_of_memory("hash_table_init");
  ht->log2n = 1;
  ht->p = 0;
  ht->entries = (entry_t *)calloc(2, sizeof(entry_t));
  if (ht->entries == NULL) out_of_memory("hash_table_init");
  ht->entries[0].link = ht->entries[1].link = -1;
  ht->hash_key = hash_key;
  ht->cmp_key = cmp_key;
  return ht;
}

void *hash_table_insert(hash_table_t *ht, void *key, void *val) {
  return insert(ht, key, val, false);
}

void *hash_table_insert_weak(hash_table_t *ht, void *key, void *val) {
  return insert(ht, key, val, true);
}

void *hash_table_lookup(hash_table_t *ht, const void *key) {
  const int slot = find_slot(ht, key, ht->hash_key(key));
  return slot < 0 ? NULL : ht->entries[slot].val;
}

void hash_table_stats(hash_table_t *ht, int *size, int *n_val) {
  if (size != NULL) *size = table_size(ht);
  if (n_val != NULL) *n_val = ht->p;
}

hash_table_it_t *hash_table_iterate(hash_table_t *ht, hash_table_it_t *hit) {
  it_t *it = (it_t *)hit;
  if (it == NULL) {
    it = (it_t *)malloc(sizeof(it_t));
    if (it == NULL) out_of_memory("hash_table_iterate");
    it->i = -1;
  }
  const int n = table_size(ht);
  for (int i = it->i + 1; i < n; i++) {
    if (ht->entries[i].key != NULL) {
      it->i = i;
      it->cur.key = ht->entries[i].key;
      it->cur.val = ht->entries[i].val;
      return &it->cur;
    }
  }
  free(it);
  return NULL;
}

void hash_table_dump(hash_table_t *ht, const char *fname) {
  FILE *fp = fopen(fname, "w");
  if (fp == NULL) {
    quelt_log(4, "hash_table_dump", __FILE__, __LINE__, "Can not open file `%s' !", fname);
    return;
  }
  const int n = table_size(ht);
  for (int i = 0; i < n; i++)
    if (ht->entries[i].key != NULL) fprintf(fp, "%p\n", ht->entries[i].key);
  fclose(fp);
}

void hash_table_delete(hash_table_t *ht) {
  if (ht == NULL) return;
  free(ht->entries);
  free(ht);
}

int cmp_ptr(const void *ap, const void *bp) {
  return (uintptr_t)ap < (uintptr_t)bp ? 1 : 0;
}

}  // extern "C"
