/*
 * Runs the library's image pipelines on one context and builds the index and the codebook in
 * batch. An image becomes a descriptor list, the list gets its visual words in place, and the
 * words serve the index as a query or as an entry. The codebook belongs to the working store, so
 * training hands the result to the store and then fetches the pointer again. Missing input to the
 * image pipelines gives a level 3 line and a null, false or empty result.
 */
#include "core/quelt.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/config2.h"
#include "core/engine_settings.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "src/codebook/codebook_build.h"
#include "src/descriptors/local_desc_list.h"
#include "tools/log.h"
#include "tools/raw_data.h"

namespace vimo4 {

namespace {

const char* const kSectionCtor = "Quelt::Quelt";

}  // namespace

Quelt::Quelt(Config2* config, Repository2* repository) : config(config), repository(repository) {
  quelt_config = quelt_config_new();
  quelt_config_t* qc = quelt_config;

  const ContextSettings settings = ContextSettings::read(config);
  settings.fill(qc);
  nb_threads = settings.nbThreads;
  shortlist_len = settings.shortlistSize;
  // Kept before quelt_new overwrites these fields from the codebook. With 10000 configured and a
  // codebook of 5000, the message reads "must be 5000 not 10000": the codebook's value comes
  // first.
  const int32_t type = qc->codebook_type;
  const int32_t size1 = qc->codebook_size1;
  const int32_t size2 = qc->codebook_size2;

  // Null is accepted: img2dsc does not ask for a codebook, while desc2vws and search refuse
  // without one.
  codebook_t* codebook = repository != nullptr ? repository->getCodebook() : nullptr;
  // Copies the codebook's type and sizes into the configuration.
  quelt = quelt_new(quelt_config, codebook);
  if (codebook != nullptr) {
    // Runs only while an engine starts: a codebook that does not fit the
    // configured index ends the process.
    if (qc->codebook_type != type)
      vimo4_log(2, kSectionCtor, __FILE__, __LINE__, "codebook type not valid (must be %d not %d) !",
                qc->codebook_type, type);
    if (qc->codebook_size1 != size1)
      vimo4_log(2, kSectionCtor, __FILE__, __LINE__, "codebook size1 not valid (must be %d not %d) !",
                qc->codebook_size1, size1);
    if (qc->codebook_size2 != size2)
      vimo4_log(2, kSectionCtor, __FILE__, __LINE__, "codebook size2 not valid (must be %d not %d) !",
                qc->codebook_size2, size2);
  }
  is_ready = true;
}

Quelt::~Quelt() {
  quelt_delete(quelt);  // the codebook stays with the working store
  quelt_config_delete(quelt_config);
}

int32_t Quelt::getMode() { return quelt_config->use_gpu ? 0 : 1; }

// Hands over the codebook the context holds at that moment; once quelt_cuda is set, a further call
// does nothing.
void Quelt::initGpu() {
  if (quelt_config->use_gpu && quelt->quelt_cuda == nullptr)
    quelt->quelt_cuda = quelt_cuda_new(quelt_config->cuda_device_id, quelt->codebook);
}

local_desc_list_t* Quelt::img2dsc(image_t* image, quelt_timing_t* timing) {
  if (image == nullptr) {
    vimo4_log(3, "img2desc", __FILE__, __LINE__, "No image !");
    return nullptr;
  }
  quelt_timing_t local{};
  return quelt_img2dsc(quelt, image, timing != nullptr ? timing : &local);
}

bool Quelt::desc2vws(local_desc_list_t* list, quelt_timing_t* timing) {
  if (quelt->codebook == nullptr) {
    vimo4_log(3, "desc2vws", __FILE__, __LINE__, "No codebook !");
    return false;
  }
  if (list == nullptr) {
    vimo4_log(3, "desc2vws", __FILE__, __LINE__, "No descriptor list !");
    return false;
  }
  quelt_timing_t local{};
  quelt_desc2vws(quelt, list, timing != nullptr ? timing : &local);
  return true;
}

ivf_result_list_t* Quelt::search(image_t* image, quelt_timing_t* timing, int32_t useGeom,
                                 additional_params_t params) {
  if (image == nullptr) {
    vimo4_log(3, "search", __FILE__, __LINE__, "No image !");
    return ivf_result_list_new();
  }
  if (quelt->codebook == nullptr) {
    vimo4_log(3, "search", __FILE__, __LINE__, "No codebook !");
    return ivf_result_list_new();
  }
  quelt_timing_t local{};
  if (timing == nullptr) timing = &local;
  local_desc_list_t* list = quelt_img2vws(quelt, image, timing);
  const auto start = std::chrono::steady_clock::now();
  ivf_result_list_t* res = repository->getIvf()->query(list, useGeom, &params);
  local_desc_list_delete(list);
  timing->ivf = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return res;
}

void Quelt::buildIvf(std::map<int32_t, std::string> files) {
  Ivf* ivf = repository->getIvf();
  // One write-locked step: searches see the old index or the whole new one.
  Ivf::WriteLock lock(*ivf);
  ivf->clear();
  ivf->setRecording(false);  // the instance's commit log is not the build's
  for (const auto& [n, file] : files) {
    std::string imageUri, ressourceUri;
    repository->getUuidFromVimoId(n, imageUri);
    if (config == nullptr || !config->getRessourceUriFromImageUri(imageUri, ressourceUri))
      ressourceUri.clear();
    local_desc_list_t* list = local_desc_list_read(file.c_str());
    // An image without features gets no entry; the caller names it.
    if (list != nullptr && list->size == 0) {
      local_desc_list_delete(list);
      continue;
    }
    // Prepare::unindexed forms the same string to look the entry up, so the two must change
    // together. An image without a resource address gets an id that starts with the space.
    ivf->add(list, ressourceUri + " " + imageUri, "test", nullptr, true);
    local_desc_list_delete(list);
  }
  // Recording comes back before the lock goes out of scope at the end of the function.
  ivf->setRecording(true);
}

void Quelt::buildCluster(local_desc_list_t* list) {
  // Training works on a fresh codebook, so the store's present one stays in use until setCodebook
  // replaces it.
  codebook_t* trained = codebook_new(quelt_config->codebook_type, quelt_config->codebook_size1,
                                     quelt_config->codebook_size2);
  if (trained == nullptr || list == nullptr) {
    codebook_delete(trained);
    return;
  }
  codebook_and_he_build(trained, list, quelt_config->codebook_iter_nb, nb_threads);
  uint8_t* bytes = nullptr;
  size_t size = 0;
  codebook_save_to_memory(trained, &bytes, &size);
  codebook_delete(trained);
  RawData data(-1, size, bytes);
  free(bytes);
  // The working store installs its own copy, which this context then uses.
  repository->setCodebook(&data);
  // setCodebook has freed the codebook this context pointed to, so the pointer must be renewed
  // before any further call. It becomes null when the bytes did not parse, and desc2vws and search
  // then answer "No codebook !".
  quelt->codebook = repository->getCodebook();
}

bool Quelt::Cluster::load(const RawData& data) {
  cluster = nullptr;
  // The reader takes its length as an int, so a larger size would be cut to a wrong value by the
  // cast below.
  if (data.data == nullptr || data.size == 0 || data.size > (size_t)INT_MAX) return false;
  cluster = codebook_read_from_memory(data.data, (int)data.size);
  return cluster != nullptr;
}

bool Quelt::Cluster::save(RawData& data) {
  data.clear();
  if (cluster == nullptr) return false;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  codebook_save_to_memory(cluster, &bytes, &size);
  if (bytes == nullptr || size == 0) {
    free(bytes);
    return false;
  }
  // The buffer is handed over, not copied: it must not be freed here, unlike on the failure path
  // above.
  data.data = bytes;
  data.size = size;
  return true;
}

}  // namespace vimo4
