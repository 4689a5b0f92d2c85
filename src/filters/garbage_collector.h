/* Collects the nodes and versions made while a chain is planned so that they
 * are freed in one sweep. */
#ifndef GARBAGE_COLLECTOR_H
#define GARBAGE_COLLECTOR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*destructor_t)(void *ptr);

typedef struct garbage_collector_s {
  int size;                  /* pointers held */
  int alloc_size;            /* slots (5 first, then half as many again) */
  void **ptrs;
  destructor_t *destructors; /* one per pointer */
} garbage_collector_t;

garbage_collector_t *garbage_collector_new(void);
/* Registers ptr with the function that frees it. */
void garbage_collector_add(garbage_collector_t *gc, void *ptr, destructor_t destructor);
/* Calls every destructor on its pointer in the order added, then empties. */
void garbage_collector_clean(garbage_collector_t *gc);
/* Cleans, then frees the arrays and the record; null does nothing. */
void garbage_collector_delete(garbage_collector_t *gc);

#ifdef __cplusplus
}
#endif

#endif
