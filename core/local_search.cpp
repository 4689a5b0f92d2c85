#include "core/local_search.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/engine_settings.h"
#include "core/worker_pool.h"
#include "src/quelt/quelt.h"
#include "tools/log.h"

namespace {

// The phase times of every answered search of the run, and their number.
struct Totals {
  std::mutex mut;
  quelt_timing_t* timing = nullptr;
  int total_request = 0;
};

// One search: the query image, downloaded one at a time (downloads share one
// mutex), submitted as a SEARCH task without verification; the result list
// goes to the item.
void search_one(vimo4::Core* core, std::mutex* download, Totals* totals, vimo4::LocalSearchItem* item) {
  vimo4::RawData image;
  {
    vimo4::VimoDataClient client;
    std::lock_guard<std::mutex> lock(*download);
    // A stop asked while this search waited for its turn: nothing started.
    if (core->stopRequested()) return;
    client.getRaw(item->getImageUri(), image, 0);
  }
  if (core->stopRequested()) return;
  vimo4::Task* task = static_cast<vimo4::Task*>(calloc(1, sizeof(vimo4::Task)));
  if (task == nullptr) {
    vimo4_log(2, "img2desc", "core/localSearch", 157, "Not enough memory");
    return;
  }
  task->type = vimo4::SEARCH;
  task->useGeom = 0;
  task->data.img = &image;
  vimo4::TaskResult* result = vimo4::submitAndWait(core, task);
  if (result != nullptr) {
    float ms = quelt_timing_get_global_time(result->timing);
    vimo4_log(5, "img2desc_thread", nullptr, 0, "processed image `%s' in %.3f ms.",
              vimo4_log_text(item->getImageUri()).c_str(), ms);
    {
      std::lock_guard<std::mutex> lock(totals->mut);
      quelt_timing_add(totals->timing, result->timing);
      totals->total_request++;
    }
    item->setResult(result->data.res_list);
    result->data.res_list = nullptr;
    vimo4::deleteTaskResult(result);
  } else {
    vimo4_log(3, "img2desc_thread", nullptr, 0, "Wrong task result type");
  }
  free(task);
}

void print_timing_report(quelt_timing_t* timing, int total_request) {
  std::cout << "Total request = " << total_request << std::endl;
  std::cout << "Total request time = " << quelt_timing_get_global_time(timing) << " ms" << std::endl;
  // No answered search: the averages are 0 rather than a division by zero.
  quelt_timing_scal_mul(timing, total_request > 0 ? 1.0f / static_cast<float>(total_request) : 0.0f);
  std::cout << "Avreage time per request = " << quelt_timing_get_global_time(timing) << " ms"
            << std::endl;
  const struct {
    const char* tag;
    float value;
  } fields[] = {
      {"dec", timing->decompress},      {"res", timing->resize},
      {"ccg", timing->copy_cpu_to_gpu}, {"pyr", timing->pyramid},
      {"det", timing->detector},        {"cgc", timing->copy_gpu_to_cpu},
      {"sel", timing->selector},        {"aff", timing->aff_norm},
      {"ori", timing->ori_norm},        {"des", timing->descriptor},
      {"ass", timing->assign},          {"ivf", timing->ivf},
  };
  for (const auto& f : fields) std::cout << f.tag << " average time: " << f.value << " ms" << std::endl;
}

}  // namespace

namespace vimo4 {

LocalSearch::LocalSearch(Config2* config, Repository2* repository, Core* core)
    : core(core), config(config), repository(repository) {
  nb_threads = EngineSettings::read(config).nbThreads;
}

bool LocalSearch::processImageList(std::list<LocalSearchItem>& searchList) {
  Totals totals;
  totals.timing = quelt_timing_new();
  std::mutex download;
  // The searches start in item order, at most nb_threads at once; all have
  // ended before the results are read. When not one searching thread can
  // be started the run is refused, never the process ended.
  std::vector<LocalSearchItem*> items;
  for (LocalSearchItem& item : searchList) items.push_back(&item);
  WorkerPool pool(nb_threads, [this] { return core->stopRequested(); }, {"img2desc", "core/localSearch", 168});
  const bool refused = pool.run(items.size(), [&](size_t i) {
    search_one(core, &download, &totals, items[i]);
  }) == WorkerPool::Outcome::Refused;
  // A stopped run reports nothing.
  const bool done = !refused && !core->stopRequested();
  if (done) print_timing_report(totals.timing, totals.total_request);
  quelt_timing_delete(totals.timing);
  return done;
}

}  // namespace vimo4
