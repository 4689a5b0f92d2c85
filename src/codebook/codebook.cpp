/*
 * Creates, frees, parses and writes codebooks, and supplies the aligned allocators their arrays
 * come from. Both readers, from memory and from a file, pass their bytes to parse, which checks
 * the header and lengths, builds the object through codebook_new, copies the arrays in stored
 * order and finally rebuilds the centroid table. Writing goes the other way: form_length gives the
 * size, put appends each section, and the file writer stores that same buffer. The layout is
 * therefore spelled out in parse, form_length and codebook_save_to_memory, which must change
 * together.
 */
#include "src/codebook/codebook.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "src/codebook/blas_threads.h"
#include "src/codebook/codebook_assign.h"
#include "src/tools/quelt_log.h"

/* The binary form is little-endian and copied as is. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host required");
static_assert(sizeof(float) == 4, "float32 required");

void *codebook_aligned_alloc(size_t n, const char *section) {
  void *p = NULL;
  // A level-2 log line ends the process, so callers use the result without testing for null.
  if (posix_memalign(&p, 16, n > 0 ? n : 1) != 0 || p == NULL)
    quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
  return p;
}

void *codebook_scratch_alloc(size_t n, const char *section) {
  const size_t huge = (size_t)2 << 20;
  // Blocks under 4 MiB take the ordinary path; 1048576 floats are exactly 4 MiB and already get
  // the 2 MiB alignment.
  if (n < 2 * huge) return codebook_aligned_alloc(n, section);
  void *p = NULL;
  if (posix_memalign(&p, huge, n) != 0 || p == NULL)
    quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
  /* Only advice: without huge pages the block works the same. */
  (void)madvise(p, n, MADV_HUGEPAGE);
  return p;
}

/* Zeroed 16-byte-aligned block of count floats. */
static float *zeroed_floats(size_t count, const char *section) {
  float *p = (float *)codebook_aligned_alloc(count * sizeof(float), section);
  memset(p, 0, count * sizeof(float));
  return p;
}

void centroid_tab_delete(centroid_tab_t *tab) {
  if (tab == NULL) return;
  free(tab->assign);
  free(tab->centroids);
  free(tab);
}

codebook_t *codebook_new(int type, int size1, int size2) {
  if (type != 0 && type != 1)
    quelt_log(2, "codebook_new", __FILE__, __LINE__, "codebook type not valid !");
  // Unlike a bad type, bad sizes are reported at level 3 and leave the caller to handle null.
  if (size1 < 1 || (type == 1 && size2 < 1)) {
    quelt_log(3, "codebook_new", __FILE__, __LINE__, "codebook sizes not valid (%d, %d) !",
              size1, size2);
    return NULL;
  }
  /* Every user of a codebook passes here before the first product. */
  blas_single_thread();
  codebook_t *cb = (codebook_t *)calloc(1, sizeof(codebook_t));
  if (cb == NULL) quelt_log(2, "codebook_new", __FILE__, __LINE__, "Not enough memory !");
  cb->type = type;
  cb->size1 = size1;
  cb->centroids1 = zeroed_floats((size_t)size1 * CODEBOOK_DIM, "codebook_new");
  if (type == 1) {
    cb->size2 = size2;
    cb->centroids2 = zeroed_floats((size_t)size2 * CODEBOOK_DIM, "codebook_new");
    // The entries stay null until codebook_fill_centroid_tab allocates them.
    cb->centroid_tab = (centroid_tab_t **)calloc((size_t)size2, sizeof(centroid_tab_t *));
    if (cb->centroid_tab == NULL)
      quelt_log(2, "codebook_new", __FILE__, __LINE__, "Not enough memory !");
    // A weight of zero links nothing, since only positive or not-a-number weights count as links.
    cb->edges = zeroed_floats((size_t)size1 * (size_t)size2, "codebook_new");
  }
  // Set even though no projections exist yet, so an untrained codebook saves 64 zeroed rows and
  // medians with a count the reader accepts.
  cb->he_proj_nb = CODEBOOK_MAX_PROJ;
  return cb;
}

void codebook_delete(codebook_t *cb) {
  if (cb == NULL) return;
  // A flat codebook has no table, and entries not yet filled are null, which centroid_tab_delete
  // accepts.
  if (cb->centroid_tab != NULL)
    for (int c = 0; c < cb->size2; c++) centroid_tab_delete(cb->centroid_tab[c]);
  free(cb->centroid_tab);
  free(cb->centroids1);
  free(cb->centroids2);
  free(cb->edges);
  free(cb->he_p);
  free(cb->he_medians);
  free(cb);
}

static int32_t read_i32(const uint8_t *p) {
  int32_t v;
  // Copied rather than dereferenced because the caller's bytes need not be aligned for an int32.
  memcpy(&v, p, 4);
  return v;
}

/* Parses the binary form from len bytes. All offsets are 64-bit and every
 * length is checked before the codebook is allocated. On failure returns null
 * and sets *why to a short description. */
static codebook_t *parse(const uint8_t *ptr, size_t len, const char **why) {
  if (len < 12) {
    *why = "block shorter than its header";
    return NULL;
  }
  int32_t type = read_i32(ptr), size1 = read_i32(ptr + 4), size2 = read_i32(ptr + 8);
  if (type != 0 && type != 1) {
    *why = "codebook type not valid !";
    return NULL;
  }
  // These are the same limits as in codebook_new, so the call further down cannot return null for
  // its arguments.
  if (size1 < 1 || (type == 1 && size2 < 1)) {
    *why = "codebook sizes not valid";
    return NULL;
  }
  uint64_t s1 = (uint64_t)size1, s2 = type == 1 ? (uint64_t)size2 : 0;
  /* s1, s2 < 2^31: no product below can overflow 64 bits. */
  uint64_t off = 12 + 4 * CODEBOOK_DIM * s1;
  if (type == 1) off += 4 * CODEBOOK_DIM * s2 + 4 * s1 * s2;
  if (len < off + 4) {
    *why = "block ends before the projection count";
    return NULL;
  }
  // The projection count sits behind the arrays, so its position depends on the sizes and type
  // just read.
  int32_t p = read_i32(ptr + off);
  if (p < 1 || p > CODEBOOK_MAX_PROJ) {
    *why = "projection count not in 1..64";
    return NULL;
  }
  // For a flat codebook with size1 2 and P 64, off is 12 + 1024 = 1036 and need is 1036 + 4 +
  // 32768 + 512 = 34320.
  uint64_t need = off + 4 + 4 * CODEBOOK_DIM * (uint64_t)p + 4 * s1 * (uint64_t)p;
  if (len < need) {
    *why = "block ends before the end of the medians";
    return NULL;
  }

  codebook_t *cb = codebook_new(type, size1, size2);
  const uint8_t *q = ptr + 12;
  memcpy(cb->centroids1, q, 4 * CODEBOOK_DIM * s1);
  q += 4 * CODEBOOK_DIM * s1;
  if (type == 1) {
    memcpy(cb->centroids2, q, 4 * CODEBOOK_DIM * s2);
    q += 4 * CODEBOOK_DIM * s2;
    memcpy(cb->edges, q, 4 * s1 * s2);
    q += 4 * s1 * s2;
  }
  cb->he_proj_nb = p;
  // Steps over the projection count, already read at off.
  q += 4;
  cb->he_p = (float *)codebook_aligned_alloc(4 * CODEBOOK_DIM * (size_t)p, "codebook_read");
  memcpy(cb->he_p, q, 4 * CODEBOOK_DIM * (size_t)p);
  q += 4 * CODEBOOK_DIM * (size_t)p;
  cb->he_medians = (float *)codebook_aligned_alloc(4 * s1 * (size_t)p, "codebook_read");
  memcpy(cb->he_medians, q, 4 * s1 * (size_t)p);
  // Must come after centroids1 and edges are filled, as the table is derived from both; a flat
  // codebook is left without one.
  codebook_fill_centroid_tab(cb);
  return cb;
}

codebook_t *codebook_read_from_memory(const uint8_t *ptr, int size) {
  if (ptr == NULL || size < 1) {
    quelt_log(4, "codebook_read_from_memory", __FILE__, __LINE__, "Can not open file !");
    return NULL;
  }
  const char *why = "";
  codebook_t *cb = parse(ptr, (size_t)size, &why);
  if (cb == NULL)
    quelt_log(3, "codebook_read_from_memory", __FILE__, __LINE__,
              "Malformed codebook of %d bytes: %s", size, why);
  return cb;
}

/* The length of the binary form of cb. */
static size_t form_length(const codebook_t *cb) {
  size_t s1 = (size_t)cb->size1, s2 = cb->type == 1 ? (size_t)cb->size2 : 0;
  size_t p = (size_t)cb->he_proj_nb;
  // The 16 covers the three header integers and the projection count. Flat with size1 2 and P 64
  // gives 16 + 4 * (66 * 128 + 128) = 34320, the same as need in parse.
  return 16 + 4 * ((s1 + s2 + p) * CODEBOOK_DIM + s1 * s2 + s1 * p);
}

/* Appends n bytes of src (zeros when src is null) at *q. */
static void put(uint8_t **q, const void *src, size_t n) {
  if (src != NULL)
    memcpy(*q, src, n);
  else
    memset(*q, 0, n);
  *q += n;
}

void codebook_save_to_memory(const codebook_t *cb, uint8_t **ptr, size_t *size) {
  size_t len = form_length(cb);
  uint8_t *buf = (uint8_t *)malloc(len);
  if (buf == NULL)
    quelt_log(2, "codebook_save_to_memory", __FILE__, __LINE__, "Not enough memory !");
  size_t s1 = (size_t)cb->size1, s2 = cb->type == 1 ? (size_t)cb->size2 : 0;
  size_t p = (size_t)cb->he_proj_nb;
  // The stored size2 is 0 for a flat codebook, whatever the field holds.
  int32_t head[3] = {cb->type, cb->size1, (int32_t)s2};
  uint8_t *q = buf;
  put(&q, head, sizeof head);
  put(&q, cb->centroids1, 4 * CODEBOOK_DIM * s1);
  if (cb->type == 1) {
    put(&q, cb->centroids2, 4 * CODEBOOK_DIM * s2);
    put(&q, cb->edges, 4 * s1 * s2);
  }
  put(&q, &cb->he_proj_nb, 4);
  // he_p and he_medians may be null before training; put then writes zeros, keeping the length
  // equal to form_length.
  put(&q, cb->he_p, 4 * CODEBOOK_DIM * p);
  put(&q, cb->he_medians, 4 * s1 * p);
  *ptr = buf;
  *size = len;
}

codebook_t *codebook_read(const char *path) {
  FILE *fp = fopen(path, "rb");
  if (fp == NULL) {
    quelt_log(4, "codebook_read", __FILE__, __LINE__, "Can not open file `%s' !", path);
    return NULL;
  }
  /* The whole file is read, in growing steps: its length is not trusted. */
  size_t len = 0, cap = 1 << 16;
  uint8_t *buf = (uint8_t *)malloc(cap);
  if (buf == NULL) quelt_log(2, "codebook_read", __FILE__, __LINE__, "Not enough memory !");
  for (;;) {
    len += fread(buf + len, 1, cap - len, fp);
    // A short read means end of file or an error. A file of exactly 65536 bytes fills the first
    // buffer, so it is doubled and the next read returns 0.
    if (len < cap) break;
    cap *= 2;
    uint8_t *grown = (uint8_t *)realloc(buf, cap);
    if (grown == NULL) quelt_log(2, "codebook_read", __FILE__, __LINE__, "Not enough memory !");
    buf = grown;
  }
  // Has to be asked before fclose, because the loop leaves the same way on an error as at the end.
  bool failed = ferror(fp) != 0;
  fclose(fp);
  const char *why = "read error";
  // After a read error parse is skipped and the reason stays "read error"; otherwise parse
  // replaces it when it fails.
  codebook_t *cb = failed ? NULL : parse(buf, len, &why);
  free(buf);
  if (cb == NULL) {
    quelt_log(3, "codebook_read", __FILE__, __LINE__, "Malformed codebook file: %s", why);
    quelt_log(3, "codebook_read", __FILE__, __LINE__, "Could not read `%s' !", path);
  }
  return cb;
}

void codebook_save(const codebook_t *cb, const char *path) {
  FILE *fp = fopen(path, "wb");
  if (fp == NULL) quelt_log(2, "codebook_save", __FILE__, __LINE__, "Can not open file `%s'", path);
  uint8_t *buf = NULL;
  size_t len = 0;
  codebook_save_to_memory(cb, &buf, &len);
  bool ok = fwrite(buf, 1, len, fp) == len;
  free(buf);
  // Buffered bytes may reach the file only here, so a failing close counts as a failed write.
  if (fclose(fp) != 0) ok = false;
  if (!ok) quelt_log(2, "codebook_save", __FILE__, __LINE__, "Could not write to `%s' !", path);
}
