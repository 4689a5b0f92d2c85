#include "bench/ivf_bench_service.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "src/ivf/ivf_opts.h"

namespace ivf_bench {

namespace {

int IntParam(const vimo4::Config2& config, const char* key, int fallback) {
  int32_t v = fallback;
  return config.getParam(key, v) ? v : fallback;
}

float FloatParam(const vimo4::Config2& config, const char* key, float fallback) {
  float v = fallback;
  return config.getParam(key, v) ? v : fallback;
}

bool BoolParam(const vimo4::Config2& config, const char* key, bool fallback) {
  bool v = fallback;
  return config.getParam(key, v) ? v : fallback;
}

}  // namespace

quelt_config_t* ServiceQueltConfig(const vimo4::Config2& config) {
  quelt_config_t* c = quelt_config_new();
  c->use_gpu = BoolParam(config, "global_use_gpu", false);
  c->pyr_scale_factor = FloatParam(config, "kernel_pyramid_scale_factor", 1.2f);
  c->pyr_min_size = IntParam(config, "kernel_pyramid_min_size", 20);
  std::string det = "hessian";
  config.getParam("kernel_detector_type", det);
  c->det_type = det == "harris"           ? DET_TYPE_HARRIS
                : det == "harris_laplace" ? DET_TYPE_HARRIS_LAPLACE
                                          : DET_TYPE_HESSIAN;
  c->det_threshold = FloatParam(config, "kernel_detector_threshold", 500.0f);
  c->max_desc = IntParam(config, "kernel_selector_max_desc", -1);
  const int ori = IntParam(config, "kernel_normalisation_ori", 2);
  c->norm_ori = ori == 0 ? NORM_ORI_NONE : ori == 1 ? NORM_ORI_SINGLE : NORM_ORI_MULTIPLE;
  c->norm_aff = IntParam(config, "kernel_normalisation_aff", 0) == 1 ? NORM_AFF_SECOND_MOMENT
                                                                     : NORM_AFF_NONE;
  c->desc_scale_one = FloatParam(config, "kernel_descriptor_scale_one", 16.0f);
  c->desc_T = FloatParam(config, "kernel_descriptor_T", 0.0002f);
  c->codebook_type = IntParam(config, "kernel_cluster_type", 0);
  c->codebook_size1 = IntParam(config, "kernel_cluster_size_1", 10000);
  c->codebook_size2 = IntParam(config, "kernel_cluster_size_2", 0);
  c->codebook_iter_nb = IntParam(config, "kernel_cluster_nb_iter", 20);
  return c;
}

void ApplyServiceIndexSettings(ivf_t* ivf, const vimo4::Config2& config, int query_type) {
  ivf->query_type = query_type;
  ivf_compute_tfidf(ivf);
  ivf_set_wgc_type(ivf, IntParam(config, "kernel_ivf_wgc_type", 329029));
  ivf->he_thres = IntParam(config, "kernel_ivf_he_t", 64);
  ivf->norm_type = IntParam(config, "kernel_ivf_norm_type", 2);
  ivf_compute_norms(ivf);
  ivf->scale_w = FloatParam(config, "kernel_ivf_scale_w", 0.06f);
  ivf_compute_scale_weights(ivf);
  ivf->he_dist_w = IntParam(config, "kernel_ivf_he_w", 3);
  ivf->he_dist_var = static_cast<int>(FloatParam(config, "kernel_ivf_he_var", 16.0f));
  ivf_compute_he_weights(ivf);
  ivf->geo_type = IntParam(config, "kernel_ivf_geo_type", 0);
  ivf->geo_div_x = IntParam(config, "kernel_ivf_geo_div_x", 1);
  ivf->geo_div_y = IntParam(config, "kernel_ivf_geo_div_y", 1);
  ivf_compute_geo_weights(ivf);
  ivf->gf_enable = BoolParam(config, "kernel_geom_enable", true);
  ivf->gf_pos_thresh_hamming = IntParam(config, "kernel_geom_pos_thresh_hamming", 22);
  // The angle key fills cell slot 0 and the scale key slot 1, as stored
  // configurations expect.
  ivf->gf_params.bin_sizes[0] = FloatParam(config, "kernel_geom_bin_size_angle", 1.7917595f);
  ivf->gf_params.bin_sizes[1] = FloatParam(config, "kernel_geom_bin_size_scale", 0.17453292f);
  ivf->gf_params.bin_sizes[2] = FloatParam(config, "kernel_geom_bin_size_trans_x", 80.0f);
  ivf->gf_params.bin_sizes[3] = FloatParam(config, "kernel_geom_bin_size_trans_y", 80.0f);
  ivf->gf_params.pos_error_in_affine = FloatParam(config, "kernel_geom_pos_error_in_affine", 25.0f);
  ivf->gf_params.distinct_tolerance = FloatParam(config, "kernel_geom_distinct_tolerance", 15.0f);
  ivf->gf_params.min_match_before_affine =
      static_cast<int>(FloatParam(config, "kernel_geom_min_match_before_affine", 3.0f));
  ivf->gf_params.min_match_after_affine =
      static_cast<int>(FloatParam(config, "kernel_geom_min_match_after_affine", 3.0f));
}

int ServiceShortlist(const vimo4::Config2& config) {
  return IntParam(config, "kernel_shortlist_size", 10);
}

float ServiceTextFilterVar(const vimo4::Config2& config) {
  return FloatParam(config, "kernel_text_filter_var", 0.8f);
}

size_t HeapInUse() {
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
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void RemoveScratchDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace ivf_bench
