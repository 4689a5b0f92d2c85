/* Writing an inverted file to an index file.
 *
 * All values little-endian, no padding. L is the number of posting lists
 * (ivf_nb_lists). Version 3:
 *   int32 -3; int32 nbvw, nbvec, nbvec_real, norm_type, query_type,
 *   geo_div_x, geo_div_y; int32 nbelems per list (L); float32 norms, int32
 *   labels, int32 nbdesc per slot (-1: deleted slot); for each slot with
 *   nbdesc >= 0: int32 length (strlen + 1, 0 for none) and the id with its
 *   zero byte; the same for the summaries; 16 digest bytes per such slot
 *   (zeros without digest); int32 image widths per slot, then heights; per
 *   list its postings of 14 bytes (int32 slot, uint8 scale, int8 angle,
 *   uint64 signature); int32 slot count; for each slot with nbdesc >= 0:
 *   int32 m and m descriptor records of 80 bytes; the build-parameter tag.
 * Version 2: marker -2; no nbdesc array; strings and digests for every
 * slot; postings of 22 bytes (int32 slot, uint8 scale, int8 angle, the slot
 * twice more as int32, uint64 signature); m and records for every slot.
 *
 * Descriptor record (80 bytes): int32 image_w, image_h (0); float32 x, y,
 * scale, angle, mi[4], cornerness, patch_mean (0), patch_var (0); 4 zero
 * bytes; 8 zero bytes (no vector); int32 vw; 4 zero bytes; uint64 binsign.
 * The records of a slot come from its descriptor summary file; a slot whose
 * file cannot be read is written with m = 0.
 *
 * The streams are written strictly in sequence (a pipe will do). The writers
 * do not touch the commit log: once the caller knows the file arrived
 * (upload answered, rename done), it calls ivf_recover_clean(ivf->descpath,
 * ivf->commitlogpath) while it still keeps changes out.
 */
#ifndef IVF_SAVE_H
#define IVF_SAVE_H

#include <stdint.h>
#include <stdio.h>

#include "src/ivf/ivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of one descriptor record and of one posting in the file forms. */
#define IVF_FILE_DESC_BYTES 80
#define IVF_FILE_ELEM_BYTES_V3 14
#define IVF_FILE_ELEM_BYTES_V2 22

/* The tag that ends every index file: a hash of the build parameter name
 * "LOG_SCALE_QUANTIZATION_STEP" (0xFDD0EC40). */
int hash_buildparams(void);

/* Removes the tombstones of every posting list under the write lock,
 * keeping the order of the other postings (capacities unchanged). */
void ivf_clean(ivf_t *ivf);

/* Compacts the index, then writes version 3 under the read lock. Returns 1
 * when every byte was written and flushed, 0 otherwise (a write error, a
 * closed pipe, a deleted index); writing stops at the first error. */
int ivf_save_to_file(ivf_t *ivf, FILE *stream);

/* The same in the version 2 layout. */
int ivf_save_to_file_v1_v2(ivf_t *ivf, FILE *stream);

/* Packs the 80-byte file record of d into p (the zero fields as zeros). */
void ivf_file_desc_pack(const local_desc_t *d, unsigned char *p);

#ifdef __cplusplus
}
#endif

#endif
