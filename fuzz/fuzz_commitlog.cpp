// Commit-log replay from outside: the input is the log text, then a zero
// byte and the bytes of a recovery copy, which stands as the copy of slots
// and labels 0 to 3. The log is replayed onto an empty index of 8 words,
// which is then written, and the log cleaned away.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_recover.h"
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
  const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
  size_t log_len = nul != nullptr ? (size_t)(nul - data) : size;
  ivf_t *ivf = ivf_new(8, 0, 0, 1, 1, descpath.c_str());
  vimo_fuzz::write_file(vimo_fuzz::scratch().path(IVF_COMMITLOG_NAME), data, log_len);
  if (nul != nullptr) {
    const uint8_t *copy = nul + 1;
    size_t copy_len = size - log_len - 1;
    for (int n = 0; n < 4; n++)
      vimo_fuzz::write_file(descpath + "/temp/" + std::to_string(n) + ".tmp", copy, copy_len);
  }
  ivf_recover_recover_ivf(ivf);
  if (ivf->nbvec_real > ivf->nbvec || ivf->nbvec > ivf->nbvec_max) abort();
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  if (out != nullptr) {
    ivf_save_to_file(ivf, out);
    fclose(out);
    free(buf);
  }
  ivf_recover_clean(descpath.c_str(), ivf->commitlogpath);
  ivf_delete(ivf);
  return 0;
}
