/* The owning, growable list of local descriptor records, and the two files
 * that hold such lists.
 *
 * Descriptor list file: full records (576 bytes each, see local_desc.h) back
 * to back, no header, no count. Descriptor summary file: an int32 count, then
 * that many summary records (48 bytes each).
 *
 * The readers trust neither a stored count nor the file's length: they read
 * only the complete records the file really holds and log (level 3 or 4)
 * what they drop.
 */
#ifndef LOCAL_DESC_LIST_H
#define LOCAL_DESC_LIST_H

#include <stdbool.h>

#include "src/descriptors/local_desc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct local_desc_list_s {
  int size;             /* records in use */
  int alloc_size;       /* slots of data */
  local_desc_t **data;  /* the records, owned */
} local_desc_list_t;

/* An empty list: size 0, alloc_size 0, no array. */
local_desc_list_t *local_desc_list_new(void);

/* Appends the record; the list takes ownership. The array grows to 10
 * slots, then by half (10, 15, 22, ...), and always by at least one. */
void local_desc_list_append(local_desc_list_t *list, local_desc_t *desc);

/* Frees every non-null record, the array and the list; null does nothing. */
void local_desc_list_delete(local_desc_list_t *list);

/* A deep copy, record by record with local_desc_copy(record, withVws). */
local_desc_list_t *local_desc_list_copy(local_desc_list_t *desc_list, bool withVws);

/* Writes the list as a descriptor list file (created or truncated). Open
 * failure: level 4, nothing written. Write errors: level 3. */
void local_desc_list_save(local_desc_list_t *desc_list, const char *fname);

/* Reads a descriptor list file into a new list of records with vectors, in
 * file order; an empty file gives an empty list. A trailing partial record
 * is dropped with a level-4 line. Open failure: level 4, null. */
local_desc_list_t *local_desc_list_read(const char *fname);

/* Appends the records of a descriptor list file to desc_list and returns how
 * many it appended (0, list unchanged, when the file cannot be opened). */
int local_desc_list_read_add(local_desc_list_t *desc_list, const char *fname);

/* Writes the list as a descriptor summary file (created or truncated): the
 * count, then each summary. A file that cannot be created ends the process
 * (level 2); write errors are logged at level 3. */
void local_descsummary_list_save(local_desc_list_t *desc_list, const char *fname);

/* Reads a descriptor summary file into a new list and stores the count
 * written in the file in *nb. Only the complete records present are read,
 * at most that count: a count larger than the file holds, or a negative one,
 * gives the records really there and a level-3 line (so the list's size may
 * differ from *nb). Open failure or a file shorter than its count field:
 * null, *nb not stored. */
local_desc_list_t *local_descsummary_list_read(const char *fname, int *nb);

/* The number of records, as a double (L1 norm of the visual-word histogram). */
double local_desc_list_norm1(local_desc_list_t *desc_list);

/* The square root of the sum of the squared lengths of the maximal runs of
 * equal consecutive vw (the histogram's L2 norm when the list is sorted by
 * vw); 0 for an empty list. */
double local_desc_list_norm2(local_desc_list_t *desc_list);

/* Sorts the records by ascending vw (qsort: equal words in no set order). */
void local_desc_list_sort_by_vw(local_desc_list_t *list);

/* qsort comparator on two local_desc_t** : first vw minus second vw. */
int vw_compare(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
