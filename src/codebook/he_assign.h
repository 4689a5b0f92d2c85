/* Hamming embedding: a 64-bit signature per descriptor that tells on which
 * side of its word's median each projection of the descriptor falls.
 *
 * Bit p (bit 0 the least significant) is set when projection p of the
 * descriptor is greater than or equal to the median of projection p over the
 * training points of the descriptor's word; a median that is not a number
 * sets no bit.
 */
#ifndef HE_ASSIGN_H
#define HE_ASSIGN_H

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptors per matrix product of he_assign. */
#define HE_ASSIGN_BATCH 4096

/* A new malloc'd array of proj_nb x 128 floats with orthonormal rows: normal
 * variates from the library's generator (randn, row after row), classical
 * Gram-Schmidt in single precision, then every row scaled to unit length.
 * The generator is process-wide, so the result depends on earlier draws. */
float *rand_ortho_proj(int proj_nb);

/* Sets cb->he_p to a new random orthogonal projection of cb->he_proj_nb rows
 * and cb->he_medians (codebook_size x P, zero-filled first) to the medians of
 * the projections of each word's training points: point i (a row of 128
 * floats among points_nb) belongs to word cluster_assign[i]. Words without
 * a point keep zero medians. cluster_size is the number of points of each
 * word (as the k-means returns it); the points themselves decide. */
void he_build(codebook_t *cb, int points_nb, const float *points, int codebook_size,
              const int *cluster_size, const int *cluster_assign);

/* Sets binsign of every descriptor of the list from its vector and its
 * visual word vw (already assigned). A descriptor whose word is not one of
 * the codebook's (CODEBOOK_NO_WORD among them) gets signature 0; a record
 * without a vector counts as a zero vector. */
void he_assign(local_desc_list_t *desc_list, codebook_t *cb);

/* The median of the m values at v (m >= 1), found by in-place selection (v
 * is reordered): the middle value for odd m, the single-precision mean of
 * the two middle values for even m. Values that are not a number order
 * after every other value. */
float he_median(float *v, int m);

#ifdef __cplusplus
}
#endif

#endif
