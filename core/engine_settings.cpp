/*
 * Turns the configuration records into plain settings structs and hands them to the index and to
 * the quelt configuration. Each read() copies the records once, converts them with engineOf,
 * indexOf or contextOf, and then passes the engine and index parts through bound(), which replaces
 * values outside their range. applyIndexSettings and ContextSettings::fill are the last step,
 * writing the finished structs into the library's own. The conversions themselves check nothing,
 * so a struct taken straight from them is not yet bounded.
 */
#include "core/engine_settings.h"

#include <cmath>

#include "core/config2.h"
#include "core/config_keys.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_opts.h"
#include "src/ivf/ivf_read.h"
#include "tools/log.h"

namespace vimo4 {

namespace {

const char* const kEngineSection = "vimo4::EngineSettings::read";
const char* const kIndexSection = "vimo4::Ivf::updateParams";

using config_keys::paramFloat;
using Global = Config2::VimoConfigGlobal;
using Kernel = Config2::VimoConfigKernel;

// ------------------------------------------------------------ reading

// Every field is taken from its record as getParam's typed form gives it.

EngineSettings engineOf(const Global& g, const Kernel& k) {
  // Raw copy of the stored values; bound(EngineSettings&) has to follow before they are used.
  EngineSettings s;
  s.nbThreads = g.nbThreads;
  s.inputScale = k.imageInScale;
  s.inputMaxWidth = k.imageInMaxWidth;
  s.shortlistSize = k.shortlistSize;
  return s;
}

IndexSettings indexOf(const Kernel& k) {
  IndexSettings s;
  s.nbvw = k.clusterSize1;
  s.queryType = k.ivfQueryType;
  s.wgcType = k.ivfWgcType;
  s.heT = k.ivfHeT;
  s.normType = k.ivfNormType;
  // paramFloat keeps six significant digits, so the setting equals what getParam reports. Example:
  // a stored 0.12345678 becomes 0.123457.
  s.scaleW = paramFloat(k.ivfScaleW);
  s.heW = k.ivfHeW;
  s.heVar = paramFloat(k.ivfHeVar);
  s.geoType = k.ivfGeoType;
  s.geoDivX = k.ivfGeoDivX;
  s.geoDivY = k.ivfGeoDivY;
  s.geomEnable = k.geomEnable;
  s.geomPosThreshHamming = k.geomPosThreshHamming;
  s.geomBinSizeAngle = paramFloat(k.geomBinSizeAngle);
  s.geomBinSizeScale = paramFloat(k.geomBinSizeScale);
  s.geomBinSizeTransX = paramFloat(k.geomBinSizeTransX);
  s.geomBinSizeTransY = paramFloat(k.geomBinSizeTransY);
  s.geomPosErrorInAffine = paramFloat(k.geomPosErrorInAffine);
  s.geomDistinctTolerance = paramFloat(k.geomDistinctTolerance);
  // Int keys read in their float form.
  s.geomMinMatchBeforeAffine = static_cast<float>(k.geomMinMatchBeforeAffine);
  // Kept as a float like its neighbour above; wholeNumber later checks both, and
  // applyIndexSettings casts them back to int32. A float holds integers exactly only up to
  // 16777216, so larger counts may be rounded on the way.
  s.geomMinMatchAfterAffine = static_cast<float>(k.geomMinMatchAfterAffine);
  return s;
}

ContextSettings contextOf(const Global& g, const Kernel& k) {
  ContextSettings s;
  // A placeholder: this is the unbounded count, and both callers overwrite it with the engine's
  // bounded one.
  s.nbThreads = g.nbThreads;
  s.useGpu = g.useGpu;
  s.pyramidScaleFactor = paramFloat(k.pyramidScaleFactor);
  s.pyramidMinSize = k.pyramidMinSize;
  s.detectorType = k.detectorType;
  s.detectorThreshold = paramFloat(k.detectorThreshold);
  s.selectorMaxDesc = k.selectorMaxDesc;
  s.normalisationOri = k.normalisationOri;
  s.normalisationAff = k.normalisationAff;
  s.descriptorScaleOne = paramFloat(k.descriptorScaleOne);
  s.descriptorT = paramFloat(k.descriptorT);
  s.clusterType = k.clusterType;
  s.clusterSize1 = k.clusterSize1;
  s.clusterSize2 = k.clusterSize2;
  s.clusterNbIter = k.clusterNbIter;
  s.shortlistSize = k.shortlistSize;
  return s;
}

// One copy of the records: every part of a snapshot comes from it.
struct Records {
  Global global;
  Kernel kernel;
  // Both records come from one call, and the settings are then built from this copy, so a later
  // change to the configuration cannot reach a struct half built.
  explicit Records(const Config2& config) { config.getParamRecords(global, kernel); }
};

// ------------------------------------------------------------ the bounds

// Logs only when asked; the value is bounded either way.
struct Clamp {
  // False lets a caller read a snapshot without writing the clamp messages again. The call
  // operator takes the line from its caller, so a message points at the check that fired and not
  // at this struct.
  bool log;
  template <class... A>
  void operator()(int level, const char* section, int line, const char* format, A... args) const {
    if (log) vimo4_log(level, section, __FILE__, line, format, args...);
  }
};

// The library's own cell sizes of the geometric check, slot by slot.
const float kBinSizeDefaults[4] = {1.7917595f, 0.17453292f, 80.0f, 80.0f};

// A float setting the index stores as an integer: a value that is not a
// number or lies outside the int32 range gives fallback; any other is
// truncated toward zero.
float wholeNumber(float value, int32_t fallback, const char* key, const Clamp& clamp) {
  // The upper test is >= 2147483648 because a float cannot hold 2147483647; the largest float
  // below the limit is 2147483520. The lower limit itself is a valid int32 and passes. Casting a
  // value that fails this test would be undefined behaviour, so the test must stay ahead of the
  // cast.
  if (!std::isfinite(value) || value >= 2147483648.0f || value < -2147483648.0f) {
    clamp(4, kIndexSection, __LINE__, "%s out of range, %d is used", key, fallback);
    return static_cast<float>(fallback);
  }
  // Truncates toward zero and returns to float: 16.9 gives 16 and -2.7 gives -2. The cast in
  // applyIndexSettings then loses nothing.
  return static_cast<float>(static_cast<int32_t>(value));
}

// A geometric-check cell size: zero, negative or not a number would put
// every vote in one cell or at infinity; the library default is used then.
float binSize(float value, int slot, const char* key, const Clamp& clamp) {
  // NaN and both infinities fail isfinite, so they take the default along with zero and negative
  // sizes.
  if (std::isfinite(value) && value > 0) return value;
  clamp(4, kIndexSection, __LINE__, "%s %g not valid, %g is used", key, static_cast<double>(value),
        static_cast<double>(kBinSizeDefaults[slot]));
  return kBinSizeDefaults[slot];
}

void bound(EngineSettings& s, const Clamp& clamp) {
  // At least one thread is needed, since Core creates this many kernels and a task can only run on
  // a kernel. Example: 0 or -4 becomes 1.
  if (s.nbThreads < 1) {
    clamp(4, kEngineSection, __LINE__, "global_nb_threads %d is below 1, 1 is used", s.nbThreads);
    s.nbThreads = 1;
  }
  if (s.nbThreads > EngineSettings::kMaxThreads) {
    clamp(4, kEngineSection, __LINE__, "global_nb_threads %d is above %d, %d is used", s.nbThreads,
          EngineSettings::kMaxThreads, EngineSettings::kMaxThreads);
    s.nbThreads = EngineSettings::kMaxThreads;
  }
  // setParam already limits this key to the same four values, but a value loaded from the document
  // is stored unchecked, so it is tested again here. Example: 3 becomes 1.
  if (s.inputScale != 1 && s.inputScale != 2 && s.inputScale != 4 && s.inputScale != 8) {
    clamp(3, kEngineSection, __LINE__, "Input scale not valid ! (%d, 1 is used)", s.inputScale);
    s.inputScale = 1;
  }
  // Changed without a log line, unlike the other bounds: -1 becomes 0.
  if (s.inputMaxWidth < 0) s.inputMaxWidth = 0;
  // Not changed: the index answers such searches with an empty list.
  if (s.shortlistSize < 1)
    clamp(4, kEngineSection, __LINE__, "kernel_shortlist_size %d is below 1: searches answer no result",
          s.shortlistSize);
}

void bound(IndexSettings& s, const Clamp& clamp) {
  if (s.nbvw < 1 || s.nbvw > IVF_READ_MAX_WORDS) {
    // Goes to the nearer limit: 0 or -5 becomes 1, and anything above IVF_READ_MAX_WORDS becomes
    // that maximum.
    const int32_t bounded = s.nbvw < 1 ? 1 : IVF_READ_MAX_WORDS;
    clamp(4, kIndexSection, __LINE__, "kernel_cluster_size_1 %d out of range, %d is used", s.nbvw, bounded);
    s.nbvw = bounded;
  }
  // 0 is the one value let through, so the index gets geo_type 0 whatever the key says.
  if (s.geoType != 0) {
    clamp(4, kIndexSection, __LINE__, "kernel_ivf_geo_type %d not valid, 0 is used", s.geoType);
    s.geoType = 0;
  }
  // The slot numbers 0 to 3 follow the order of gf_params.bin_sizes in applyIndexSettings; change
  // both together.
  s.geomBinSizeAngle = binSize(s.geomBinSizeAngle, 0, "kernel_geom_bin_size_angle", clamp);
  s.geomBinSizeScale = binSize(s.geomBinSizeScale, 1, "kernel_geom_bin_size_scale", clamp);
  s.geomBinSizeTransX = binSize(s.geomBinSizeTransX, 2, "kernel_geom_bin_size_trans_x", clamp);
  s.geomBinSizeTransY = binSize(s.geomBinSizeTransY, 3, "kernel_geom_bin_size_trans_y", clamp);
  // These three become integers in the index. Example: a kernel_ivf_he_var of 20.7 is used as 20,
  // while NaN is replaced by 16.
  s.heVar = wholeNumber(s.heVar, 16, "kernel_ivf_he_var", clamp);
  s.geomMinMatchBeforeAffine =
      wholeNumber(s.geomMinMatchBeforeAffine, 3, "kernel_geom_min_match_before_affine", clamp);
  s.geomMinMatchAfterAffine =
      wholeNumber(s.geomMinMatchAfterAffine, 3, "kernel_geom_min_match_after_affine", clamp);
}

}  // namespace

EngineSettings EngineSettings::read(const Config2* config) {
  EngineSettings s;
  // Without a configuration the struct's own initial values are returned, and bound() is not
  // applied to them.
  if (config == nullptr) return s;
  const Records r(*config);
  s = engineOf(r.global, r.kernel);
  bound(s, Clamp{true});
  return s;
}

IndexSettings IndexSettings::read(const Config2* config) {
  IndexSettings s;
  if (config == nullptr) return s;
  // The temporary Records lives until the end of this statement, which is enough because indexOf
  // returns its result by value.
  s = indexOf(Records(*config).kernel);
  bound(s, Clamp{true});
  return s;
}

ContextSettings ContextSettings::read(const Config2* config) {
  ContextSettings s;
  if (config == nullptr) return s;
  const Records r(*config);
  s = contextOf(r.global, r.kernel);
  // The thread count is the engine's, with its bounds (and its lines).
  EngineSettings engine = engineOf(r.global, r.kernel);
  // Run for the thread count alone, yet it checks the whole engine part, so this read can also log
  // lines about the input scale or the shortlist size.
  bound(engine, Clamp{true});
  s.nbThreads = engine.nbThreads;
  return s;
}

// All parts come from a single copy of the records, so they agree with each other; separate read()
// calls could straddle a configuration change. Without a configuration it returns the initial
// values.
SettingsSnapshot SettingsSnapshot::read(const Config2* config, bool logClamps) {
  SettingsSnapshot s;
  if (config == nullptr) return s;
  const Records r(*config);
  const Clamp clamp{logClamps};
  s.engine = engineOf(r.global, r.kernel);
  bound(s.engine, clamp);
  s.index = indexOf(r.kernel);
  bound(s.index, clamp);
  s.context = contextOf(r.global, r.kernel);
  // Must come after bound(s.engine), or the context would carry the unbounded count.
  s.context.nbThreads = s.engine.nbThreads;
  s.textFilterVar = paramFloat(r.kernel.textFilterVar);
  return s;
}

// Expects a non-null ivf and settings that went through bound(), because the casts to int32 below
// rely on wholeNumber having run. Fields are assigned ahead of the ivf_compute_ call that follows
// them; keep that order when adding one, so that the call runs with the new value in place.
void applyIndexSettings(ivf_t* ivf, const IndexSettings& s) {
  ivf->query_type = s.queryType;
  ivf_compute_tfidf(ivf);
  ivf_set_wgc_type(ivf, s.wgcType);
  ivf->he_thres = s.heT;
  ivf->norm_type = s.normType;
  ivf_compute_norms(ivf);
  ivf->scale_w = static_cast<double>(s.scaleW);
  ivf_compute_scale_weights(ivf);
  ivf->he_dist_w = s.heW;
  ivf->he_dist_var = static_cast<int32_t>(s.heVar);
  ivf_compute_he_weights(ivf);
  ivf->geo_type = s.geoType;
  ivf->geo_div_x = s.geoDivX;
  ivf->geo_div_y = s.geoDivY;
  ivf_compute_geo_weights(ivf);
  ivf->gf_enable = s.geomEnable;
  ivf->gf_pos_thresh_hamming = s.geomPosThreshHamming;
  // The index keeps these as doubles; the order is angle, scale, x and y translation.
  ivf->gf_params.bin_sizes[0] = static_cast<double>(s.geomBinSizeAngle);
  ivf->gf_params.bin_sizes[1] = static_cast<double>(s.geomBinSizeScale);
  ivf->gf_params.bin_sizes[2] = static_cast<double>(s.geomBinSizeTransX);
  ivf->gf_params.bin_sizes[3] = static_cast<double>(s.geomBinSizeTransY);
  ivf->gf_params.pos_error_in_affine = static_cast<double>(s.geomPosErrorInAffine);
  ivf->gf_params.distinct_tolerance = static_cast<double>(s.geomDistinctTolerance);
  ivf->gf_params.min_match_before_affine = static_cast<int32_t>(s.geomMinMatchBeforeAffine);
  ivf->gf_params.min_match_after_affine = static_cast<int32_t>(s.geomMinMatchAfterAffine);
}

// Translates the texts and numbers of the keys into the library's constants. It leaves out
// nbThreads and shortlistSize, which a caller has to take from the struct itself.
void ContextSettings::fill(quelt_config_t* qc) const {
  qc->use_gpu = useGpu;
  qc->pyr_scale_factor = pyramidScaleFactor;
  qc->pyr_min_size = pyramidMinSize;
  // The comparison is exact and the last case catches the rest: "harris" gives DET_TYPE_HARRIS,
  // but "Harris", which a loaded document can hold, gives DET_TYPE_HESSIAN.
  qc->det_type = detectorType == "harris"           ? DET_TYPE_HARRIS
                 : detectorType == "harris_laplace" ? DET_TYPE_HARRIS_LAPLACE
                                                    : DET_TYPE_HESSIAN;
  qc->det_threshold = detectorThreshold;
  qc->max_desc = selectorMaxDesc;
  // Any value other than 0 and 1 selects NORM_ORI_MULTIPLE, negative ones included.
  qc->norm_ori = normalisationOri == 0   ? NORM_ORI_NONE
                 : normalisationOri == 1 ? NORM_ORI_SINGLE
                                         : NORM_ORI_MULTIPLE;
  // Here the rest falls the other way: just 1 turns the normalisation on, and 2 gives
  // NORM_AFF_NONE.
  qc->norm_aff = normalisationAff == 1 ? NORM_AFF_SECOND_MOMENT : NORM_AFF_NONE;
  qc->desc_scale_one = descriptorScaleOne;
  qc->desc_T = descriptorT;
  qc->codebook_type = clusterType;
  qc->codebook_size1 = clusterSize1;
  qc->codebook_size2 = clusterSize2;
  qc->codebook_iter_nb = clusterNbIter;
}

}  // namespace vimo4
