/* Visual-word assignment: the nearest codebook word of every descriptor.
 *
 * Nearness is the largest absolute dot product (codebook centroids are unit
 * vectors); of equal candidates the smallest index wins. A flat codebook is
 * searched over all its words; a two-level codebook first over its coarse
 * cells, then over the words linked to the chosen cell.
 */
#ifndef CODEBOOK_ASSIGN_H
#define CODEBOOK_ASSIGN_H

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The visual word of a descriptor whose coarse cell has no linked word. */
#define CODEBOOK_NO_WORD (-1)

/* Points per matrix product of quantize_codebook. */
#define CODEBOOK_ASSIGN_BATCH 1024

/* Sets vw of every descriptor of the list (a record without a vector counts
 * as a zero vector; null records are skipped). Returns the number of
 * descriptors that got CODEBOOK_NO_WORD: in a two-level codebook, those whose
 * coarse cell has no linked word; they have no medians and no posting list
 * and must be dropped before Hamming embedding results are used or the
 * descriptors are indexed. Such descriptors are also reported by one level-4
 * line per call. A flat codebook always returns 0. */
int codebook_assign(local_desc_list_t *desc_list, codebook_t *codebook);

/* Links per word, on average, up to which the centroid table keeps copies
 * of the linked rows. */
#define CODEBOOK_TAB_MAX_COPIES_PER_WORD 8

/* Rebuilds the centroid table of a two-level codebook from its edges and
 * centroids1: word w is linked to cell c when edges[w * size2 + c] is above
 * 0 or not a number. Each entry copies its linked rows while the links of
 * all cells number at most CODEBOOK_TAB_MAX_COPIES_PER_WORD per word;
 * beyond that (a codebook whose weights link nearly every word to every
 * cell) no entry holds copies (centroids is null) and the search reads the
 * words' rows of centroids1, with the same result. Does nothing when size2
 * is below 1. */
void codebook_fill_centroid_tab(codebook_t *codebook);

/* For each of the point_size points (rows of 128 floats) the index of the
 * nearest of the codebook_size centroids (rows of 128 floats), computed batch
 * by batch with one matrix product per CODEBOOK_ASSIGN_BATCH points. Returns
 * a new 16-byte-aligned array of point_size ints (free() it); with no
 * centroid every entry is CODEBOOK_NO_WORD. */
int *quantize_codebook(int codebook_size, const float *codebook_data, int point_size,
                       const float *points);

#ifdef __cplusplus
}
#endif

#endif
