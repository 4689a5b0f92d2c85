#include "src/descriptors/local_desc_list.h"

#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/descriptors/local_desc_io.h"
#include "src/tools/quelt_log.h"

local_desc_list_t *local_desc_list_new(void) {
  local_desc_list_t *list = (local_desc_list_t *)calloc(1, sizeof(local_desc_list_t));
  if (list == NULL) quelt_log(2, "local_desc_list_new", __FILE__, __LINE__, "Not enough memory !");
  return list;
}

void local_desc_list_append(local_desc_list_t *list, local_desc_t *desc) {
  if (list->size >= list->alloc_size) {
    size_t size = list->size < 0 ? 0 : (size_t)list->size;
    size_t grown = size == 0 ? 10 : size + size / 2;
    /* A list trimmed to one slot would otherwise never grow (1 + 1/2 = 1). */
    if (grown < size + 1) grown = size + 1;
    if (grown > INT_MAX) grown = INT_MAX;
    if (grown <= size)
      quelt_log(2, "local_desc_list_append", __FILE__, __LINE__, "Not enough memory !");
    local_desc_t **data =
        (local_desc_t **)realloc(list->data, grown * sizeof(local_desc_t *));
    if (data == NULL)
      quelt_log(2, "local_desc_list_append", __FILE__, __LINE__, "Not enough memory !");
    list->data = data;
    list->alloc_size = (int)grown;
  }
  list->data[list->size++] = desc;
}

void local_desc_list_delete(local_desc_list_t *list) {
  if (list == NULL) return;
  for (int i = 0; i < list->size; i++) local_desc_delete(list->data[i]);
  free(list->data);
  free(list);
}

local_desc_list_t *local_desc_list_copy(local_desc_list_t *desc_list, bool withVws) {
  local_desc_list_t *copy = local_desc_list_new();
  for (int i = 0; i < desc_list->size; i++) {
    local_desc_t *d = desc_list->data[i];
    local_desc_list_append(copy, d != NULL ? local_desc_copy(d, withVws) : NULL);
  }
  return copy;
}

/* The level-4 line of a file that cannot be opened; the message carries its
 * own newline, so an empty line follows it. */
static void log_open_failure(const char *section, const char *fname) {
  quelt_log(4, section, __FILE__, __LINE__, "Can not open file `%s' !\n", fname);
}

/* Closes fp and logs once, at level 3, when a write or the close failed. */
static void close_written(FILE *fp, bool ok, const char *section, const char *fname) {
  if (fclose(fp) != 0) ok = false;
  if (!ok) quelt_log(3, section, __FILE__, __LINE__, "Write error on file `%s' !", fname);
}

/* Creates or truncates fname for writing, readable and writable by its owner
 * only (0600) whatever the umask; NULL when it cannot be opened. */
static FILE *create_private(const char *fname) {
  int fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return NULL;
  fchmod(fd, 0600);
  FILE *fp = fdopen(fd, "wb");
  if (fp == NULL) close(fd);
  return fp;
}

void local_desc_list_save(local_desc_list_t *desc_list, const char *fname) {
  FILE *fp = create_private(fname);
  if (fp == NULL) {
    log_open_failure("local_desc_list_save", fname);
    return;
  }
  bool ok = true;
  unsigned char buf[LOCAL_DESC_RECORD_BYTES];
  for (int i = 0; i < desc_list->size && ok; i++) {
    local_desc_pack(desc_list->data[i], buf);
    ok = fwrite(buf, 1, sizeof buf, fp) == sizeof buf;
  }
  close_written(fp, ok, "local_desc_list_save", fname);
}

/* Appends every complete full record of fp; a trailing partial record is
 * dropped with a level-4 line. Returns how many were appended. */
static int read_records(local_desc_list_t *list, FILE *fp, const char *fname) {
  int n = 0;
  unsigned char buf[LOCAL_DESC_RECORD_BYTES];
  for (;;) {
    size_t got = fread(buf, 1, sizeof buf, fp);
    if (got < sizeof buf) {
      if (got > 0)
        quelt_log(4, "local_desc_list_read", __FILE__, __LINE__,
                  "Partial record of %zu bytes ignored at the end of `%s' !", got, fname);
      else if (ferror(fp))
        quelt_log(4, "local_desc_list_read", __FILE__, __LINE__, "Read error on file `%s' !", fname);
      break;
    }
    if (list->size == INT_MAX) {
      quelt_log(4, "local_desc_list_read", __FILE__, __LINE__, "Too many records in `%s' !", fname);
      break;
    }
    local_desc_list_append(list, local_desc_unpack(buf));
    n++;
  }
  return n;
}

/* Appends the records of the descriptor list file fname to list; returns
 * how many, or -1 (logged, list unchanged) when it cannot be opened. */
static int read_file(local_desc_list_t *list, const char *fname) {
  FILE *fp = fopen(fname, "rb");
  if (fp == NULL) {
    log_open_failure("local_desc_list_read", fname);
    return -1;
  }
  int n = read_records(list, fp, fname);
  fclose(fp);
  return n;
}

local_desc_list_t *local_desc_list_read(const char *fname) {
  local_desc_list_t *list = local_desc_list_new();
  if (read_file(list, fname) < 0) {
    local_desc_list_delete(list);
    return NULL;
  }
  return list;
}

int local_desc_list_read_add(local_desc_list_t *desc_list, const char *fname) {
  const int n = read_file(desc_list, fname);
  return n < 0 ? 0 : n;
}

void local_descsummary_list_save(local_desc_list_t *desc_list, const char *fname) {
  FILE *fp = create_private(fname);
  if (fp == NULL) {
    quelt_log(2, "ivf_read", __FILE__, __LINE__, "Unable to create file %s !", fname);
    return;
  }
  unsigned char buf[LOCAL_DESC_SUMMARY_BYTES];
  buf[0] = (unsigned char)desc_list->size;
  buf[1] = (unsigned char)(desc_list->size >> 8);
  buf[2] = (unsigned char)(desc_list->size >> 16);
  buf[3] = (unsigned char)((unsigned)desc_list->size >> 24);
  bool ok = fwrite(buf, 1, 4, fp) == 4;
  for (int i = 0; i < desc_list->size && ok; i++) {
    local_descsummary_pack(desc_list->data[i], buf);
    ok = fwrite(buf, 1, sizeof buf, fp) == sizeof buf;
  }
  close_written(fp, ok, "local_descsummary_list_save", fname);
}

local_desc_list_t *local_descsummary_list_read(const char *fname, int *nb) {
  FILE *fp = fopen(fname, "rb");
  if (fp == NULL) {
    log_open_failure("local_desc_list_read", fname);
    return NULL;
  }
  unsigned char buf[LOCAL_DESC_SUMMARY_BYTES];
  if (fread(buf, 1, 4, fp) != 4) {
    quelt_log(3, "local_desc_list_read", __FILE__, __LINE__, "No descriptor count in `%s' !", fname);
    fclose(fp);
    return NULL;
  }
  int count = (int)((uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 |
                    (uint32_t)buf[3] << 24);
  if (count < 0)
    quelt_log(3, "local_desc_list_read", __FILE__, __LINE__,
              "Negative descriptor count %d in `%s' !", count, fname);
  /* Records are read one by one up to the count, so a count larger than the
   * file never turns into a large allocation. */
  local_desc_list_t *list = local_desc_list_new();
  while (list->size < count) {
    size_t got = fread(buf, 1, sizeof buf, fp);
    if (got < sizeof buf) {
      quelt_log(3, "local_desc_list_read", __FILE__, __LINE__,
                "`%s' holds %d complete descriptors, not %d !", fname, list->size, count);
      break;
    }
    local_desc_list_append(list, local_descsummary_unpack(buf));
  }
  fclose(fp);
  *nb = count;
  return list;
}

double local_desc_list_norm1(local_desc_list_t *desc_list) { return (double)desc_list->size; }

double local_desc_list_norm2(local_desc_list_t *desc_list) {
  if (desc_list->size == 0) return 0.0;
  double total = 0.0;
  double run = 1.0;
  for (int i = 1; i < desc_list->size; i++) {
    if (desc_list->data[i]->vw == desc_list->data[i - 1]->vw) {
      run += 1.0;
    } else {
      total += run * run;
      run = 1.0;
    }
  }
  total += run * run;
  return sqrt(total);
}

int vw_compare(const void *a, const void *b) {
  int32_t va = (*(local_desc_t *const *)a)->vw;
  int32_t vb = (*(local_desc_t *const *)b)->vw;
  /* The sign of va - vb, without its overflow for words of opposite signs. */
  return (va > vb) - (va < vb);
}

void local_desc_list_sort_by_vw(local_desc_list_t *list) {
  if (list->size > 1) qsort(list->data, (size_t)list->size, sizeof(local_desc_t *), vw_compare);
}
