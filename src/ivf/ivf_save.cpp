/*
 * Serialises an in-memory inverted index to a stream, field by field, so the bytes do not depend
 * on struct layout or host byte order. Both public entry points meet in save, which compacts the
 * posting lists under the write lock and then writes under the read lock. All output passes
 * through one buffered writer that remembers its first failure, so the code in between needs no
 * error handling and the verdict comes from the final flush.
 */
#include "src/ivf/ivf_save.h"

#include <string.h>

#include <vector>

#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf_save";

/* A buffered little-endian writer that stops at the first failed write. */
class Out {
 public:
  // Appends are followed by a spill check, so fewer than kChunk bytes are pending before each one.
  // The 64 spare bytes absorb small values without reallocation; longer runs may grow the vector.
  explicit Out(FILE *fp) : fp_(fp) { buf_.reserve(kChunk + 64); }
  void u8(uint8_t v) { buf_.push_back(v); spill(); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) buf_.push_back((unsigned char)(v >> (8 * i)));
    spill();
  }
  void i32(int32_t v) { u32((uint32_t)v); }
  void u64(uint64_t v) {
    u32((uint32_t)v);
    u32((uint32_t)(v >> 32));
  }
  void f32(float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    u32(v);
  }
  void bytes(const void *p, size_t n) {
    const unsigned char *c = (const unsigned char *)p;
    buf_.insert(buf_.end(), c, c + n);
    spill();
  }
  /* A string as its length (strlen + 1, 0 for none) and its bytes with the
   * terminating zero. */
  void text(const char *s) {
    // Null and empty text stay distinct: null is the length 0 alone, "" is the length 1 and a zero
    // byte, and "ab" is the length 3 and three bytes.
    if (s == NULL) {
      i32(0);
      return;
    }
    size_t n = strlen(s) + 1;
    i32((int32_t)n);
    bytes(s, n);
  }
  bool ok() const { return ok_; }
  /* Writes what is buffered and flushes the stream. */
  bool finish() {
    // No destructor drains the buffer, so skipping this call would lose the tail. The flush
    // matters too: fwrite can succeed into stdio's own buffer and the error surface only here.
    drain();
    if (ok_ && fflush(fp_) != 0) ok_ = false;
    return ok_;
  }

 private:
  static const size_t kChunk = 1 << 16;
  void spill() {
    if (buf_.size() >= kChunk) drain();
  }
  void drain() {
    // After a failure the buffer is still emptied, so later values are discarded and memory stays
    // bounded.
    if (ok_ && !buf_.empty() && fwrite(buf_.data(), 1, buf_.size(), fp_) != buf_.size()) ok_ = false;
    buf_.clear();
  }
  FILE *fp_;
  std::vector<unsigned char> buf_;
  bool ok_ = true;
};

/* The header. Its query_type and grid always describe the lists written,
 * even when those fields were changed after the lists were laid out. */
void write_header(Out &o, const ivf_t *ivf, int32_t marker) {
  int32_t query_type = ivf->query_type;
  int32_t gx = ivf->geo_div_x < 0 ? 0 : ivf->geo_div_x;
  int32_t gy = ivf->geo_div_y < 0 ? 0 : ivf->geo_div_y;
  int cx, cy;
  if (ivf_geo_grid(ivf, &cx, &cy)) {
    query_type = 2;
    gx = cx;
    gy = cy;
  } else if (query_type == 2 && gx != 0 && gy != 0) {
    gx = gy = 1; /* one list per word */
  }
  o.i32(marker);
  o.i32(ivf->nbvw);
  o.i32(ivf->nbvec);
  o.i32(ivf->nbvec_real);
  o.i32(ivf->norm_type);
  o.i32(query_type);
  o.i32(gx);
  o.i32(gy);
}

void write_digest(Out &o, const unsigned char *md5) {
  static const unsigned char zeros[16] = {0};
  o.bytes(md5 != NULL ? md5 : zeros, 16);
}

/* The records of the slot's summary file as int32 m and m records. */
void write_slot_descs(Out &o, ivf_t *ivf, int slot) {
  local_desc_list_t *list = ivf_get_local_desc_list(ivf, slot);
  int m = list != NULL ? list->size : 0;
  o.i32(m);
  unsigned char rec[IVF_FILE_DESC_BYTES];
  for (int i = 0; i < m && o.ok(); i++) {
    ivf_file_desc_pack(list->data[i], rec);
    o.bytes(rec, sizeof rec);
  }
  local_desc_list_delete(list);
}

/* Version 3 (v3) or 2 of the index, under the caller's read lock. */
bool write_index(ivf_t *ivf, FILE *stream, bool v3) {
  Out o(stream);
  int nb = ivf_nb_lists(ivf);
  int n = ivf->nbvec;
  write_header(o, ivf, v3 ? -3 : -2);
  for (int l = 0; l < nb; l++) o.i32(ivf->nbelems[l]);
  for (int s = 0; s < n; s++) o.f32(ivf->norms[s]);
  for (int s = 0; s < n; s++) o.i32(ivf->labels[s]);
  // The counts precede the strings because they tell a reader which slots have any: with 5, -1, 3
  // only slots 0 and 2 follow. Version 2 lacks this array and so cannot skip slots.
  if (v3)
    for (int s = 0; s < n; s++) o.i32(ivf->nbdesc[s]);
  for (int s = 0; s < n; s++)
    if (!v3 || ivf->nbdesc[s] >= 0) o.text(ivf->ids[s]);
  for (int s = 0; s < n; s++)
    if (!v3 || ivf->nbdesc[s] >= 0) o.text(ivf->summaries[s]);
  for (int s = 0; s < n; s++)
    if (!v3 || ivf->nbdesc[s] >= 0) write_digest(o, ivf->md5s[s]);
  for (int s = 0; s < n; s++) o.i32(ivf->geo_image_w[s]);
  for (int s = 0; s < n; s++) o.i32(ivf->geo_image_h[s]);
  for (int l = 0; l < nb && o.ok(); l++) {
    const ivf_elem_t *e = ivf->elems[l];
    for (int i = 0; i < ivf->nbelems[l]; i++) {
      int id = ivf_elem_id(&e[i]);
      o.i32(id);
      o.u8((uint8_t)ivf_elem_scale(&e[i]));
      // Passing through int8_t keeps the sign in two's complement: -3 is stored as 253.
      o.u8((uint8_t)(int8_t)ivf_elem_angle(&e[i]));
      if (!v3) {
        o.i32(id);
        o.i32(id);
      }
      o.u64(e[i].binsign);
    }
  }
  o.i32(n);
  quelt_log(7, kSection, __FILE__, __LINE__, "Starting Reading/writing descriptors!");
  // Testing ok() here avoids loading further descriptor lists once output has failed.
  for (int s = 0; s < n && o.ok(); s++)
    if (!v3 || ivf->nbdesc[s] >= 0) write_slot_descs(o, ivf, s);
  quelt_log(7, kSection, __FILE__, __LINE__, "Finished Reading/writing descriptors!");
  o.i32(hash_buildparams());
  return o.finish();
}

int save(ivf_t *ivf, FILE *stream, bool v3) {
  // Takes the write lock itself, so it must finish before the read lock is acquired.
  ivf_clean(ivf);
  if (!ivf_lock_ro(ivf)) return 0;
  bool ok = write_index(ivf, stream, v3);
  ivf_unlock_ro(ivf);
  if (!ok) quelt_log(3, kSection, __FILE__, __LINE__, "Index file not written completely !");
  return ok ? 1 : 0;
}

}  // namespace

int hash_buildparams(void) {
  const char *name = "LOG_SCALE_QUANTIZATION_STEP";
  // Unsigned arithmetic makes the overflow wrap modulo 2^32, which the tag relies on.
  uint32_t h = 17;
  for (const char *c = name; *c != '\0'; c++) h = h * 753u + (uint32_t)(unsigned char)*c;
  h = h * 987u + 23895u;
  return (int)h;
}

void ivf_file_desc_pack(const local_desc_t *d, unsigned char *p) {
  // Bytes 0-7, 44-63 and 68-71 are not set below; without this, leftovers of the caller's buffer
  // would reach the file.
  memset(p, 0, IVF_FILE_DESC_BYTES);
  auto put32 = [&](int off, uint32_t v) {
    for (int i = 0; i < 4; i++) p[off + i] = (unsigned char)(v >> (8 * i));
  };
  auto putf = [&](int off, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    put32(off, v);
  };
  putf(8, d->x);
  putf(12, d->y);
  putf(16, d->scale);
  putf(20, d->angle);
  for (int i = 0; i < 4; i++) putf(24 + 4 * i, d->mi[i]);
  putf(40, d->cornerness);
  put32(64, (uint32_t)d->vw);
  put32(72, (uint32_t)d->binsign);
  put32(76, (uint32_t)(d->binsign >> 32));
}

void ivf_clean(ivf_t *ivf) {
  if (!ivf_lock_rw(ivf)) return;
  int nb = ivf_nb_lists(ivf);
  for (int l = 0; l < nb; l++) {
    ivf_elem_t *e = ivf->elems[l];
    int k = 0;
    // Compacts in place: k never passes i, so no unread posting is overwritten. For live, dead,
    // live, the third moves to index 1 and the count becomes 2.
    for (int i = 0; i < ivf->nbelems[l]; i++)
      if (ivf_elem_live(&e[i])) e[k++] = e[i];
    ivf->nbelems[l] = k;
  }
  ivf_unlock_rw(ivf);
}

int ivf_save_to_file(ivf_t *ivf, FILE *stream) { return save(ivf, stream, true); }

int ivf_save_to_file_v1_v2(ivf_t *ivf, FILE *stream) { return save(ivf, stream, false); }
