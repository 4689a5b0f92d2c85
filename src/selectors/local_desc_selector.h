/* The descriptor selector: orders interest points by decreasing detector
 * response and keeps the strongest.
 */
#ifndef LOCAL_DESC_SELECTOR_H
#define LOCAL_DESC_SELECTOR_H

#include "src/descriptors/local_desc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sorts and trims desc_list in place.
 *   desc_nb < 0: nothing at all, not even the sort;
 *   desc_nb = 0 or above the size: sorts by decreasing cornerness, keeps all
 *     (and the array keeps its capacity);
 *   0 < desc_nb <= size: sorts, keeps the desc_nb first records in a new array
 *     of exactly desc_nb slots and deletes the others.
 * The sort is qsort: records of equal cornerness come in no set order. Out of
 * memory ends the process. */
void local_desc_selector(local_desc_list_t *desc_list, int desc_nb);

/* qsort comparator on two local_desc_t** : positive when the second record's
 * cornerness is the greater (so the order is descending), negative when it is
 * the smaller, 0 when they are equal. A NaN response sorts after every number.
 * This is a total order, as qsort needs. */
int compar_cornerness(const void *item_1, const void *item_2);

#ifdef __cplusplus
}
#endif

#endif
