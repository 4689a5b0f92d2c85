/* Geometry of point matches: the least-squares affine fit, the matches that
 * agree with a fitted map, and the count of distinct points.
 *
 * A match pairs point qpt of the query's descriptor list with point dbpt of a
 * candidate's list. An affine map is six doubles a0..a5: a query point (x, y)
 * goes to (a0 x + a1 y + a2, a3 x + a4 y + a5) in the candidate.
 */
#ifndef GEOMETRY_H
#define GEOMETRY_H

#include "src/descriptors/local_desc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One point match, 24 bytes, taken from a unit allocator. */
typedef struct pointmatch_s {
  struct pointmatch_s *next; /* next match of the same candidate */
  float score;               /* in (0, 1] once matched; 0 once rejected */
  int qpt;                   /* index in the query list */
  int dbpt;                  /* index in the candidate's list */
} pointmatch_t;

/* Fits the affine map that takes the query points of the matches pms[0..npm)
 * to their candidate points, by least squares in double precision (at most
 * 2000 evenly spread matches are used). qpts and dbpts are the query's and
 * the candidate's point arrays. Returns 0 and the map in aff; -1 for fewer
 * than 3 matches, a non-finite coordinate, or query points on one line (a
 * singular system, whatever rounding the solver meets); -info when the
 * solver finds the system singular (aff is then not set). */
int estimate_affine_transform(local_desc_t **qpts, local_desc_t **dbpts, pointmatch_t **pms,
                              int npm, double *aff);

/* Walks the match list starting at pm and stores in agreeing_matches, in list
 * order, every match whose query point aff puts strictly closer than thresh
 * to its candidate point. Returns how many it stored (the array must hold
 * the whole list). */
int find_agreeing_matches(local_desc_t **qpts, local_desc_t **dbpts, double *aff,
                          pointmatch_t *pm, double thresh, pointmatch_t **agreeing_matches);

/* The number of distinct points among the query points (use_query != 0) or
 * the candidate points of pms[0..npm), taken in order: a point is new unless
 * it has the index of a point already counted or lies at a squared distance
 * below radius from one. Stops once stopat points are counted; 0 when stopat
 * or npm is below 1. */
int count_distinct_points(local_desc_t **pts, pointmatch_t **pms, int npm, int use_query,
                          int stopat, double radius);

/* 1 when sigma < 0, else exp(-x^2 / sigma^2); with sigma 0 that is 1 at
 * x = 0 and 0 elsewhere. */
double gaussian_weight(double sigma, double x);

#ifdef __cplusplus
}
#endif

#endif
