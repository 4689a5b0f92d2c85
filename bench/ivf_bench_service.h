// Helpers shared by the index benchmarks: the service's settings, taken from
// an instance configuration through the service's own snapshot
// (core/engine_settings), bounds included, and memory probes.
#ifndef VIMO_BENCH_IVF_BENCH_SERVICE_H
#define VIMO_BENCH_IVF_BENCH_SERVICE_H

#include <cstddef>
#include <string>

#include "core/config2.h"
#include "core/engine_settings.h"
#include "src/ivf/ivf.h"
#include "src/quelt/quelt.h"

namespace ivf_bench {

// Query kinds of the service's index: 0 plain, 1 WGC.
constexpr int kQueryPlain = 0;
constexpr int kQueryWgc = 1;

// Most images of the service's index (the wrapper's fixed value).
constexpr int kServiceMaxImages = 1000000;

// A new library configuration filled as the service's Quelt wrapper fills
// it. The caller frees it (quelt_config_delete).
quelt_config_t* ServiceQueltConfig(const vimo4::Config2& config);

// Applies the configuration's index settings as the service's Ivf wrapper
// does when it installs an index, but with the query type given (the
// configuration's default kind answers no query).
void ApplyServiceIndexSettings(ivf_t* ivf, const vimo4::Config2& config, int query_type);

// The configuration's shortlist size and text-filter variance.
int ServiceShortlist(const vimo4::Config2& config);
float ServiceTextFilterVar(const vimo4::Config2& config);

// Heap bytes in use (every arena, mapped blocks included).
size_t HeapInUse();
// Resident set size of the process, bytes (0 when unknown).
size_t ResidentBytes();

// What the index's structures hold, counted from its fields.
struct IndexBytes {
  long long postings = 0;          // postings stored (tombstones included)
  long long posting_slots = 0;     // postings allocated
  size_t posting_bytes = 0;        // posting_slots * sizeof(ivf_elem_t)
  size_t list_bytes = 0;           // per-list arrays (pointers, counts, weights)
  size_t slot_bytes = 0;           // per-slot arrays for nbvec_max slots, layer flags included
  size_t string_bytes = 0;         // ids, summaries and digests of the used slots
  size_t Total() const { return posting_bytes + list_bytes + slot_bytes + string_bytes; }
};
IndexBytes CountIndexBytes(const ivf_t* ivf);

// A new empty directory under the temporary directory ("" on failure), and
// its recursive removal.
std::string MakeScratchDir(const char* prefix);
void RemoveScratchDir(const std::string& dir);

}  // namespace ivf_bench

#endif
