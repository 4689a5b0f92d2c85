// The recognition engine: Core, which assembles the dispatcher, the kernels
// and the HTTP front end, and submitAndWait, the one way to run a task
// (core/task.h) and wait for its answer.
#ifndef VIMO_CORE_CORE_H
#define VIMO_CORE_CORE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/task.h"

namespace vimo4 {

class Config2;
class Repository2;
class Dispatcher;
class KernelBase;

// What Core starts last and stops first: the HTTP front end. A hook creates
// it, so that the engine runs (and is tested) without one.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // "" when it serves; else one line saying why it cannot (the process
  // that started it then ends).
  virtual std::string failure() const { return ""; }
  // Once a stop is requested, before the front end goes: waits (bounded)
  // until the requests that change the instance which it is answering have
  // been answered, so that their clients learn what was stored.
  virtual void finishAnswers() {}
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
  // from any thread, or SIGINT/SIGTERM), lets the front end finish the
  // answers to the changes it is serving (a "/save" still sending its index
  // abandons it), then returns so that the main thread ends the process in
  // order.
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
