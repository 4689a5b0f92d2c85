// Benchmarks of the tiled filter engine on a 1024 x 768 grey image: the scale
// pyramid with the service's defaults (factor 1.2, minimum size 20) and the
// Harris response chain over all its levels, with the production members,
// the scalar members only and the vector members wherever one exists.
// After the runs it prints the process's memory high-water mark.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "src/filters/kernel.h"
#include "src/images/image_pyramid.h"
#include "tests/src/filters/filter_chains.h"

namespace {

// A deterministic textured grey image: a few overlapping waves and a ramp.
image_t* test_image(int w, int h) {
  image_t* img = image_new(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const float v = 128.0f + 60.0f * std::sin(0.05f * x) * std::cos(0.07f * y) +
                      40.0f * std::sin(0.31f * (x + y)) + 0.05f * (x - y);
      img->data[y * img->stride + x] = std::floor(v);
    }
  return img;
}

void BM_Pyramid(benchmark::State& state) {
  image_t* img = test_image(1024, 768);
  int levels = 0;
  for (auto _ : state) {
    image_pyramid_t* p = image_pyramid_build(img, 1.2f, 20, 1);
    levels = p->images->size;
    image_pyramid_delete(p);
  }
  state.counters["levels"] = levels;
  image_delete(img);
}
BENCHMARK(BM_Pyramid)->Unit(benchmark::kMillisecond);

// The Harris chain over every level, as the detector runs it.
void harris_all_levels(image_pyramid_t* p, const kernel_members_t* members) {
  for (int i = 0; i < p->images->size; i++) {
    image_t* level = p->images->data[i];
    image_t* response = image_new(level->width, level->height);
    image_kernel_t* k = image_kernel_new(level->width, level->stride, level->height);
    filter_chains::harris(k, level->data, response->data);
    image_kernel_run_members(k, members);
    image_kernel_delete(k);
    benchmark::DoNotOptimize(response->data[0]);
    image_delete(response);
  }
}

void BM_HarrisChain(benchmark::State& state, const kernel_members_t* members) {
  image_t* img = test_image(1024, 768);
  image_pyramid_t* p = image_pyramid_build(img, 1.2f, 20, 1);
  double pixels = 0;
  for (int i = 0; i < p->images->size; i++)
    pixels += static_cast<double>(p->images->data[i]->width) * p->images->data[i]->height;
  for (auto _ : state) harris_all_levels(p, members);
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  image_pyramid_delete(p);
  image_delete(img);
}
BENCHMARK_CAPTURE(BM_HarrisChain, default, &kernel_members_default)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HarrisChain, scalar, &kernel_members_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HarrisChain, vector, &kernel_members_vector)->Unit(benchmark::kMillisecond);

// One pyramid and one Harris pass, as one detection runs them.
void BM_PyramidAndHarris(benchmark::State& state) {
  image_t* img = test_image(1024, 768);
  for (auto _ : state) {
    image_pyramid_t* p = image_pyramid_build(img, 1.2f, 20, 1);
    harris_all_levels(p, &kernel_members_default);
    image_pyramid_delete(p);
  }
  image_delete(img);
}
BENCHMARK(BM_PyramidAndHarris)->Unit(benchmark::kMillisecond);

void print_high_water_mark() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) std::printf("Memory high-water mark: %s\n", line.c_str() + 6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_high_water_mark();
  return 0;
}
