// The engine's worker: one thread with its own library context (Quelt) that
// interprets the eight task kinds against the shared index of the working
// store.
//
// The configuration values a task needs are read once at its start, so a
// reload in the middle of a task cannot mix old and new values.
#ifndef VIMO_CORE_KERNEL_H
#define VIMO_CORE_KERNEL_H

#include <cstdint>
#include <string>

#include "core/engine_settings.h"
#include "core/kernel_base.h"
#include "core/task.h"
#include "src/descriptors/local_desc.h"
#include "src/images/image.h"
#include "src/ivf/ivf_query.h"
#include "src/quelt/quelt.h"

namespace vimo4 {

class Config2;
class Quelt;
class Repository2;

class Kernel : public KernelBase {
 public:
  // Reads the settings and builds this worker's Quelt (which checks the
  // working store's codebook against the configuration). The thread is
  // started by the owner (start()).
  Kernel(const char* name, Config2* config, Repository2* repository);
  // Stops the thread, then deletes the Quelt.
  ~Kernel() override;

  // LEVEL_1 when the Quelt runs on a GPU, LEVEL_0 otherwise (always).
  DispatcherLevel level() override;
  // Answers the Task at ptr: a new TaskResult, filled by the run of the
  // task's kind, sent to the task's reply mailbox, or, for
  // a task without one, the task, its payload and the result freed here.
  void runTask(int type, const void* ptr) override;
  // Quelt::initGpu.
  void init_thread() override;

  // The descriptors of the image after input scaling; a null image gives a
  // new empty list ("Can not read image", level 4).
  local_desc_list_t* img2desc(image_t* image, quelt_timing_t* timing);
  // Visual words and signatures of the list, in place; the same list.
  local_desc_list_t* desc2vws(local_desc_list_t* list, quelt_timing_t* timing);
  // Input scaling, the index query, then the validity rule; null for a null
  // image or when the index answers no list.
  ivf_result_list_t* search(image_t* image, quelt_timing_t* timing, int useGeom,
                            additional_params_t params);
  // Indexes the image's visual words under id (replacing an entry of that
  // id), or, without an image, only sets the summary of a known id. md5 (16
  // malloc'd bytes, may be null) is taken over: the index keeps it with the
  // entry, or it is freed. False when nothing was indexed or
  // changed: no descriptors, no codebook, an image without visual words, or
  // a refusal of the index; an existing entry then stays as it was. An image
  // that gives no descriptor or no visual word is told apart
  // (ChangeRefusal::no_features in the task's result).
  bool add(image_t* image, const std::string& id, const std::string& summary, unsigned char* md5,
           quelt_timing_t* timing);
  // Removes the entry; true when it is gone.
  bool del(const std::string& id);

  const std::string& getName() const { return name; }

  // The image the detector sees: with scale 1, an image wider than a
  // positive maxWidth resized by r = width / maxWidth (single precision) to
  // (int)(w / r + 0.5) x (int)(h / r + 0.5); with 2, 4 or 8 every n-th pixel
  // of every n-th row (timed into timing->resize when timing is given);
  // otherwise the image itself. Returns image itself when it is used
  // unchanged, else a new image the caller deletes; image is never changed.
  // Any other scale is logged (level 3, under section) and leaves the image
  // unchanged.
  static image_t* scaleInput(image_t* image, int32_t scale, int32_t maxWidth, quelt_timing_t* timing,
                             const char* section = "vimo4::Kernel::img2desc");
  // The search-validity rule: with n > 1 results, when the mean score of
  // results 1 to n - 1 times factor exceeds the first score, the list is
  // marked invalid; otherwise it is left as it is. Null is allowed.
  static void applyValidityRule(ivf_result_list_t* res, float factor);
  // The 16-byte MD5 digest of size bytes, in a new malloc'd buffer; null
  // (logged) when the digest cannot be computed.
  static unsigned char* md5Digest(const unsigned char* data, size_t size);

 private:
  // How this kernel runs a kind (null for a value no kind has); what is
  // freed of a task and its result is the kind's row in core/task_kind.
  using KindRun = void (Kernel::*)(Task& task, TaskResult& result);
  static KindRun runOf(int32_t type);

  image_t* decode(const RawData* raw, quelt_timing_t* timing);
  bool addTask(const Task* task, quelt_timing_t* timing);

  // The runs of the task kinds: each fills the result of its kind.
  void runImg2desc(Task& task, TaskResult& result);
  void runDesc2vws(Task& task, TaskResult& result);
  void runSearch(Task& task, TaskResult& result);
  void runSearchById(Task& task, TaskResult& result);
  void runSearchBySubid(Task& task, TaskResult& result);
  void runAdd(Task& task, TaskResult& result);
  void runDelete(Task& task, TaskResult& result);
  void runPostlog(Task& task, TaskResult& result);

  std::string name;
  Config2* config;
  Repository2* repository;
  Quelt* quelt = nullptr;
  float ivf_fnfp_tresh = 6.0f;  // factor of the search-validity rule
  EngineSettings settings;      // read again at the start of every task
  ImageRefusal refusal = ImageRefusal::none;  // of the current task's image, set by decode
  ChangeRefusal changeRefusal = ChangeRefusal::none;  // of the current task's change, set by add
  int logError = 0;  // errno of the current change's commit-log record that could not be written
};

}  // namespace vimo4

#endif
