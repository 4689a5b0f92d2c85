/*
 * Trains and applies the median thresholds behind binary descriptor signatures. he_build draws a
 * projection matrix, groups the training points by word and stores one median per word and
 * projection; he_assign projects descriptors with that same matrix and packs the comparisons with
 * their word's medians into bits. The two share only the codebook's he_p and he_medians, which
 * he_build replaces together, so signatures from before and after a rebuild are not comparable.
 * he_build must have run, and vw must be set, before he_assign.
 */
#include "src/codebook/he_assign.h"

#include <cblas.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/codebook/blas_threads.h"
#include "src/tools/quelt_log.h"
#include "src/tools/random.h"

float *rand_ortho_proj(int proj_nb) {
  size_t p = proj_nb > 0 ? (size_t)proj_nb : 0;
  float *m = (float *)codebook_aligned_alloc(p * CODEBOOK_DIM * sizeof(float), "rand_ortho_proj");
  for (size_t i = 0; i < p * CODEBOOK_DIM; i++) m[i] = (float)randn();
  float v[CODEBOOK_DIM], sum[CODEBOOK_DIM];
  // Coefficients come from v, the untouched copy of the row, and the corrections gather in sum
  // until the end. Earlier rows are not yet unit length, hence the division by uu: for u = (2, 0)
  // and v = (3, 4), f = 6 / 4 = 1.5, the row becomes (0, 4), and the final scaling makes it (0,
  // 1).
  for (size_t i = 1; i < p; i++) {
    float *row = m + i * CODEBOOK_DIM;
    memcpy(v, row, sizeof v);
    memset(sum, 0, sizeof sum);
    for (size_t j = 0; j < i; j++) {
      const float *u = m + j * CODEBOOK_DIM;
      float uv = 0.0f, uu = 0.0f;
      for (int k = 0; k < CODEBOOK_DIM; k++) {
        uv += u[k] * v[k];
        uu += u[k] * u[k];
      }
      float f = uv / uu;
      for (int k = 0; k < CODEBOOK_DIM; k++) sum[k] += f * u[k];
    }
    for (int k = 0; k < CODEBOOK_DIM; k++) row[k] -= sum[k];
  }
  for (size_t i = 0; i < p; i++) {
    float *row = m + i * CODEBOOK_DIM;
    float ss = 0.0f;
    for (int k = 0; k < CODEBOOK_DIM; k++) ss += row[k] * row[k];
    float norm = sqrtf(ss);
    for (int k = 0; k < CODEBOOK_DIM; k++) row[k] /= norm;
  }
  return m;
}

/* A strict weak ordering of floats with every NaN after every number. */
static bool float_less(float a, float b) { return a < b || (!isnan(a) && isnan(b)); }

// For {4, 1, 3, 2}, mid is 2: selection puts 3 at v[2] with 1 and 2 before it, so the result is (2
// + 3) * 0.5 = 2.5.
float he_median(float *v, int m) {
  if (m == 1) return v[0];
  int mid = m / 2;
  // std::nth_element requires a strict weak ordering, which plain < does not give once a NaN is
  // present.
  std::nth_element(v, v + mid, v + m, float_less);
  if (m % 2 == 1) return v[mid];
  /* After the selection v[0..mid) holds the mid smallest values: the lower
   * middle value is the largest of them. */
  float lower = *std::max_element(v, v + mid, float_less);
  return (lower + v[mid]) * 0.5f;
}

void he_build(codebook_t *cb, int points_nb, const float *points, int codebook_size,
              const int *cluster_size, const int *cluster_assign) {
  (void)cluster_size;
  int p = cb->he_proj_nb;
  // Checked before anything is freed, so a refused call leaves the codebook's existing data as it
  // was.
  if (p < 1 || p > CODEBOOK_MAX_PROJ || codebook_size < 1) {
    quelt_log(3, "he_build", __FILE__, __LINE__, "Bad projection count %d or codebook size %d",
              p, codebook_size);
    return;
  }
  size_t k = (size_t)codebook_size, n = points_nb > 0 ? (size_t)points_nb : 0;
  free(cb->he_medians);
  cb->he_medians = (float *)codebook_aligned_alloc(k * p * sizeof(float), "he_build");
  memset(cb->he_medians, 0, k * p * sizeof(float));
  free(cb->he_p);
  cb->he_p = rand_ortho_proj(p);

  /* Points ordered by word, in point order within a word (a counting sort),
   * so that each word's points are gathered without scanning all points. */
  size_t *first = (size_t *)calloc(k + 1, sizeof(size_t));
  size_t *order = (size_t *)malloc((n > 0 ? n : 1) * sizeof(size_t));
  if (first == NULL || order == NULL)
    quelt_log(2, "he_build", __FILE__, __LINE__, "Not enough memory !");
  // Counts go one slot up so that the running sum turns first[w] into the start of word w and
  // first[w + 1] into its end. Words 1, 0, 1 with k = 2 give first = 0, 1, 3 and order = 1, 0, 2.
  for (size_t i = 0; i < n; i++) {
    int w = cluster_assign[i];
    if (w >= 0 && (size_t)w < k) first[w + 1]++;
  }
  size_t most = 0;
  for (size_t w = 0; w < k; w++) {
    // Must read the count before the next line turns it into an offset; the largest count sizes
    // the projection buffer.
    most = std::max(most, first[w + 1]);
    first[w + 1] += first[w];
  }
  size_t *fill = (size_t *)malloc((k > 0 ? k : 1) * sizeof(size_t));
  if (fill == NULL) quelt_log(2, "he_build", __FILE__, __LINE__, "Not enough memory !");
  // The write cursors are a copy because the word boundaries in first are still needed below.
  memcpy(fill, first, k * sizeof(size_t));
  for (size_t i = 0; i < n; i++) {
    int w = cluster_assign[i];
    if (w >= 0 && (size_t)w < k) order[fill[w]++] = i;
  }
  free(fill);

  /* proj[q * most + j]: projection q of the word's point j. */
  float *proj = (float *)malloc((most > 0 ? most : 1) * p * sizeof(float));
  /* The projection rows transposed (pt[d * p + q]), so that the p dot
   * products of a point advance together; each is still summed in double in
   * the order d = 0, 1, ... */
  double *pt = (double *)malloc((size_t)CODEBOOK_DIM * p * sizeof(double));
  if (proj == NULL || pt == NULL)
    quelt_log(2, "he_build", __FILE__, __LINE__, "Not enough memory !");
  for (int q = 0; q < p; q++)
    for (int d = 0; d < CODEBOOK_DIM; d++)
      pt[(size_t)d * p + q] = (double)cb->he_p[(size_t)q * CODEBOOK_DIM + d];
  double acc[CODEBOOK_MAX_PROJ];
  for (size_t w = 0; w < k; w++) {
    size_t m = first[w + 1] - first[w];
    // he_median needs at least one value; skipping leaves the zeros written earlier.
    if (m == 0) continue;
    for (size_t j = 0; j < m; j++) {
      const float *x = points + order[first[w] + j] * CODEBOOK_DIM;
      for (int q = 0; q < p; q++) acc[q] = 0.0;
      for (int d = 0; d < CODEBOOK_DIM; d++) {
        const double xd = (double)x[d];
        const double *row = pt + (size_t)d * p;
        for (int q = 0; q < p; q++) acc[q] += row[q] * xd;
      }
      for (int q = 0; q < p; q++) proj[(size_t)q * most + j] = (float)acc[q];
    }
    // he_median reorders its row of proj, which is harmless because the next word overwrites it.
    for (int q = 0; q < p; q++)
      cb->he_medians[w * p + q] = he_median(proj + (size_t)q * most, (int)m);
  }
  free(pt);
  free(proj);
  free(order);
  free(first);
}

void he_assign(local_desc_list_t *desc_list, codebook_t *cb) {
  if (desc_list == NULL || desc_list->size < 1) return;
  int p = cb->he_proj_nb;
  if (p < 1 || p > CODEBOOK_MAX_PROJ || cb->he_p == NULL || cb->he_medians == NULL) {
    quelt_log(3, "he_assign", __FILE__, __LINE__, "Codebook without Hamming-embedding data");
    // Clears signatures left from an earlier assignment.
    for (int i = 0; i < desc_list->size; i++)
      if (desc_list->data[i] != NULL) desc_list->data[i]->binsign = 0;
    return;
  }
  blas_single_thread();
  size_t n = (size_t)desc_list->size;
  size_t batch = n < HE_ASSIGN_BATCH ? n : HE_ASSIGN_BATCH;
  float *block = NULL, *proj = NULL;
  /* proj[j * p + q]: projection q of descriptor j of the batch. */
  if (posix_memalign((void **)&block, 16, batch * CODEBOOK_DIM * sizeof(float)) != 0 ||
      posix_memalign((void **)&proj, 16, batch * p * sizeof(float)) != 0)
    quelt_log(2, "he_assign", __FILE__, __LINE__, "Not enough memory");
  for (size_t start = 0; start < n; start += batch) {
    // The last batch may be short: 10000 descriptors run as 4096, 4096 and 1808.
    size_t b = n - start < batch ? n - start : batch;
    for (size_t j = 0; j < b; j++) {
      const local_desc_t *d = desc_list->data[start + j];
      if (d != NULL && d->desc != NULL)
        memcpy(block + j * CODEBOOK_DIM, d->desc, CODEBOOK_DIM * sizeof(float));
      else
        memset(block + j * CODEBOOK_DIM, 0, CODEBOOK_DIM * sizeof(float));
    }
    // Multiplies b x 128 by the transpose of p x 128, giving one row of p projections per
    // descriptor.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)b, p, CODEBOOK_DIM, 1.0f, block,
                CODEBOOK_DIM, cb->he_p, CODEBOOK_DIM, 0.0f, proj, p);
    for (size_t j = 0; j < b; j++) {
      local_desc_t *d = desc_list->data[start + j];
      if (d == NULL) continue;
      uint64_t sig = 0;
      // Guards the index into he_medians, which therefore must have been built for size1 words.
      if (d->vw >= 0 && d->vw < cb->size1) {
        const float *med = cb->he_medians + (size_t)d->vw * p;
        const float *x = proj + j * p;
        // With x = (0.5, -1, 2) and medians (0.5, 0, 1), bits 0 and 2 are set and sig is 5. The
        // cast comes before the shift because shifting a 32-bit int by 32 or more is undefined.
        for (int q = 0; q < p; q++)
          if (x[q] >= med[q]) sig |= (uint64_t)1 << q;
      }
      d->binsign = sig;
    }
  }
  free(proj);
  free(block);
}
