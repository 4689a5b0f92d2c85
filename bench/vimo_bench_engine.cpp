// vimo_bench engine: the recognition engine on photographs, through Core.
//
//   vimo_bench engine --codebook FILE --images DIR [--build-kernels 1,4]
//                     [--search-kernels 1,2,4] [--rounds R] [--max-width W]
//
// Builds the index of every JPEG of DIR with the batch pipeline (working
// store, image -> descriptors, descriptors -> visual words, index), once per
// count of --build-kernels (global_nb_threads, which also bounds the
// pipeline's workers); writes the last index to a file and reads it back as
// a starting instance does; then, on that index, searches every
// image R times (default 2) through a Core of each count of
// --search-kernels, fed by twice as many client threads as kernels, each
// submitting one search and waiting for it. Settings are a fresh instance
// configuration's (Harris, no input scaling unless --max-width, WGC queries
// with verification as configured), with the codebook's type and sizes.
//
// Output: one line per build and per search run, then a last line:
//   images=N build_ips_K=X ... search_qps_K=Y ... speedup_K=Z ... top1=T vmhwm_kb=M
// build_ips_K: images per second of the whole build with K kernels (the
// three phases; filling the working store excluded); search_qps_K: searches
// per second with K kernels; speedup_K: search_qps_K / search_qps_1 (when 1
// was measured); top1: fraction of the searches whose first result is the
// image itself; vmhwm_kb: the process's peak resident memory (VmHWM).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ivf_bench_service.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/prepare.h"
#include "core/repository2.h"
#include "src/ivf/ivf_query.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_save.h"
#include "tools/log.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char kUsage[] =
    "usage: vimo_bench engine --codebook FILE --images DIR [--build-kernels 1,4]\n"
    "                         [--search-kernels 1,2,4] [--rounds R] [--max-width W]\n";

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<int> ParseCounts(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int k = std::atoi(item.c_str());
    if (k > 0) out.push_back(k);
  }
  return out;
}

// The JPEG files of dir, sorted by name.
std::vector<std::string> ListImages(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && (name.compare(name.size() - 4, 4, ".jpg") == 0 ||
                            name.compare(name.size() - 5, 5, ".jpeg") == 0))
      out.push_back(dir + "/" + name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// User and system time of the whole process so far.
double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long VmHwmKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Photo {
  std::string uri;    // the entry's image address
  std::string bytes;  // the JPEG file
};

// One search with the photo's bytes; true when its own entry comes first.
bool SearchFindsItself(vimo4::Core* core, const Photo& photo) {
  vimo4::RawData image(-1, const_cast<std::string&>(photo.bytes));
  vimo4::Task task{};
  task.type = vimo4::SEARCH;
  task.useGeom = 2;
  task.data.img = &image;
  vimo4::TaskResult* result = vimo4::submitAndWait(core, &task);
  if (result == nullptr) return false;
  const ivf_result_list_t* list = result->data.res_list;
  const bool found = list != nullptr && list->size > 0 && list->data[0]->id != nullptr &&
                     " " + photo.uri == list->data[0]->id;
  vimo4::deleteTaskResult(result);
  return found;
}

}  // namespace

int Engine(int argc, char** argv) {
  const char* codebook_path = nullptr;
  const char* images_dir = nullptr;
  const char* build_text = "1,4";
  const char* search_text = "1,2,4";
  const char* rounds_text = "2";
  const char* max_width_text = "0";
  for (int i = 0; i < argc; i += 2) {
    const char** target = nullptr;
    if (std::strcmp(argv[i], "--codebook") == 0) target = &codebook_path;
    if (std::strcmp(argv[i], "--images") == 0) target = &images_dir;
    if (std::strcmp(argv[i], "--build-kernels") == 0) target = &build_text;
    if (std::strcmp(argv[i], "--search-kernels") == 0) target = &search_text;
    if (std::strcmp(argv[i], "--rounds") == 0) target = &rounds_text;
    if (std::strcmp(argv[i], "--max-width") == 0) target = &max_width_text;
    if (target == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
    *target = argv[i + 1];
  }
  const std::vector<int> build_kernels = ParseCounts(build_text);
  const std::vector<int> search_kernels = ParseCounts(search_text);
  const int rounds = std::max(1, std::atoi(rounds_text));
  if (codebook_path == nullptr || images_dir == nullptr || build_kernels.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  // The service's own log: notices of the pipeline are not wanted here.
  vimo4_log_open(LOG_METHOD_STD, 4, nullptr, 0);

  std::string codebook_bytes = ReadBytes(codebook_path);
  if (codebook_bytes.size() < 12) {
    std::fprintf(stderr, "vimo_bench engine: cannot read the codebook `%s'\n", codebook_path);
    return 1;
  }
  int32_t header[3];
  std::memcpy(header, codebook_bytes.data(), sizeof header);
  std::vector<Photo> photos;
  for (const std::string& path : ListImages(images_dir)) photos.push_back({"file://" + path, ReadBytes(path)});
  if (photos.empty()) {
    std::fprintf(stderr, "vimo_bench engine: no JPEG in `%s'\n", images_dir);
    return 1;
  }
  const std::string scratch = ivf_bench::MakeScratchDir("vimo_bench_engine");
  if (scratch.empty()) return 1;

  vimo4::Config2 config(nullptr);
  config.setParam("kernel_ivf_query_type", ivf_bench::kQueryWgc);
  config.setParam("kernel_cluster_type", header[0]);
  config.setParam("kernel_cluster_size_1", header[1]);
  config.setParam("kernel_cluster_size_2", header[2]);
  config.setParam("kernel_image_in_max_width", static_cast<int32_t>(std::atoi(max_width_text)));
  config.setParam("global_temp_dir_path", scratch + "/store");
  // A working store per build: a store keeps its image numbers across
  // create(), so a second build in the same one would count the first's.
  std::unique_ptr<vimo4::Repository2> store;
  std::string instance;

  std::printf("images=%zu codebook=%s (type %d, %d words) processors=%u\n", photos.size(), codebook_path,
              header[0], header[1], std::thread::hardware_concurrency());
  std::map<int, double> build_ips, search_qps;
  for (int k : build_kernels) {
    config.setParam("global_nb_threads", static_cast<int32_t>(k));
    // Each build's index gets an instance directory (descs/, commit log).
    instance = scratch + "/instance-" + std::to_string(k);
    mkdir(instance.c_str(), 0755);
    config.setParam("global_local_ivf_copy", instance + "/index.bin");
    store.reset();
    store = std::make_unique<vimo4::Repository2>(&config);
    vimo4::Repository2& repository = *store;
    if (!repository.create()) return 1;
    for (Photo& photo : photos) {
      vimo4::RawData image(-1, photo.bytes);
      int32_t n;
      repository.addImage(&image, photo.uri, n);
    }
    vimo4::RawData codebook(-1, codebook_bytes);
    repository.setCodebook(&codebook);
    if (repository.getCodebook() == nullptr) {
      std::fprintf(stderr, "vimo_bench engine: the codebook does not parse\n");
      return 1;
    }
    auto prepare = std::make_unique<vimo4::Prepare>(&config, &repository);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the kernels' start delay
    const double cpu_start = CpuSeconds();
    Clock::time_point start = Clock::now();
    prepare->img2desc();
    const double phase1 = SecondsSince(start);
    Clock::time_point t = Clock::now();
    prepare->desc2vws();
    const double phase2 = SecondsSince(t);
    t = Clock::now();
    prepare->buildIvf();
    const double phase3 = SecondsSince(t);
    const double total = SecondsSince(start);
    const double cpu = CpuSeconds() - cpu_start;
    build_ips[k] = photos.size() / total;
    std::printf("build kernels=%d: %.2f s (img2desc %.2f s, desc2vws %.2f s, index %.2f s), %.2f images/s, "
                "%d entries; cpu %.2f s (%.2f processors busy)\n",
                k, total, phase1, phase2, phase3, build_ips[k], repository.getIvf()->size(), cpu, cpu / total);
    std::fflush(stdout);
  }

  vimo4::Repository2& repository = *store;
  // The served state of the last index: written as the build uploads it and
  // read back as a starting instance loads it, which also writes the
  // descriptor summary files that geometric verification reads.
  {
    vimo4::Ivf* wrapper = repository.getIvf();
    const std::string file = scratch + "/index.bin";
    FILE* out = std::fopen(file.c_str(), "wb");
    ivf_t* built = nullptr;
    bool saved = false;
    if (out != nullptr) {
      vimo4::Ivf::ReadLock lock(*wrapper);
      saved = wrapper->get(&built) && ivf_save_to_file(built, out) == 1;
    }
    if (out != nullptr) std::fclose(out);
    // A confirmed save ends the commit log of the build, as the manager does.
    if (saved) std::remove((instance + "/ivfCommitlog.txt").c_str());
    const std::string descpath = wrapper->getdescpath();
    repository.makeDir(descpath);
    FILE* in = saved ? std::fopen(file.c_str(), "rb") : nullptr;
    read_file_t reader = {in, descpath.c_str()};
    ivf_t* loaded = in != nullptr ? static_cast<ivf_t*>(ivf_read_from_file(&reader)) : nullptr;
    if (in != nullptr) std::fclose(in);
    if (loaded == nullptr || !wrapper->set(loaded)) {
      std::fprintf(stderr, "vimo_bench engine: the index could not be written and read back\n");
      return 1;
    }
    std::printf("index written and read back: %d entries\n", wrapper->size());
  }

  // Searches on that index, with engines of each size on it.
  std::atomic<long> found{0}, searched{0};
  for (int k : search_kernels) {
    config.setParam("global_nb_threads", static_cast<int32_t>(k));
    auto core = std::make_unique<vimo4::Core>(&config, &repository, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const size_t total = photos.size() * rounds;
    std::atomic<size_t> next{0};
    std::vector<std::thread> clients;
    const double cpu_start = CpuSeconds();
    Clock::time_point start = Clock::now();
    for (int c = 0; c < 2 * k; c++) {
      clients.emplace_back([&] {
        for (size_t i = next++; i < total; i = next++) {
          if (SearchFindsItself(core.get(), photos[i % photos.size()])) found++;
          searched++;
        }
      });
    }
    for (std::thread& c : clients) c.join();
    const double seconds = SecondsSince(start);
    const double cpu = CpuSeconds() - cpu_start;
    search_qps[k] = total / seconds;
    std::printf("search kernels=%d: %zu searches in %.2f s, %.2f searches/s; cpu %.2f s (%.2f processors busy), "
                "%.2f searches per cpu second\n",
                k, total, seconds, search_qps[k], cpu, cpu / seconds, total / cpu);
    std::fflush(stdout);
  }

  std::printf("images=%zu", photos.size());
  for (const auto& b : build_ips) std::printf(" build_ips_%d=%.3f", b.first, b.second);
  for (const auto& s : search_qps) std::printf(" search_qps_%d=%.3f", s.first, s.second);
  if (search_qps.count(1))
    for (const auto& s : search_qps) std::printf(" speedup_%d=%.2f", s.first, s.second / search_qps[1]);
  std::printf(" top1=%.3f vmhwm_kb=%ld\n", searched > 0 ? static_cast<double>(found) / searched : 0.0,
              VmHwmKb());
  ivf_bench::RemoveScratchDir(scratch);
  return 0;
}
