// Benchmarks of visual-word assignment and codebook training.
//
//   Assign/1000x10000: codebook_assign of 1,000 descriptors against a flat
//     codebook of 10,000 words; the counter sgemm_ms is the time of the one
//     1000 x 10000 x 128 matrix product the assignment contains, measured in
//     the same process, and ratio_to_sgemm the assignment's time over it.
//   Train/<iterations>: codebook_and_he_build of a 10,000-word flat codebook
//     from 500,000 synthetic descriptors on 4 threads with the given number
//     of k-means iterations (10 is the library's default; 1 and 2 give the
//     fixed cost and the cost of one iteration).
// Each benchmark reports the peak resident memory (VmHWM, MiB) reached while
// it ran; the high-water mark is reset before each one.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/codebook/blas_threads.h"
#include "src/codebook/codebook.h"
#include "src/codebook/codebook_assign.h"
#include "src/codebook/codebook_build.h"
#include "src/codebook/he_assign.h"
#include "src/descriptors/local_desc_list.h"
#include "src/tools/quelt_log.h"

namespace {

void reset_peak_memory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double peak_memory_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

std::vector<float> random_rows(size_t rows, bool unit, bool nonneg, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(rows * 128);
  for (size_t r = 0; r < rows; r++) {
    double norm = 0;
    for (int d = 0; d < 128; d++) {
      float x = normal(gen);
      if (nonneg) x = std::fabs(x);
      v[r * 128 + d] = x;
      norm += (double)x * x;
    }
    if (unit)
      for (int d = 0; d < 128; d++) v[r * 128 + d] /= (float)std::sqrt(norm);
  }
  return v;
}

local_desc_list_t* list_of(const std::vector<float>& rows) {
  local_desc_list_t* list = local_desc_list_new();
  for (size_t i = 0; i < rows.size() / 128; i++) {
    local_desc_t* d = local_desc_new(true);
    std::memcpy(d->desc, &rows[i * 128], 512);
    local_desc_list_append(list, d);
  }
  return list;
}

void BM_Assign(benchmark::State& state) {
  const int n = 1000, k = 10000;
  reset_peak_memory();
  codebook_t* cb = codebook_new(0, k, 0);
  std::vector<float> c = random_rows(k, true, false, 1);
  std::memcpy(cb->centroids1, c.data(), c.size() * sizeof(float));
  std::vector<float> x = random_rows(n, false, true, 2);
  local_desc_list_t* list = list_of(x);

  // The best time of the bare matrix product, as the assignment issues it.
  blas_single_thread();
  std::vector<float> dots((size_t)n * k);
  double sgemm_ms = 1e30;
  for (int rep = 0; rep < 10; rep++) {
    auto t0 = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, k, 128, 1.0f, x.data(), 128,
                c.data(), 128, 0.0f, dots.data(), k);
    auto t1 = std::chrono::steady_clock::now();
    sgemm_ms = std::min(sgemm_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double best_ms = 1e30;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    codebook_assign(list, cb);
    auto t1 = std::chrono::steady_clock::now();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
    benchmark::DoNotOptimize(list->data[0]->vw);
  }
  state.counters["sgemm_ms"] = sgemm_ms;
  state.counters["best_assign_ms"] = best_ms;
  state.counters["ratio_to_sgemm"] = best_ms / sgemm_ms;
  state.counters["VmHWM_MiB"] = peak_memory_mib();
  local_desc_list_delete(list);
  codebook_delete(cb);
}
BENCHMARK(BM_Assign)->Name("Assign/1000x10000")->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Train(benchmark::State& state) {
  const int iterations = (int)state.range(0);
  reset_peak_memory();
  local_desc_list_t* list = list_of(random_rows(500000, false, true, 3));
  for (auto _ : state) {
    codebook_t* cb = codebook_new(0, 10000, 0);
    srand(1);
    codebook_and_he_build(cb, list, iterations, 4);
    benchmark::DoNotOptimize(cb->he_medians[0]);
    codebook_delete(cb);
  }
  state.counters["VmHWM_MiB"] = peak_memory_mib();
  local_desc_list_delete(list);
}
BENCHMARK(BM_Train)
    ->Name("Train/500000x10000/4threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
