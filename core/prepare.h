// The batch pipeline that builds an instance's index from the images of the
// working store: image -> descriptors (IMG2DESC tasks, saved as descriptor
// files), descriptors -> visual words (DESC2VWS tasks, saved as visual-word
// files), then the index from the visual-word files. The first two phases run
// through a Core of the pipeline's own, fed by a worker pool of at most
// global_nb_threads threads (WorkerPool); "/stop" on that Core's HTTP server
// ends them between two images.
#ifndef VIMO_CORE_PREPARE_H
#define VIMO_CORE_PREPARE_H

#include <cstdint>
#include <string>
#include <vector>

namespace vimo4 {

class Config2;
class Repository2;
class Quelt;
class Core;

class Prepare {
 public:
  // Creates its Core (dispatcher, kernels, front end) and its Quelt.
  Prepare(Config2* config, Repository2* repository);
  ~Prepare();
  Prepare(const Prepare&) = delete;
  Prepare& operator=(const Prepare&) = delete;

  // Phases 1 and 2 start no further image once the engine is asked to stop
  // (Core::stopRequested); the caller looks at that flag afterwards. Each
  // answers true, or false when not one worker thread could be started
  // (refused with a line; no image was handled).
  bool img2desc();     // phase 1 over every stored image
  bool desc2vws();     // phase 2
  bool buildIvf();     // phase 3; false when a file name cannot be formed
  // After phase 3: the image addresses, in image order, that have no entry
  // in the index: in failed those not read, not decoded or refused by the
  // index; in featureless those decoded that gave no descriptor or no
  // visual word (a flat sky, a gradient, a plain logo).
  void unindexed(std::vector<std::string>& failed, std::vector<std::string>& featureless);
  bool buildCluster(); // trains a codebook on stored descriptors
  bool fileExists(const std::string& fname);

  Core* getCore() const { return core; }

 private:
  int32_t thread_nb = 1;
  Config2* config;
  Repository2* repository;
  Quelt* quelt = nullptr;
  Core* core = nullptr;
};

}  // namespace vimo4

#endif
