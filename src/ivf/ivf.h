/* The inverted file: the index of a running instance.
 *
 * For every visual word the index keeps a posting list, one posting per
 * indexed descriptor of that word (the image's slot, its quantised scale and
 * angle, its 64-bit signature); for every image slot it keeps the entry's
 * label, id, summary, digest, norm, descriptor count and image size. A slot
 * is live while its label is not -1; deleted slots keep their number (slots
 * are never reused) and their postings stay in the lists as tombstones until
 * the index is compacted before a save.
 *
 * Number of posting lists: nbvw, or nbvw * geo_div_x * geo_div_y when
 * query_type is 2 and both divisions are non-zero (the geo-cell layout: list
 * (cy * geo_div_x + cx) * nbvw + w holds the postings of word w whose point
 * lies in grid cell (cx, cy)), fixed when the lists are laid out (nblists).
 *
 * Memory: every array and string the record owns is allocated with malloc
 * (calloc/realloc/strdup) and freed by ivf_delete with free, so a reader that
 * builds a record itself must allocate the same way.
 *
 * The descriptor directory holds one descriptor summary file "%s/%d.bin" per
 * live slot and the sub-directory "temp" of recovery copies; its parent, the
 * instance directory (commitlogpath), holds the commit log.
 *
 * Lock: any number of readers (queries, index writers) or one writer
 * (ivf_add, ivf_del, compaction, ivf_delete). A writer keeps mut_ivf for its
 * whole write, so arriving readers block on it; a writer waits while readers
 * are in, polling at least once a second. Not re-entrant: a reader must not
 * ask for the write lock.
 */
#ifndef IVF_H
#define IVF_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "src/descriptors/local_desc_list.h"
#include "src/geomfilter/geomfilter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Quantisation steps of the posting fields. */
#define ivf_nb_scales 32
#define ivf_nb_angles 64
/* Hamming distances 0 to 64 each have a weight. */
#define IVF_NB_HE_WEIGHTS 65
/* Slots run from 0 to IVF_MAX_SLOTS - 1 (a posting holds a signed 21-bit id). */
#define IVF_MAX_SLOTS 1048576
/* Largest geo-cell grid and number of posting lists an index lays out (an
 * index file holds no more, so every index can be read back). */
#define IVF_MAX_GEO_CELLS 65536
#define IVF_MAX_LISTS (1 << 26)
/* Longest path built from the descriptor directory. */
#define IVF_PATH_MAX 1024

typedef enum norm_type_e {
  NORM_NONE = 0,
  NORM_TYPE_1 = 1,
  NORM_TYPE_2 = 2,
  NORM_TYPE_AS = 3,
  NORM_TYPE_CDM = 4
} norm_type_e;

/* One posting, 12 bytes packed. The first 32-bit word holds the slot id in
 * bits 0..20 (signed; all ones = tombstone), the scale bin in bits 21..25
 * and the angle bin in bits 26..31 (a signed 6-bit field: bins 32..63 read
 * back as -32..-1). Use the accessors below, never bit-fields. */
typedef struct __attribute__((packed)) ivf_elem_s {
  uint32_t word;     /* id, scale and angle, packed as above */
  uint64_t binsign;  /* the descriptor's signature */
} ivf_elem_t;

typedef struct ivf_s {
  pthread_mutex_t mut_ivf;   /* guards nb_ro_threads; held by a writer during its write */
  char *descpath;            /* the descriptor directory (owned) */
  char *commitlogpath;       /* descpath followed by "/../": the instance directory (owned) */
  int32_t nb_ro_threads;     /* readers in; -1 while a writer holds the lock or once deleted */
  int32_t nbvw;              /* visual words */
  int32_t nbvec;             /* slots used, deleted ones included: the next slot number */
  int32_t nbvec_real;        /* live images */
  int32_t nbvec_max;         /* slots allocated in every per-slot array */
  int32_t norm_type;         /* norm_type_e */
  ivf_elem_t **elems;        /* per list: its postings; null while the list has
                                never held one (allocated with its first posting) */
  int32_t *segsize;          /* per list: postings it has room for */
  int32_t *nbelems;          /* per list: postings stored, tombstones included */
  float *norms;              /* per slot: image norm */
  int32_t *labels;           /* per slot: the entry's label (vimoid); -1 = deleted */
  char **ids;                /* per slot: id or null (owned) */
  char **summaries;          /* per slot: summary or null (owned) */
  unsigned char **md5s;      /* per slot: 16-byte digest or null (owned) */
  int32_t *nbdesc;           /* per slot: descriptors stored; -1 = deleted */
  int32_t *geo_image_w;      /* per slot: image width; -1 = deleted */
  int32_t *geo_image_h;      /* per slot: image height; -1 = deleted */
  int32_t tfidf;             /* 0; not used for scoring */
  float *tfidf_weights;      /* per list: list weight */
  int32_t he_dist_w;         /* Hamming-distance weighting kind (1, 2, other) */
  int32_t he_dist_var;       /* spread of the Gaussian Hamming weighting */
  int32_t he_thres;          /* largest Hamming distance that counts as a match */
  double *he_dis_weights;    /* IVF_NB_HE_WEIGHTS weights, by Hamming distance */
  int32_t query_type;        /* 2 selects the geo-cell layout; the service's query kind */
  int32_t wgc_type;          /* packed weak-geometric-consistency settings (ivf_opts.h) */
  float *wgc_weights;        /* prior table of wgc_type, or null */
  double scale_w;            /* scale weighting exponent */
  double *scale_weights;     /* ivf_nb_scales weights, by scale bin */
  int32_t geo_type;          /* 0, the only valid value */
  int32_t geo_div_x;         /* geo-cell grid columns */
  int32_t geo_div_y;         /* geo-cell grid rows */
  double *geo_weights;       /* one weight per geo cell (1.0), or null; not used for scoring */
  bool gf_enable;            /* geometric verification when a query leaves the choice */
  int32_t gf_pos_thresh_hamming; /* Hamming threshold of verification point matches */
  lowehough_parameters_t gf_params; /* geometric-verification parameters */
  int32_t nblayers;          /* layers in use */
  int32_t nblayers_max;      /* layers allocated */
  char **layers;             /* layer names, lower case (owned) */
  bool **belongtolayer;      /* per layer: nbvec_max membership flags (owned) */
  double *text_probs;        /* nbvw word probabilities, or null (owned) */
  int32_t nblists;           /* posting lists allocated, fixed when the lists are laid
                                out; every walk over the lists uses it, whatever later
                                changes query_type, geo_div_x or geo_div_y */
} ivf_t;

/* The candidate descriptor lists handed to geometric verification. */
typedef struct image_desc_list_s {
  int32_t size;
  int32_t alloc_size;
  local_desc_list_t **data;  /* owned; an entry may be null */
} image_desc_list_t;

/* Posting accessors. */
static inline int ivf_elem_id(const ivf_elem_t *e) {
  return (int)((int32_t)(e->word << 11) >> 11);
}
static inline int ivf_elem_scale(const ivf_elem_t *e) { return (int)((e->word >> 21) & 31u); }
/* The stored angle as the signed field reads it: -32..31. */
static inline int ivf_elem_angle(const ivf_elem_t *e) { return (int)((int32_t)e->word >> 26); }
/* The angle bin 0..63. */
static inline int ivf_elem_angle_bin(const ivf_elem_t *e) { return (int)(e->word >> 26); }
/* Live when bit 20 (the id's sign) is clear. */
static inline bool ivf_elem_live(const ivf_elem_t *e) { return (e->word & (1u << 20)) == 0; }
static inline uint32_t ivf_elem_pack(int id, int scale, int angle) {
  return ((uint32_t)id & 0x1FFFFFu) | (((uint32_t)scale & 31u) << 21) |
         (((uint32_t)angle & 63u) << 26);
}
/* Makes the posting a tombstone: the 21 id bits set, scale and angle kept. */
static inline void ivf_elem_kill(ivf_elem_t *e) { e->word |= 0x1FFFFFu; }

/* The number of posting lists allocated (nblists). */
int ivf_nb_lists(const ivf_t *ivf);

/* 1 when the lists are laid out in geo cells, with the grid they follow in
 * *gx and *gy: geo_div_x by geo_div_y while those fields still match the
 * lists allocated, else (nblists / nbvw) by 1. 0 (and a 1 by 1 grid) when
 * there is one list per word. */
int ivf_geo_grid(const ivf_t *ivf, int *gx, int *gy);

/* An empty index with room for maxn slots (maxn >= 0), descriptor directory
 * descpath (created with its "temp" sub-directory when missing), default
 * scoring settings and the layer "primary". */
ivf_t *ivf_new(int nbvw, int maxn, int query_type, int geo_div_x, int geo_div_y,
               const char *descpath);

/* Marks the index deleted (later lock attempts fail) and frees it with all it
 * owns. No other thread may still reach it. Null is allowed. */
void ivf_delete(ivf_t *ivf);

/* Enter as a reader: 1, or 0 when the index is deleted. */
int ivf_lock_ro(ivf_t *ivf);
void ivf_unlock_ro(ivf_t *ivf);
/* Enter as the writer (waits for readers to leave): 1, or 0 when the index
 * is deleted. */
int ivf_lock_rw(ivf_t *ivf);
void ivf_unlock_rw(ivf_t *ivf);

/* Reads the slot's descriptor summary file: a new list (the caller owns it),
 * or null when the slot holds no descriptor or the file cannot be read. */
local_desc_list_t *ivf_get_local_desc_list(ivf_t *ivf, int slot);
/* The same records in one block, without vectors: the array (the caller
 * frees it with free) and their number in *n; null and 0 when the slot holds
 * no descriptor or the file cannot be read. */
local_desc_t *ivf_get_summary_records(ivf_t *ivf, int slot, int *n);
/* Writes the slot's descriptor summary file (mode 0600); a failure is logged
 * at level 3 and leaves no file. */
void ivf_save_local_desc_list(ivf_t *ivf, local_desc_list_t *desc_list, int slot);
/* Writes desc_list as a descriptor summary file at path (mode 0600 whatever
 * the umask): 1, or 0 with a level-3 line and no file left. */
int ivf_write_summary_file(const char *path, const local_desc_list_t *desc_list);
/* Removes the slot's descriptor summary file. */
void ivf_delete_local_desc_list(ivf_t *ivf, int slot);

image_desc_list_t *image_desc_list_new(void);
/* Appends the list pointer (taken over; null allowed, it keeps the place). */
void image_desc_list_append(image_desc_list_t *list, local_desc_list_t *desc_list);
/* Frees the lists and the array; null allowed. */
void image_desc_list_delete(image_desc_list_t *list);

/* Diagnostic dumps on standard output. */
void ivf_print(ivf_t *ivf);
void ivf_display(ivf_t *ivf);

#ifdef __cplusplus
}
#endif

#endif
