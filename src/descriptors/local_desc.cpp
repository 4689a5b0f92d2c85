/*
 * Creates, copies and frees descriptor records, and converts them to and from two fixed byte
 * layouts. Allocation goes through local_desc_new, so a copied or decoded record starts zeroed
 * with an identity shape before its fields are filled in. The save and read functions move one
 * record through a stack buffer and leave the layout to the pack and unpack functions. A pack
 * function and its reader must therefore change together, offset for offset.
 */
#include "src/descriptors/local_desc.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "src/descriptors/local_desc_io.h"
#include "src/tools/byte_order.h"
#include "src/tools/quelt_log.h"

/* The index file stores records in their in-memory layout (80 bytes, the
 * vector pointer's slot written as 0): keep the field order and offsets. */
static_assert(sizeof(local_desc_t) == 80 && offsetof(local_desc_t, mi) == 24 &&
                  offsetof(local_desc_t, desc) == 56 && offsetof(local_desc_t, vw) == 64 &&
                  offsetof(local_desc_t, binsign) == 72,
              "local_desc_t layout");


local_desc_t *local_desc_new(bool withVws) {
  local_desc_t *d = (local_desc_t *)calloc(1, sizeof(local_desc_t));
  // The next line writes through d, so this relies on a level 2 log ending the process.
  if (d == NULL) quelt_log(2, "local_desc_new", __FILE__, __LINE__, "Not enough memory !");
  d->mi[0] = 1.0f;
  d->mi[3] = 1.0f;
  if (withVws) {
    d->desc = (float *)calloc(LOCAL_DESC_DIM, sizeof(float));
    if (d->desc == NULL) quelt_log(2, "local_desc_new", __FILE__, __LINE__, "Not enough memory !");
  }
  return d;
}

local_desc_t *local_desc_copy(local_desc_t *d, bool withVws) {
  local_desc_t *c = local_desc_new(withVws);
  // The struct assignment below overwrites c->desc with d's pointer, so the new vector is kept
  // aside and put back. Otherwise both records would own one vector and deleting both would free
  // it twice.
  float *vec = c->desc;
  *c = *d;
  c->desc = vec;
  if (vec != NULL && d->desc != NULL) memcpy(vec, d->desc, LOCAL_DESC_DIM * sizeof(float));
  return c;
}

void local_desc_delete(local_desc_t *desc) {
  if (desc == NULL) return;
  free(desc->desc);
  free(desc);
}

void local_desc_image_mapping(local_desc_t *desc, float *mi) {
  float scaled[4];
  // The scaled shape goes into a temporary, so the record's own mi stays unscaled and repeated
  // calls give the same map.
  mat22_scalar_mul(scaled, desc->mi, desc->scale);
  mat22_rot(mi, scaled, desc->angle);
}

void local_desc_pack(const local_desc_t *d, unsigned char *p) {
  put_i32(p + 0, d->image_w);
  put_i32(p + 4, d->image_h);
  put_f32(p + 8, d->x);
  put_f32(p + 12, d->y);
  put_f32(p + 16, d->scale);
  put_f32(p + 20, d->angle);
  for (int k = 0; k < 4; k++) put_f32(p + 24 + 4 * k, d->mi[k]);
  put_f32(p + 40, d->cornerness);
  put_f32(p + 44, d->patch_mean);
  put_f32(p + 48, d->patch_var);
  // The vector fills bytes 52 to 563: value 127 starts at 52 + 4 * 127 = 560, and vw follows at
  // 564.
  for (int k = 0; k < LOCAL_DESC_DIM; k++) put_f32(p + 52 + 4 * k, d->desc ? d->desc[k] : 0.0f);
  put_i32(p + 564, d->vw);
  put_u64(p + 568, d->binsign);
}

local_desc_t *local_desc_unpack(const unsigned char *p) {
  // The vector is required here, because the loop below writes to d->desc without a null check.
  local_desc_t *d = local_desc_new(true);
  d->image_w = get_i32(p + 0);
  d->image_h = get_i32(p + 4);
  d->x = get_f32(p + 8);
  d->y = get_f32(p + 12);
  d->scale = get_f32(p + 16);
  d->angle = get_f32(p + 20);
  for (int k = 0; k < 4; k++) d->mi[k] = get_f32(p + 24 + 4 * k);
  d->cornerness = get_f32(p + 40);
  d->patch_mean = get_f32(p + 44);
  d->patch_var = get_f32(p + 48);
  for (int k = 0; k < LOCAL_DESC_DIM; k++) d->desc[k] = get_f32(p + 52 + 4 * k);
  d->vw = get_i32(p + 564);
  d->binsign = get_u64(p + 568);
  return d;
}

void local_descsummary_pack(const local_desc_t *d, unsigned char *p) {
  put_f32(p + 0, d->x);
  put_f32(p + 4, d->y);
  put_f32(p + 8, d->scale);
  put_f32(p + 12, d->angle);
  for (int k = 0; k < 4; k++) put_f32(p + 16 + 4 * k, d->mi[k]);
  put_f32(p + 32, d->cornerness);
  put_i32(p + 36, d->vw);
  put_u64(p + 40, d->binsign);
}

// The image size, patch statistics and vector pointer are not touched, so a reused record keeps
// its earlier values there.
void local_descsummary_decode(const unsigned char *p, local_desc_t *d) {
  d->x = get_f32(p + 0);
  d->y = get_f32(p + 4);
  d->scale = get_f32(p + 8);
  d->angle = get_f32(p + 12);
  for (int k = 0; k < 4; k++) d->mi[k] = get_f32(p + 16 + 4 * k);
  d->cornerness = get_f32(p + 32);
  d->vw = get_i32(p + 36);
  d->binsign = get_u64(p + 40);
}

local_desc_t *local_descsummary_unpack(const unsigned char *p) {
  local_desc_t *d = local_desc_new(false);
  local_descsummary_decode(p, d);
  return d;
}

void local_desc_save(local_desc_t *desc, FILE *fp) {
  unsigned char buf[LOCAL_DESC_RECORD_BYTES];
  local_desc_pack(desc, buf);
  // A short write is only logged, so the file may end in a partial record and the caller gets no
  // result to test.
  if (fwrite(buf, 1, sizeof buf, fp) != sizeof buf)
    quelt_log(3, "local_desc_save", __FILE__, __LINE__, "Write error !");
}

void local_descsummary_save(local_desc_t *desc, FILE *fp) {
  unsigned char buf[LOCAL_DESC_SUMMARY_BYTES];
  local_descsummary_pack(desc, buf);
  if (fwrite(buf, 1, sizeof buf, fp) != sizeof buf)
    quelt_log(3, "local_descsummary_save", __FILE__, __LINE__, "Write error !");
}

local_desc_t *local_descsummary_read(FILE *fp) {
  unsigned char buf[LOCAL_DESC_SUMMARY_BYTES];
  // End of file, a read error and a truncated record all give null; the bytes of a truncated
  // record have been consumed by then.
  if (fread(buf, 1, sizeof buf, fp) != sizeof buf) return NULL;
  return local_descsummary_unpack(buf);
}
