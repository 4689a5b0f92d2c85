#include "tools/cluster.h"

#include <cblas.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "src/codebook/blas_threads.h"

namespace vimo4 {

namespace {

constexpr int32_t kDim = 128;
constexpr int32_t kBlock = 1024;  // points per matrix product

std::atomic<ClusterThreadStart> threadStart{nullptr};

}  // namespace

void setClusterThreadStart(ClusterThreadStart start) { threadStart.store(start); }

void* assign_clusters_main(void* argp) {
  assign_clusters_t* arg = static_cast<assign_clusters_t*>(argp);
  const size_t nc = static_cast<size_t>(arg->nc);
  // nc x 1024 products; nc is an int32, so the size cannot overflow a size_t.
  float* scores = static_cast<float*>(aligned_alloc(16, nc * kBlock * sizeof(float)));
  if (scores == nullptr) {
    arg->ok = false;
  } else {
    while (arg->n > 0) {
      const int32_t m = arg->n < kBlock ? arg->n : kBlock;
      // Column j of scores (nc values) holds the products of point j with
      // every centroid: scores = C^T P, with C and P 128-row column-major.
      cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, arg->nc, m, kDim, 1.0f, arg->unitClusters, kDim,
                  arg->points, kDim, 0.0f, scores, arg->nc);
      for (int32_t j = 0; j < m; j++) {
        const int32_t best = static_cast<int32_t>(cblas_isamax(arg->nc, scores + static_cast<size_t>(j) * nc, 1));
        arg->clust_assign[j] = best;
        std::lock_guard<std::mutex> lock(*arg->mut);
        arg->cluster_size[best]++;
      }
      arg->n -= m;
      arg->points += static_cast<size_t>(m) * kDim;
      arg->clust_assign += m;
    }
    free(scores);
  }
  arg->running.store(false);
  return nullptr;
}

bool assignClusters(int32_t nThreads, int32_t n, const float* points, int32_t nc, const float* unitClusters,
                    int32_t* clust_assign, int32_t* cluster_size) {
  if (points == nullptr || unitClusters == nullptr || clust_assign == nullptr || cluster_size == nullptr ||
      nThreads < 1 || nc < 1 || n < 0)
    return false;
  if (n == 0) return true;
  blas_single_thread();
  ClusterThreadStart start = threadStart.load();
  if (start == nullptr) start = pthread_create;

  std::mutex mut;
  std::unique_ptr<assign_clusters_t[]> workers(new assign_clusters_t[nThreads]);
  std::vector<bool> started(static_cast<size_t>(nThreads), false);
  const int32_t per = n / nThreads;
  bool result = true;
  for (int32_t t = 0; t < nThreads; t++) {
    const int32_t first = per * t;
    assign_clusters_t& w = workers[t];
    w.n = t == nThreads - 1 ? n - first : per;
    w.points = points + static_cast<size_t>(first) * kDim;
    w.nc = nc;
    w.unitClusters = unitClusters;
    w.clust_assign = clust_assign + first;
    w.cluster_size = cluster_size;
    w.mut = &mut;
    w.ok = true;
    w.running.store(true);
    const int err = start(&w.thread, nullptr, assign_clusters_main, &w);
    if (err != 0) {
      printf("pthread_create error %d\n", err);
      fflush(stdout);
      w.running.store(false);
      result = false;
    } else {
      started[static_cast<size_t>(t)] = true;
    }
  }
  // Joining waits for exactly the workers that run; those that failed to
  // start are never waited for.
  for (int32_t t = 0; t < nThreads; t++) {
    if (!started[static_cast<size_t>(t)]) continue;
    pthread_join(workers[t].thread, nullptr);
    if (!workers[t].ok) result = false;
  }
  return result;
}

}  // namespace vimo4
