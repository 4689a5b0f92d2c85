/*
 * Runs max_iter passes of k-means without an early stop. A pass normalises a copy of the
 * centroids, lets threads assign the points by their dot products with that copy, then rebuilds
 * the centroids in the calling thread as plain means. The first four passes also replace
 * undersized clusters by jittered copies of oversized ones, which take effect in the next pass.
 * The threads only read the points and the unit centroids and write disjoint slices of the
 * assignment array, so they need no lock.
 */
#include "src/tools/kmeans.h"

#include <cblas.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "src/codebook/blas_threads.h"
#include "src/codebook/codebook.h"
#include "src/tools/quelt_log.h"

namespace {

constexpr int DIM = CODEBOOK_DIM;
// Bounds a thread's dot-product buffer to 1024 * k floats, whatever the size of its slice.
constexpr size_t BATCH = 1024;

/* One assignment thread: a slice of the points. Internal to this module (a
 * cluster-assignment record of the same name elsewhere in the program must
 * not clash with it). */
struct assign_clusters_t {
  int n;                     /* points in the slice */
  const float *points;       /* the slice's first point */
  int nc;                    /* number of centroids */
  const float *unitClusters; /* nc unit centroids */
  int *clust_assign;         /* the slice's part of the assignment array */
  pthread_t thread;
  std::atomic<bool> running; /* set by the starter, cleared when done */
};

/* Assigns the points of one slice, batch by batch. */
void *assign_clusters_main(void *argp) {
  assign_clusters_t *arg = (assign_clusters_t *)argp;
  size_t n = arg->n > 0 ? (size_t)arg->n : 0;
  size_t k = (size_t)arg->nc;
  if (n > 0) {
    size_t batch = n < BATCH ? n : BATCH;
    float *dots = (float *)codebook_scratch_alloc(batch * k * sizeof(float), "assign_clusters_main");
    for (size_t start = 0; start < n; start += batch) {
      // The last batch may be short: 2500 points run as 1024, 1024 and 452.
      size_t b = n - start < batch ? n - start : batch;
      // Multiplies b x DIM points by the transposed k x DIM centroids: dots[j * k + c] is point
      // start + j times centroid c. With beta 0 the old contents of dots do not matter.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int)b, (int)k, DIM, 1.0f,
                  arg->points + start * DIM, DIM, arg->unitClusters, DIM, 0.0f, dots, (int)k);
      for (size_t j = 0; j < b; j++) {
        // isamax compares magnitudes, so -0.9 would win over 0.5. An index outside 0..k-1 becomes
        // cluster 0, because the caller uses the value to index the centroids.
        size_t best = cblas_isamax((int)k, dots + j * k, 1);
        arg->clust_assign[start + j] = best < k ? (int)best : 0;
      }
    }
    free(dots);
  }
  arg->running.store(false);
  return NULL;
}

/* One assignment pass of all points over n_threads slices. */
void assign_all(size_t n, const float *points, int k, const float *unit, int *assign,
                int n_threads) {
  assign_clusters_t *args = new assign_clusters_t[n_threads];
  bool *started = new bool[n_threads];
  // The last slice takes the remainder: 10 points over 3 threads give 3, 3 and 4. n_threads must
  // be at least 1, which the caller ensures.
  size_t per = n / (size_t)n_threads;
  for (int t = 0; t < n_threads; t++) {
    size_t first = per * (size_t)t;
    size_t count = t == n_threads - 1 ? n - first : per;
    assign_clusters_t *a = &args[t];
    a->n = (int)count;
    a->points = points + first * DIM;
    a->nc = k;
    a->unitClusters = unit;
    a->clust_assign = assign + first;
    a->running.store(true);
    int err = pthread_create(&a->thread, NULL, assign_clusters_main, a);
    started[t] = err == 0;
    if (!started[t]) {
      printf("pthread_create error %d\n", a->n);
      fflush(stdout);
      /* The slice is assigned here instead, so that no point is left
       * without a cluster. */
      assign_clusters_main(a);
    }
  }
  // Only threads that were really created may be joined. args must live until then, since the
  // threads work on its records.
  for (int t = 0; t < n_threads; t++)
    if (started[t]) pthread_join(args[t].thread, NULL);
  delete[] started;
  delete[] args;
}

/* Replaces too small clusters by noisy copies of too large ones; returns the
 * number of pairs re-seeded. infos are sorted by increasing size. */
int reseed(const cluster_info_t *infos, int k, size_t n, float *centroids) {
  // A quarter of the mean size and twice the mean size: 1000 points in 10 clusters give 25 and
  // 200.
  long long min = (long long)(n / (4 * (size_t)k));
  long long max = (long long)(2 * n / (size_t)k);
  int pairs = 0;
  for (int i = 0, j = k - 1; i < j; i++, j--) {
    const cluster_info_t small = infos[i], large = infos[j];
    // Pairs run from the extremes inwards, the smallest with the largest, and one size out of
    // bounds is enough to re-seed. As the sizes are sorted, once a pair is within both bounds all
    // the inner pairs are too.
    if (!(small.n < min || large.n > max)) break;
    float *dst = centroids + (size_t)small.k * DIM;
    const float *src = centroids + (size_t)large.k * DIM;
    for (int d = 0; d < DIM; d++) {
      // Three 16-bit draws form a 48-bit fraction u in [0, 1[, r3 being the most significant, so
      // each coordinate moves by at most 0.001. The number and order of the rand calls determine
      // the centroids obtained from a given seed.
      double r1 = rand() & 0xffff, r2 = rand() & 0xffff, r3 = rand() & 0xffff;
      double u = r1 / 281474976710656.0 + r2 / 4294967296.0 + r3 / 65536.0;
      dst[d] = (float)((double)src[d] + (2.0 * u - 1.0) * 0.001);
    }
    pairs++;
  }
  return pairs;
}

}  // namespace

// Scales x to unit length and returns true. When the squared norm is below 1e-5 (a length under
// about 0.0032) or is NaN, x is left as it is and the result is false.
bool normalize_128(float *x) {
  blas_single_thread();
  float nn = cblas_sdot(DIM, x, 1, x, 1);
  /* Compared in double: the float nearest 1e-5 lies below it. */
  if (!(nn >= 1e-5)) return false;
  cblas_sscal(DIM, 1.0f / sqrtf(nn), x, 1);
  return true;
}

int cluster_info_compare(const void *a, const void *b) {
  const cluster_info_t *x = (const cluster_info_t *)a, *y = (const cluster_info_t *)b;
  if (x->n != y->n) return x->n < y->n ? -1 : 1;
  // Ties are broken by centroid number, so the sorted order, and with it the re-seeding, does not
  // depend on how qsort treats equal items.
  if (x->k != y->k) return x->k < y->k ? -1 : 1;
  return 0;
}

void kmeans_size_classes(const cluster_info_t *sorted, int k, char *out, int len) {
  /* counts[e]: clusters in the class [b/2, b[ with b = 2^e. */
  int counts[34] = {0};
  for (int i = 0; i < k; i++) {
    unsigned v = sorted[i].n > 0 ? (unsigned)sorted[i].n : 0;
    // e ends as the bit length of v: size 5 gives e = 3, printed as [4,8[, and size 0 gives e = 0,
    // printed as [0,1[.
    int e = 0;
    while (e < 33 && ((unsigned long long)1 << e) <= v) e++;
    counts[e]++;
  }
  int used = 0;
  if (len > 0) out[0] = '\0';
  for (int e = 0; e < 34 && used < len; e++) {
    if (counts[e] == 0) continue;
    long long b = 1LL << e;
    int w = snprintf(out + used, (size_t)(len - used), " [%lld,%lld[:%d", b / 2, b, counts[e]);
    if (w < 0) break;
    // snprintf returns the length it wanted to write, so a cut entry brings used to len or beyond
    // and ends the loop; the text stays terminated.
    used += w;
  }
}

// On success the caller receives two malloc'd arrays to free; on refusal both are null. They
// describe the grouping of the last pass, made before that pass rebuilt the centroids. With
// max_iter below 1 the assignments are all -1, the sizes are 0 and the centroids are the
// normalised starting points.
bool clustering_kmeans_assign(int n, const float *points, int nb_centroids, float *centroids,
                              int max_iter, int **cluster_assign, int **cluster_size,
                              int n_threads) {
  *cluster_assign = NULL;
  *cluster_size = NULL;
  if (nb_centroids < 1 || n < nb_centroids) {
    quelt_log(3, "clustering_kmeans_assign", __FILE__, __LINE__,
              "k-means of %d points into %d centroids refused", n, nb_centroids);
    return false;
  }
  /* More threads than points would only start threads with nothing to do. */
  if (n_threads > n) n_threads = n;
  // Comes after the cap by n, so that zero or negative requests also end up as one thread.
  if (n_threads < 1) n_threads = 1;
  blas_single_thread();
  size_t np = (size_t)n, k = (size_t)nb_centroids;
  int *assign = (int *)malloc(np * sizeof(int));
  int *old = (int *)malloc(np * sizeof(int));
  int *sizes = (int *)calloc(k, sizeof(int));
  cluster_info_t *infos = (cluster_info_t *)malloc(k * sizeof(cluster_info_t));
  if (assign == NULL || old == NULL || sizes == NULL || infos == NULL)
    quelt_log(2, "clustering_kmeans_assign", __FILE__, __LINE__, "Not enough memory !");
  float *unit = (float *)codebook_aligned_alloc(k * DIM * sizeof(float), "clustering_kmeans_assign");
  // The first k points are the starting centroids, so the result depends on the order of the
  // input; n >= k was checked above.
  memcpy(centroids, points, k * DIM * sizeof(float));
  // -1 matches no cluster, so the first pass counts every point as changed.
  for (size_t i = 0; i < np; i++) assign[i] = -1;
  float diff[DIM];

  for (int it = 1; it <= max_iter; it++) {
    quelt_log(5, "clustering_kmeans_assign", __FILE__, __LINE__, "Iteration %d:", it);
    // Normalised in a copy, because the error below is measured against the centroids as they are.
    memcpy(unit, centroids, k * DIM * sizeof(float));
    for (size_t c = 0; c < k; c++) normalize_128(unit + c * DIM);
    memset(sizes, 0, k * sizeof(int));
    memcpy(old, assign, np * sizeof(int));
    assign_all(np, points, nb_centroids, unit, assign, n_threads);

    int delta = 0;
    double err = 0.0;
    for (size_t i = 0; i < np; i++) {
      if (assign[i] != old[i]) delta++;
      memcpy(diff, points + i * DIM, sizeof diff);
      // Uses the centroids from the start of the pass, so this loop must run before they are
      // cleared below.
      cblas_saxpy(DIM, -1.0f, centroids + (size_t)assign[i] * DIM, 1, diff, 1);
      err += cblas_sdot(DIM, diff, 1, diff, 1);
    }
    err = sqrt(err / (128.0 * (double)np));

    memset(centroids, 0, k * DIM * sizeof(float));
    for (size_t i = 0; i < np; i++) {
      cblas_saxpy(DIM, 1.0f, points + i * DIM, 1, centroids + (size_t)assign[i] * DIM, 1);
      sizes[assign[i]]++;
    }
    // An empty cluster is skipped to avoid dividing by zero; its centroid stays all zeros unless
    // re-seeding replaces it.
    for (size_t c = 0; c < k; c++)
      if (sizes[c] > 0) cblas_sscal(DIM, 1.0f / (float)sizes[c], centroids + c * DIM, 1);

    quelt_log(5, "clustering_kmeans_assign", __FILE__, __LINE__, "  Error = %f", err);
    quelt_log(5, "clustering_kmeans_assign", __FILE__, __LINE__, "  Delta = %d points", delta);

    // Refilled in each pass, since the sort moves the records away from their centroid's index.
    for (size_t c = 0; c < k; c++) {
      infos[c].k = (int32_t)c;
      infos[c].n = sizes[c];
    }
    qsort(infos, k, sizeof(cluster_info_t), cluster_info_compare);
    char classes[512];
    kmeans_size_classes(infos, nb_centroids, classes, sizeof classes);
    quelt_log(5, "clustering_kmeans_assign", __FILE__, __LINE__, "  Clusters by size:%s", classes);

    // From the fifth pass on, the centroids are left as plain means.
    if (it <= 4 && k > 1) {
      int pairs = reseed(infos, nb_centroids, np, centroids);
      if (pairs > 0)
        quelt_log(5, "clustering_kmeans_assign", __FILE__, __LINE__,
                  "  %d pairs of clusters where re-assigned", pairs);
    }
  }
  for (size_t c = 0; c < k; c++) normalize_128(centroids + c * DIM);

  free(unit);
  free(infos);
  free(old);
  *cluster_assign = assign;
  *cluster_size = sizes;
  return true;
}

bool clustering_kmeans(int n, const float *points, int nb_centroids, float *centroids,
                       int max_iter, int n_threads) {
  int *assign = NULL, *sizes = NULL;
  bool ok = clustering_kmeans_assign(n, points, nb_centroids, centroids, max_iter, &assign,
                                     &sizes, n_threads);
  // After a refusal both pointers are null, which free accepts.
  free(assign);
  free(sizes);
  return ok;
}
