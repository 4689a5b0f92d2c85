/* The local descriptor record: one interest point, its shape, its 128-value
 * vector and, once assigned, its visual word and Hamming signature.
 *
 * A detector creates the records, the normalisers set angle and shape, the
 * descriptor fills the vector, codebook assignment sets vw and binsign, and
 * the inverted file stores them. The record owns its vector.
 *
 * Two file forms are written record by record, little-endian, no padding:
 *   full record (576 bytes): image_w, image_h (int32), x, y, scale, angle,
 *     mi[4], cornerness, patch_mean, patch_var (float32), 128 float32 vector
 *     values (zeros when the record has none), vw (int32), binsign (uint64);
 *   summary record (48 bytes): x, y, scale, angle, mi[4], cornerness
 *     (float32), vw (int32), binsign (uint64).
 */
#ifndef LOCAL_DESC_H
#define LOCAL_DESC_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "src/tools/mat22.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values in a descriptor vector. */
#define LOCAL_DESC_DIM 128
/* Bytes of one full record and of one summary record in a file. */
#define LOCAL_DESC_RECORD_BYTES 576
#define LOCAL_DESC_SUMMARY_BYTES 48

typedef struct local_desc_s {
  int32_t image_w;   /* width of the image the point was found in (pyramid level 0) */
  int32_t image_h;   /* height of that image */
  float x;           /* column of the point in that image, pixels */
  float y;           /* row of the point */
  float scale;       /* characteristic scale (1 at pyramid level 0) */
  float angle;       /* orientation, radians */
  mat22_t mi;        /* affine shape, identity for an isotropic point */
  float cornerness;  /* detector response: the sort key of selector and index */
  float patch_mean;  /* mean of the sampled patch (stays 0 in the system) */
  float patch_var;   /* variance of the sampled patch (stays 0) */
  float *desc;       /* LOCAL_DESC_DIM values owned by the record, or null */
  int32_t vw;        /* visual word, 0 until assigned */
  uint64_t binsign;  /* Hamming-embedding signature, 0 until assigned */
} local_desc_t;

/* A new record: every field 0, mi the identity; with withVws a vector of
 * LOCAL_DESC_DIM zeros, else none. Out of memory ends the process. */
local_desc_t *local_desc_new(bool withVws);

/* A new record (local_desc_new(withVws)) with every field of d copied. With
 * withVws the vector is copied when d has one and stays zero when it has
 * none; without it the copy has no vector. */
local_desc_t *local_desc_copy(local_desc_t *d, bool withVws);

/* Frees the vector and the record; null does nothing. */
void local_desc_delete(local_desc_t *desc);

/* Writes into mi (4 floats, row order) the map from the point's normalised
 * patch frame to image coordinates: (scale * desc->mi) * R(angle). */
void local_desc_image_mapping(local_desc_t *desc, float *mi);

/* Writes one full record (576 bytes). Write errors are logged at level 3. */
void local_desc_save(local_desc_t *desc, FILE *fp);

/* Writes one summary record (48 bytes). Write errors are logged at level 3. */
void local_descsummary_save(local_desc_t *desc, FILE *fp);

/* Reads one summary record into a new record without vector (image size and
 * patch statistics 0). Returns null, reading nothing further, when fewer
 * than 48 bytes remain. */
local_desc_t *local_descsummary_read(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
