/* Codebook training: the visual words by spherical k-means, for a two-level
 * codebook also the coarse cells and the word-to-cell links, then the
 * Hamming-embedding data.
 */
#ifndef CODEBOOK_BUILD_H
#define CODEBOOK_BUILD_H

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most descriptors a training uses (512 MiB of vectors). */
#define CODEBOOK_BUILD_MAX_POINTS 1048576

/* Trains cb (made by codebook_new with its type and sizes) from the vectors
 * of the first min(size, CODEBOOK_BUILD_MAX_POINTS) descriptors of the list,
 * codebook_iter_nb k-means iterations on thread_nb threads (below 1 counts
 * as 1). A flat codebook trains its words and medians on all those points; a
 * two-level one its words and medians on the first half, its coarse cells by
 * a 40-iteration k-means of the words, and its links from the second half.
 * Fewer than 100 descriptors per word: a level-4 warning. The process ends
 * (level 2) for a codebook without centroids, fewer descriptors than words,
 * or, two-level, fewer than two descriptors per word or more coarse cells
 * than words. */
void codebook_and_he_build(codebook_t *cb, local_desc_list_t *desc_list, int codebook_iter_nb,
                           int thread_nb);

#ifdef __cplusplus
}
#endif

#endif
