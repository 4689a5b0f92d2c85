// Descriptor files from outside: the same bytes read as a descriptor list
// file (full records) and as a descriptor summary file.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "src/descriptors/local_desc_list.h"
#include "src/tools/quelt_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quelt_log_open(LOG_METHOD_STD, 2, nullptr, 0);
  vimo_fuzz::scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = vimo_fuzz::scratch().path("descs.bin");
  vimo_fuzz::write_file(path, data, size);
  local_desc_list_t *full = local_desc_list_read(path.c_str());
  if (full != nullptr) {
    if ((size_t)full->size != size / LOCAL_DESC_RECORD_BYTES) abort();
    local_desc_list_sort_by_vw(full);
    local_desc_list_delete(full);
  }
  int nb = -1;
  local_desc_list_t *summary = local_descsummary_list_read(path.c_str(), &nb);
  if (summary != nullptr) {
    if ((size_t)summary->size > (size - 4) / LOCAL_DESC_SUMMARY_BYTES) abort();
    local_desc_list_delete(summary);
  }
  return 0;
}
