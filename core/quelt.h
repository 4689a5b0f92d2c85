// One library context bound to the instance: the library configuration built
// from the instance's parameters, the working store's codebook (borrowed,
// never freed), and the pipelines image -> descriptors, descriptors -> visual
// words, image -> result list, plus the batch index build. One thread uses a
// Quelt at a time.
#ifndef VIMO_CORE_QUELT_H
#define VIMO_CORE_QUELT_H

#include <cstdint>
#include <map>
#include <string>

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc.h"
#include "src/images/image.h"
#include "src/ivf/ivf_query.h"
#include "src/quelt/quelt.h"

namespace vimo4 {

class Config2;
class Repository2;
class RawData;

class Quelt {
 public:
  // Builds the library configuration from the keys, creates the context on
  // the working store's codebook and checks that the codebook's type and
  // sizes are the configured ones (a mismatch ends the process at level 2:
  // this runs only while an engine starts).
  Quelt(Config2* config, Repository2* repository);
  ~Quelt();
  Quelt(const Quelt&) = delete;
  Quelt& operator=(const Quelt&) = delete;

  int32_t getMode();  // 1: runs on the processor
  void initGpu();     // nothing while GPU mode is off

  // Null image: level 3 "No image !" and null.
  local_desc_list_t* img2dsc(image_t* image, quelt_timing_t* timing);
  // Visual words and signatures in place; false without codebook or list.
  bool desc2vws(local_desc_list_t* list, quelt_timing_t* timing);
  // Visual words, then Ivf::query; an empty list without image or codebook;
  // null when the index answers none. timing.ivf gets the query time.
  ivf_result_list_t* search(image_t* image, quelt_timing_t* timing, int32_t useGeom,
                            additional_params_t params);
  // Clears the index, then adds one entry per visual-word file, by ascending
  // image number: id "<resource address> <image address>", summary "test",
  // no digest. A file without visual words gives no entry.
  void buildIvf(std::map<int32_t, std::string> files);
  // Trains a codebook on the list and installs it in the working store.
  void buildCluster(local_desc_list_t* list);

  // The library configuration this context was built with.
  const quelt_config_t* getQueltConfig() const { return quelt_config; }

  // A codebook and its binary form. The codebook is the caller's: the object
  // never frees it, and load() leaves the one it held before to its owner.
  class Cluster {
   public:
    explicit Cluster(codebook_t* cluster) : cluster(cluster) {}
    ~Cluster() {}

    // Parses the bytes into cluster (null when they do not parse); whether
    // a codebook resulted.
    bool load(const RawData& data);
    // Replaces the record's bytes with the binary form of cluster; whether
    // there were bytes to write (a null codebook writes none).
    bool save(RawData& data);

    codebook_t* cluster;
  };

 private:
  Config2* config;
  Repository2* repository;
  quelt_config_t* quelt_config = nullptr;
  quelt_t* quelt = nullptr;
  bool is_ready = false;
  int32_t nb_threads = 1;
  int32_t shortlist_len = 10;
};

}  // namespace vimo4

#endif
