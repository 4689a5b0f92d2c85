/* Stand-in for the commit-log writer until the commit-log module is built:
 * changes are not recorded. */
#include "src/ivf/ivf_add.h"

void ivf_recover_add2commitlog(const char *operation, ivf_t *ivf, local_desc_list_t *desc_list,
                               int label, const char *id, const char *summary,
                               const unsigned char *md5) {
  (void)operation;
  (void)ivf;
  (void)desc_list;
  (void)label;
  (void)id;
  (void)summary;
  (void)md5;
}
