/*
 * Reads benchmark settings from a Config2 through the vimo4 settings types, and measures memory in
 * two ways: from the process, as allocator totals and resident set, and from the index, by summing
 * the sizes of its arrays. Nothing is cached, so a caller gets growth by subtracting two readings.
 * MakeScratchDir and RemoveScratchDir form a pair, the second taking the name the first returned.
 */
#include "bench/ivf_bench_service.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ivf_bench {

quelt_config_t* ServiceQueltConfig(const vimo4::Config2& config) {
  quelt_config_t* c = quelt_config_new();
  vimo4::ContextSettings::read(&config).fill(c);
  return c;
}

void ApplyServiceIndexSettings(ivf_t* ivf, const vimo4::Config2& config, int query_type) {
  vimo4::IndexSettings settings = vimo4::IndexSettings::read(&config);
  settings.queryType = query_type;
  vimo4::applyIndexSettings(ivf, settings);
}

int ServiceShortlist(const vimo4::Config2& config) { return vimo4::EngineSettings::read(&config).shortlistSize; }

float ServiceTextFilterVar(const vimo4::Config2& config) {
  return vimo4::SettingsSnapshot::read(&config, false).textFilterVar;
}

size_t HeapInUse() {
  // mallinfo2 counts blocks mapped on their own in hblkhd, not in uordblks, so large arrays would
  // be missed without the sum.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t ResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::atoll(line.c_str() + 6)) * 1024;
  return 0;
}

IndexBytes CountIndexBytes(const ivf_t* ivf) {
  IndexBytes b;
  const int lists = ivf_nb_lists(ivf);
  for (int l = 0; l < lists; l++) {
    b.postings += ivf->nbelems[l];
    b.posting_slots += ivf->segsize[l];
  }
  b.posting_bytes = static_cast<size_t>(b.posting_slots) * sizeof(ivf_elem_t);
  b.list_bytes = static_cast<size_t>(lists) *
                 (sizeof(ivf_elem_t*) + 2 * sizeof(int32_t) + sizeof(float));
  // With 8-byte pointers and one layer this is 4 + 16 + 16 + 8 + 1 = 45 bytes, or 45,000,000 for
  // 1,000,000 slots.
  const size_t per_slot = sizeof(float) + 4 * sizeof(int32_t) + sizeof(char*) * 2 +
                          sizeof(unsigned char*) + static_cast<size_t>(ivf->nblayers) * sizeof(bool);
  b.slot_bytes = static_cast<size_t>(ivf->nbvec_max) * per_slot;
  for (int s = 0; s < ivf->nbvec; s++) {
    if (ivf->ids[s] != nullptr) b.string_bytes += std::strlen(ivf->ids[s]) + 1;
    if (ivf->summaries[s] != nullptr) b.string_bytes += std::strlen(ivf->summaries[s]) + 1;
    if (ivf->md5s[s] != nullptr) b.string_bytes += 16;
  }
  return b;
}

std::string MakeScratchDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void RemoveScratchDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // The error_code overload reports failures without throwing, which matters as destructors call
  // this.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace ivf_bench
