/* Spherical k-means on rows of 128 floats.
 *
 * Centroids are seeded with the first points; each iteration assigns every
 * point to the unit-length copy of a centroid with the largest absolute dot
 * product (the first on ties), on n_threads threads, batch by batch with one
 * matrix product per 1024 points, then replaces each centroid by the mean of
 * its points (an empty cluster's centroid becomes 0). In iterations 1 to 4
 * clusters that are too small are re-seeded next to clusters that are too
 * large. After the last iteration every centroid is scaled to unit length.
 * Progress is logged at level 5.
 *
 * The assignment threads and their per-thread record are internal to the
 * module. A thread that cannot be started is reported on standard output
 * ("pthread_create error <points of its slice>") and its slice is then
 * assigned on the calling thread, so the result does not depend on it.
 */
#ifndef KMEANS_H
#define KMEANS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One cluster, for ordering clusters by size. */
typedef struct cluster_info_s {
  int32_t k; /* cluster index */
  int32_t n; /* number of points */
} cluster_info_t;

/* Spherical k-means of the n points (rows of 128 floats) into nb_centroids
 * centroids written to centroids (nb_centroids rows), max_iter iterations.
 * *cluster_assign receives a new array of n ints (each point's cluster) and
 * *cluster_size a new array of nb_centroids ints (points per cluster), both
 * freed by the caller with free(). n_threads below 1 counts as 1, above n as
 * n. Returns false, with null outputs and a level-3 line, when there are
 * fewer points than centroids or no centroid. */
bool clustering_kmeans_assign(int n, const float *points, int nb_centroids, float *centroids,
                              int max_iter, int **cluster_assign, int **cluster_size,
                              int n_threads);

/* The same, discarding assignment and sizes. */
bool clustering_kmeans(int n, const float *points, int nb_centroids, float *centroids,
                       int max_iter, int n_threads);

/* Scales the 128 floats at x to unit length. Returns false, leaving x
 * unchanged, when its squared length is below 1e-5 (or not a number). */
bool normalize_128(float *x);

/* qsort comparator of two cluster_info_t: increasing size, then increasing
 * index; -1, 0 or 1. */
int cluster_info_compare(const void *a, const void *b);

/* The text of the size-class log line for clusters sorted by
 * cluster_info_compare: for each non-empty class [b/2, b[ (b = 1, 2, 4, ...)
 * " [b/2,b[:count". Writes at most len bytes (with the final zero) to out. */
void kmeans_size_classes(const cluster_info_t *sorted, int k, char *out, int len);

#ifdef __cplusplus
}
#endif

#endif
