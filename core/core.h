// The recognition engine: the unit of work (Task) and its answer
// (TaskResult), and Core, which assembles the dispatcher, the kernels and the
// HTTP front end.
//
// A submitter allocates a zero-filled Task, fills its kind and payload and
// calls submitAndWait, which gives the task a reply mailbox, hands it to the
// dispatcher and blocks until a kernel answers. The submitter owns the Task,
// its payload and the TaskResult it gets back (deleteTaskResult).
//
// A task appended without a reply mailbox is handed over for good: the
// kernel frees it (it must come from new Task()), its payload (RawData
// records from new, id, summary and layers texts from malloc or strdup, the
// descriptor list of DESC2VWS, the POSTLOG vector from new) and its result.
// A POSTLOG task's payload is freed by the kernel in every case. These rules
// are written once, one row per kind, in core/task_kind.cpp.
#ifndef VIMO_CORE_CORE_H
#define VIMO_CORE_CORE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "src/descriptors/local_desc.h"
#include "src/ivf/ivf_query.h"
#include "src/quelt/quelt.h"
#include "tools/images.h"
#include "tools/message.h"

namespace vimo4 {

class Config2;
class Repository2;
class Dispatcher;
class KernelBase;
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
};

// What a reply mailbox carries: the answer to a task.
using ResultMessage = MessageKind<TaskResult, 0>;

// Frees the result, its timing, and the list it owns: the descriptor list of
// IMG2DESC and the result list of SEARCH (set the field to null first to keep
// it). The list of DESC2VWS belongs to the task and is not freed.
void deleteTaskResult(TaskResult* result);

// What Core starts last and stops first: the HTTP front end. A hook creates
// it, so that the engine runs (and is tested) without one.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // "" when it serves; else one line saying why it cannot (the process
  // that started it then ends).
  virtual std::string failure() const { return ""; }
};
using FrontEndFactory =
    std::function<std::unique_ptr<FrontEnd>(class Core* core, Config2* config, Repository2* repository)>;

class Core {
 public:
  // Creates the dispatcher, global_nb_threads kernels (at least one, named
  // "kernel_%d" from 0) registered with it, then the front end through the
  // installed factory (none installed: no front end). useRest is kept as
  // given and not consulted.
  Core(Config2* config, Repository2* repository, bool useRest);
  // Stops and deletes the front end, then stops the dispatcher and the
  // kernels and joins their threads, in that order. Every task appended
  // before the destruction began is still run and answered; none may be
  // appended once it has begun (the front end is gone by then).
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The process-wide front-end factory used by every Core built afterwards.
  static void setFrontEndFactory(FrontEndFactory factory);

  // Sleeps one second at a time until a stop is requested (requestStop()
  // from any thread, or SIGINT/SIGTERM), then returns so that the main
  // thread ends the process in order.
  void run();
  void requestStop();
  // Whether "/stop" or a stop signal asked this run to end: the batch
  // pipeline and the score run start no further work once it is true.
  bool stopRequested() const;

  // Hands the task to the dispatcher; a refused send is retried until it is
  // accepted. Never waits for the task to run.
  void appendTask(Task* task);
  void appendLogTask(Task* task);  // does nothing
  float ping();                    // 0.5

  // Why the front end cannot serve ("" when it serves or there is none).
  std::string frontEndFailure() const { return http ? http->failure() : std::string(); }

  Config2* getConfig() const { return config; }
  Repository2* getRepository() const { return repository; }

 private:
  Config2* config;
  Repository2* repository;
  bool useRest;
  Dispatcher* dispatcher = nullptr;
  std::vector<KernelBase*> kernels;
  std::unique_ptr<FrontEnd> http;
  std::atomic<bool> stopFlag{false};  // set by requestStop()
};

// The one way to run a task and wait for its answer: gives the task a reply
// mailbox of its own, appends it (retrying a refused send) and waits
// (through interruptions) for the TaskResult, which the caller then owns.
// An answer of another kind than the task is freed and gives null.
TaskResult* submitAndWait(Core* core, Task* task);

}  // namespace vimo4

#endif
