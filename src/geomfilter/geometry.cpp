#include "src/geomfilter/geometry.h"

#include <lapacke.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "src/codebook/blas_threads.h"
#include "src/tools/quelt_log.h"

static_assert(sizeof(pointmatch_t) == 24, "point matches are 24-byte allocator units");

namespace {

/* Most matches a fit uses. */
const int kMaxFitMatches = 2000;

void out_of_memory(const char *section) {
  quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
}

}  // namespace

extern "C" {

int estimate_affine_transform(local_desc_t **qpts, local_desc_t **dbpts, pointmatch_t **pms,
                              int npm, double *aff) {
  if (npm < 3) return -1;
  const int nused = npm > kMaxFitMatches ? kMaxFitMatches : npm;
  const int ncol = 2 * nused;
  /* A is 6 x ncol, column-major with leading dimension 6; solving A^T x = b
   * gives the unknowns in the order a0, a1, a3, a4, a2, a5. */
  double *a = (double *)calloc((size_t)6 * ncol, sizeof(double));
  double *b = (double *)malloc(sizeof(double) * (size_t)(ncol > 6 ? ncol : 6));
  if (a == NULL || b == NULL) out_of_memory("estimate_affine_transform");
  for (int i = 0; i < nused; i++) {
    const int64_t pos = npm > kMaxFitMatches ? (int64_t)i * npm / kMaxFitMatches : i;
    const pointmatch_t *pm = pms[pos];
    const local_desc_t *qp = qpts[pm->qpt];
    const local_desc_t *cp = dbpts[pm->dbpt];
    if (!isfinite(qp->x) || !isfinite(qp->y) || !isfinite(cp->x) || !isfinite(cp->y)) {
      free(a);
      free(b);
      return -1;
    }
    double *c0 = a + (size_t)12 * i;
    double *c1 = c0 + 6;
    c0[0] = qp->x;
    c0[1] = qp->y;
    c0[4] = 1;
    c1[2] = qp->x;
    c1[3] = qp->y;
    c1[5] = 1;
    b[2 * i] = cp->x;
    b[2 * i + 1] = cp->y;
  }
  /* The map is determined only when the query points span the plane: on one
   * line (or at one point) the system is singular. The solver notices that
   * only when its rounding leaves an exact zero, which depends on the
   * kernels the BLAS picks for the processor, so it is checked here: the
   * determinant of the points' scatter against its scale. */
  double mx = 0, my = 0;
  for (int i = 0; i < nused; i++) {
    mx += a[(size_t)12 * i];
    my += a[(size_t)12 * i + 1];
  }
  mx /= nused;
  my /= nused;
  double sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < nused; i++) {
    const double dx = a[(size_t)12 * i] - mx, dy = a[(size_t)12 * i + 1] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  if (!(sxx * syy - sxy * sxy > 1e-12 * (sxx + syy) * (sxx + syy))) {
    free(a);
    free(b);
    return -1;
  }
  const lapack_int ldb = ncol > 6 ? ncol : 6;
  double wsize = 0;
  blas_single_thread(); /* the solver may run on a kernel thread beside others */
  lapack_int info =
      LAPACKE_dgels_work(LAPACK_COL_MAJOR, 'T', 6, ncol, 1, a, 6, b, ldb, &wsize, -1);
  if (info == 0) {
    const lapack_int lwork = wsize >= 1 ? (lapack_int)wsize : 1;
    double *work = (double *)malloc(sizeof(double) * (size_t)lwork);
    if (work == NULL) out_of_memory("estimate_affine_transform");
    info = LAPACKE_dgels_work(LAPACK_COL_MAJOR, 'T', 6, ncol, 1, a, 6, b, ldb, work, lwork);
    free(work);
  }
  if (info == 0) {
    aff[0] = b[0];
    aff[1] = b[1];
    aff[2] = b[4];
    aff[3] = b[2];
    aff[4] = b[3];
    aff[5] = b[5];
  }
  free(a);
  free(b);
  if (info > 0) return -(int)info;
  return info < 0 ? (int)info : 0;
}

int find_agreeing_matches(local_desc_t **qpts, local_desc_t **dbpts, double *aff,
                          pointmatch_t *pm, double thresh, pointmatch_t **agreeing_matches) {
  const double thresh2 = thresh * thresh;
  int n = 0;
  for (; pm != NULL; pm = pm->next) {
    const local_desc_t *qp = qpts[pm->qpt];
    const local_desc_t *cp = dbpts[pm->dbpt];
    const double dx = aff[0] * qp->x + aff[1] * qp->y + aff[2] - cp->x;
    const double dy = aff[3] * qp->x + aff[4] * qp->y + aff[5] - cp->y;
    if (dx * dx + dy * dy < thresh2) agreeing_matches[n++] = pm;
  }
  return n;
}

int count_distinct_points(local_desc_t **pts, pointmatch_t **pms, int npm, int use_query,
                          int stopat, double radius) {
  if (stopat < 1 || npm < 1) return 0;
  const int cap = stopat < npm ? stopat : npm;
  int *seen = (int *)malloc(sizeof(int) * (size_t)cap);
  if (seen == NULL) out_of_memory("count_distinct_points");
  int n = 0;
  for (int i = 0; i < npm && n < stopat; i++) {
    const int idx = use_query ? pms[i]->qpt : pms[i]->dbpt;
    const local_desc_t *p = pts[idx];
    bool is_new = true;
    for (int k = 0; k < n && is_new; k++) {
      if (seen[k] == idx) {
        is_new = false;
      } else {
        const double dx = (double)p->x - pts[seen[k]]->x;
        const double dy = (double)p->y - pts[seen[k]]->y;
        if (dx * dx + dy * dy < radius) is_new = false;
      }
    }
    if (is_new) seen[n++] = idx;
  }
  free(seen);
  return n;
}

double gaussian_weight(double sigma, double x) {
  if (sigma < 0) return 1;
  /* 0/0 would give NaN: the limit at x = 0 is 1. */
  if (sigma == 0) return x == 0 ? 1 : 0;
  return exp(-x * x / (sigma * sigma));
}

}  // extern "C"
