#include "src/codebook/codebook_assign.h"

#include <cblas.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/codebook/blas_threads.h"
#include "src/tools/quelt_log.h"

int *quantize_codebook(int codebook_size, const float *codebook_data, int point_size,
                       const float *points) {
  size_t n = point_size > 0 ? (size_t)point_size : 0;
  int *result = (int *)codebook_aligned_alloc(n * sizeof(int), "quantize_codebook");
  if (codebook_size < 1) {
    for (size_t i = 0; i < n; i++) result[i] = CODEBOOK_NO_WORD;
    return result;
  }
  if (n == 0) return result;
  blas_single_thread();
  size_t k = (size_t)codebook_size;
  size_t batch = n < CODEBOOK_ASSIGN_BATCH ? n : CODEBOOK_ASSIGN_BATCH;
  /* dots[j * k + c]: the dot product of point j of the batch with centroid
   * c, so that each point's k values are contiguous for the search. */
  float *dots = (float *)codebook_scratch_alloc(batch * k * sizeof(float), "quantize_codebook");
  for (size_t start = 0; start < n; start += batch) {
    size_t b = n - start < batch ? n - start : batch;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)b, (int)k, CODEBOOK_DIM, 1.0f,
                points + start * CODEBOOK_DIM, CODEBOOK_DIM, codebook_data, CODEBOOK_DIM, 0.0f,
                dots, (int)k);
    for (size_t j = 0; j < b; j++) {
      /* The first index of the largest absolute value. */
      size_t best = cblas_isamax((int)k, dots + j * k, 1);
      result[start + j] = best < k ? (int)best : 0;
    }
  }
  free(dots);
  return result;
}

/* Row j of the cell's linked words: its copy, or the word's own row when
 * the table holds no copies. */
static const float *linked_row(const codebook_t *cb, const centroid_tab_t *tab, int j) {
  if (tab->centroids != NULL) return tab->centroids + (size_t)j * CODEBOOK_DIM;
  return cb->centroids1 + (size_t)tab->assign[j] * CODEBOOK_DIM;
}

/* The index into tab of the linked word with the largest absolute dot
 * product with x (the first on ties). tab holds at least one word. */
static int nearest_linked(const codebook_t *cb, const centroid_tab_t *tab, const float *x) {
  int best_j = 0;
  float best = fabsf(cblas_sdot(CODEBOOK_DIM, linked_row(cb, tab, 0), 1, x, 1));
  for (int j = 1; j < tab->size; j++) {
    float d = fabsf(cblas_sdot(CODEBOOK_DIM, linked_row(cb, tab, j), 1, x, 1));
    if (d > best) {
      best = d;
      best_j = j;
    }
  }
  return best_j;
}

int codebook_assign(local_desc_list_t *desc_list, codebook_t *codebook) {
  if (desc_list == NULL || desc_list->size < 1) return 0;
  blas_single_thread();
  size_t n = (size_t)desc_list->size;
  float *block = (float *)codebook_aligned_alloc(n * CODEBOOK_DIM * sizeof(float), "codebook_assign");
  for (size_t i = 0; i < n; i++) {
    const local_desc_t *d = desc_list->data[i];
    float *row = block + i * CODEBOOK_DIM;
    if (d != NULL && d->desc != NULL)
      memcpy(row, d->desc, CODEBOOK_DIM * sizeof(float));
    else
      memset(row, 0, CODEBOOK_DIM * sizeof(float));
  }
  int unlinked = 0;
  if (codebook->type == 0) {
    int *words = quantize_codebook(codebook->size1, codebook->centroids1, (int)n, block);
    for (size_t i = 0; i < n; i++)
      if (desc_list->data[i] != NULL) desc_list->data[i]->vw = words[i];
    free(words);
  } else {
    int *cells = quantize_codebook(codebook->size2, codebook->centroids2, (int)n, block);
    for (size_t i = 0; i < n; i++) {
      local_desc_t *d = desc_list->data[i];
      if (d == NULL) continue;
      int c = cells[i];
      const centroid_tab_t *tab =
          c >= 0 && c < codebook->size2 && codebook->centroid_tab != NULL
              ? codebook->centroid_tab[c]
              : NULL;
      if (tab == NULL || tab->size < 1) {
        d->vw = CODEBOOK_NO_WORD;
        unlinked++;
      } else {
        d->vw = tab->assign[nearest_linked(codebook, tab, block + i * CODEBOOK_DIM)];
      }
    }
    free(cells);
  }
  free(block);
  if (unlinked > 0)
    quelt_log(4, "codebook_assign", __FILE__, __LINE__,
              "%d of %d descriptors fall in coarse cells without visual word", unlinked,
              desc_list->size);
  return unlinked;
}

void codebook_fill_centroid_tab(codebook_t *codebook) {
  if (codebook == NULL || codebook->size2 < 1 || codebook->centroid_tab == NULL ||
      codebook->edges == NULL)
    return;
  size_t s1 = (size_t)codebook->size1, s2 = (size_t)codebook->size2;
  /* Links in all: a codebook from outside may link every word to every cell
   * (weights all positive or not a number); copying a row per link would
   * then take 128 times the memory of the weights themselves. */
  size_t total = 0;
  for (size_t i = 0; i < s1 * s2; i++) {
    float e = codebook->edges[i];
    if (e > 0 || isnan(e)) total++;
  }
  bool copies = total <= (size_t)CODEBOOK_TAB_MAX_COPIES_PER_WORD * s1;
  for (size_t c = 0; c < s2; c++) {
    centroid_tab_delete(codebook->centroid_tab[c]);
    codebook->centroid_tab[c] = NULL;
    centroid_tab_t *tab = (centroid_tab_t *)calloc(1, sizeof(centroid_tab_t));
    if (tab == NULL)
      quelt_log(2, "codebook_fill_centroid_tab", __FILE__, __LINE__, "Not enough memory !");
    codebook->centroid_tab[c] = tab;
    size_t linked = 0;
    for (size_t w = 0; w < s1; w++) {
      float e = codebook->edges[w * s2 + c];
      /* A cell no training point reached has weights that are not a number
       * and is linked to every word. */
      if (e > 0 || isnan(e)) linked++;
    }
    if (linked == 0) continue;
    tab->assign = (int *)malloc(linked * sizeof(int));
    if (tab->assign == NULL)
      quelt_log(2, "codebook_fill_centroid_tab", __FILE__, __LINE__, "Not enough memory !");
    if (copies)
      tab->centroids = (float *)codebook_aligned_alloc(linked * CODEBOOK_DIM * sizeof(float),
                                                       "codebook_fill_centroid_tab");
    size_t j = 0;
    for (size_t w = 0; w < s1; w++) {
      float e = codebook->edges[w * s2 + c];
      if (!(e > 0 || isnan(e))) continue;
      tab->assign[j] = (int)w;
      if (copies)
        memcpy(tab->centroids + j * CODEBOOK_DIM, codebook->centroids1 + w * CODEBOOK_DIM,
               CODEBOOK_DIM * sizeof(float));
      j++;
    }
    tab->size = (int32_t)linked;
  }
}
