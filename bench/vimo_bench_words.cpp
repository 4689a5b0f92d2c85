// vimo_bench words and train: image to visual words through the library
// facade, and the training of a flat codebook from images.
//
//   vimo_bench words --codebook FILE IMAGE...
//     Reads the codebook, then per image: loads it, scales it so that its
//     longest side is at most 1024 pixels and computes its visual words with
//     signatures. One line per image (words, milliseconds per phase), then
//     the mean of each phase and a last line:
//       images=N words_mean=W words_ms_mean=T
//     where T is the mean time from pyramid to assignment (loading and
//     resizing excluded).
//
//   vimo_bench train --words K --out FILE IMAGE...
//     The descriptors of every image (scaled the same way), then a flat
//     codebook of K words with Hamming embedding trained on all of them
//     (20 k-means iterations, one thread per processor), written to FILE in
//     its binary form. One line per image, then a last line:
//       images=N descriptors=D words=K train_ms=T
//
// Both use the service's default settings: Harris detector (threshold 500),
// pyramid factor 1.2 and minimum side 20, no cap on descriptors, multiple
// orientations, CS-LBP window 64 with threshold 0.002 and scale one 16.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/vimo_bench_words.h"
#include "bench/ivf_bench_service.h"
#include "core/config2.h"
#include "src/codebook/codebook.h"
#include "src/codebook/codebook_build.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/images/image_io.h"
#include "src/images/image_opts.h"
#include "src/quelt/quelt.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kMaxSide = 1024;
constexpr int kTrainIterations = 20;

// Loads a file and scales it so that its longest side is at most kMaxSide;
// the load and resize times go into the timing record. Null when unreadable.
image_t* LoadScaled(const char* path, quelt_timing_t* timing) {
  Clock::time_point t = Clock::now();
  image_t* image = image_load(path);
  timing->decompress = static_cast<float>(MsSince(t));
  if (image == nullptr) return nullptr;
  t = Clock::now();
  const int longest = image->width > image->height ? image->width : image->height;
  if (longest > kMaxSide) {
    image_t* small = image_new(1, 1);
    image_resize(small, image, static_cast<float>(longest) / kMaxSide);
    image_delete(image);
    image = small;
  }
  timing->resize = static_cast<float>(MsSince(t));
  return image;
}

float PipelineMs(const quelt_timing_t* t) {
  return t->pyramid + t->detector + t->selector + t->aff_norm + t->ori_norm + t->descriptor +
         t->assign;
}

// Reads "--name VALUE" options from the front of the arguments; returns the
// index of the first other argument, or -1 for an unknown option or a
// missing value.
int ReadOptions(int argc, char** argv, const std::vector<std::pair<const char*, const char**>>& opts) {
  int i = 0;
  while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
    bool known = false;
    for (const auto& o : opts) {
      if (std::strcmp(argv[i], o.first) != 0) continue;
      if (i + 1 >= argc) return -1;
      *o.second = argv[i + 1];
      known = true;
    }
    if (!known) return -1;
    i += 2;
  }
  return i;
}

}  // namespace

quelt_config_t* ServiceDefaultsConfig() {
  // The instance's own defaults, mapped as the service maps them.
  vimo4::Config2 config(nullptr);
  return ivf_bench::ServiceQueltConfig(config);
}

int Words(int argc, char** argv) {
  const char* codebook_path = nullptr;
  const int first = ReadOptions(argc, argv, {{"--codebook", &codebook_path}});
  if (first < 0 || codebook_path == nullptr || first >= argc) {
    std::fprintf(stderr, "usage: vimo_bench words --codebook FILE IMAGE...\n");
    return 2;
  }
  codebook_t* codebook = codebook_read(codebook_path);
  if (codebook == nullptr) {
    std::fprintf(stderr, "vimo_bench words: cannot read the codebook `%s'\n", codebook_path);
    return 1;
  }
  quelt_config_t* config = ServiceDefaultsConfig();
  quelt_t* quelt = quelt_new(config, codebook);
  std::printf("codebook %s: type %d, %d words, %d cells\n", codebook_path, codebook->type,
              codebook->size1, codebook->size2);

  int done = 0, failed = 0;
  double words = 0;
  quelt_timing_t* sum = quelt_timing_new();
  for (int i = first; i < argc; i++) {
    quelt_timing_t* t = quelt_timing_new();
    image_t* image = LoadScaled(argv[i], t);
    if (image == nullptr) {
      std::printf("%s: not read\n", argv[i]);
      failed++;
      quelt_timing_delete(t);
      continue;
    }
    local_desc_list_t* list = quelt_img2vws(quelt, image, t);
    std::printf("%s: %dx%d, %d words, %.2f ms (load %.2f, resize %.2f, pyramid %.2f, "
                "detector %.2f, selector %.2f, orientation %.2f, descriptor %.2f, assign %.2f)\n",
                argv[i], image->width, image->height, list->size, PipelineMs(t), t->decompress,
                t->resize, t->pyramid, t->detector, t->selector, t->ori_norm, t->descriptor,
                t->assign);
    done++;
    words += list->size;
    quelt_timing_add(sum, t);
    local_desc_list_delete(list);
    image_delete(image);
    quelt_timing_delete(t);
  }
  const double n = done > 0 ? done : 1;
  quelt_timing_scal_mul(sum, static_cast<float>(1.0 / n));
  std::printf("phase_ms_mean load=%.2f resize=%.2f pyramid=%.2f detector=%.2f selector=%.2f "
              "orientation=%.2f descriptor=%.2f assign=%.2f\n",
              sum->decompress, sum->resize, sum->pyramid, sum->detector, sum->selector,
              sum->ori_norm, sum->descriptor, sum->assign);
  std::printf("images=%d words_mean=%.1f words_ms_mean=%.2f\n", done, words / n, PipelineMs(sum));
  quelt_timing_delete(sum);
  quelt_delete(quelt);
  quelt_config_delete(config);
  codebook_delete(codebook);
  return failed == 0 && done > 0 ? 0 : 1;
}

int Train(int argc, char** argv) {
  const char* words_text = nullptr;
  const char* out = nullptr;
  const int first = ReadOptions(argc, argv, {{"--words", &words_text}, {"--out", &out}});
  char* end = nullptr;
  const long k = words_text != nullptr ? std::strtol(words_text, &end, 10) : 0;
  if (first < 0 || out == nullptr || first >= argc || words_text == nullptr || *end != '\0' ||
      k < 1 || k > 1000000) {
    std::fprintf(stderr, "usage: vimo_bench train --words K --out FILE IMAGE...  (1 <= K <= 1000000)\n");
    return 2;
  }
  quelt_config_t* config = ServiceDefaultsConfig();
  quelt_t* quelt = quelt_new(config, nullptr);
  local_desc_list_t* all = local_desc_list_new();
  int done = 0, failed = 0;
  for (int i = first; i < argc; i++) {
    quelt_timing_t* t = quelt_timing_new();
    image_t* image = LoadScaled(argv[i], t);
    if (image == nullptr) {
      std::printf("%s: not read\n", argv[i]);
      failed++;
      quelt_timing_delete(t);
      continue;
    }
    local_desc_list_t* list = quelt_img2dsc(quelt, image, t);
    std::printf("%s: %dx%d, %d descriptors, %.2f ms\n", argv[i], image->width, image->height,
                list->size, PipelineMs(t));
    // Move the records over; the emptied list is then freed alone.
    for (int j = 0; j < list->size; j++) local_desc_list_append(all, list->data[j]);
    list->size = 0;
    local_desc_list_delete(list);
    done++;
    image_delete(image);
    quelt_timing_delete(t);
  }
  int status = failed == 0 ? 0 : 1;
  if (all->size < k) {
    std::fprintf(stderr, "vimo_bench train: %d descriptors, fewer than the %ld words asked for\n",
                 all->size, k);
    status = 1;
  } else {
    const unsigned cores = std::thread::hardware_concurrency();
    const int threads = cores < 1 ? 1 : static_cast<int>(cores);
    codebook_t* codebook = codebook_new(0, static_cast<int>(k), 0);
    const Clock::time_point t = Clock::now();
    codebook_and_he_build(codebook, all, kTrainIterations, threads);
    const double train_ms = MsSince(t);
    codebook_save(codebook, out);
    std::printf("codebook %s: %ld words, %d projections, %d threads\n", out, k,
                codebook->he_proj_nb, threads);
    std::printf("images=%d descriptors=%d words=%ld train_ms=%.2f\n", done, all->size, k, train_ms);
    codebook_delete(codebook);
  }
  local_desc_list_delete(all);
  quelt_delete(quelt);
  quelt_config_delete(config);
  return status;
}
