#include "src/codebook/codebook_build.h"

#include <stdlib.h>
#include <string.h>

#include "src/codebook/codebook_assign.h"
#include "src/codebook/he_assign.h"
#include "src/tools/kmeans.h"
#include "src/tools/quelt_log.h"

static const char *const TOO_FEW =
    "Number of descriptors mutch too low ! Add more descriptors the the list and retry.";

/* Links of a two-level codebook from the points (rows of 128 floats):
 * per cell, the share of its points that fall in each word; a cell that no
 * point reached gets weights that are not a number, which link it to every
 * word. Returns the number of weights left non-zero. */
static size_t build_links(codebook_t *cb, size_t n, const float *points) {
  size_t s1 = (size_t)cb->size1, s2 = (size_t)cb->size2;
  int *words = quantize_codebook(cb->size1, cb->centroids1, (int)n, points);
  int *cells = quantize_codebook(cb->size2, cb->centroids2, (int)n, points);
  memset(cb->edges, 0, s1 * s2 * sizeof(float));
  for (size_t i = 0; i < n; i++) cb->edges[(size_t)words[i] * s2 + (size_t)cells[i]] += 1.0f;
  free(words);
  free(cells);
  for (size_t c = 0; c < s2; c++) {
    float sum = 0.0f;
    for (size_t w = 0; w < s1; w++) sum += cb->edges[w * s2 + c];
    for (size_t w = 0; w < s1; w++) {
      float *e = &cb->edges[w * s2 + c];
      *e /= sum;
      /* Weights that are not a number (an empty cell: 0 / 0) stay. */
      if (*e <= 0) *e = 0;
    }
  }
  size_t nonzero = 0;
  for (size_t i = 0; i < s1 * s2; i++)
    if (cb->edges[i] != 0) nonzero++;
  return nonzero;
}

void codebook_and_he_build(codebook_t *cb, local_desc_list_t *desc_list, int codebook_iter_nb,
                           int thread_nb) {
  if (cb == NULL || cb->centroids1 == NULL)
    quelt_log(2, "codebook_and_he_build", __FILE__, __LINE__,
              "codebook must be initialized before colling this method");
  long long total = desc_list != NULL ? desc_list->size : 0;
  long long s1 = cb->size1;
  if (total < 100 * s1)
    quelt_log(4, "codebook_and_he_build", __FILE__, __LINE__,
              "Number of descriptors too low ! Algorithme will continue but preformances during "
              "the search process may be lower than expected.");
  if (total < s1) quelt_log(2, "codebook_and_he_build", __FILE__, __LINE__, "%s", TOO_FEW);
  size_t n = total < CODEBOOK_BUILD_MAX_POINTS ? (size_t)total : CODEBOOK_BUILD_MAX_POINTS;
  /* The words of a two-level codebook are seeded from its first half and
   * its cells from its words. */
  if (cb->type == 1 && ((long long)(n / 2) < s1 || cb->size2 > cb->size1))
    quelt_log(2, "codebook_and_he_build", __FILE__, __LINE__, "%s", TOO_FEW);
  if (thread_nb < 1) thread_nb = 1;

  float *block = (float *)codebook_aligned_alloc(n * CODEBOOK_DIM * sizeof(float),
                                                 "codebook_and_he_build");
  for (size_t i = 0; i < n; i++) {
    const local_desc_t *d = desc_list->data[i];
    if (d != NULL && d->desc != NULL)
      memcpy(block + i * CODEBOOK_DIM, d->desc, CODEBOOK_DIM * sizeof(float));
    else
      memset(block + i * CODEBOOK_DIM, 0, CODEBOOK_DIM * sizeof(float));
  }
  int *assign = NULL, *sizes = NULL;
  if (cb->type == 0) {
    clustering_kmeans_assign((int)n, block, cb->size1, cb->centroids1, codebook_iter_nb, &assign,
                             &sizes, thread_nb);
    he_build(cb, (int)n, block, cb->size1, sizes, assign);
  } else {
    size_t n1 = n / 2;
    clustering_kmeans_assign((int)n1, block, cb->size1, cb->centroids1, codebook_iter_nb, &assign,
                             &sizes, thread_nb);
    clustering_kmeans(cb->size1, cb->centroids1, cb->size2, cb->centroids2, 40, thread_nb);
    size_t nonzero = build_links(cb, n - n1, block + n1 * CODEBOOK_DIM);
    codebook_fill_centroid_tab(cb);
    quelt_log(5, "codebook_and_he_build", __FILE__, __LINE__, "  Connectivity = %f",
              (double)nonzero / ((double)cb->size1 * (double)cb->size2));
    he_build(cb, (int)n1, block, cb->size1, sizes, assign);
  }
  free(assign);
  free(sizes);
  free(block);
}
