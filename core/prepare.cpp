#include "core/prepare.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/config2.h"
#include "core/core.h"
#include "core/engine_settings.h"
#include "core/ivf.h"
#include "core/quelt.h"
#include "core/repository2.h"
#include "core/worker_pool.h"
#include "src/descriptors/local_desc_list.h"
#include "src/quelt/quelt.h"
#include "tools/images.h"
#include "tools/log.h"
#include "tools/raw_data.h"

namespace vimo4 {

namespace {

// One job of a phase: the image number it handles, the engine it submits
// its task to and the working store.
typedef struct vimo4_kernel_thread_info_s {
  int32_t id;               // the image number the worker handles
  Core* core;               // where the worker submits its task
  Repository2* repository;  // the working store
} vimo4_kernel_thread_info_t;

// Phase 1 for one image: its bytes to descriptors, saved as its descriptor
// file.
void img2desc_thread(const vimo4_kernel_thread_info_t* r) {
  static const char* const kSection = "img2desc_thread";
  Repository2* repository = r->repository;

  RawData image;
  std::string imageName;
  repository->getImageNameFromVimoId(r->id, imageName);
  if (!repository->getImage(r->id, image)) {
    // Nothing to describe: no descriptor file, and the image gets no entry.
    vimo4_log(3, kSection, nullptr, -1, "Can not read image file `%s' !", vimo4_log_text(imageName).c_str());
    return;
  }

  Task task{};
  task.type = IMG2DESC;
  task.data.img = &image;
  TaskResult* result = submitAndWait(r->core, &task);
  if (result == nullptr) {
    vimo4_log(3, kSection, nullptr, -1, "Wrong task result type");
    return;
  }

  std::string descName;
  if (result->imageRefusal != ImageRefusal::none) {
    // Not decoded: no descriptor file, so that the image counts as failed
    // (an image that decodes and gives no descriptor gets an empty file).
    vimo4_log(3, kSection, nullptr, -1, "Can not decode image `%s' !", vimo4_log_text(imageName).c_str());
  } else if (!repository->getDescNameFromVimoId(r->id, descName)) {
    vimo4_log(3, kSection, nullptr, -1, "Can not write to file `%s' !", descName.c_str());
  } else if (result->data.desc_list != nullptr) {
    local_desc_list_t* list = result->data.desc_list;
    std::string descDir;
    repository->getDescDirNameFromVimoId(r->id, descDir);
    repository->makeDir(descDir);
    local_desc_list_save(list, descName.c_str());
    quelt_timing_t* t = result->timing;
    if (t != nullptr) {
      vimo4_log(5, kSection, nullptr, -1,
                "`%s' converted to %6d descriptors in %8.3f ms (dec: %5.1f, res: %5.1f, ccg: %5.1f, pyr: %5.1f, "
                "det: %5.1f, cgc: %5.1f, sel: %5.1f, aff: %5.1f, ori: %5.1f, des: %5.1f).",
                descName.c_str(), list->size, quelt_timing_get_global_time(t), t->decompress, t->resize,
                t->copy_cpu_to_gpu, t->pyramid, t->detector, t->copy_gpu_to_cpu, t->selector, t->aff_norm,
                t->ori_norm, t->descriptor);
    }
  } else {
    vimo4_log(3, kSection, nullptr, -1, "NULL Descriptor list from image `%s' !", vimo4_log_text(imageName).c_str());
  }
  deleteTaskResult(result);  // the list, the timing and the result
}

// Phase 2 for one image: its descriptor file to visual words, saved as its
// visual-word file.
void desc2vws_thread(const vimo4_kernel_thread_info_t* r) {
  static const char* const kSection = "desc2vws_thread";
  Repository2* repository = r->repository;

  std::string descName;
  repository->getDescNameFromVimoId(r->id, descName);
  local_desc_list_t* list = local_desc_list_read(descName.c_str());
  if (list == nullptr) {
    // Phase 1 wrote no file for this image (it could not be read or saved).
    vimo4_log(3, kSection, nullptr, -1, "Can not read descriptor file `%s' !", descName.c_str());
    return;
  }

  Task task{};
  task.type = DESC2VWS;
  task.data.desc_list = list;
  TaskResult* result = submitAndWait(r->core, &task);
  if (result == nullptr) {
    vimo4_log(3, kSection, nullptr, -1, "Wrong task result type");
  } else {
    std::string vwsDir, vwsName;
    repository->getVwsDirNameFromVimoId(r->id, vwsDir);
    repository->makeDir(vwsDir);
    if (!repository->getVwsNameFromVimoId(r->id, vwsName)) {
      vimo4_log(3, kSection, nullptr, -1, "Can not write to file `%s' !", vwsName.c_str());
    } else {
      quelt_timing_t* t = result->timing;
      if (t != nullptr) {
        vimo4_log(5, kSection, nullptr, -1,
                  "`%s' converted to %6d descriptors in %8.3f ms (ccg: %5.1f, cgc: %5.1f, ass: %5.1f).",
                  descName.c_str(), list->size, quelt_timing_get_global_time(t), t->copy_cpu_to_gpu,
                  t->copy_gpu_to_cpu, t->assign);
      }
      local_desc_list_save(list, vwsName.c_str());
    }
    deleteTaskResult(result);  // the timing and the result; the list is the task's
  }
  local_desc_list_delete(list);
}

// The driver of phases 1 and 2: one job per stored image, in ascending
// image order, on at most threads worker threads at once; returns once every
// job has ended. Once a stop is requested no further image starts. False
// when not one worker thread could be started (no image was handled).
bool runPhase(const char* section, void (*worker)(const vimo4_kernel_thread_info_t*), int32_t threads, Core* core,
              Repository2* repository) {
  std::vector<int32_t> numbers;
  repository->getImageList(numbers);
  WorkerPool pool(threads, [core] { return core->stopRequested(); }, {section, __FILE__, __LINE__});
  const WorkerPool::Outcome outcome = pool.run(numbers.size(), [&](size_t i) {
    const vimo4_kernel_thread_info_t job{numbers[i], core, repository};
    worker(&job);
  });
  return outcome != WorkerPool::Outcome::Refused;
}

}  // namespace

Prepare::Prepare(Config2* config, Repository2* repository) : config(config), repository(repository) {
  core = new Core(config, repository, false);
  thread_nb = EngineSettings::read(config).nbThreads;
  quelt = new Quelt(config, repository);
}

Prepare::~Prepare() {
  delete quelt;
  delete core;
}

bool Prepare::img2desc() { return runPhase("img2desc", img2desc_thread, thread_nb, core, repository); }

bool Prepare::desc2vws() { return runPhase("desc2vws", desc2vws_thread, thread_nb, core, repository); }

bool Prepare::buildIvf() {
  std::vector<int32_t> numbers;
  repository->getImageList(numbers);
  std::map<int32_t, std::string> files;
  for (int32_t n : numbers) {
    std::string name;
    if (!repository->getVwsNameFromVimoId(n, name)) return false;
    files[n] = name;
  }
  quelt->buildIvf(files);  // clears the index and fills it in one write-locked step
  return true;
}

void Prepare::unindexed(std::vector<std::string>& failed, std::vector<std::string>& featureless) {
  failed.clear();
  featureless.clear();
  std::vector<int32_t> numbers;
  repository->getImageList(numbers);
  Ivf* ivf = repository->getIvf();
  for (int32_t n : numbers) {
    std::string imageUri, ressourceUri;
    repository->getUuidFromVimoId(n, imageUri);
    if (!config->getRessourceUriFromImageUri(imageUri, ressourceUri)) ressourceUri.clear();
    // The id the batch build gives the image's entry.
    if (ivf->getVimoid(ressourceUri + " " + imageUri) >= 0) continue;
    // Phase 2 wrote a visual-word file only for an image that was read and
    // decoded; an empty one is an image without features.
    std::string vwsName;
    local_desc_list_t* words =
        repository->getVwsNameFromVimoId(n, vwsName) ? local_desc_list_read(vwsName.c_str()) : nullptr;
    if (words != nullptr && words->size == 0)
      featureless.push_back(imageUri);
    else
      failed.push_back(imageUri);
    local_desc_list_delete(words);
  }
}

bool Prepare::buildCluster() {
  std::vector<int32_t> numbers;
  repository->getImageList(numbers);
  srand(static_cast<unsigned>(time(nullptr)));
  int32_t k = 10000;
  config->getParam("kernel_cluster_size_1", k);
  const double wanted = 100.0 * k;
  const size_t count = numbers.size();
  local_desc_list_t* list = local_desc_list_new();
  for (size_t draw = 0; draw < count && list->size <= wanted; draw++) {
    const int32_t i = static_cast<int32_t>(rand() * (1.0 / 2147483648.0) * static_cast<double>(count));
    std::string name;
    if (!repository->getDescNameFromVimoId(i, name)) {
      local_desc_list_delete(list);
      return false;
    }
    if (fileExists(name)) local_desc_list_read_add(list, name.c_str());
  }
  quelt->buildCluster(list);
  local_desc_list_delete(list);
  // The kernels' contexts borrowed the codebook the store has just replaced:
  // an engine on the new one takes their place.
  delete core;
  core = new Core(config, repository, false);
  return true;
}

bool Prepare::fileExists(const std::string& fname) {
  FILE* fp = fopen(fname.c_str(), "r");
  if (fp == nullptr) return false;
  fclose(fp);
  return true;
}

}  // namespace vimo4
