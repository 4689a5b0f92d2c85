/*
 * Answers one task at a time on the worker's thread. runTask opens the Task, clears the per-task
 * members, picks a run method by the kind's number and hands the filled TaskResult on. Image bytes
 * pass through decode, then scaleInput, then Quelt for descriptors or a query; changes and lookups
 * by id go to the repository's Ivf, fetched during the task rather than stored. decode, add and
 * the Ivf calls report trouble through refusal, changeRefusal and logError, so these members mean
 * something only between runTask's reset and its copy into the result.
 */
#include "core/kernel.h"

#include <cerrno>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/ivf.h"
#include "core/quelt.h"
#include "core/repository2.h"
#include "core/task_kind.h"
#include "core/request_log.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image_opts.h"
#include "src/tools/quelt_timer.h"
#include "tools/images.h"
#include "tools/jpeg.h"
#include "tools/log.h"
#include "tools/raw_data.h"

namespace vimo4 {

namespace {

// Milliseconds of a stopped stopwatch, as the timing record holds them.
float elapsedMs(quelt_timer_t* watch) { return static_cast<float>(quelt_timer_get_time(watch)); }

// Guards the std::string constructions and the dereference in runSearchById, for which a null
// pointer would be undefined behaviour.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

Kernel::Kernel(const char* name, Config2* config, Repository2* repository)
    : name(orEmpty(name)), config(config), repository(repository) {
  settings = EngineSettings::read(config);
  quelt = new Quelt(config, repository);
}

Kernel::~Kernel() {
  // The thread must be joined while this object is still a Kernel and quelt still exists: a task
  // already in the mailbox runs to its end and uses both. The base destructor calls stop() again,
  // which then does nothing.
  stop();
  delete quelt;
}

KernelBase::DispatcherLevel Kernel::level() { return quelt->getMode() == 0 ? LEVEL_1 : LEVEL_0; }

void Kernel::init_thread() { quelt->initGpu(); }

image_t* Kernel::scaleInput(image_t* image, int32_t scale, int32_t maxWidth, quelt_timing_t* timing,
                            const char* section) {
  if (image == nullptr) return nullptr;
  switch (scale) {
    case 1: {
      // A maxWidth below 1 switches the limit off. Images are only ever shrunk here, never
      // enlarged.
      if (maxWidth < 1 || image->width <= maxWidth) return image;
      const float r = static_cast<float>(image->width) / static_cast<float>(maxWidth);
      const int w = static_cast<int>(static_cast<float>(image->width) / r + 0.5f);
      // Adding 0.5 before the cast rounds to the nearest integer. For a 2000 x 1501 image and
      // maxWidth 1000, r is 2, the width becomes 1000 and the height 750.5 + 0.5 = 751.
      const int h = static_cast<int>(static_cast<float>(image->height) / r + 0.5f);
      image_t* scaled = image_new(w, h);
      image_resize(scaled, image, r);
      return scaled;
    }
    case 2:
    case 4:
    case 8: {
      quelt_timer_t* watch = quelt_timer_new();
      quelt_timer_start(watch);
      image_t* scaled = scale == 2   ? image_resize_test(image)
                        : scale == 4 ? image_resize_test_2(image)
                                     : image_resize_test_3(image);
      quelt_timer_stop(watch);
      // Assigned, not added, and only for the scales 2, 4 and 8; the resize of scale 1 leaves this
      // field untouched.
      if (timing != nullptr) timing->resize = elapsedMs(watch);
      quelt_timer_delete(watch);
      return scaled;
    }
    default:
      // EngineSettings keeps the scale to 1, 2, 4 or 8; should another value
      // come through, the image is used as it is rather than ending the
      // process.
      vimo4_log(3, section, __FILE__, __LINE__, "Input scale not valid !");
      return image;
  }
}

void Kernel::applyValidityRule(ivf_result_list_t* res, float factor) {
  // With a single result there is no mean to compare with, and size - 1 would be a division by
  // zero.
  if (res == nullptr || res->size <= 1) return;
  float sum = 0.0f;
  for (int32_t i = 1; i < res->size; i++) sum += res->data[i]->score;
  const float mean = sum / static_cast<float>(res->size - 1);
  // With factor 6 and scores 8, 2, 1 the mean of the rest is 1.5, and 9 > 8 marks the list
  // invalid. A first score of 10 would leave it as it is, and so would exactly 9.
  if (mean * factor > res->data[0]->score) res->is_result_valid = 0;
}

unsigned char* Kernel::md5Digest(const unsigned char* data, size_t size) {
  unsigned char* digest = static_cast<unsigned char*>(malloc(EVP_MAX_MD_SIZE));
  if (digest == nullptr) {
    vimo4_log(2, "vimo4::Kernel::md5Digest", __FILE__, __LINE__, "Not enough memory");
    return nullptr;
  }
  unsigned int length = 0;
  static const unsigned char none = 0;
  // Null data is hashed as zero bytes from a real address, whatever size says. The buffer has room
  // for the longest digest EVP can write, though only the first 16 bytes are used.
  if (EVP_Digest(data != nullptr ? data : &none, data != nullptr ? size : 0, digest, &length, EVP_md5(),
                 nullptr) != 1 ||
      length != 16) {
    vimo4_log(3, "vimo4::Kernel::md5Digest", __FILE__, __LINE__, "MD5 digest failed");
    free(digest);
    return nullptr;
  }
  return digest;
}

local_desc_list_t* Kernel::img2desc(image_t* image, quelt_timing_t* timing) {
  if (image == nullptr) {
    vimo4_log(4, "vimo4::Kernel::img2desc", __FILE__, __LINE__, "Can not read image");
    return local_desc_list_new();
  }
  image_t* scaled =
      scaleInput(image, settings.inputScale, settings.inputMaxWidth, timing, "vimo4::Kernel::img2desc");
  local_desc_list_t* list = quelt->img2dsc(scaled, timing);
  // scaleInput returns its argument when nothing changed, so this comparison decides ownership:
  // deleting without it would free the caller's image, which the caller deletes itself.
  if (scaled != image) image_delete(scaled);
  return list;
}

local_desc_list_t* Kernel::desc2vws(local_desc_list_t* list, quelt_timing_t* timing) {
  // The outcome is not passed on, so the caller gets its list back even when no words were
  // assigned; add asks Quelt directly because it needs that answer.
  quelt->desc2vws(list, timing);
  return list;
}

ivf_result_list_t* Kernel::search(image_t* image, quelt_timing_t* timing, int useGeom,
                                  additional_params_t params) {
  if (image == nullptr) return nullptr;
  image_t* scaled =
      scaleInput(image, settings.inputScale, settings.inputMaxWidth, timing, "vimo4::Kernel::search");
  ivf_result_list_t* res = quelt->search(scaled, timing, useGeom, params);
  if (scaled != image) image_delete(scaled);
  if (res == nullptr) return nullptr;
  quelt_timer_t* watch = quelt_timer_new();
  quelt_timer_start(watch);
  applyValidityRule(res, ivf_fnfp_tresh);
  quelt_timer_stop(watch);
  // Added, so that the time already recorded for the index query is kept.
  if (timing != nullptr) timing->ivf += elapsedMs(watch);
  quelt_timer_delete(watch);
  return res;
}

// A null image leaves list null, which the index takes as a change of summary only. md5 belongs to
// this method from the call on, so each return before the index call has to free it.
bool Kernel::add(image_t* image, const std::string& id, const std::string& summary, unsigned char* md5,
                 quelt_timing_t* timing) {
  local_desc_list_t* list = nullptr;
  if (image != nullptr) {
    list = img2desc(image, timing);
    if (list == nullptr) {
      printf("Error: indexation error!\n");
      free(md5);
      return false;
    }
    // Without a codebook the descriptors get no visual words: nothing to index.
    if (!quelt->desc2vws(list, timing)) {
      local_desc_list_delete(list);
      free(md5);
      return false;
    }
    // A flat sky, a gradient, a plain logo: decoded, but nothing to index.
    // The entry of that id, if any, stays as it was.
    if (list->size == 0) {
      vimo4_log(4, "vimo4::Kernel::add", __FILE__, __LINE__, "The image of %s gives no features to index",
                vimo4_log_text(id).c_str());
      // Tested after desc2vws, so a list that came out empty there counts too. The other early
      // returns leave changeRefusal alone.
      changeRefusal = ChangeRefusal::no_features;
      local_desc_list_delete(list);
      free(md5);
      return false;
    }
  }
  // The digest passes to the index, which keeps it with the entry or frees it.
  const bool added = repository->getIvf()->add(list, id, summary, md5, true, &logError);
  local_desc_list_delete(list);
  return added;
}

bool Kernel::del(const std::string& id) { return repository->getIvf()->del(id, true, &logError); }

image_t* Kernel::decode(const RawData* raw, quelt_timing_t* timing) {
  if (raw == nullptr || raw->data == nullptr || raw->size == 0) {
    refusal = ImageRefusal::unsupported;  // no bytes: no format either
    return nullptr;
  }
  // Checked before the size is cast to int for image_read.
  if (raw->size > static_cast<size_t>(kMaxImageBytes)) {
    vimo4_log(4, "vimo4::Kernel::decode", __FILE__, __LINE__, "%s", jpeg_check_message(JpegCheck::too_large));
    refusal = ImageRefusal::too_large;
    return nullptr;
  }
  // The length test keeps is_tiff away from buffers shorter than three bytes.
  if (raw->size >= 3 && is_tiff(raw->data)) {
    vimo4_log(4, "vimo4::Kernel::decode", __FILE__, __LINE__, "TIFF image not decoded: only JPEG images are");
    refusal = ImageRefusal::unsupported;
    return nullptr;
  }
  quelt_timer_t* watch = quelt_timer_new();
  quelt_timer_start(watch);
  image_t* image = image_read(static_cast<int>(raw->size), raw->data, &refusal);
  quelt_timer_stop(watch);
  if (timing != nullptr) timing->decompress = elapsedMs(watch);
  quelt_timer_delete(watch);
  return image;
}

bool Kernel::addTask(const Task* task, quelt_timing_t* timing) {
  if (task->data.add.id == nullptr) return false;
  const std::string id = task->data.add.id;
  const std::string summary = orEmpty(task->data.add.summary);
  const RawData* raw = task->data.add.img;
  // No image: only the summary of a known entry changes.
  if (raw == nullptr) return add(nullptr, id, summary, nullptr, timing);
  // A null digest does not stop the task: the check for identical bytes is skipped and the image
  // is indexed without one.
  unsigned char* md5 = md5Digest(raw->data, raw->size);
  // The same id with the very same bytes: the entry is already indexed from
  // them, only its summary may change.
  if (md5 != nullptr && repository->getIvf()->exists(id, md5)) {
    free(md5);
    return add(nullptr, id, summary, nullptr, timing);
  }
  // No timing is passed, so an add records no decompress time.
  image_t* image = decode(raw, nullptr);
  if (image == nullptr) {
    vimo4_log(4, "vimo4::Kernel::runTask", __FILE__, __LINE__, "Can not read image of %s", vimo4_log_text(id).c_str());
    free(md5);
    return false;
  }
  // add has taken over md5, whether it succeeded or not; the image is still owned here.
  const bool added = add(image, id, summary, md5, timing);
  image_delete(image);
  return added;
}

void Kernel::runImg2desc(Task& task, TaskResult& result) {
  image_t* image = decode(task.data.img, result.timing);
  // An image that does not decode is told apart from one that decodes and
  // gives no descriptor: both give an empty list.
  if (image == nullptr && refusal == ImageRefusal::none) refusal = ImageRefusal::damaged;
  result.data.desc_list = img2desc(image, result.timing);
  image_delete(image);
}

void Kernel::runDesc2vws(Task& task, TaskResult& result) {
  // Result and task now point to the same list, so it may be freed through only one of them.
  result.data.desc_list = desc2vws(task.data.desc_list, result.timing);
}

void Kernel::runSearch(Task& task, TaskResult& result) {
  image_t* image = decode(task.data.img, result.timing);
  result.data.res_list = search(image, result.timing, task.useGeom, task.additional_params);
  image_delete(image);
}

void Kernel::runSearchById(Task& task, TaskResult& result) {
  const char* id = orEmpty(task.data.search.id);
  // A null or empty id never reaches the index; res_id and found keep their initial values.
  if (*id != '\0') result.res_id = repository->getIvf()->getDisplay(id, &result.found);
}

void Kernel::runSearchBySubid(Task& task, TaskResult& result) {
  if (task.data.search.id != nullptr) repository->getIvf()->searchid(task.data.search.id, result.res_subid_list);
}

void Kernel::runAdd(Task& task, TaskResult& result) { result.data.status = addTask(&task, result.timing); }

void Kernel::runDelete(Task& task, TaskResult& result) {
  result.data.status = false;
  if (task.data.del.id == nullptr) return;
  Ivf* ivf = repository->getIvf();
  // Read before the deletion, because afterwards the entry can no longer be looked up.
  result.res_id = ivf->getDisplay(task.data.del.id);
  result.data.status = ivf->del(task.data.del.id, true, &logError, &result.removed);
}

void Kernel::runPostlog(Task& task, TaskResult&) {
  postRequestLog(config, task.data.postlog.img, task.data.postlog.requestContent);
  // The request log keeps nothing of its payload.
  delete task.data.postlog.img;
  delete task.data.postlog.requestContent;
  // Cleared so that whoever frees the task later does not meet dangling pointers.
  task.data.postlog.img = nullptr;
  task.data.postlog.requestContent = nullptr;
}

Kernel::KindRun Kernel::runOf(int32_t type) {
  // In the order of the kinds' values.
  static constexpr KindRun kRuns[] = {
      &Kernel::runImg2desc, &Kernel::runDesc2vws, &Kernel::runSearch, &Kernel::runSearchById,
      &Kernel::runSearchBySubid, &Kernel::runAdd, &Kernel::runDelete, &Kernel::runPostlog,
  };
  constexpr int32_t count = static_cast<int32_t>(sizeof kRuns / sizeof kRuns[0]);
  // Catches a kind added at the end without a run, but not two rows swapped. With eight rows
  // POSTLOG is 7, so types 8 and -1 both give null.
  static_assert(count == POSTLOG + 1, "one run per kind");
  return type >= 0 && type < count ? kRuns[type] : nullptr;
}

void Kernel::runTask(int, const void* ptr) {
  Task* task = TaskMessage::open(ptr);
  if (task == nullptr) return;  // nothing to answer, nowhere to answer it
  settings = EngineSettings::read(config);
  TaskResult* result = new TaskResult;
  result->type = task->type;
  result->timing = quelt_timing_new();
  refusal = ImageRefusal::none;
  changeRefusal = ChangeRefusal::none;
  logError = 0;
  // A type without a run still gets an answer: the result goes out with its initial data.
  if (KindRun run = runOf(task->type)) (this->*run)(*task, *result);
  result->imageRefusal = refusal;
  result->changeRefusal = changeRefusal;
  // A failed commit-log record overrides a refusal set by add. A full disk, an exhausted quota and
  // an I/O error count as storage_full, any other errno as not_recorded.
  if (logError != 0)
    result->changeRefusal = logError == ENOSPC || logError == EDQUOT || logError == EIO
                                ? ChangeRefusal::storage_full
                                : ChangeRefusal::not_recorded;
  if (task->msg != nullptr) {
    // The result passes to the receiver, and the task stays with its submitter; neither may be
    // touched after this.
    ResultMessage::send(*task->msg, result);
    return;
  }
  // Runs first because it needs both objects intact. A task without a reply mailbox must have been
  // allocated with new.
  if (const TaskKind* kind = findTaskKind(task->type)) kind->freeOrphan(*task, *result);
  deleteTaskResult(result);
  delete task;
}

}  // namespace vimo4
