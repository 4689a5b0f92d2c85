#include "src/ivf/ivf_read.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "src/ivf/ivf_layer.h"
#include "src/ivf/ivf_recover.h"
#include "src/ivf/ivf_save.h"
#include "src/tools/byte_order.h"
#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf_read";

/* Items read at once from the stream. */
const size_t kChunkItems = 4096;
/* Largest posting count of one list whose capacity (count * 1.2 + 1) still
 * fits an int32. */
const int32_t kMaxListCount = 1789569705;

/* Sequential reads; every failure is logged once and sticks. */
class In {
 public:
  explicit In(FILE *fp) : fp_(fp) {}
  bool bytes(void *p, size_t n) {
    if (!ok_) return false;
    if (n > 0 && fread(p, 1, n, fp_) != n) return fail("File ends early");
    return true;
  }
  bool i32(int32_t *v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    *v = (int32_t)get_u32(b);
    return true;
  }
  bool f32(float *v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    *v = get_f32(b);
    return true;
  }
  bool fail(const char *why) {
    if (ok_) quelt_log(3, kSection, __FILE__, __LINE__, "Problem Reading! (%s)", why);
    ok_ = false;
    return false;
  }
  bool ok() const { return ok_; }

 private:
  FILE *fp_;
  bool ok_ = true;
};

/* n int32 values, read in chunks so that memory follows the bytes read. */
bool read_i32s(In &in, int64_t n, std::vector<int32_t> &out) {
  out.clear();
  unsigned char buf[4 * kChunkItems];
  while ((int64_t)out.size() < n) {
    size_t k = (size_t)std::min<int64_t>(kChunkItems, n - (int64_t)out.size());
    if (!in.bytes(buf, 4 * k)) return false;
    for (size_t i = 0; i < k; i++) out.push_back((int32_t)get_u32(buf + 4 * i));
  }
  return true;
}

/* A stored string: int32 length (0: none) and that many bytes ending in a
 * zero byte. */
bool read_text(In &in, char **out) {
  *out = NULL;
  int32_t len;
  if (!in.i32(&len)) return false;
  if (len == 0) return true;
  if (len < 0 || len > IVF_READ_MAX_TEXT) return in.fail("string length out of range");
  std::vector<char> s;
  char buf[65536];
  while ((int32_t)s.size() < len) {
    size_t k = std::min<size_t>(sizeof buf, (size_t)len - s.size());
    if (!in.bytes(buf, k)) return false;
    s.insert(s.end(), buf, buf + k);
  }
  if (s.back() != '\0') return in.fail("string without end");
  *out = (char *)malloc((size_t)len);
  if (*out == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  memcpy(*out, s.data(), (size_t)len);
  return true;
}

/* Reads the postings of one list of the file and appends them to list t of
 * the index. Each posting is checked: a tombstone or a live slot below nbvec. */
bool read_postings(In &in, ivf_t *ivf, int t, int32_t count, bool v3) {
  if (count == 0) return true; /* most lists of a large vocabulary */
  const size_t rec = v3 ? IVF_FILE_ELEM_BYTES_V3 : IVF_FILE_ELEM_BYTES_V2;
  std::vector<unsigned char> buf(rec * kChunkItems);
  int32_t done = 0;
  while (done < count) {
    size_t k = (size_t)std::min<int32_t>((int32_t)kChunkItems, count - done);
    if (!in.bytes(buf.data(), rec * k)) return false;
    int64_t need = (int64_t)ivf->nbelems[t] + (int64_t)k;
    if (need > kMaxListCount) return in.fail("list too long");
    if (need > ivf->segsize[t] || ivf->elems[t] == NULL) {
      int64_t cap = std::max<int64_t>(need, std::min<int64_t>(2 * (int64_t)ivf->segsize[t], kMaxListCount));
      ivf_elem_t *e = (ivf_elem_t *)realloc(ivf->elems[t], (size_t)cap * sizeof(ivf_elem_t));
      if (e == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
      ivf->elems[t] = e;
      ivf->segsize[t] = (int32_t)cap;
    }
    for (size_t i = 0; i < k; i++) {
      const unsigned char *p = buf.data() + rec * i;
      uint32_t id21 = get_u32(p) & 0x1FFFFFu;
      int id = (int)((int32_t)(id21 << 11) >> 11);
      if (id != -1 && (id < 0 || id >= ivf->nbvec)) return in.fail("posting of a slot out of range");
      /* A saved index holds no live posting of a deleted image: it would
       * give results without an entry. */
      if (id != -1 && ivf->labels[id] == -1) return in.fail("posting of a deleted slot");
      ivf_elem_t *e = &ivf->elems[t][ivf->nbelems[t]++];
      e->word = ivf_elem_pack(id, p[4], p[5]);
      e->binsign = get_u64(p + rec - 8);
    }
    done += (int32_t)k;
  }
  return true;
}

/* The descriptor summary files of a load are written into a staging
 * directory under "temp" and moved into the descriptor directory only once
 * the whole file has been read, so that a damaged file leaves the files of
 * the index in service as they were. */
class Staging {
 public:
  explicit Staging(const char *descpath) : descpath_(descpath) {
    int n = snprintf(dir_, sizeof dir_, "%s/temp/load-XXXXXX", descpath);
    ok_ = n > 0 && n < IVF_PATH_MAX && mkdtemp(dir_) != NULL;
    if (ok_) chmod(dir_, 0700);
    else quelt_log(3, kSection, __FILE__, __LINE__, "Can not create a directory in %s/temp", descpath);
  }
  ~Staging() {
    if (!ok_) return;
    for (int slot : slots_) {
      char path[IVF_PATH_MAX];
      if (name(dir_, slot, path)) unlink(path);
    }
    rmdir(dir_);
  }
  /* Writes the slot's summary file (mode 0600) into the staging directory. */
  void write(const local_desc_list_t *list, int slot) {
    char path[IVF_PATH_MAX];
    if (ok_ && name(dir_, slot, path) && ivf_write_summary_file(path, list)) slots_.push_back(slot);
  }
  /* Moves every staged file into the descriptor directory. */
  void commit() {
    for (int slot : slots_) {
      char from[IVF_PATH_MAX], to[IVF_PATH_MAX];
      if (name(dir_, slot, from) && name(descpath_, slot, to) && rename(from, to) != 0)
        quelt_log(3, kSection, __FILE__, __LINE__, "Unable to create file %s !", to);
    }
    slots_.clear();
  }

 private:
  static bool name(const char *dir, int slot, char *out) {
    int n = snprintf(out, IVF_PATH_MAX, "%s/%d.bin", dir, slot);
    return n > 0 && n < IVF_PATH_MAX;
  }
  const char *descpath_;
  char dir_[IVF_PATH_MAX];
  bool ok_;
  std::vector<int> slots_;
};

/* int32 m and m records of 80 bytes; the records become the slot's summary
 * file when there are any, and m its descriptor count. */
bool read_slot_descs(In &in, ivf_t *ivf, int slot, Staging &staging) {
  int32_t m;
  if (!in.i32(&m)) return false;
  if (m < 0) return in.fail("negative descriptor count");
  local_desc_list_t *list = local_desc_list_new();
  unsigned char buf[IVF_FILE_DESC_BYTES * 256];
  int32_t done = 0;
  bool ok = true;
  while (ok && done < m) {
    int32_t k = std::min<int32_t>(256, m - done);
    ok = in.bytes(buf, (size_t)k * IVF_FILE_DESC_BYTES);
    for (int32_t i = 0; ok && i < k; i++) {
      const unsigned char *p = buf + IVF_FILE_DESC_BYTES * i;
      int32_t vw = (int32_t)get_u32(p + 64);
      if (vw < 0 || vw >= ivf->nbvw) {
        ok = in.fail("visual word out of range");
        break;
      }
      local_desc_t *d = local_desc_new(false);
      d->image_w = (int32_t)get_u32(p);
      d->image_h = (int32_t)get_u32(p + 4);
      d->x = get_f32(p + 8);
      d->y = get_f32(p + 12);
      d->scale = get_f32(p + 16);
      d->angle = get_f32(p + 20);
      for (int j = 0; j < 4; j++) d->mi[j] = get_f32(p + 24 + 4 * j);
      d->cornerness = get_f32(p + 40);
      d->patch_mean = get_f32(p + 44);
      d->patch_var = get_f32(p + 48);
      d->vw = vw;
      d->binsign = get_u64(p + 72);
      local_desc_list_append(list, d);
    }
    done += k;
  }
  if (ok) {
    ivf->nbdesc[slot] = m;
    if (m != 0) staging.write(list, slot);
  }
  local_desc_list_delete(list);
  return ok;
}

/* "probs.txt" of the instance directory: nbvw numbers, or no probabilities. */
void read_probs(ivf_t *ivf) {
  char path[IVF_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/../probs.txt", ivf->descpath);
  if (n < 0 || n >= IVF_PATH_MAX) return;
  FILE *fp = fopen(path, "r");
  if (fp == NULL) return;
  double *probs = (double *)malloc(((size_t)ivf->nbvw + 1) * sizeof(double));
  if (probs == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  int count = 0;
  while (count <= ivf->nbvw && fscanf(fp, "%lf", &probs[count]) == 1) count++;
  fclose(fp);
  if (count != ivf->nbvw) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Size of probs file != NB Visual Words !");
    free(probs);
    return;
  }
  ivf->text_probs = probs;
}

struct header_s {
  int32_t nbvw, nbvec, nbvec_real, norm_type, query_type, gx, gy;
};

/* The body of a file of version 1, 2 or 3 after its marker (for version 1
 * the marker was nbvw itself). */
ivf_t *read_body(FILE *stream, const char *descpath, int version, int32_t nbvw_v1) {
  In in(stream);
  header_s h;
  h.nbvw = nbvw_v1;
  if (version != 1) in.i32(&h.nbvw);
  in.i32(&h.nbvec);
  in.i32(&h.nbvec_real);
  in.i32(&h.norm_type);
  in.i32(&h.query_type);
  in.i32(&h.gx);
  in.i32(&h.gy);
  if (!in.ok()) return NULL;
  if (h.nbvw < 1 || h.nbvw > IVF_READ_MAX_WORDS || h.nbvec < 0 || h.nbvec > IVF_MAX_SLOTS ||
      h.nbvec_real < 0 || h.nbvec_real > h.nbvec || h.norm_type < NORM_NONE ||
      h.norm_type > NORM_TYPE_CDM || h.gx < 0 || h.gy < 0) {
    in.fail("header out of range");
    return NULL;
  }
  /* The grid bounds the lists only when they are laid out in its cells. The
   * cell count is checked before it multiplies the words, so that the
   * product stays far inside 64 bits. */
  int64_t nb_file = h.nbvw;
  if (h.query_type == 2 && h.gx != 0 && h.gy != 0) {
    int64_t cells = (int64_t)h.gx * h.gy; /* both in 1..2^31 - 1 */
    if (cells > IVF_MAX_GEO_CELLS) {
      in.fail("too many lists");
      return NULL;
    }
    nb_file = cells * h.nbvw;
  }
  if (nb_file > IVF_READ_MAX_LISTS) {
    in.fail("too many lists");
    return NULL;
  }
  std::vector<int32_t> counts;
  if (!read_i32s(in, nb_file, counts)) return NULL;
  for (int32_t c : counts)
    if (c < 0 || c > kMaxListCount) {
      in.fail("list count out of range");
      return NULL;
    }

  /* The record: the lists laid out by word (geo cells are joined below). */
  int nbvec_max = (int)((5 * (int64_t)h.nbvec + 4) / 4);
  ivf_t *ivf = ivf_new(h.nbvw, nbvec_max, 0, h.gx, h.gy, descpath);
  ivf_lock_rw(ivf);
  ivf->nbvec = h.nbvec;
  ivf->nbvec_real = h.nbvec_real;
  ivf->norm_type = h.norm_type;
  const int n = h.nbvec;
  const bool v3 = version == 3;

  for (int s = 0; s < n; s++) in.f32(&ivf->norms[s]);
  for (int s = 0; s < n; s++) in.i32(&ivf->labels[s]);
  if (v3) {
    for (int s = 0; s < n; s++) in.i32(&ivf->nbdesc[s]);
    for (int s = 0; s < n && in.ok(); s++)
      if (ivf->nbdesc[s] < -1) in.fail("descriptor count out of range");
  }
  /* Which slots have strings, digests and descriptors in the file. */
  std::vector<bool> listed((size_t)n, true);
  if (v3)
    for (int s = 0; s < n; s++) listed[s] = ivf->nbdesc[s] >= 0;
  for (int s = 0; s < n && in.ok(); s++)
    if (listed[s]) read_text(in, &ivf->ids[s]);
  for (int s = 0; s < n && in.ok(); s++)
    if (listed[s]) read_text(in, &ivf->summaries[s]);
  for (int s = 0; s < n && in.ok(); s++) {
    if (!listed[s]) continue;
    unsigned char md5[16] = {0};
    if (version != 1) in.bytes(md5, 16);
    if (ivf->labels[s] == -1) continue; /* a deleted slot has no digest */
    ivf->md5s[s] = (unsigned char *)malloc(16);
    if (ivf->md5s[s] == NULL)
      quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory (md5s) !");
    memcpy(ivf->md5s[s], md5, 16);
  }
  for (int s = 0; s < n; s++) in.i32(&ivf->geo_image_w[s]);
  for (int s = 0; s < n; s++) in.i32(&ivf->geo_image_h[s]);

  for (int64_t l = 0; l < nb_file && in.ok(); l++) {
    int t = (int)(l % h.nbvw);
    read_postings(in, ivf, t, counts[(size_t)l], v3);
  }
  for (int l = 0; l < h.nbvw && in.ok(); l++) {
    int cap = (int)(ivf->nbelems[l] * 1.2) + 1;
    ivf->segsize[l] = cap;
    /* An empty list stays unallocated until its first posting. */
    if (ivf->elems[l] == NULL) continue;
    ivf_elem_t *e = (ivf_elem_t *)realloc(ivf->elems[l], (size_t)cap * sizeof(ivf_elem_t));
    if (e == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
    ivf->elems[l] = e;
  }

  int32_t slots = -1;
  if (in.i32(&slots) && slots != h.nbvec) in.fail("slot count differs");
  quelt_log(7, kSection, __FILE__, __LINE__, "Starting Reading/writing descriptors!");
  Staging staging(descpath);
  for (int s = 0; s < n && in.ok(); s++)
    if (listed[s]) read_slot_descs(in, ivf, s, staging);
  quelt_log(7, kSection, __FILE__, __LINE__, "Finished Reading/writing descriptors!");
  int32_t tag = 0;
  if (in.i32(&tag) && tag != hash_buildparams()) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Checksum not valid !");
    in.fail("tag");
  }
  if (!in.ok()) {
    ivf_unlock_rw(ivf);
    ivf_delete(ivf);
    return NULL;
  }

  staging.commit();
  /* A deleted slot reads as deleted (no count, id or summary) whatever the
   * file held. */
  for (int s = 0; s < n; s++) {
    if (ivf->labels[s] != -1) continue;
    ivf->nbdesc[s] = -1;
    free(ivf->ids[s]);
    free(ivf->summaries[s]);
    ivf->ids[s] = ivf->summaries[s] = NULL;
  }
  if (v3) read_probs(ivf);
  ivf->tfidf = 0;
  for (int l = 0; l < h.nbvw; l++) ivf->tfidf_weights[l] = 1.0f;
  for (int s = 0; s < n; s++)
    if (ivf->labels[s] != -1) ivf_set_doc_layers(ivf, s, ivf->summaries[s]);
  ivf_unlock_rw(ivf);
  return ivf;
}

}  // namespace

ivf_t *ivf_read_from_file_v3(ivf_t *ivf, FILE *stream) {
  if (ivf == NULL || stream == NULL) return NULL;
  ivf_t *loaded = read_body(stream, ivf->descpath, 3, 0);
  if (loaded == NULL) return NULL;
  /* Swap everything after the mutex, then give each record its own lock
   * state back; freeing the loaded shell frees what ivf held before. */
  const size_t off = offsetof(ivf_t, descpath), n = sizeof(ivf_t) - off;
  std::vector<unsigned char> t(n);
  memcpy(t.data(), (unsigned char *)ivf + off, n);
  memcpy((unsigned char *)ivf + off, (unsigned char *)loaded + off, n);
  memcpy((unsigned char *)loaded + off, t.data(), n);
  std::swap(ivf->nb_ro_threads, loaded->nb_ro_threads);
  ivf_delete(loaded);
  return ivf;
}

void *ivf_read_from_file_noreplay(void *read_struct) {
  read_file_t *rf = (read_file_t *)read_struct;
  if (rf == NULL || rf->fdptr == NULL || rf->descpath == NULL) return NULL;
  unsigned char b[4];
  if (fread(b, 1, 4, rf->fdptr) != 4) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Problem Reading! (File ends early)");
    return NULL;
  }
  int32_t first = (int32_t)get_u32(b);
  ivf_t *ivf;
  if (first == -3 || first == -2) {
    ivf = read_body(rf->fdptr, rf->descpath, -first, 0);
  } else if (first >= 0) {
    ivf = read_body(rf->fdptr, rf->descpath, 1, first);
  } else {
    /* Negated in 64 bits: the marker may be INT32_MIN. */
    quelt_log(3, kSection, __FILE__, __LINE__, "Unknown index file version %lld",
              -(long long)first);
    return NULL;
  }
  return ivf;
}

void *ivf_read_from_file(void *read_struct) {
  ivf_t *ivf = (ivf_t *)ivf_read_from_file_noreplay(read_struct);
  if (ivf == NULL) return NULL;
  ivf_recover_recover_ivf(ivf);
  quelt_log(5, kSection, __FILE__, __LINE__, "OK");
  return ivf;
}
