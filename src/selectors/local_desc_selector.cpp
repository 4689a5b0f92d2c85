#include "src/selectors/local_desc_selector.h"

#include <math.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

int compar_cornerness(const void *item_1, const void *item_2) {
  const float a = (*(local_desc_t *const *)item_1)->cornerness;
  const float b = (*(local_desc_t *const *)item_2)->cornerness;
  /* The sign of b - a, not its truncation: a truncated difference treats
   * responses less than 1 apart as equal, which is not transitive (and qsort
   * needs a consistent order), and overflows for huge differences. */
  const bool na = isnan(a), nb = isnan(b);
  if (na || nb) return (int)na - (int)nb;
  return (b > a) - (b < a);
}

void local_desc_selector(local_desc_list_t *desc_list, int desc_nb) {
  if (desc_nb < 0) return;
  if (desc_list->size > 1)
    qsort(desc_list->data, (size_t)desc_list->size, sizeof(local_desc_t *), compar_cornerness);
  if (desc_nb == 0 || desc_nb > desc_list->size) return;

  local_desc_t **kept = (local_desc_t **)malloc((size_t)desc_nb * sizeof(local_desc_t *));
  if (kept == NULL) quelt_log(2, "local_desc_selector", __FILE__, __LINE__, "Not enough memory !");
  for (int i = 0; i < desc_nb; i++) kept[i] = desc_list->data[i];
  for (int i = desc_nb; i < desc_list->size; i++) local_desc_delete(desc_list->data[i]);
  free(desc_list->data);
  desc_list->data = kept;
  desc_list->size = desc_nb;
  desc_list->alloc_size = desc_nb;
}
