#include "src/normalizers/grad_ori.h"

#include <math.h>

#include "src/tools/gauss_table.h"
#include "src/tools/mat22.h"

extern "C" {

void normalizer_grad_ori_sampled(local_desc_list_t *desc_list, patch_sampler_t sample,
                                 void *source) {
  if (desc_list->size == 0) return;
  /* The tables are the same for every point: built once per call. */
  gauss_table_t *dx = gauss_table_dx_new(2.0f);
  gauss_table_t *dy = gauss_table_dy_new(2.0f);
  const int radius = dx->size; /* 6 */
  image_t *patch = image_new(2 * radius + 1, 2 * radius + 1);
  for (int i = 0; i < desc_list->size; i++) {
    local_desc_t *d = desc_list->data[i];
    mat22_t m;
    mat22_scalar_mul(m, d->mi, d->scale);
    sample(patch, source, m, d->x, d->y);
    const float gradx = gauss_table_f(radius, radius, patch, dx);
    const float grady = gauss_table_f(radius, radius, patch, dy);
    /* The derivative tables weigh offset u by -u/s^2, so this angle is pi
     * away from the multiple normaliser's; stored codebooks depend on both. */
    d->angle = (float)atan2((double)grady, (double)gradx);
  }
  image_delete(patch);
  gauss_table_delete(dx);
  gauss_table_delete(dy);
}

void normalizer_grad_ori(local_desc_list_t *desc_list, image_pyramid_t *pyramid) {
  normalizer_grad_ori_sampled(desc_list, patch_sampler_pyramid, pyramid);
}

}  // extern "C"
