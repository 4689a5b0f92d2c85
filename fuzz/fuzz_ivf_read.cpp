// Index files of versions 1 to 3 from outside, read from a stream as the
// piped download hands them over; a loaded index is queried and written
// back.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "src/ivf/ivf_query.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_save.h"
#include "src/tools/quelt_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quelt_log_open(LOG_METHOD_STD, 2, nullptr, 0);
  vimo_fuzz::scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vimo_fuzz::scratch().clear();
  std::string descpath = vimo_fuzz::scratch().path("descs");
  FILE *fp = fmemopen(size > 0 ? (void *)data : (void *)"", size, "rb");
  if (fp == nullptr) return 0;
  read_file_t rf = {fp, descpath.c_str()};
  ivf_t *ivf = (ivf_t *)ivf_read_from_file(&rf);
  fclose(fp);
  if (ivf == nullptr) return 0;
  if (ivf->nbvec < 0 || ivf->nbvec_real > ivf->nbvec || ivf->nbvec > ivf->nbvec_max) abort();
  // A query over every word the index has postings for.
  local_desc_list_t *q = local_desc_list_new();
  for (int w = 0; w < ivf->nbvw && q->size < 64; w++) {
    if (ivf->nbelems[w] == 0) continue;
    local_desc_t *d = local_desc_new(false);
    d->vw = w;
    d->scale = 1.5f;
    d->binsign = ivf->elems[w][0].binsign;
    local_desc_list_append(q, d);
  }
  ivf_result_list_delete(ivf_query(ivf, q, 10));
  ivf_result_list_delete(ivf_query_wgc(ivf, q, 10, 0, nullptr));
  local_desc_list_delete(q);
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  if (out != nullptr) {
    ivf_save_to_file(ivf, out);
    fclose(out);
    free(buf);
  }
  ivf_delete(ivf);
  return 0;
}
