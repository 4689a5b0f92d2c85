/* Queries of the inverted file and their results.
 *
 * The plain query sums, per image, tf-idf(w)^2 * scale weight * Hamming
 * weight over the matching postings and normalises by the image and query
 * norms. The weak-geometric-consistency (WGC) query restricts the search to
 * layers, spreads the matches over histograms of angle and scale differences
 * and scores each image by the WGC synthesis; its best candidates can be
 * re-scored by geometric verification.
 *
 * Both return a list, possibly empty, that the caller owns and frees with
 * ivf_result_list_delete. Results own copies of their id and summary, taken
 * under the index's read lock. The query list passed in is reordered.
 *
 * Results come by score, highest first, exactly equal scores by ascending
 * slot; only images that scored are selected (ivf_select_best), so a
 * shortlist larger than the index means every image that matched. A query
 * that cannot be answered (norm settings without a self-score, memory
 * exhausted) is refused: a level-3 line and the empty list, never the end
 * of the process. The WGC query's memory follows the postings of its
 * words, not the number of images times histogram bins.
 *
 * The scans pick their members at run time (cpu_members): the processor's
 * popcount and vector synthesis where it has them, giving the reference
 * members' results bit for bit.
 */
#ifndef IVF_QUERY_H
#define IVF_QUERY_H

#include "src/ivf/ivf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ivf_result_s {
  int32_t vimoid;  /* the image's label */
  char *id;        /* copy of the entry's id, or null (owned) */
  char *summary;   /* copy of the entry's summary, or null (owned) */
  float score;
  float dx;        /* 0 */
  float dy;        /* 0 */
} ivf_result_t;

typedef struct ivf_result_list_s {
  int32_t size;
  int32_t alloc_size;
  ivf_result_t **data;     /* owned */
  int32_t is_result_valid; /* 1 */
} ivf_result_list_t;

typedef struct additional_params_s {
  float text_filter_var;  /* text-filter variance for geometric verification */
  char *layers;           /* layer names separated by "|", or null; split in place */
} additional_params_t;

/* A candidate of the WGC query. */
typedef struct score_s {
  int32_t idx;
  float score;
} score_t;

typedef struct __attribute__((packed)) ivf_match_elem_s {
  uint32_t id;
  uint8_t ds;
  uint8_t da;
  uint32_t dx;
  uint32_t dy;
  float score;
} ivf_match_elem_t;

typedef struct ivf_match_s {
  int32_t n;
  int32_t nmax;
  int32_t nbvw;
  ivf_match_elem_t *matchs;
} ivf_match_t;

/* Plain query: at most n results, best first. Query descriptors whose word
 * lies outside the vocabulary are ignored. */
ivf_result_list_t *ivf_query(ivf_t *ivf, local_desc_list_t *desc_list, int n);

/* WGC query: at most n results, best first. use_geom 1 verifies the
 * candidates geometrically, 0 does not, any other value follows gf_enable.
 * additional_params may be null. */
ivf_result_list_t *ivf_query_wgc(ivf_t *ivf, local_desc_list_t *desc_list, int n, int use_geom,
                                 additional_params_t *additional_params);

/* The slots of the k (<= n) best of n scores, best first; -1 for a score of
 * exactly 0. Equal scores come in the reverse of their order after the
 * selection (for k = n: the higher slot first). The caller frees it. */
int *find_k_max(float *val, int n, int k);

/* The selection of the queries: the slots of at most k of the n scores,
 * among those not exactly 0, higher score first and exactly equal scores by
 * ascending slot (NaN ranks below every number); a k above n means all.
 * Writes them to out (room for k entries) and returns their number. Linear
 * in n; only the slots that scored are sorted. */
int ivf_select_best(const float *val, int n, int k, int *out);

/* Orders the list by visual word (signed), equal words keeping their order:
 * the order of a stable sort by word, as local_desc_list_sort_by_vw gives. */
void ivf_sort_by_word(local_desc_list_t *list);

/* A result with copies of id and summary (null allowed). */
ivf_result_t *ivf_result_new(int vimoid, const char *id, const char *summary, float score,
                             float dx, float dy);
/* Frees the result and its strings; null allowed. */
void ivf_result_delete(ivf_result_t *result);
ivf_result_list_t *ivf_result_list_new(void);
/* Appends the result (taken over). */
void ivf_result_list_append(ivf_result_list_t *list, ivf_result_t *result);
/* Frees the results, the array and the list; null allowed. */
void ivf_result_list_delete(ivf_result_list_t *list);

/* Orders candidates by decreasing score, equal scores keeping their order. */
void score_sort(score_t *scores, int score_nb);

#ifdef __cplusplus
}
#endif

#endif
