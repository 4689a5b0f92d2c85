// The configuration values the engine works with, read from the
// configuration in one step, with every bound the service puts on
// operator-settable values in one place.
//
// A SettingsSnapshot is one reading of the global_ and kernel_ parameter
// records, taken under one lock of the configuration, so the values of one
// snapshot always come from the same configuration (a "/reload" or "/config"
// meanwhile cannot mix old and new values). Its parts serve the engine's
// users:
//   EngineSettings   the kernels (per task), Core, the batch build and the
//                    score run (thread count, input scaling, shortlist);
//   IndexSettings    the Ivf wrapper (scoring and verification settings);
//   ContextSettings  the Quelt wrapper (the library context's configuration);
//   textFilterVar    the search handlers (default text-filter variance).
// Every value is the one Config2::getParam's typed form gives for its key
// (floats pass through their six-digit text form), so a snapshot and a
// getParam always agree. A loaded configuration document is not
// range-checked; the bounds below keep what would stop or exhaust the
// engine in range, each clamp with one log line.
//
// A null configuration gives each part's fallbacks: the values its user takes
// for a key the configuration does not answer.
#ifndef VIMO_CORE_ENGINE_SETTINGS_H
#define VIMO_CORE_ENGINE_SETTINGS_H

#include <cstdint>
#include <string>

#include "src/quelt/quelt.h"

typedef struct ivf_s ivf_t;

namespace vimo4 {

class Config2;

struct EngineSettings {
  static constexpr int32_t kMaxThreads = 64;
  int32_t nbThreads = 1;      // global_nb_threads, 1 to kMaxThreads
  int32_t inputScale = 1;     // kernel_image_in_scale: 1, 2, 4 or 8 (else 1)
  int32_t inputMaxWidth = 0;  // kernel_image_in_max_width; <= 0: no limit
  int32_t shortlistSize = 10; // kernel_shortlist_size; < 1: empty results

  // A new snapshot's engine part, bounded (log section
  // "vimo4::EngineSettings::read").
  static EngineSettings read(const Config2* config);
};

// The index settings, in the order the Ivf wrapper applies them.
struct IndexSettings {
  int32_t nbvw = 10000;          // kernel_cluster_size_1, 1 to IVF_READ_MAX_WORDS
  int32_t queryType = 1;         // kernel_ivf_query_type (0 plain, 1 WGC, else none)
  int32_t wgcType = 329029;      // kernel_ivf_wgc_type
  int32_t heT = 64;              // kernel_ivf_he_t
  int32_t normType = 2;          // kernel_ivf_norm_type
  float scaleW = 0.06f;          // kernel_ivf_scale_w
  int32_t heW = 3;               // kernel_ivf_he_w
  float heVar = 16.0f;           // kernel_ivf_he_var; a whole number in int32 range
  int32_t geoType = 0;           // kernel_ivf_geo_type; only 0 is known
  int32_t geoDivX = 1;           // kernel_ivf_geo_div_x
  int32_t geoDivY = 1;           // kernel_ivf_geo_div_y
  bool geomEnable = true;        // kernel_geom_enable
  int32_t geomPosThreshHamming = 22;  // kernel_geom_pos_thresh_hamming
  // The Hough cell sizes of the geometric check, finite and positive. The key
  // named for the angle sets the log-scale cell (slot 0) and the key named
  // for the scale the angle cell (slot 1): stored configurations rely on
  // this crossing.
  float geomBinSizeAngle = 1.7917595f;   // kernel_geom_bin_size_angle
  float geomBinSizeScale = 0.17453292f;  // kernel_geom_bin_size_scale
  float geomBinSizeTransX = 80.0f;       // kernel_geom_bin_size_trans_x
  float geomBinSizeTransY = 80.0f;       // kernel_geom_bin_size_trans_y
  float geomPosErrorInAffine = 25.0f;    // kernel_geom_pos_error_in_affine
  float geomDistinctTolerance = 15.0f;   // kernel_geom_distinct_tolerance
  // Read in their float form; whole numbers in int32 range.
  float geomMinMatchBeforeAffine = 3.0f;  // kernel_geom_min_match_before_affine
  float geomMinMatchAfterAffine = 3.0f;   // kernel_geom_min_match_after_affine

  // A new snapshot's index part, bounded (log section
  // "vimo4::Ivf::updateParams").
  static IndexSettings read(const Config2* config);
};

// Copies the settings into the index and recomputes its weight tables and
// norms, in the order the library needs them: query type and tf-idf, WGC
// type, signature threshold and norms, scale weights, signature weights,
// geometric weights, then the geometric check.
void applyIndexSettings(ivf_t* ivf, const IndexSettings& settings);

// The library context's configuration.
struct ContextSettings {
  int32_t nbThreads = 1;            // global_nb_threads (threads of codebook training)
  bool useGpu = false;              // global_use_gpu
  float pyramidScaleFactor = 1.2f;  // kernel_pyramid_scale_factor, used as given
  int32_t pyramidMinSize = 20;      // kernel_pyramid_min_size
  std::string detectorType;         // kernel_detector_type
  float detectorThreshold = 500.0f; // kernel_detector_threshold
  int32_t selectorMaxDesc = -1;     // kernel_selector_max_desc
  int32_t normalisationOri = 2;     // kernel_normalisation_ori
  int32_t normalisationAff = 0;     // kernel_normalisation_aff
  float descriptorScaleOne = 16.0f; // kernel_descriptor_scale_one
  float descriptorT = 0.0002f;      // kernel_descriptor_T
  int32_t clusterType = 0;          // kernel_cluster_type
  int32_t clusterSize1 = 10000;     // kernel_cluster_size_1
  int32_t clusterSize2 = 0;         // kernel_cluster_size_2
  int32_t clusterNbIter = 20;       // kernel_cluster_nb_iter
  int32_t shortlistSize = 10;       // kernel_shortlist_size

  // A new snapshot's context part (nbThreads bounded as in EngineSettings).
  static ContextSettings read(const Config2* config);

  // Fills the library configuration: "harris" and "harris_laplace" select
  // those detectors and any other text the Hessian; normalisation_ori 0 no
  // orientation, 1 a single one, any other value several; normalisation_aff
  // 1 the second-moment shape, any other value none. cuda_device_id and
  // he_proj_nb keep the library's values.
  void fill(quelt_config_t* qc) const;
};

struct SettingsSnapshot {
  EngineSettings engine;
  IndexSettings index;
  ContextSettings context;
  float textFilterVar = 0.8f;  // kernel_text_filter_var

  // Reads every part from one copy of the configuration's records and
  // applies the bounds, logging each clamp under its part's section unless
  // logClamps is false (a reader that needs one value of a part).
  static SettingsSnapshot read(const Config2* config, bool logClamps = true);
};

}  // namespace vimo4

#endif
