// The codebook binary form from outside: parsing, the centroid table and a
// round trip through the writer, then an assignment of a few descriptors.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "fuzz/fuzz_util.h"
#include "src/codebook/codebook.h"
#include "src/codebook/codebook_assign.h"
#include "src/descriptors/local_desc_list.h"
#include "src/tools/quelt_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quelt_log_open(LOG_METHOD_STD, 2, nullptr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  codebook_t *cb = codebook_read_from_memory(data, (int)size);
  if (cb == nullptr) return 0;
  // What was read is written back as the same bytes, without what follows
  // the medians; a flat codebook's size2 field is written as 0.
  uint8_t *out = nullptr;
  size_t len = 0;
  codebook_save_to_memory(cb, &out, &len);
  static const uint8_t zero[4] = {0, 0, 0, 0};
  if (len > size || memcmp(out, data, 8) != 0 ||
      memcmp(out + 8, cb->type == 1 ? data + 8 : zero, 4) != 0 ||
      memcmp(out + 12, data + 12, len - 12) != 0)
    abort();
  free(out);
  // Every descriptor gets a word of the codebook, or none in a cell
  // without linked word.
  local_desc_list_t *list = local_desc_list_new();
  for (int i = 0; i < 4; i++) {
    local_desc_t *d = local_desc_new(true);
    for (int j = 0; j < 128; j++) d->desc[j] = (float)((i * 31 + j * 7) % 17) - 8.0f;
    local_desc_list_append(list, d);
  }
  codebook_assign(list, cb);
  for (int i = 0; i < list->size; i++) {
    int vw = list->data[i]->vw;
    if (vw != CODEBOOK_NO_WORD && (vw < 0 || vw >= cb->size1)) abort();
    if (vw == CODEBOOK_NO_WORD && cb->type == 0) abort();
  }
  local_desc_list_delete(list);
  codebook_delete(cb);
  return 0;
}
