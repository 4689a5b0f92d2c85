// The unit of engine work (Task), its kinds and its answer (TaskResult).
//
// A submitter allocates a zero-filled Task, fills its kind and payload and
// calls submitAndWait (core/core.h), which gives the task a reply mailbox,
// hands it to the dispatcher and blocks until a kernel answers. The submitter
// owns the Task, its payload and the TaskResult it gets back
// (deleteTaskResult).
//
// A task appended without a reply mailbox is handed over for good: the
// kernel frees it (it must come from new Task()), its payload (RawData
// records from new, id, summary and layers texts from malloc or strdup, the
// descriptor list of DESC2VWS, the POSTLOG vector from new) and its result.
// A POSTLOG task's payload is freed by the kernel in every case. These rules
// are written once, one row per kind, in core/task_kind.cpp, which also
// defines deleteTaskResult.
#ifndef VIMO_CORE_TASK_H
#define VIMO_CORE_TASK_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "src/descriptors/local_desc.h"
#include "src/ivf/ivf_query.h"
#include "src/quelt/quelt.h"
#include "tools/images.h"
#include "tools/message.h"

namespace vimo4 {

class RawData;

// A fixed underlying type: a task of an unknown kind (any other value) is
// still answered, with that value as the result's type.
typedef enum task_type_e : int32_t {
  IMG2DESC = 0,
  DESC2VWS = 1,
  SEARCH = 2,
  SEARCH_BY_ID = 3,
  SEARCH_BY_SUBID = 4,
  ADD = 5,
  DELETE = 6,
  POSTLOG = 7,
} TaskType;

// One unit of engine work, allocated zero-filled by its submitter.
struct Task {
  Message* msg;   // reply mailbox; null: no reply wanted (the kernel frees all)
  TaskType type;
  int32_t useGeom;  // SEARCH: 0 no verification, 1 verification, 2 as configured
  additional_params_t additional_params;  // SEARCH: text filter and layers
  union {
    RawData* img;                   // IMG2DESC, SEARCH: the encoded image
    local_desc_list_t* desc_list;   // DESC2VWS: the list, updated in place
    struct {
      RawData* img;                 // null: only the summary changes
      const char* id;
      const char* summary;
    } add;
    struct {
      const char* id;
    } del;
    struct {
      const char* id;
    } search;
    struct {
      RawData* img;
      std::vector<std::string>* requestContent;
    } postlog;
  } data;
};

// Why an ADD or DELETE whose image (if any) was decoded changed nothing; the
// index, and the entry of that id, are as they were.
enum class ChangeRefusal : int32_t {
  none,
  no_features,   // ADD: the image gives no descriptor or no visual word to index
  storage_full,  // the commit-log record could not be written: no space, quota, I/O error
  not_recorded,  // the commit-log record could not be written, for any other reason
};

// The answer to a task; allocated by the kernel, freed by the submitter.
struct TaskResult {
  Message* msg = nullptr;  // not filled
  TaskType type = IMG2DESC;
  std::list<std::string> res_subid_list;  // SEARCH_BY_SUBID
  std::string res_id;                     // SEARCH_BY_ID, DELETE: a summary
  union {
    local_desc_list_t* desc_list;  // IMG2DESC (new list), DESC2VWS (the task's list)
    ivf_result_list_t* res_list;   // SEARCH: new list or null
    bool status;                   // ADD, DELETE: whether it was done
  } data = {nullptr};
  quelt_timing_t* timing = nullptr;  // phase times, for every kind
  ImageRefusal imageRefusal = ImageRefusal::none;  // SEARCH, ADD: why the image was not decoded
  ChangeRefusal changeRefusal = ChangeRefusal::none;  // ADD, DELETE: why nothing was changed
  bool removed = false;  // DELETE: an entry had the id and is gone (whatever its summary)
  bool found = false;    // SEARCH_BY_ID: an entry has the id (whatever its summary)
};

// What a reply mailbox carries: the answer to a task.
using ResultMessage = MessageKind<TaskResult, 0>;

// Frees the result, its timing, and the list it owns: the descriptor list of
// IMG2DESC and the result list of SEARCH (set the field to null first to keep
// it). The list of DESC2VWS belongs to the task and is not freed.
// Defined beside the kinds' freeing rules (core/task_kind.cpp).
void deleteTaskResult(TaskResult* result);

}  // namespace vimo4

#endif
