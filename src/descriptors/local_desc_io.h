/* Byte forms of a descriptor record, shared by the record and list modules
 * (and by any module that stores records in a larger file). */
#ifndef LOCAL_DESC_IO_H
#define LOCAL_DESC_IO_H

#include "src/descriptors/local_desc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the 576-byte full record of d into p. */
void local_desc_pack(const local_desc_t *d, unsigned char *p);
/* A new record with vector from the 576 bytes at p. */
local_desc_t *local_desc_unpack(const unsigned char *p);
/* Writes the 48-byte summary record of d into p. */
void local_descsummary_pack(const local_desc_t *d, unsigned char *p);
/* A new record without vector from the 48 bytes at p. */
local_desc_t *local_descsummary_unpack(const unsigned char *p);
/* Sets the fields of d that the 48 bytes at p hold; the others are left
 * as they are. */
void local_descsummary_decode(const unsigned char *p, local_desc_t *d);

#ifdef __cplusplus
}
#endif

#endif
