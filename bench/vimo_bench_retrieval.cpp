// vimo_bench retrieval: end-to-end recognition of transformed photographs.
//
//   vimo_bench retrieval --codebook FILE --refs DIR --queries DIR
//                        [--distractors DIR] [--query plain|wgc] [--verify 0|1]
//                        [--det-threshold T] [--max-width N] [--config FILE]
//
// Indexes every image of REFS and DISTRACTORS, each scaled as the service
// scales an image it indexes or searches (kernel_image_in_scale and
// kernel_image_in_max_width, by the service's own function), with the
// service's extraction settings, then searches each
// query listed in QUERIES/gt.tsv (lines "query-file<TAB>reference-file") and
// ranks the reference among the results. The index is the service's: the
// scoring and verification settings of a fresh instance configuration, its
// shortlist size (results per query) and text-filter variance, with the
// query kind given by --query (default wgc) and verification by --verify
// (default 1; WGC queries only). --det-threshold replaces the service's detector threshold, to
// see how much a query set loses to images with too few points. --max-width
// N sets kernel_image_in_max_width after the configuration file (0: no
// bound, the service's default). --config FILE sets instance parameters before anything else is
// read from them: lines "key = value" with the service's keys (for example
// kernel_detector_threshold), "#" starting a comment; an unknown key or a
// refused value stops the run. After the
// additions the list weights and norms are computed once over the whole
// index, as when an index is loaded.
//
// Output: the misses (queries whose first result is not their reference),
// one line per query kind (the part of the query name after "__"), the
// index's memory, the 64-bit FNV-1a digest of every result list in query
// order (number of results, then each label and score's bits), to compare
// the results of two builds exactly, with the mean processor time of a
// query (query_cpu_ms, the thread's own time), and a last line:
//   queries=N refs=R distractors=D top1=0.xxx map=0.xxx extract_ms=X.X query_ms=Y.Y
// top1: fraction of queries whose first result is their reference; map: mean
// average precision with one relevant entry per query (1/rank when the
// reference is among the results, else 0); extract_ms: mean image-to-visual-
// words time per image (references, distractors and queries; loading and
// resizing excluded); query_ms: mean index query time (extraction excluded).
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/ivf_bench_service.h"
#include "core/config2.h"
#include "core/engine_settings.h"
#include "core/kernel.h"
#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/images/image_io.h"
#include "src/images/image_opts.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_add.h"
#include "src/ivf/ivf_opts.h"
#include "src/ivf/ivf_query.h"
#include "src/quelt/quelt.h"

namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's processor time, milliseconds: on a busy machine it
// counts what the query itself costs.
double ThreadCpuMs() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char kUsage[] =
    "usage: vimo_bench retrieval --codebook FILE --refs DIR --queries DIR [--distractors DIR]\n"
    "                            [--query plain|wgc] [--verify 0|1] [--det-threshold T]\n"
    "                            [--max-width N] [--config FILE]\n";

// Loads a file and scales it as the service scales the images it indexes
// and searches; null when unreadable.
image_t* LoadScaled(const std::string& path, const vimo4::EngineSettings& input) {
  image_t* image = image_load(path.c_str());
  if (image == nullptr) return nullptr;
  image_t* scaled = vimo4::Kernel::scaleInput(image, input.inputScale, input.inputMaxWidth, nullptr,
                                              "vimo_bench retrieval");
  if (scaled != image) image_delete(image);
  return scaled;
}

bool HasImageExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext == "jpg" || ext == "jpeg" || ext == "pgm" || ext == "tif" || ext == "tiff";
}

// The image files of a directory, by name.
std::vector<std::string> ListImages(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] != '.' && HasImageExtension(name)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The query kind: what follows "__" in the name, without the extension.
std::string KindOf(const std::string& query) {
  const size_t sep = query.find("__");
  if (sep == std::string::npos) return "(none)";
  std::string kind = query.substr(sep + 2);
  const size_t dot = kind.rfind('.');
  return dot == std::string::npos ? kind : kind.substr(0, dot);
}

struct GroundTruth {
  std::string query;
  std::string reference;
};

bool ReadGroundTruth(const std::string& path, std::vector<GroundTruth>* out) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      std::fprintf(stderr, "vimo_bench retrieval: %s: line without a tab: %s\n", path.c_str(),
                   line.c_str());
      return false;
    }
    out->push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return true;
}

struct Options {
  const char* codebook = nullptr;
  const char* refs = nullptr;
  const char* queries = nullptr;
  const char* distractors = nullptr;
  const char* query = "wgc";
  const char* verify = "1";
  const char* det_threshold = nullptr;
  const char* max_width = nullptr;
  const char* config = nullptr;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  const std::pair<const char*, const char**> table[] = {
      {"--codebook", &o->codebook}, {"--refs", &o->refs},   {"--queries", &o->queries},
      {"--distractors", &o->distractors}, {"--query", &o->query}, {"--verify", &o->verify},
      {"--det-threshold", &o->det_threshold}, {"--max-width", &o->max_width},
      {"--config", &o->config}};
  for (int i = 0; i < argc; i += 2) {
    bool known = false;
    for (const auto& t : table) {
      if (std::strcmp(argv[i], t.first) != 0) continue;
      if (i + 1 >= argc) return false;
      *t.second = argv[i + 1];
      known = true;
    }
    if (!known) return false;
  }
  return o->codebook != nullptr && o->refs != nullptr && o->queries != nullptr &&
         (std::strcmp(o->query, "plain") == 0 || std::strcmp(o->query, "wgc") == 0) &&
         (std::strcmp(o->verify, "0") == 0 || std::strcmp(o->verify, "1") == 0);
}

// Image to visual words, timed; counts toward the extraction mean.
struct Extractor {
  quelt_t* quelt;
  double total_ms = 0;
  int images = 0;

  local_desc_list_t* Words(image_t* image) {
    quelt_timing_t* t = quelt_timing_new();
    const Clock::time_point start = Clock::now();
    local_desc_list_t* list = quelt_img2vws(quelt, image, t);
    total_ms += MsSince(start);
    images++;
    quelt_timing_delete(t);
    return list;
  }
};

// Adds every image of dir to the index under the id prefix + name; returns
// how many were added (an unreadable image or one without features is
// reported and skipped).
// heap_growth sums the heap growth of the additions alone.
int IndexFolder(const std::string& dir, const std::string& prefix, const vimo4::EngineSettings& input,
                ivf_t* ivf, Extractor* ex,
                long long* descriptors, double* heap_growth) {
  int added = 0;
  for (const std::string& name : ListImages(dir)) {
    image_t* image = LoadScaled(dir + "/" + name, input);
    if (image == nullptr) {
      std::printf("skipped %s/%s: not read\n", dir.c_str(), name.c_str());
      continue;
    }
    local_desc_list_t* list = ex->Words(image);
    const int n = list->size;
    const std::string id = prefix + name;
    const size_t heap_before = ivf_bench::HeapInUse();
    const int slot = ivf_add(ivf, list, -1, id.c_str(), id.c_str(), nullptr, 1);
    *heap_growth += static_cast<double>(ivf_bench::HeapInUse()) - static_cast<double>(heap_before);
    if (slot < 0) {
      std::printf("skipped %s/%s: not indexed (%d descriptors)\n", dir.c_str(), name.c_str(), n);
    } else {
      added++;
      *descriptors += n;
    }
    local_desc_list_delete(list);
    image_delete(image);
  }
  return added;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Applies the "key = value" lines of path to config; false (with a message)
// for an unreadable file, a line without "=", an unknown key or a refused
// value.
bool ApplySettings(const std::string& path, vimo4::Config2* config) {
  std::ifstream f(path);
  if (!f) {
    std::fprintf(stderr, "vimo_bench retrieval: cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  for (int n = 1; std::getline(f, line); n++) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (Trim(line).empty()) continue;
    const size_t eq = line.find('=');
    const std::string key = Trim(line.substr(0, eq)),
                      value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    if (eq == std::string::npos || !config->setParam(key, value)) {
      std::fprintf(stderr, "vimo_bench retrieval: %s:%d: not a setting: %s\n", path.c_str(), n,
                   line.c_str());
      return false;
    }
    std::printf("setting %s = %s\n", key.c_str(), value.c_str());
  }
  return true;
}

struct KindStats {
  int queries = 0;
  int top1 = 0;
  double ap = 0;
  double query_ms = 0;
};

}  // namespace

int Retrieval(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  long max_width = -1;
  if (o.max_width != nullptr) {
    char* end = nullptr;
    max_width = std::strtol(o.max_width, &end, 10);
    if (end == o.max_width || *end != '\0' || max_width < 0 || max_width > 1000000) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::vector<GroundTruth> truth;
  const std::string queries_dir = o.queries;
  if (!ReadGroundTruth(queries_dir + "/gt.tsv", &truth) || truth.empty()) {
    std::fprintf(stderr, "vimo_bench retrieval: no ground truth in %s/gt.tsv\n", o.queries);
    return 1;
  }
  codebook_t* codebook = codebook_read(o.codebook);
  if (codebook == nullptr) {
    std::fprintf(stderr, "vimo_bench retrieval: cannot read the codebook `%s'\n", o.codebook);
    return 1;
  }
  const std::string scratch = ivf_bench::MakeScratchDir("vimo_bench_retrieval_");
  if (scratch.empty()) {
    std::fprintf(stderr, "vimo_bench retrieval: cannot create a scratch directory\n");
    codebook_delete(codebook);
    return 1;
  }

  vimo4::Config2 config(nullptr);
  if (o.config != nullptr && !ApplySettings(o.config, &config)) {
    codebook_delete(codebook);
    ivf_bench::RemoveScratchDir(scratch);
    return 1;
  }
  if (max_width >= 0) config.setParam("kernel_image_in_max_width", static_cast<int32_t>(max_width));
  const vimo4::EngineSettings input = vimo4::EngineSettings::read(&config);
  quelt_config_t* qconfig = ivf_bench::ServiceQueltConfig(config);
  if (o.det_threshold != nullptr) {
    char* end = nullptr;
    const float t = std::strtof(o.det_threshold, &end);
    if (*end != '\0' || !(t >= 0)) {
      std::fputs(kUsage, stderr);
      quelt_config_delete(qconfig);
      codebook_delete(codebook);
      ivf_bench::RemoveScratchDir(scratch);
      return 2;
    }
    qconfig->det_threshold = t;
  }
  quelt_t* quelt = quelt_new(qconfig, codebook);
  const bool wgc = std::strcmp(o.query, "wgc") == 0;
  // The plain query has no geometric verification.
  const int use_geom = wgc && std::strcmp(o.verify, "1") == 0 ? 1 : 0;
  const int query_type = wgc ? ivf_bench::kQueryWgc : ivf_bench::kQueryPlain;
  const int shortlist = ivf_bench::ServiceShortlist(config);
  const vimo4::IndexSettings index = vimo4::IndexSettings::read(&config);

  ivf_t* ivf = ivf_new(codebook->size1, ivf_bench::kServiceMaxImages, query_type, index.geoDivX, index.geoDivY,
                       (scratch + "/descs").c_str());
  ivf_bench::ApplyServiceIndexSettings(ivf, config, query_type);
  std::printf("codebook %s: %d words; query %s, verification %s, %d results per query; detector threshold %g; "
              "input scale %d, width %s\n",
              o.codebook, codebook->size1, o.query, use_geom ? "on" : "off", shortlist,
              static_cast<double>(qconfig->det_threshold),
              input.inputScale,
              input.inputMaxWidth > 0 ? ("at most " + std::to_string(input.inputMaxWidth)).c_str() : "unlimited");

  Extractor ex{quelt};
  long long descriptors = 0;
  double heap_growth = 0;
  const ivf_bench::IndexBytes empty = ivf_bench::CountIndexBytes(ivf);
  const int refs = IndexFolder(o.refs, "", input, ivf, &ex, &descriptors, &heap_growth);
  const int distractors = o.distractors != nullptr
                              ? IndexFolder(o.distractors, "distractor:", input, ivf, &ex, &descriptors, &heap_growth)
                              : 0;
  // The weights and norms of the whole index, as when it is loaded.
  ivf_compute_tfidf(ivf);
  ivf_compute_norms(ivf);
  const ivf_bench::IndexBytes full = ivf_bench::CountIndexBytes(ivf);

  std::map<std::string, KindStats> kinds;
  KindStats all;
  uint64_t digest = 14695981039346656037ull;
  double query_cpu_ms = 0;
  auto digest_add = [&digest](const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) digest = (digest ^ b[i]) * 1099511628211ull;
  };
  for (const GroundTruth& g : truth) {
    KindStats& k = kinds[KindOf(g.query)];
    k.queries++;
    all.queries++;
    image_t* image = LoadScaled(queries_dir + "/" + g.query, input);
    if (image == nullptr) {
      std::printf("miss %s: not read\n", g.query.c_str());
      continue;
    }
    local_desc_list_t* list = ex.Words(image);
    image_delete(image);
    additional_params_t params{ivf_bench::ServiceTextFilterVar(config), nullptr};
    const double cpu_start = ThreadCpuMs();
    const Clock::time_point start = Clock::now();
    ivf_result_list_t* results = wgc ? ivf_query_wgc(ivf, list, shortlist, use_geom, &params)
                                     : ivf_query(ivf, list, shortlist);
    const double ms = MsSince(start);
    query_cpu_ms += ThreadCpuMs() - cpu_start;
    digest_add(&results->size, sizeof results->size);
    for (int r = 0; r < results->size; r++) {
      uint32_t bits;
      std::memcpy(&bits, &results->data[r]->score, sizeof bits);
      digest_add(&results->data[r]->vimoid, sizeof results->data[r]->vimoid);
      digest_add(&bits, sizeof bits);
    }
    k.query_ms += ms;
    all.query_ms += ms;
    int rank = 0;
    for (int r = 0; r < results->size && rank == 0; r++)
      if (results->data[r]->id != nullptr && g.reference == results->data[r]->id) rank = r + 1;
    if (rank == 1) {
      k.top1++;
      all.top1++;
    } else {
      std::printf("miss %s: first %s (%.4g), reference %s%s (%d words, %d results)\n", g.query.c_str(),
                  results->size > 0 && results->data[0]->id != nullptr ? results->data[0]->id : "-",
                  results->size > 0 ? results->data[0]->score : 0.0, rank > 0 ? "at rank " : "not found",
                  rank > 0 ? std::to_string(rank).c_str() : "", list->size, results->size);
    }
    if (rank > 0) {
      k.ap += 1.0 / rank;
      all.ap += 1.0 / rank;
    }
    ivf_result_list_delete(results);
    local_desc_list_delete(list);
  }

  std::printf("%-10s %7s %6s %6s %9s\n", "kind", "queries", "top1", "map", "query_ms");
  for (const auto& [name, k] : kinds)
    std::printf("%-10s %7d %6.3f %6.3f %9.2f\n", name.c_str(), k.queries,
                static_cast<double>(k.top1) / k.queries, k.ap / k.queries, k.query_ms / k.queries);

  const double d = descriptors > 0 ? static_cast<double>(descriptors) : 1.0;
  const int entries = refs + distractors;
  std::printf("index: entries=%d descriptors=%lld postings=%lld allocated=%lld posting_bytes_per_descriptor=%.2f "
              "heap_growth_per_descriptor=%.2f (entries, postings and strings; empty index %.1f MiB)\n",
              entries, descriptors, full.postings, full.posting_slots,
              static_cast<double>(full.posting_bytes) / d,
              heap_growth / d,
              static_cast<double>(empty.Total()) / (1024.0 * 1024.0));

  std::printf("results: lists=%d digest=%016" PRIx64 " query_cpu_ms=%.2f\n", all.queries, digest,
              all.queries > 0 ? query_cpu_ms / all.queries : 0.0);

  const double n = all.queries;
  const double images = ex.images > 0 ? ex.images : 1;
  std::printf("queries=%d refs=%d distractors=%d top1=%.3f map=%.3f extract_ms=%.1f query_ms=%.1f\n",
              all.queries, refs, distractors, all.top1 / n, all.ap / n, ex.total_ms / images,
              all.query_ms / n);

  ivf_delete(ivf);
  quelt_delete(quelt);
  quelt_config_delete(qconfig);
  codebook_delete(codebook);
  ivf_bench::RemoveScratchDir(scratch);
  return 0;
}
