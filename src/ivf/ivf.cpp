/*
 * Builds and frees the in-memory record of an inverted index, guards it with a reader/writer lock,
 * and keeps one descriptor summary file per slot in the index's directory. ivf_new lays out two
 * families of arrays: one entry per posting list (a visual word, or a word within a grid cell) and
 * one entry per image slot. Readers bracket their work with ivf_lock_ro and ivf_unlock_ro, while
 * changes go between ivf_lock_rw and ivf_unlock_rw; the state shared by the four is the mutex and
 * nb_ro_threads. Summary files are written through ivf_write_summary_file and read back by slot
 * number. The print functions dump the settings and the postings to standard output.
 */
#include "src/ivf/ivf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/descriptors/local_desc_io.h"
#include "src/ivf/ivf_layer.h"
#include "src/ivf/ivf_opts.h"
#include "src/tools/byte_order.h"
#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf";

// A request for zero elements still allocates one, because calloc may return null for a zero size
// and that would be taken for a lack of memory. The block is zeroed, which ivf_new relies on for
// its counters and pointer tables.
void *checked_calloc(size_t n, size_t size) {
  void *p = calloc(n == 0 ? 1 : n, size);
  if (p == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  return p;
}

char *checked_strdup(const char *s) {
  char *p = strdup(s);
  if (p == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  return p;
}

/* Creates a directory with mode 0700 whatever the umask; an existing one is
 * left as it is. */
void make_dir(const char *path) {
  if (mkdir(path, 0700) == 0) {
    chmod(path, 0700);
  } else if (errno != EEXIST) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not create directory %s !", path);
  }
}

/* "%s/%d.bin" for the slot; false (level 3) when the path is too long. */
bool slot_path(const ivf_t *ivf, int slot, char *out) {
  int n = snprintf(out, IVF_PATH_MAX, "%s/%d.bin", ivf->descpath, slot);
  // snprintf returns the length it needed without the terminator, so a result equal to
  // IVF_PATH_MAX already means a cut path. The callers pass buffers of exactly that size.
  if (n < 0 || n >= IVF_PATH_MAX) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Path too long in %s !", ivf->descpath);
    return false;
  }
  return true;
}

}  // namespace

int ivf_nb_lists(const ivf_t *ivf) { return ivf->nblists; }

// Tells whether the lists are split into grid cells, and stores the grid's columns and rows. With
// 1000 words, a 4 x 3 grid and 12000 lists it returns 1 with gx = 4 and gy = 3. When the stored
// divisions do not account for the list count, the cells are treated as a single row of nblists /
// nbvw. One list per word, which includes a 1 x 1 grid, returns 0.
int ivf_geo_grid(const ivf_t *ivf, int *gx, int *gy) {
  *gx = *gy = 1;
  // The test on nbvw also protects the division by it in the fallback below.
  if (ivf->nbvw <= 0 || ivf->nblists == ivf->nbvw) return 0;
  // Widened before multiplying, as the product of two ints can exceed an int.
  int64_t cells = (int64_t)ivf->geo_div_x * ivf->geo_div_y;
  if (ivf->geo_div_x > 0 && ivf->geo_div_y > 0 && cells <= IVF_MAX_GEO_CELLS &&
      cells * ivf->nbvw == ivf->nblists) {
    *gx = ivf->geo_div_x;
    *gy = ivf->geo_div_y;
  } else {
    *gx = ivf->nblists / ivf->nbvw;
  }
  return 1;
}

// Negative nbvw and maxn count as zero. The number of slots is fixed here by maxn, and the number
// of lists by nbvw and the grid. Strings and arrays are allocated for the record itself and
// released by ivf_delete.
ivf_t *ivf_new(int nbvw, int maxn, int query_type, int geo_div_x, int geo_div_y,
               const char *descpath) {
  ivf_t *ivf = (ivf_t *)checked_calloc(1, sizeof(ivf_t));
  pthread_mutex_init(&ivf->mut_ivf, NULL);
  ivf->descpath = checked_strdup(descpath);
  size_t len = strlen(descpath);
  // Five extra bytes hold "/../" and its terminator, which the second memcpy copies along. The
  // result names the parent of descpath, ready for a file name to be appended.
  ivf->commitlogpath = (char *)checked_calloc(len + 5, 1);
  memcpy(ivf->commitlogpath, descpath, len);
  memcpy(ivf->commitlogpath + len, "/../", 5);
  // "/temp" and its terminator take six bytes; a longer path skips the creation of both
  // directories, but the index is still built.
  if (len + 6 > IVF_PATH_MAX) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Path too long in %s !", descpath);
  } else {
    char temp[IVF_PATH_MAX];
    snprintf(temp, sizeof temp, "%s/temp", descpath);
    // The outer directory comes first, since mkdir does not create missing parents.
    make_dir(descpath);
    make_dir(temp);
  }

  if (nbvw < 0) nbvw = 0;
  if (maxn < 0) maxn = 0;
  ivf->nbvw = nbvw;
  ivf->nbvec = ivf->nbvec_real = ivf->nb_ro_threads = 0;
  ivf->nbvec_max = maxn;
  ivf->norm_type = NORM_TYPE_2;
  ivf->query_type = query_type;
  // A grid applies to query type 2 alone, and a zero in either division means no grid.
  if (query_type == 2 && geo_div_x != 0 && geo_div_y != 0) {
    /* The cell count is bounded before it multiplies the words. */
    int64_t cells = (int64_t)geo_div_x * geo_div_y;
    if (geo_div_x < 0 || geo_div_y < 0 || cells > IVF_MAX_GEO_CELLS ||
        cells * nbvw > IVF_MAX_LISTS) {
      /* A grid the index cannot lay out: one cell. */
      quelt_log(3, kSection, __FILE__, __LINE__, "Geo grid %d x %d not allowed !", geo_div_x,
                geo_div_y);
      geo_div_x = geo_div_y = 1;
    }
  }
  ivf->geo_div_x = geo_div_x;
  ivf->geo_div_y = geo_div_y;
  ivf->text_probs = NULL;

  int nb = nbvw;
  // Each cell repeats the whole vocabulary: 1000 words on a 4 x 3 grid give 12000 lists, list
  // number = cell * nbvw + word.
  if (query_type == 2 && geo_div_x != 0 && geo_div_y != 0)
    nb = (int)((int64_t)nbvw * geo_div_x * geo_div_y);
  ivf->nblists = nb;
  ivf->elems = (ivf_elem_t **)checked_calloc((size_t)nb, sizeof(ivf_elem_t *));
  ivf->segsize = (int32_t *)checked_calloc((size_t)nb, sizeof(int32_t));
  ivf->nbelems = (int32_t *)checked_calloc((size_t)nb, sizeof(int32_t));
  ivf->tfidf_weights = (float *)checked_calloc((size_t)nb, sizeof(float));
  /* Each list has room for 10 postings, allocated with its first posting:
   * an index of many words costs no allocation per word. */
  for (int l = 0; l < nb; l++) {
    ivf->segsize[l] = 10;
    ivf->tfidf_weights[l] = 1.0f;
  }
  ivf->tfidf = 0;

  // Per-slot arrays cover the full capacity, not just the slots in use. Unused string pointers
  // stay null, so ivf_delete can free every slot without knowing which were filled.
  size_t m = (size_t)maxn;
  ivf->norms = (float *)checked_calloc(m, sizeof(float));
  ivf->labels = (int32_t *)checked_calloc(m, sizeof(int32_t));
  ivf->ids = (char **)checked_calloc(m, sizeof(char *));
  ivf->summaries = (char **)checked_calloc(m, sizeof(char *));
  ivf->md5s = (unsigned char **)checked_calloc(m, sizeof(unsigned char *));
  ivf->nbdesc = (int32_t *)calloc(m == 0 ? 1 : m, sizeof(int32_t));
  if (ivf->nbdesc == NULL)
    quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory (nbdesc array) !");
  ivf->geo_image_w = (int32_t *)checked_calloc(m, sizeof(int32_t));
  ivf->geo_image_h = (int32_t *)checked_calloc(m, sizeof(int32_t));

  ivf->he_dist_w = 0;
  ivf->he_thres = 64;
  ivf->he_dist_var = 16;
  ivf_set_wgc_type(ivf, 0x30305);
  ivf->scale_w = 0;
  ivf->geo_type = 0;
  ivf_compute_scale_weights(ivf);
  ivf_compute_he_weights(ivf);
  ivf_compute_geo_weights(ivf);
  ivf->gf_enable = false;
  ivf->gf_pos_thresh_hamming = 0;
  lowehough_parameters_default(&ivf->gf_params);

  ivf->nblayers = ivf->nblayers_max = 0;
  ivf->layers = NULL;
  ivf->belongtolayer = NULL;
  ivf_add_layer(ivf, "primary");
  return ivf;
}

// Registers a reader. The mutex is held just long enough to raise the count, so several readers
// can work at once. A writer keeps the mutex for its whole turn, so a reader blocks on it
// meanwhile; a negative count seen here therefore means deletion, not writing. After a return of 0
// nothing was taken, and ivf_unlock_ro must not be called.
int ivf_lock_ro(ivf_t *ivf) {
  quelt_log(7, kSection, __FILE__, __LINE__, "Locking in read only");
  pthread_mutex_lock(&ivf->mut_ivf);
  if (ivf->nb_ro_threads < 0) {
    quelt_log(5, kSection, __FILE__, __LINE__, "Mutex detected ivf delete");
    pthread_mutex_unlock(&ivf->mut_ivf);
    return 0;
  }
  ivf->nb_ro_threads++;
  quelt_log(7, kSection, __FILE__, __LINE__, "LOCKs in read only : %d\n", ivf->nb_ro_threads);
  pthread_mutex_unlock(&ivf->mut_ivf);
  return 1;
}

void ivf_unlock_ro(ivf_t *ivf) {
  quelt_log(7, kSection, __FILE__, __LINE__, "UNLocking in read only");
  pthread_mutex_lock(&ivf->mut_ivf);
  if (ivf->nb_ro_threads < 0) {
    /* Deleted meanwhile: the count stays in its deleted state. */
    quelt_log(5, kSection, __FILE__, __LINE__, "Mutex detected ivf delete");
  } else {
    ivf->nb_ro_threads--;
  }
  quelt_log(7, kSection, __FILE__, __LINE__, "UNLOCKs in read only : %d", ivf->nb_ro_threads);
  pthread_mutex_unlock(&ivf->mut_ivf);
}

// Waits until no reader is left, trying again every second, then returns 1 with the mutex held.
// The mutex is released between tries so that readers can lower the count. A thread must give back
// its own read lock before calling this, or the count never reaches zero. Returns 0, with nothing
// held, for a deleted index.
int ivf_lock_rw(ivf_t *ivf) {
  quelt_log(7, kSection, __FILE__, __LINE__, "Locking in read write");
  for (;;) {
    quelt_log(7, kSection, __FILE__, __LINE__, "Locking in read write : TRYING");
    pthread_mutex_lock(&ivf->mut_ivf);
    if (ivf->nb_ro_threads == 0) {
      ivf->nb_ro_threads = -1;
      quelt_log(7, kSection, __FILE__, __LINE__, "Locking in read write : LOCKED");
      return 1; /* the mutex stays held until ivf_unlock_rw */
    }
    if (ivf->nb_ro_threads < 0) {
      quelt_log(5, kSection, __FILE__, __LINE__, "Mutex detected ivf delete");
      pthread_mutex_unlock(&ivf->mut_ivf);
      return 0;
    }
    pthread_mutex_unlock(&ivf->mut_ivf);
    sleep(1);
  }
}

// Must run on the thread that obtained the write lock, since that thread owns the mutex. The count
// normally goes from -1 back to 0, which opens the index to readers and writers again.
void ivf_unlock_rw(ivf_t *ivf) {
  quelt_log(7, kSection, __FILE__, __LINE__, "UNLocking in read write");
  if (ivf->nb_ro_threads != -1)
    quelt_log(7, kSection, __FILE__, __LINE__, "Mutex detected ivf delete at `ivf_unlock_rw' !!!!");
  ivf->nb_ro_threads++;
  pthread_mutex_unlock(&ivf->mut_ivf);
}

// Takes the write lock first, so the memory is released only after the registered readers have
// finished.
void ivf_delete(ivf_t *ivf) {
  if (ivf == NULL) return;
  if (!ivf_lock_rw(ivf)) return;
  // One below the writer's usual -1, because ivf_unlock_rw adds one. Without this the count would
  // end at 0, which reads as a free lock.
  ivf->nb_ro_threads = -2;
  ivf_unlock_rw(ivf); /* leaves the deleted state -1 */
  pthread_mutex_destroy(&ivf->mut_ivf);

  int nb = ivf_nb_lists(ivf);
  for (int l = 0; l < nb; l++) free(ivf->elems[l]);
  free(ivf->elems);
  free(ivf->segsize);
  free(ivf->nbelems);
  free(ivf->tfidf_weights);
  for (int s = 0; s < ivf->nbvec_max; s++) {
    free(ivf->ids[s]);
    free(ivf->summaries[s]);
    free(ivf->md5s[s]);
  }
  free(ivf->norms);
  free(ivf->labels);
  free(ivf->ids);
  free(ivf->summaries);
  free(ivf->md5s);
  free(ivf->nbdesc);
  free(ivf->geo_image_w);
  free(ivf->geo_image_h);
  free(ivf->he_dis_weights);
  free(ivf->wgc_weights);
  free(ivf->scale_weights);
  free(ivf->geo_weights);
  for (int i = 0; i < ivf->nblayers; i++) {
    free(ivf->layers[i]);
    free(ivf->belongtolayer[i]);
  }
  free(ivf->layers);
  free(ivf->belongtolayer);
  free(ivf->text_probs);
  free(ivf->descpath);
  free(ivf->commitlogpath);
  free(ivf);
}

// Returns null for a slot out of range or without descriptors, before touching the disk. A count
// that differs from nbdesc is only logged; the list as read is still returned.
local_desc_list_t *ivf_get_local_desc_list(ivf_t *ivf, int slot) {
  if (slot < 0 || slot >= ivf->nbvec || ivf->nbdesc[slot] < 1) return NULL;
  char path[IVF_PATH_MAX];
  if (!slot_path(ivf, slot, path)) return NULL;
  int nb = 0;
  local_desc_list_t *list = local_descsummary_list_read(path, &nb);
  if (list != NULL && nb != ivf->nbdesc[slot])
    quelt_log(3, kSection, __FILE__, __LINE__, "Number of descriptors in disk is different %s !",
              path);
  return list;
}

// Reads the slot's file, a 4-byte count followed by records of LOCAL_DESC_SUMMARY_BYTES each, into
// one array that the caller frees. A file that ends early yields the complete records before the
// break, with n set to their number. When no record is read the result is null and n is 0.
local_desc_t *ivf_get_summary_records(ivf_t *ivf, int slot, int *n) {
  *n = 0;
  if (slot < 0 || slot >= ivf->nbvec || ivf->nbdesc[slot] < 1) return NULL;
  char path[IVF_PATH_MAX];
  if (!slot_path(ivf, slot, path)) return NULL;
  FILE *fp = fopen(path, "rb");
  if (fp == NULL) {
    quelt_log(4, kSection, __FILE__, __LINE__, "Can not open file `%s' !", path);
    return NULL;
  }
  unsigned char head[4];
  if (fread(head, 1, 4, fp) != 4) {
    quelt_log(3, kSection, __FILE__, __LINE__, "No descriptor count in `%s' !", path);
    fclose(fp);
    return NULL;
  }
  const int count = (int)get_u32(head);
  /* Room grows with what is read, so a count larger than the file never
   * turns into a large allocation. */
  int size = 0, room = 0;
  local_desc_t *recs = NULL;
  unsigned char buf[64 * LOCAL_DESC_SUMMARY_BYTES];
  // Batches of up to 64 records. For a count of 600 the room goes 256, 512, then 600 rather than
  // 1024, and the last batch asks for 24. Doubling from 256 always leaves room for one more batch.
  while (size < count) {
    const int want = count - size < 64 ? count - size : 64;
    // Counts whole records, so the bytes of a record cut off by the end of the file are ignored.
    const size_t got = fread(buf, LOCAL_DESC_SUMMARY_BYTES, (size_t)want, fp);
    if (size + (int)got > room) {
      int more = room == 0 ? 256 : 2 * room;
      if (more > count) more = count;
      local_desc_t *bigger = (local_desc_t *)realloc(recs, (size_t)more * sizeof(local_desc_t));
      if (bigger == NULL) {
        quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
        free(recs);
        fclose(fp);
        return NULL;
      }
      recs = bigger;
      room = more;
    }
    for (size_t i = 0; i < got; i++) {
      const unsigned char *p = buf + i * LOCAL_DESC_SUMMARY_BYTES;
      local_desc_t *d = &recs[size++];
      // realloc leaves new memory unset; clearing gives a defined value to fields the decoder may
      // not fill.
      memset(d, 0, sizeof *d);
      local_descsummary_decode(p, d);
    }
    if ((int)got < want) {
      quelt_log(3, kSection, __FILE__, __LINE__, "`%s' holds %d complete descriptors, not %d !",
                path, size, count);
      break;
    }
  }
  fclose(fp);
  if (count != ivf->nbdesc[slot])
    quelt_log(3, kSection, __FILE__, __LINE__, "Number of descriptors in disk is different %s !",
              path);
  *n = size;
  return recs;
}

void ivf_save_local_desc_list(ivf_t *ivf, local_desc_list_t *desc_list, int slot) {
  char path[IVF_PATH_MAX];
  if (slot_path(ivf, slot, path)) ivf_write_summary_file(path, desc_list);
}

// Replaces the file at path with the count and the summaries of desc_list, in the layout
// ivf_get_summary_records reads. Returns 1, or 0 after logging; a failed write leaves no partial
// file behind.
int ivf_write_summary_file(const char *path, const local_desc_list_t *desc_list) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *fp = fd < 0 ? NULL : fdopen(fd, "wb");
  if (fp == NULL) {
    // fdopen takes over the descriptor only on success; otherwise it still has to be closed here.
    if (fd >= 0) close(fd);
    quelt_log(3, kSection, __FILE__, __LINE__, "Unable to create file %s !", path);
    return 0;
  }
  // The mode given to open applies to new files only and is reduced by the umask; this sets it for
  // an existing file too.
  fchmod(fd, 0600);
  uint32_t n = (uint32_t)desc_list->size;
  unsigned char count[4];
  put_u32(count, n);
  bool ok = fwrite(count, 1, 4, fp) == 4;
  for (int i = 0; i < desc_list->size && ok; i++) local_descsummary_save(desc_list->data[i], fp);
  // The loop does not see the outcome of each save, so the stream's error flag is checked once,
  // after flushing what is still buffered.
  ok = ok && fflush(fp) == 0 && !ferror(fp);
  // Closed on the failure path as well, and its result counts, since closing can report a late
  // write error.
  if (fclose(fp) != 0) ok = false;
  if (!ok) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Unable to write file %s !", path);
    unlink(path);
  }
  return ok ? 1 : 0;
}

void ivf_delete_local_desc_list(ivf_t *ivf, int slot) {
  char path[IVF_PATH_MAX];
  if (!slot_path(ivf, slot, path)) return;
  unlink(path);
}

image_desc_list_t *image_desc_list_new(void) {
  return (image_desc_list_t *)checked_calloc(1, sizeof(image_desc_list_t));
}

// Takes ownership of desc_list, which image_desc_list_delete later deletes. Room starts at 10 and
// grows by half, rounded up: 10, 15, 23.
void image_desc_list_append(image_desc_list_t *list, local_desc_list_t *desc_list) {
  if (list->size >= list->alloc_size) {
    int n = list->alloc_size == 0 ? 10 : list->size + (list->size + 1) / 2;
    if (n <= list->size) n = list->size + 1;
    local_desc_list_t **d =
        (local_desc_list_t **)realloc(list->data, (size_t)n * sizeof(local_desc_list_t *));
    if (d == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
    list->data = d;
    list->alloc_size = n;
  }
  list->data[list->size++] = desc_list;
}

void image_desc_list_delete(image_desc_list_t *list) {
  if (list == NULL) return;
  for (int i = 0; i < list->size; i++) local_desc_list_delete(list->data[i]);
  free(list->data);
  free(list);
}

void ivf_print(ivf_t *ivf) {
  printf("ivf status\n");
  printf("    nb: %d\n", ivf_nb_lists(ivf));
  printf("    nbvw: %d\n", ivf->nbvw);
  printf("    nbvec: %d\n", ivf->nbvec);
  printf("    nbvec_real: %d\n", ivf->nbvec_real);
  printf("    nbvec_max: %d\n", ivf->nbvec_max);
  printf("    norm_type: %d\n", ivf->norm_type);
  printf("    tfidf: %d\n", ivf->tfidf);
  printf("    he_thres: %d\n", ivf->he_thres);
  printf("    he_dist_w: %d\n", ivf->he_dist_w);
  printf("    he_dist_var: %d\n", ivf->he_dist_var);
  printf("    query_type: %d\n", ivf->query_type);
  printf("    wgc_type: %d\n", ivf->wgc_type);
  printf("    scale_w: %f\n", ivf->scale_w);
  printf("    geo_type: %d\n", ivf->geo_type);
  printf("    geo_div_x: %d\n", ivf->geo_div_x);
  printf("    geo_div_y: %d\n", ivf->geo_div_y);
}

// Prints the norms and labels of the slots in use, then each non-empty list with its postings.
void ivf_display(ivf_t *ivf) {
  printf("Nb visual words   %d\n", ivf->nbvw);
  printf("Nb vectors        %d\n", ivf->nbvec);
  printf("Norms ");
  for (int s = 0; s < ivf->nbvec; s++) printf("%.3f ", ivf->norms[s]);
  printf("\n\n");
  printf("Labels ");
  for (int s = 0; s < ivf->nbvec; s++) printf("%d ", ivf->labels[s]);
  printf("\n\n");
  int nb = ivf_nb_lists(ivf);
  int gx, gy;
  bool geo = ivf_geo_grid(ivf, &gx, &gy);
  for (int l = 0; l < nb; l++) {
    if (ivf->nbelems[l] == 0) continue;
    if (geo) {
      // Undoes the list numbering. With 1000 words and gx = 4, list 6007 is word 7 in cell 6,
      // shown as column 2, row 1.
      int cell = l / ivf->nbvw;
      printf("[ Visual word %d (%d, %d)] %d elements (segsize: %d)\n", l % ivf->nbvw, cell % gx,
             cell / gx, ivf->nbelems[l], ivf->segsize[l]);
    } else {
      printf("[ Visual word %d ] %d elements (segsize: %d)\n", l, ivf->nbelems[l], ivf->segsize[l]);
    }
    for (int i = 0; i < ivf->nbelems[l]; i++) {
      const ivf_elem_t *e = &ivf->elems[l][i];
      printf("   %3d %3d %3d ", ivf_elem_id(e), ivf_elem_scale(e), ivf_elem_angle_bin(e));
      uint64_t b = e->binsign;
      // Lowest bit first, so a signature of 1 prints as a 1 followed by 63 zeros.
      for (int k = 0; k < 64; k++) putchar((b >> k) & 1 ? '1' : '0');
      printf("\n");
    }
    printf("\n");
  }
}
