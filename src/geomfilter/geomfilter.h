/* Geometric verification of the best candidates of a query.
 *
 * For every candidate image, the query's points are matched to the
 * candidate's points that share their visual word and have close Hamming
 * signatures (stage 2). Every match then votes for a similarity transform in
 * a 4-D Hough space (log scale, angle, x and y translation), its vote split
 * over the 16 surrounding cells; the strongest cells are taken in turn, an
 * affine map is fitted to their matches, the matches of the whole image that
 * agree with it are counted, the map and the spread of the agreeing points
 * are checked, and the hypothesis with the most votes is kept (stage 3). The
 * candidate's new score is stage3_votes: the summed scores of that
 * hypothesis's agreeing matches; every other match's score is set to 0.
 *
 * Use, for one query: shortlist_new over the candidates' lists (each sorted
 * by ascending visual word), shortlist_set_query with the query list sorted
 * the same way, shortlist_match_points_vw, shortlist_filter_lowehough, then
 * shortlist_get_imagematch(sl, i)->stage3_votes per candidate, and
 * shortlist_delete. The filter sets the scores of rejected matches to 0, so
 * it is run once per matching. A shortlist belongs to one thread; the
 * descriptor lists are only read, and several shortlists may work at once.
 */
#ifndef GEOMFILTER_H
#define GEOMFILTER_H

#include "src/descriptors/local_desc_list.h"
#include "src/geomfilter/fast_alloc.h"
#include "src/geomfilter/generic_hash_table.h"
#include "src/geomfilter/geometry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A candidate's (or the query's) descriptor list. */
typedef local_desc_list_t imdesc_t;

typedef struct lowehough_parameters_s {
  int use_2aff_model;           /* vote with pairs for an axis-aligned two-scale model */
  /* Cell size: log scale, angle (rad), x, y (px). The service's settings
   * named for the angle and for the scale fill slots 0 and 1 in that order
   * (names crossed; stored configurations rely on it). */
  double bin_sizes[4];
  double bin_sizes_2aff[4];     /* two-scale model: log x-scale, x offset, log y-scale, y offset */
  int max_nbin;                 /* at most this many cells are examined */
  int min_match_before_affine;  /* matches a cell needs to be fitted */
  double pos_error_in_affine;   /* a match agrees when closer than this (px) */
  int min_match_after_affine;   /* least agreeing matches, and distinct points per side */
  double distinct_tolerance;    /* points closer than this squared distance are one */
  int verbose;                  /* trace level on standard output */
  int weight_deformation;       /* weight votes by the map's plausibility (no acceptance test) */
  double sigma_logscale;        /* Gaussian widths of the deformation weight */
  double sigma_logar;
  double sigma_a1;
  double sigma_a12;
  int weight_portrait;          /* fold the principal angle by a quarter turn */
  double min_weight;            /* weights below this become 0 */
  double max_det;               /* |det| must lie within 1/max_det and max_det */
  double min_ar;                /* least ratio of smaller to larger singular value */
  double max_bin_deviation;     /* largest fitted-translation distance to the cell, in cells */
} lowehough_parameters_t;

typedef struct imagematch_s {
  int npt;                     /* points of the candidate */
  int ptofs;                   /* global number of its first point */
  fast_alloc_t *fa_pointmatch; /* the shortlist's match allocator */
  pointmatch_t *ptmatches;     /* its matches, most recently found first */
  int stage1_nmatch;           /* reset to 0 */
  int stage2_nmatch;           /* number of point matches */
  double stage2_votes;         /* sum of their scores */
  int stage3_nmatch;           /* agreeing matches of the best hypothesis, 0 when none */
  double stage3_votes;         /* its votes: the new score, 0 when none */
  double final_votes;          /* reset to 0 */
  double affine[6];            /* the best hypothesis's map */
} imagematch_t;

typedef struct shortlist_s {
  imdesc_t **imdescs;          /* the candidates' lists, borrowed (null counts as empty) */
  int nim;                     /* candidates */
  int npt;                     /* their points in all */
  int d;                       /* descriptor dimension, 128 */
  int *map_pt_to_im;           /* candidate of every point in the global numbering */
  fast_alloc_t *fa_pointmatch; /* holds every point match */
  imdesc_t *query;             /* borrowed, or null */
  imagematch_t *matches;       /* nim entries, owned */
} shortlist_t;

/* One Hough cell: its indices, its accumulated vote and its matches. */
typedef struct hough_bin_s {
  int hi[4];
  float vote;
  int n;                     /* matches stored */
  int na;                    /* slots of matches */
  pointmatch_t *matches[];   /* na slots inline: 8 at creation, doubled when full */
} hough_bin_t;

typedef struct aff_hypothesis_s {
  int n_agree;
  pointmatch_t **agreeing_matches;
  double votes;
  double raw_votes;
  double aff[6];
} aff_hypothesis_t;

/* Decomposition of an affine map used by the deformation weight. */
typedef struct deformation_s {
  double scale;
  double ar;
  double a1;
  double a12;
} deformation_t;

/* The shortlist over nim candidate lists (null lists count as empty). Null
 * when nim < 1 or the candidates have no points at all. */
shortlist_t *shortlist_new(imdesc_t **imdescs, int nim);

/* Clears the matches of a previous query, if any, and sets the query. */
void shortlist_set_query(shortlist_t *sl, local_desc_list_t *query);

/* Stage 2: matches the query's points to every candidate's points of the
 * same visual word whose signatures differ in at most hamming_thresh bits
 * (with probs given and text_filter_var > 0.01, also the text filter); a
 * match scores 1 - h / (hamming_thresh + 1). Does nothing without a query. */
void shortlist_match_points_vw(shortlist_t *sl, int hamming_thresh, float text_filter_var,
                               double *probs);

/* Stage 3 for every candidate in order (stage-3 results cleared first). A
 * null params uses the defaults. */
void shortlist_filter_lowehough(shortlist_t *sl, lowehough_parameters_t *params);

/* Candidate imno's match record. */
imagematch_t *shortlist_get_imagematch(shortlist_t *sl, int imno);

/* Frees the map, the allocator with every match, the match records and the
 * shortlist; the lists are the caller's. Null is accepted. */
void shortlist_delete(shortlist_t *sl);

/* Fills the default parameters. */
void lowehough_parameters_default(lowehough_parameters_t *params);

/* Stage 3 for one candidate whose stage-2 matches are in match->ptmatches
 * (nothing is matched when either list is null). A null params uses the
 * defaults. Bin sizes that are 0 or not finite are
 * read as their defaults. */
void match_lowehough(local_desc_list_t *qimdesc, local_desc_list_t *dbimdesc,
                     imagematch_t *match, lowehough_parameters_t *params);

/* Internal steps, exposed for tests. */

/* Hash of a cell key (four ints): h = h * a + w, a = a * 378551, from
 * h = 0, a = 63689, in 32-bit arithmetic. */
long hash_lh_cell(const void *key);
/* 0 when the two 16-byte keys are equal. */
int cmp_lh_cell(const void *a, const void *b);
/* Splits a vote at cell coordinates h[4] multilinearly over the up to 16
 * surrounding cells of the table (keys: the cells' hi), appending m1 (and m2
 * when given) to every cell that receives a non-zero share. A vote whose
 * coordinates are not finite or whose cells fall outside the int range is
 * dropped. */
void hough_table_insert(hash_table_t *ht, const double *h, double vote, pointmatch_t *m1,
                        pointmatch_t *m2);
/* All cells of the table as a new array (the caller frees it and the
 * cells); the count in *n. */
hough_bin_t **hough_table_to_array(hash_table_t *ht, int *n);
/* qsort comparisons: matches by decreasing score, cells by decreasing vote. */
int cmp_pointmatch(const void *a, const void *b);
int cmp_bins(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
