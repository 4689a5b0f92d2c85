// Benchmarks of the inverted file on a synthetic index of 10 million postings.
//
// The index: 20,000 entries of 500 descriptors each, with random visual
// words among 10,000 (the service's default vocabulary size), random 64-bit
// signatures, positions in a 1024 x 768 image, scales 1 to 1.2^20 and angles;
// added one by one with ivf_add under the service's default scoring and
// verification settings, then the list weights and norms computed once over
// the whole index, as when it is loaded. Summary files go to a scratch
// directory that is removed at exit.
//
//   Build: the whole construction, run once. Counters:
//     heap_B_per_posting     heap growth while adding (postings, per-entry
//                            strings and the slots' summary) / postings;
//     struct_B_per_posting   allocated posting bytes (capacity, growth slack
//                            included) / postings, counted from the lists;
//     rss_B_per_posting      resident-set growth while adding / postings
//                            (meaningful for the first build of a process
//                            only: later builds reuse freed memory);
//     slot_B_per_entry       per-slot arrays per allocated slot (the service
//                            allocates 1,000,000 slots up front);
//     empty_index_MiB        the index before the first entry.
//   Query/plain, Query/wgc, Query/wgc_verify: one query of 1,000 descriptors
//     (the 500 of one entry, unchanged, and 500 random ones) against that
//     index on one thread, the service's shortlist size; the counter
//     found_first is 1 when the copied entry comes first, and the label ends
//     with the FNV-1a digest of the result list (labels and score bits in
//     order), to compare results across builds exactly.
//   TopK/matches/k/old: the selection of the k best of 1,000,000 slot
//     scores of which only `matches` are not 0 (with ties): old = 1 the
//     library's quickselect find_k_max, old = 0 the queries' selection among
//     the scored slots (ivf_select_best). Both in the same run.
//   WgcMemory/kind: a WGC query of 200 random descriptors against an index
//     of 1,000,000 entries of 8 postings each (a Hamming threshold of 64, so
//     that every posting of a query word matches), histogram kind 5 (the
//     service's default) or 6. Counters: peak_heap_MiB, the most C++ heap
//     bytes in use during the query above those in use before it (counted
//     by this program's operator new); slots_matched; and, for comparison,
//     what one histogram per slot costs: hist_reserve_MiB = entries x bins
//     floats (what was reserved at every query before), hist_touched_MiB =
//     matched slots x bins floats (what such rows then fill); the label ends
//     with the result digest.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <new>
#include <string>
#include <vector>

#include "bench/ivf_bench_service.h"
#include "core/config2.h"
#include "src/descriptors/local_desc_list.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_add.h"
#include "src/ivf/ivf_opts.h"
#include "src/ivf/ivf_query.h"
#include "src/tools/quelt_log.h"

namespace {

// C++ heap bytes in use and their peak, counted by the operator new below.
std::atomic<size_t> g_heap_now{0}, g_heap_peak{0};

void* CountedNew(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = g_heap_now += malloc_usable_size(p);
  size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void CountedDelete(void* p) {
  if (p == nullptr) return;
  g_heap_now -= malloc_usable_size(p);
  free(p);
}

}  // namespace

void* operator new(size_t n) { return CountedNew(n); }
void* operator new[](size_t n) { return CountedNew(n); }
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t) noexcept { CountedDelete(p); }

namespace {

// The FNV-1a hash of a result list: every label and score's bits in order.
std::string ResultDigest(const ivf_result_list_t* r) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (int i = 0; i < r->size; i++) {
    uint32_t bits;
    std::memcpy(&bits, &r->data[i]->score, sizeof bits);
    const int32_t label = r->data[i]->vimoid;
    add(&label, sizeof label);
    add(&bits, sizeof bits);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "results=%d digest=%016" PRIx64, r->size, h);
  return buf;
}

constexpr int kWords = 10000;
constexpr int kEntries = 20000;
constexpr int kDescriptorsPerEntry = 500;
constexpr int kRandomQueryDescriptors = 500;
constexpr int kCopiedEntry = 12345;
constexpr int kImageW = 1024;
constexpr int kImageH = 768;

local_desc_t* RandomDescriptor(std::mt19937_64& gen) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  local_desc_t* d = local_desc_new(false);
  d->image_w = kImageW;
  d->image_h = kImageH;
  d->x = unit(gen) * kImageW;
  d->y = unit(gen) * kImageH;
  d->scale = std::pow(1.2f, unit(gen) * 20.0f);
  d->angle = (unit(gen) * 2.0f - 1.0f) * static_cast<float>(M_PI);
  d->cornerness = unit(gen) * 1000.0f;
  d->vw = static_cast<int32_t>(gen() % kWords);
  d->binsign = gen();
  return d;
}

struct SyntheticIndex {
  std::string scratch;
  vimo4::Config2 config{nullptr};
  ivf_t* ivf = nullptr;
  local_desc_list_t* query = nullptr;  // the copied entry's descriptors, then random ones
  double build_s = 0;
  double heap_per_posting = 0, struct_per_posting = 0, rss_per_posting = 0;
  double slot_per_entry = 0, empty_mib = 0;
  long long postings = 0;

  SyntheticIndex() {
    scratch = ivf_bench::MakeScratchDir("ivf_bench_");
    std::mt19937_64 gen(20261217);
    const auto start = std::chrono::steady_clock::now();
    ivf = ivf_new(kWords, ivf_bench::kServiceMaxImages, ivf_bench::kQueryWgc, 1, 1,
                  (scratch + "/descs").c_str());
    ivf_bench::ApplyServiceIndexSettings(ivf, config, ivf_bench::kQueryWgc);
    const ivf_bench::IndexBytes empty = ivf_bench::CountIndexBytes(ivf);
    const size_t heap0 = ivf_bench::HeapInUse();
    const size_t rss0 = ivf_bench::ResidentBytes();
    query = local_desc_list_new();
    for (int e = 0; e < kEntries; e++) {
      local_desc_list_t* list = local_desc_list_new();
      for (int i = 0; i < kDescriptorsPerEntry; i++) local_desc_list_append(list, RandomDescriptor(gen));
      if (e == kCopiedEntry)
        for (int i = 0; i < list->size; i++) local_desc_list_append(query, local_desc_copy(list->data[i], false));
      const std::string id = "synthetic-" + std::to_string(e);
      ivf_add(ivf, list, -1, id.c_str(), "synthetic entry", nullptr, 1);
      local_desc_list_delete(list);
    }
    ivf_compute_tfidf(ivf);
    ivf_compute_norms(ivf);
    const size_t heap1 = ivf_bench::HeapInUse();
    const size_t rss1 = ivf_bench::ResidentBytes();
    build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < kRandomQueryDescriptors; i++) local_desc_list_append(query, RandomDescriptor(gen));

    const ivf_bench::IndexBytes full = ivf_bench::CountIndexBytes(ivf);
    postings = full.postings;
    const double p = static_cast<double>(postings);
    heap_per_posting = static_cast<double>(heap1 - heap0) / p;
    struct_per_posting = static_cast<double>(full.posting_bytes) / p;
    rss_per_posting = (static_cast<double>(rss1) - static_cast<double>(rss0)) / p;
    slot_per_entry = static_cast<double>(full.slot_bytes) / ivf->nbvec_max;
    empty_mib = static_cast<double>(empty.Total()) / (1024.0 * 1024.0);
  }

  ~SyntheticIndex() {
    local_desc_list_delete(query);
    ivf_delete(ivf);
    ivf_bench::RemoveScratchDir(scratch);
  }
};

std::unique_ptr<SyntheticIndex> g_index;

SyntheticIndex& Index() {
  if (!g_index) g_index = std::make_unique<SyntheticIndex>();
  return *g_index;
}

void Build(benchmark::State& state) {
  for (auto _ : state) {
    g_index.reset();
    Index();
  }
  SyntheticIndex& s = Index();
  state.counters["postings"] = static_cast<double>(s.postings);
  state.counters["build_s"] = s.build_s;
  state.counters["heap_B_per_posting"] = s.heap_per_posting;
  state.counters["struct_B_per_posting"] = s.struct_per_posting;
  state.counters["rss_B_per_posting"] = s.rss_per_posting;
  state.counters["slot_B_per_entry"] = s.slot_per_entry;
  state.counters["empty_index_MiB"] = s.empty_mib;
}
BENCHMARK(Build)->Iterations(1)->Unit(benchmark::kSecond);

// Arg: 0 plain, 1 WGC, 2 WGC with verification.
void Query(benchmark::State& state) {
  SyntheticIndex& s = Index();
  const int kind = static_cast<int>(state.range(0));
  const int shortlist = ivf_bench::ServiceShortlist(s.config);
  local_desc_list_t* q = local_desc_list_copy(s.query, false);
  double found = 0;
  std::string digest;
  for (auto _ : state) {
    additional_params_t params{ivf_bench::ServiceTextFilterVar(s.config), nullptr};
    ivf_result_list_t* r = kind == 0 ? ivf_query(s.ivf, q, shortlist)
                                     : ivf_query_wgc(s.ivf, q, shortlist, kind == 2 ? 1 : 0, &params);
    found = r->size > 0 && r->data[0]->vimoid == kCopiedEntry ? 1 : 0;
    digest = ResultDigest(r);
    ivf_result_list_delete(r);
  }
  local_desc_list_delete(q);
  state.counters["found_first"] = found;
  state.SetLabel(std::string(kind == 0 ? "plain " : kind == 1 ? "wgc " : "wgc_verify ") + digest);
}
BENCHMARK(Query)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Args: scores not 0, k, 1 for the old selection.
void TopK(benchmark::State& state) {
  const int n = 1000000;
  const int matches = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const bool old = state.range(2) != 0;
  std::vector<float> v(n, 0.0f);
  std::mt19937 gen(7);
  for (int i = 0; i < matches; i++) v[gen() % n] = static_cast<float>(1 + gen() % 100);
  std::vector<int> out(k);
  for (auto _ : state) {
    if (old) {
      int* sel = find_k_max(v.data(), n, k);
      benchmark::DoNotOptimize(sel[0]);
      free(sel);
    } else {
      benchmark::DoNotOptimize(ivf_select_best(v.data(), n, k, out.data()));
    }
  }
  state.SetLabel(old ? "old find_k_max" : "new select among scored");
}
BENCHMARK(TopK)
    ->ArgsProduct({{50, 10000}, {10, 1000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// An index of 1,000,000 entries of 8 postings each, filled field by field.
struct SparseIndex {
  static constexpr int kEntries = 1000000, kPerEntry = 8;
  std::string scratch;
  vimo4::Config2 config{nullptr};
  ivf_t* ivf = nullptr;
  local_desc_list_t* query = nullptr;

  SparseIndex() {
    scratch = ivf_bench::MakeScratchDir("ivf_bench_sparse_");
    std::mt19937_64 gen(99);
    ivf = ivf_new(kWords, kEntries, ivf_bench::kQueryWgc, 1, 1, (scratch + "/descs").c_str());
    std::vector<std::vector<ivf_elem_t>> lists(kWords);
    for (int s = 0; s < kEntries; s++) {
      ivf->labels[s] = s;
      ivf->nbdesc[s] = kPerEntry;
      ivf->geo_image_w[s] = kImageW;
      ivf->geo_image_h[s] = kImageH;
      ivf->belongtolayer[0][s] = true;
      for (int i = 0; i < kPerEntry; i++) {
        ivf_elem_t e;
        e.word = ivf_elem_pack(s, static_cast<int>(gen() % 32), static_cast<int>(gen() % 64));
        e.binsign = gen();
        lists[gen() % kWords].push_back(e);
      }
    }
    ivf->nbvec = ivf->nbvec_real = kEntries;
    for (int w = 0; w < kWords; w++) {
      ivf->elems[w] = static_cast<ivf_elem_t*>(malloc((lists[w].size() + 1) * sizeof(ivf_elem_t)));
      std::copy(lists[w].begin(), lists[w].end(), ivf->elems[w]);
      ivf->nbelems[w] = static_cast<int32_t>(lists[w].size());
      ivf->segsize[w] = ivf->nbelems[w] + 1;
    }
    ivf_bench::ApplyServiceIndexSettings(ivf, config, ivf_bench::kQueryWgc);
    ivf->he_thres = 64;
    query = local_desc_list_new();
    for (int i = 0; i < 200; i++) local_desc_list_append(query, RandomDescriptor(gen));
  }
  ~SparseIndex() {
    local_desc_list_delete(query);
    ivf_delete(ivf);
    ivf_bench::RemoveScratchDir(scratch);
  }
};

// Arg: the histogram kind, 5 or 6.
void WgcMemory(benchmark::State& state) {
  // Built once, and destroyed at exit with its scratch directory.
  static const std::unique_ptr<SparseIndex> index = std::make_unique<SparseIndex>();
  ivf_t* ivf = index->ivf;
  const int kind = static_cast<int>(state.range(0));
  ivf_set_wgc_type(ivf, kind == 6 ? 0x030306 : 329029);
  const int bins = kind == 6 ? IVF_WGC_BINS_JOINT : IVF_WGC_BINS_SEPARATE;
  std::vector<bool> seen(SparseIndex::kEntries, false);
  long long matched = 0;
  for (int i = 0; i < index->query->size; i++) {
    int w = index->query->data[i]->vw;
    for (int j = 0; j < ivf->nbelems[w]; j++) {
      int id = ivf_elem_id(&ivf->elems[w][j]);
      if (!seen[id]) matched++, seen[id] = true;
    }
  }
  local_desc_list_t* q = local_desc_list_copy(index->query, false);
  size_t peak = 0;
  std::string digest;
  for (auto _ : state) {
    size_t before = g_heap_now.load();
    g_heap_peak = before;
    ivf_result_list_t* r = ivf_query_wgc(ivf, q, 10, 0, nullptr);
    peak = std::max(peak, g_heap_peak.load() - before);
    digest = ResultDigest(r);
    ivf_result_list_delete(r);
  }
  local_desc_list_delete(q);
  const double mib = 1024.0 * 1024.0;
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / mib;
  state.counters["slots_matched"] = static_cast<double>(matched);
  state.counters["hist_reserve_MiB"] = 4.0 * bins * SparseIndex::kEntries / mib;
  state.counters["hist_touched_MiB"] = 4.0 * bins * static_cast<double>(matched) / mib;
  state.SetLabel(std::string(kind == 6 ? "joint histogram " : "separate histograms ") + digest);
}
BENCHMARK(WgcMemory)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_index.reset();
  return 0;
}
