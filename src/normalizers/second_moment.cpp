#include "src/normalizers/second_moment.h"

#include <math.h>

#include <initializer_list>

#include "src/descriptors/local_desc.h"
#include "src/tools/cut_gauss_filter.h"
#include "src/tools/gauss_table.h"
#include "src/tools/mat22.h"

namespace {

constexpr int kPatch = 19;
constexpr int kCentre = kPatch / 2;
constexpr int kMaxIter = 16;

/* Filters and images shared by every point of one call. */
struct Work {
  cut_gauss_filter_t *smooth, *derive;
  gauss_table_t *window;
  image_t *patch, *vert_smooth, *vert_derive, *lx, *ly;

  Work()
      : smooth(cut_gauss_filter_new(2, 0.8f, D0)),
        derive(cut_gauss_filter_new(2, 0.8f, D1)),
        window(gauss_table_smooth_new(1.8f)),
        patch(image_new(kPatch, kPatch)),
        vert_smooth(image_new(kPatch, kPatch)),
        vert_derive(image_new(kPatch, kPatch)),
        lx(image_new(kPatch, kPatch)),
        ly(image_new(kPatch, kPatch)) {}
  ~Work() {
    cut_gauss_filter_delete(smooth);
    cut_gauss_filter_delete(derive);
    gauss_table_delete(window);
    for (image_t *img : {patch, vert_smooth, vert_derive, lx, ly}) image_delete(img);
  }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
};

/* The second-moment matrix of the gradient of w.patch at its centre, into m
 * (symmetric). The three product images reuse the filter images. */
void second_moment_matrix(Work &w, float *m) {
  cut_gauss_filter_vert(w.vert_smooth, w.patch, w.smooth);
  cut_gauss_filter_horiz(w.lx, w.vert_smooth, w.derive);
  cut_gauss_filter_vert(w.vert_derive, w.patch, w.derive);
  cut_gauss_filter_horiz(w.ly, w.vert_derive, w.smooth);
  image_t *xx = w.vert_smooth, *xy = w.vert_derive, *yy = w.patch;
  for (int y = 0; y < kPatch; y++)
    for (int x = 0; x < kPatch; x++) {
      const size_t i = (size_t)y * w.lx->stride + x;
      const float gx = w.lx->data[i], gy = w.ly->data[i];
      xx->data[i] = gx * gx;
      xy->data[i] = gx * gy;
      yy->data[i] = gy * gy;
    }
  m[0] = gauss_table_f(kCentre, kCentre, xx, w.window);
  m[1] = m[2] = gauss_table_f(kCentre, kCentre, xy, w.window);
  m[3] = gauss_table_f(kCentre, kCentre, yy, w.window);
}

/* The eigenvalues of a shape that must be positive definite; false when it
 * is not (no eigenvalues, or a smallest one that is not above 0). */
bool shape_eigen_values(float *lmin, float *lmax, float *shape) {
  return mat22_eigen_values(lmin, lmax, shape) && *lmin > 0.0f && isfinite(*lmax);
}

/* Adapts one point; true when it survives (its mi then replaced). */
bool adapt(local_desc_t *d, Work &w, patch_sampler_t sample, void *source) {
  mat22_t frame, u, polar;
  float theta, lmin, lmax;
  mat22_scalar_mul(frame, d->mi, d->scale);
  int iter = 0;
  bool converged = false, diverged = false;
  for (;;) {
    sample(w.patch, source, frame, d->x, d->y);
    second_moment_matrix(w, u);
    const float q = mat_sym22_norm_inv_sqrt(u);
    if (q == 0.0f) return false;
    /* A determinant that came out negative by rounding (a straight edge)
     * gives NaN: no shape either. */
    if (!(q > 0.0f) || !isfinite(q) || !isfinite(u[0]) || !isfinite(u[1]) || !isfinite(u[3]))
      return false;
    mat22_mul(frame, u, frame);
    mat22_get_polar(polar, &theta, frame);
    if (!shape_eigen_values(&lmin, &lmax, polar)) return false;
    iter++;
    const float r = (u[0] - 1.0f) * (u[0] - 1.0f) + u[1] * u[1] + (u[3] - 1.0f) * (u[3] - 1.0f);
    converged = (double)r < 0.05;
    diverged = iter > 2 && ((double)r > 6.0 || (double)(lmax / lmin) > 6.0);
    if (iter >= kMaxIter || converged) break;
    if (diverged) return false;
  }
  mat22_get_polar(polar, &theta, frame);
  mat22_scalar_div(polar, polar, d->scale);
  if (!shape_eigen_values(&lmin, &lmax, polar)) return false;
  const bool kept = (converged && (double)(lmax / lmin) <= 6.0) || (!diverged && iter >= kMaxIter);
  if (kept) mat22_cpy(d->mi, polar);
  return kept;
}

}  // namespace

extern "C" {

void normalizer_second_moment_sampled(local_desc_list_t *desc_list, patch_sampler_t sample,
                                      void *source) {
  if (desc_list->size == 0) return;
  Work work;
  int kept = 0;
  for (int i = 0; i < desc_list->size; i++) {
    local_desc_t *d = desc_list->data[i];
    if (adapt(d, work, sample, source))
      desc_list->data[kept++] = d;
    else
      local_desc_delete(d);
  }
  for (int i = kept; i < desc_list->size; i++) desc_list->data[i] = nullptr;
  desc_list->size = kept;
}

void normalizer_second_moment(local_desc_list_t *desc_list, image_pyramid_t *pyramid) {
  normalizer_second_moment_sampled(desc_list, patch_sampler_pyramid, pyramid);
}

}  // extern "C"
