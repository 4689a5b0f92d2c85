// vimo_bench extract [--compare] [--repeat N] IMAGE...: image to descriptors with the
// service's default settings, through the library facade, timed stage by
// stage.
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
//
// With --compare every image runs twice back to back, first with the
// reference members only (cpu_members.h), then with the faster members; the
// two outputs must be equal record for record (576 bytes each), and the
// summary gives both means per stage and their ratio. With --repeat N (on a
// shared machine) each image runs N times with each set of members and the
// quickest run of each set counts:
//   images=N descriptors_mean=D reference_ms_mean=R extract_ms_mean=T speedup=R/T mismatches=M
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/descriptors/local_desc_io.h"
#include "src/images/image.h"
#include "src/images/image_io.h"
#include "src/images/image_opts.h"
#include "bench/vimo_bench_words.h"
#include "src/quelt/quelt.h"
#include "src/tools/cpu_members.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kMaxSide = 1024;

enum Stage { kPyramid, kDetector, kSelector, kOrientation, kDescriptor, kStages };
const char* const kStageNames[kStages] = {"pyramid", "detector", "selector", "orientation",
                                          "descriptor"};

// Stage times of one run, summed over the images.
struct Times {
  double stage_ms[kStages] = {};
  double total_ms = 0;
};

double Total(const double ms[kStages]) {
  double t = 0;
  for (int s = 0; s < kStages; s++) t += ms[s];
  return t;
}

// Runs the pipeline on image with the given members, repeat times; adds the
// stage times of the quickest run to sum and stores them in ms. Returns the
// last run's list.
local_desc_list_t* Run(quelt_t* quelt, image_t* image, cpu_members_t members, int repeat,
                       Times* sum, double ms[kStages]) {
  local_desc_list_t* list = nullptr;
  for (int r = 0; r < repeat; r++) {
    const cpu_members_t previous = cpu_members_limit(members);
    quelt_timing_t* timing = quelt_timing_new();
    local_desc_list_delete(list);
    list = quelt_img2dsc(quelt, image, timing);
    cpu_members_limit(previous);
    const double run[kStages] = {timing->pyramid, timing->detector, timing->selector,
                                 timing->ori_norm, timing->descriptor};
    quelt_timing_delete(timing);
    if (r == 0 || Total(run) < Total(ms))
      for (int s = 0; s < kStages; s++) ms[s] = run[s];
  }
  for (int s = 0; s < kStages; s++) {
    sum->stage_ms[s] += ms[s];
    sum->total_ms += ms[s];
  }
  return list;
}

// Whether both lists hold the same records in the same order.
bool SameRecords(const local_desc_list_t* a, const local_desc_list_t* b) {
  if (a->size != b->size) return false;
  unsigned char ra[LOCAL_DESC_RECORD_BYTES], rb[LOCAL_DESC_RECORD_BYTES];
  for (int i = 0; i < a->size; i++) {
    local_desc_pack(a->data[i], ra);
    local_desc_pack(b->data[i], rb);
    if (std::memcmp(ra, rb, sizeof ra) != 0) return false;
  }
  return true;
}

void PrintStages(const char* label, const Times& t, double n) {
  std::printf("%s", label);
  for (int s = 0; s < kStages; s++) std::printf(" %s=%.2f", kStageNames[s], t.stage_ms[s] / n);
  std::printf("\n");
}

}  // namespace

int Extract(int argc, char** argv) {
  bool compare = false;
  int repeat = 1;
  for (;;) {
    if (argc >= 1 && std::strcmp(argv[0], "--compare") == 0) {
      compare = true;
      argc--;
      argv++;
    } else if (argc >= 2 && std::strcmp(argv[0], "--repeat") == 0) {
      repeat = std::atoi(argv[1]);
      if (repeat < 1) repeat = 1;
      argc -= 2;
      argv += 2;
    } else {
      break;
    }
  }
  if (argc < 1) {
    std::fprintf(stderr, "vimo_bench extract: no image given\n");
    return 2;
  }
  quelt_config_t* config = ServiceDefaultsConfig();
  quelt_t* quelt = quelt_new(config, nullptr);
  int done = 0, failed = 0, mismatches = 0;
  double descriptors = 0;
  Times fast, reference;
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

    double ref_ms[kStages] = {};
    local_desc_list_t* ref_list = nullptr;
    if (compare) ref_list = Run(quelt, image, CPU_MEMBERS_REFERENCE, repeat, &reference, ref_ms);
    double ms[kStages];
    local_desc_list_t* list = Run(quelt, image, CPU_MEMBERS_AVX2, repeat, &fast, ms);
    std::printf("%s: %dx%d -> %dx%d (resize %.2f ms), %d descriptors, "
                "%.2f ms (pyramid %.2f, detector %.2f, selector %.2f, orientation %.2f, "
                "descriptor %.2f)",
                argv[i], w0, h0, image->width, image->height, resize_ms, list->size, Total(ms),
                ms[kPyramid], ms[kDetector], ms[kSelector], ms[kOrientation], ms[kDescriptor]);
    if (compare) {
      const bool same = SameRecords(ref_list, list);
      if (!same) mismatches++;
      std::printf(", reference %.2f ms, %s", Total(ref_ms), same ? "same" : "DIFFERENT");
      local_desc_list_delete(ref_list);
    }
    std::printf("\n");
    done++;
    descriptors += list->size;
    local_desc_list_delete(list);
    image_delete(image);
  }
  const double n = done > 0 ? done : 1;
  if (compare) PrintStages("reference_stage_ms_mean", reference, n);
  PrintStages("stage_ms_mean", fast, n);
  if (compare) {
    std::printf("images=%d descriptors_mean=%.1f reference_ms_mean=%.2f extract_ms_mean=%.2f "
                "speedup=%.2f mismatches=%d\n",
                done, descriptors / n, reference.total_ms / n, fast.total_ms / n,
                fast.total_ms > 0 ? reference.total_ms / fast.total_ms : 0.0, mismatches);
  } else {
    std::printf("images=%d descriptors_mean=%.1f extract_ms_mean=%.2f\n", done, descriptors / n,
                fast.total_ms / n);
  }
  quelt_delete(quelt);
  quelt_config_delete(config);
  return failed == 0 && mismatches == 0 ? 0 : 1;
}
