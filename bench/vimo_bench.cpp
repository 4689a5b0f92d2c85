// vimo_bench: runs the image library on files and says what it did.
//
//   vimo_bench COMMAND ARGS...
//
// Sub-commands live in one table (name, arguments, summary, function), so a
// new one is a function and a row.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/images/image.h"
#include "src/images/image_io.h"
#include "src/tools/quelt_log.h"

// These five stay outside the unnamed namespace because their definitions are in other source
// files and must link by name. Like Read, each takes only the arguments after the command name and
// returns the process's exit status.
int Extract(int argc, char** argv);  // vimo_bench_extract.cpp
int Words(int argc, char** argv);    // vimo_bench_words.cpp
int Train(int argc, char** argv);    // vimo_bench_words.cpp
int Retrieval(int argc, char** argv);  // vimo_bench_retrieval.cpp
int Engine(int argc, char** argv);     // vimo_bench_engine.cpp

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// read IMAGE...: loads each file, one line per image, then a summary line.
int Read(int argc, char** argv) {
  // The count excludes the program and command names, which main has already stripped, so zero
  // means no file was given.
  if (argc < 1) {
    std::fprintf(stderr, "vimo_bench read: no image given\n");
    return 2;
  }
  int read = 0, failed = 0;
  long long pixels = 0;
  double total_ms = 0;
  for (int i = 0; i < argc; i++) {
    const Clock::time_point start = Clock::now();
    image_t* image = image_load(argv[i]);
    const double ms = MsSince(start);
    // Added before the null check, so the summary's time includes failed loads while its pixel
    // count does not.
    total_ms += ms;
    if (image == nullptr) {
      std::printf("%s: not read (%.2f ms)\n", argv[i], ms);
      failed++;
      continue;
    }
    std::printf("%s: %d x %d, %.2f ms\n", argv[i], image->width, image->height, ms);
    read++;
    // Widening one factor first makes the product 64-bit: 50000 x 50000 is 2,500,000,000, more
    // than a 32-bit int holds.
    pixels += static_cast<long long>(image->width) * image->height;
    image_delete(image);
  }
  std::printf("read %d image%s (%d failed), %lld pixels, %.2f ms\n", read, read == 1 ? "" : "s", failed, pixels,
              total_ms);
  // One unreadable file is enough for status 1, even when the others loaded; status 2 is kept for
  // usage errors.
  return failed == 0 ? 0 : 1;
}

struct Command {
  const char* name;
  const char* args;
  const char* summary;
  int (*run)(int argc, char** argv);
};

// Usage prints the rows in this order, and main takes the first row whose name matches exactly.
const Command kCommands[] = {
    {"read", "IMAGE...", "load JPEG, PGM or TIFF files and time each load", Read},
    {"extract", "[--compare] [--repeat N] IMAGE...",
     "descriptors with the service's defaults, timed by stage (--compare: reference members too;"
     " --repeat: quickest of N runs)",
     Extract},
    {"words", "--codebook FILE IMAGE...", "visual words with signatures, timed by phase", Words},
    {"train", "--words K --out FILE IMAGE...", "train a flat codebook from the images", Train},
    {"retrieval", "--codebook FILE --refs DIR --queries DIR [--distractors DIR] [--query plain|wgc] [--verify 0|1] [--det-threshold T] [--max-width N] [--config FILE]",
     "index references, search gt.tsv queries, top1 and map", Retrieval},
    {"engine", "--codebook FILE --images DIR [--build-kernels 1,4] [--search-kernels 1,2,4] [--rounds R] [--max-width W]",
     "batch index build and searches through the engine, per kernel count", Engine},
};

void Usage(FILE* out) {
  std::fprintf(out, "usage: vimo_bench COMMAND ARGS...\n");
  // The widths are minimums: "IMAGE..." is padded from 8 to 12 characters, while longer argument
  // lists push their summary to the right.
  for (const Command& c : kCommands) std::fprintf(out, "  %-8s %-12s %s\n", c.name, c.args, c.summary);
}

}  // namespace

int main(int argc, char** argv) {
  // The library's warnings (unreadable files...) go to standard error.
  quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);
  // The count is tested first, so argv[1] is compared only when it exists.
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  // For "vimo_bench read a.jpg b.jpg" argc is 4, so Read gets a count of 2 and argv[0] is "a.jpg".
  for (const Command& c : kCommands)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
  std::fprintf(stderr, "vimo_bench: unknown command `%s'\n", argv[1]);
  Usage(stderr);
  return 2;
}
