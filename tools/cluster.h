// Threaded assignment of 128-value points to their best unit centroid, with
// per-centroid counts.
#ifndef VIMO_TOOLS_CLUSTER_H
#define VIMO_TOOLS_CLUSTER_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vimo4 {

// One worker's share of an assignment.
struct assign_clusters_t {
  int32_t n;                  // points left to assign
  const float* points;        // the worker's next point (128 floats)
  int32_t nc;                 // number of centroids
  const float* unitClusters;  // nc centroids of 128 floats, one after another
  int32_t* clust_assign;      // where the worker writes its points' centroid numbers
  int32_t* cluster_size;      // nc counters shared by every worker
  pthread_t thread;
  std::mutex* mut;            // guards cluster_size
  std::atomic<bool> running;  // true until the worker finishes
  bool ok;                    // false when the worker could not get its scratch memory
};

// Worker body; argp is an assign_clusters_t.
void* assign_clusters_main(void* argp);

// For every one of the n points (128 floats each, one after another),
// clust_assign[i] = the number of the centroid whose dot product with the
// point is largest in absolute value (the first on ties), and that centroid's
// cluster_size is increased by one (cluster_size is not cleared first). The
// points are split into nThreads consecutive runs, n / nThreads each and the
// rest to the last, one worker thread per run.
//
// False for a null pointer, nThreads < 1 or nc < 1; true at once for n = 0
// (n < 0 is refused). When a worker cannot be started ("pthread_create error
// %d" on standard output) its points stay unassigned, the others are still
// assigned and the answer is false.
bool assignClusters(int32_t nThreads, int32_t n, const float* points, int32_t nc,
                    const float* unitClusters, int32_t* clust_assign, int32_t* cluster_size);

// The function that starts the workers (pthread_create). Tests replace it
// to see what a start failure does; nullptr restores the default.
using ClusterThreadStart = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void setClusterThreadStart(ClusterThreadStart start);

}  // namespace vimo4

#endif
