// vimo_bench extract IMAGE...: image to descriptors with the service's
// default settings, through the library facade, timed stage by stage.
//
// Each image is loaded, resized so that its longest side is at most 1024
// pixels, and run through: scale pyramid (factor 1.2, minimum side 20),
// Harris detector (threshold 500), selector (no limit), multiple-orientation
// normaliser and selector again, CS-LBP descriptor (window 64, scale one 16,
// 4 x 4 cells, threshold 0.002), and the final sort by response. One line per
// image, then the mean time of each stage and a last summary line:
//   images=N descriptors_mean=D extract_ms_mean=T
// where T is the mean time from pyramid to descriptor (loading and resizing
// excluded).
#include <chrono>
#include <cstdio>

#include "src/images/image.h"
#include "src/images/image_io.h"
#include "src/images/image_opts.h"
#include "bench/vimo_bench_words.h"
#include "src/quelt/quelt.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kMaxSide = 1024;

enum Stage { kPyramid, kDetector, kSelector, kOrientation, kDescriptor, kStages };
const char* const kStageNames[kStages] = {"pyramid", "detector", "selector", "orientation",
                                          "descriptor"};

}  // namespace

int Extract(int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "vimo_bench extract: no image given\n");
    return 2;
  }
  quelt_config_t* config = ServiceDefaultsConfig();
  quelt_t* quelt = quelt_new(config, nullptr);
  int done = 0, failed = 0;
  double descriptors = 0, total_ms = 0, stage_ms[kStages] = {};
  for (int i = 0; i < argc; i++) {
    image_t* image = image_load(argv[i]);
    if (image == nullptr) {
      std::printf("%s: not read\n", argv[i]);
      failed++;
      continue;
    }
    const int w0 = image->width, h0 = image->height;
    const int longest = w0 > h0 ? w0 : h0;
    Clock::time_point t = Clock::now();
    if (longest > kMaxSide) {
      image_t* small = image_new(1, 1);
      image_resize(small, image, static_cast<float>(longest) / kMaxSide);
      image_delete(image);
      image = small;
    }
    const double resize_ms = MsSince(t);

    quelt_timing_t* timing = quelt_timing_new();
    local_desc_list_t* list = quelt_img2dsc(quelt, image, timing);
    double ms[kStages];
    ms[kPyramid] = timing->pyramid;
    ms[kDetector] = timing->detector;
    ms[kSelector] = timing->selector;
    ms[kOrientation] = timing->ori_norm;
    ms[kDescriptor] = timing->descriptor;
    quelt_timing_delete(timing);

    double image_ms = 0;
    for (int s = 0; s < kStages; s++) {
      image_ms += ms[s];
      stage_ms[s] += ms[s];
    }
    std::printf("%s: %dx%d -> %dx%d (resize %.2f ms), %d descriptors, "
                "%.2f ms (pyramid %.2f, detector %.2f, selector %.2f, orientation %.2f, "
                "descriptor %.2f)\n",
                argv[i], w0, h0, image->width, image->height, resize_ms, list->size, image_ms,
                ms[kPyramid], ms[kDetector], ms[kSelector], ms[kOrientation], ms[kDescriptor]);
    done++;
    descriptors += list->size;
    total_ms += image_ms;
    local_desc_list_delete(list);
    image_delete(image);
  }
  const double n = done > 0 ? done : 1;
  std::printf("stage_ms_mean");
  for (int s = 0; s < kStages; s++) std::printf(" %s=%.2f", kStageNames[s], stage_ms[s] / n);
  std::printf("\n");
  std::printf("images=%d descriptors_mean=%.1f extract_ms_mean=%.2f\n", done, descriptors / n,
              total_ms / n);
  quelt_delete(quelt);
  quelt_config_delete(config);
  return failed == 0 ? 0 : 1;
}
