/* The codebook: the visual vocabulary of the library.
 *
 * It holds the centroids of the visual words (rows of 128 floats), for a
 * two-level codebook also the coarse cells, the link weights between words
 * and cells and the per-cell table of linked words, and the Hamming-embedding
 * data (projection rows and one median per word and projection).
 *
 * Binary form (the same in memory and in a file), little-endian, no magic,
 * version or trailer; bytes after the medians are ignored:
 *   int32 type (0 flat, 1 two-level), int32 size1, int32 size2 (0 when flat),
 *   size1 x 128 float32 centroids1,
 *   type 1 only: size2 x 128 float32 centroids2, size1 x size2 float32 edges
 *     (word-major: every cell of word 0, then word 1, ...),
 *   int32 P, P x 128 float32 he_p, size1 x P float32 he_medians (word-major).
 * Its length is 16 + 4 * ((size1 + size2 + P) * 128 + size1 * size2 +
 * size1 * P) bytes for type 1 and 16 + 4 * ((size1 + P) * 128 + size1 * P)
 * for type 0.
 *
 * The readers trust nothing in the bytes: every length is checked in 64 bits
 * before anything is allocated, and a block with a bad type, a size below 1
 * (size2 only for type 1), P outside 1..64 or fewer bytes than its header
 * announces gives null and a log line.
 */
#ifndef CODEBOOK_H
#define CODEBOOK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Floats in a centroid, a projection row or a descriptor vector. */
#define CODEBOOK_DIM 128
/* Most Hamming-embedding projections: one bit each of a 64-bit signature. */
#define CODEBOOK_MAX_PROJ 64

/* The words linked to one coarse cell of a two-level codebook. Rebuilt from
 * the edges after every read and after training (codebook_assign.h); never
 * stored. */
typedef struct centroid_tab_s {
  int32_t size;     /* number of linked words */
  int *assign;      /* their indices, increasing; null when size is 0 */
  float *centroids; /* copies of their centroids1 rows, 16-byte aligned; null
                       when the codebook links too many words to keep copies
                       (codebook_fill_centroid_tab) */
} centroid_tab_t;

typedef struct codebook_s {
  int32_t type;       /* 0 flat, 1 two-level */
  int32_t size1;      /* number of visual words */
  float *centroids1;  /* size1 x 128, 16-byte aligned */
  int32_t size2;      /* number of coarse cells (type 1); 0 when flat */
  float *centroids2;  /* size2 x 128, 16-byte aligned (type 1), else null */
  centroid_tab_t **centroid_tab; /* size2 entries (type 1), else null */
  float *edges;       /* size1 x size2, weight of word w to cell c at w * size2 + c */
  int32_t he_proj_nb; /* number of projections P */
  float *he_p;        /* P x 128 projection rows, or null before training */
  float *he_medians;  /* size1 x P medians, or null before training */
} codebook_t;

/* A new codebook with zeroed centroids1 (size1 rows); for type 1 also zeroed
 * centroids2 (size2 rows), a table of size2 empty entries and zeroed edges.
 * he_proj_nb is 64, he_p and he_medians are null. A flat codebook keeps size2
 * 0 whatever is passed. A type other than 0 and 1 ends the process ("codebook
 * type not valid !", level 2), and so does exhausted memory; a size1 below 1,
 * or a size2 below 1 for type 1, gives null with a level-3 line. */
codebook_t *codebook_new(int type, int size1, int size2);

/* Parses the binary form from the size bytes at ptr and rebuilds the centroid
 * table. Null pointer or size below 1: level-4 "Can not open file !", null.
 * Any malformed or short block: null with a level-3 line. */
codebook_t *codebook_read_from_memory(const uint8_t *ptr, int size);

/* Writes the binary form into one new malloc'd buffer of exactly its length;
 * *ptr and *size receive buffer and length; the caller frees the buffer.
 * Missing projections or medians are written as zeros. */
void codebook_save_to_memory(const codebook_t *cb, uint8_t **ptr, size_t *size);

/* Reads the binary form from a file and rebuilds the centroid table. A file
 * that cannot be opened: level-4 "Can not open file `%s' !", null. A file
 * shorter than its header announces, or malformed: a level-3 line giving the
 * reason, then level-3 "Could not read `%s' !", null. */
codebook_t *codebook_read(const char *path);

/* Writes the binary form to a file (created or truncated). A file that cannot
 * be opened ("Can not open file `%s'") and a failed write ("Could not write to
 * `%s' !") end the process (level 2). */
void codebook_save(const codebook_t *cb, const char *path);

/* Frees the codebook, its arrays and its table entries; null does nothing. */
void codebook_delete(codebook_t *cb);

/* Frees one centroid table entry and its arrays; null does nothing. */
void centroid_tab_delete(centroid_tab_t *tab);

/* 16-byte-aligned allocation of n bytes (at least one byte is reserved, so a
 * zero count never looks like a failure); exhausted memory ends the process
 * with "Not enough memory !" at level 2 under the given section. Freed with
 * free(). */
void *codebook_aligned_alloc(size_t n, const char *section);

/* Like codebook_aligned_alloc, for large short-lived scratch blocks (the
 * dot products of a batch against every word): a block of 4 MiB or more is
 * aligned to 2 MiB and the kernel is asked to back it with huge pages, so
 * that a call does not spend its time faulting in thousands of fresh pages.
 * Freed with free(). */
void *codebook_scratch_alloc(size_t n, const char *section);

#ifdef __cplusplus
}
#endif

#endif
