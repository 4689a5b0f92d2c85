/*
 * Keeps a growing list of pointers, each paired with the function that frees it, in two parallel
 * arrays sharing one index. Adding fills the next slot of both; cleaning runs the destructors but
 * keeps the arrays for reuse, and deletion cleans before freeing them.
 */
#include "src/filters/garbage_collector.h"

#include <limits.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

garbage_collector_t *garbage_collector_new(void) {
  garbage_collector_t *gc = (garbage_collector_t *)calloc(1, sizeof(garbage_collector_t));
  if (gc == NULL)
    quelt_log(2, "garbage_collector_new", __FILE__, __LINE__, "Not enough memory !");
  return gc;
}

void garbage_collector_add(garbage_collector_t *gc, void *ptr, destructor_t destructor) {
  if (gc->size == gc->alloc_size) {
    if (gc->alloc_size > INT_MAX / 2)
      quelt_log(2, "garbage_collector_add", __FILE__, __LINE__, "Not enough memory !");
    // Capacities run 5, 7, 10, 15, 22; the test above keeps this sum within int.
    int slots = gc->size < 5 ? 5 : gc->size + gc->size / 2;
    void **ptrs = (void **)realloc(gc->ptrs, (size_t)slots * sizeof(void *));
    // Stored at once, because a successful realloc has released the old block even if the second
    // one fails.
    if (ptrs != NULL) gc->ptrs = ptrs;
    destructor_t *destructors =
        (destructor_t *)realloc(gc->destructors, (size_t)slots * sizeof(destructor_t));
    if (destructors != NULL) gc->destructors = destructors;
    if (ptrs == NULL || destructors == NULL)
      quelt_log(2, "garbage_collector_add", __FILE__, __LINE__, "Not enough memory !");
    gc->alloc_size = slots;
  }
  gc->ptrs[gc->size] = ptr;
  gc->destructors[gc->size] = destructor;
  gc->size++;
}

void garbage_collector_clean(garbage_collector_t *gc) {
  for (int i = 0; i < gc->size; i++) gc->destructors[i](gc->ptrs[i]);
  gc->size = 0;
}

void garbage_collector_delete(garbage_collector_t *gc) {
  if (gc == NULL) return;
  garbage_collector_clean(gc);
  free(gc->ptrs);
  free(gc->destructors);
  free(gc);
}
