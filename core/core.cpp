/*
 * Builds the running engine and passes tasks through it. A task goes by appendTask into the
 * dispatcher's mailbox and on to a kernel, and its result comes back in the mailbox that
 * submitAndWait hangs on the task. The constructor goes from dispatcher to kernels to front end;
 * the destructor begins with the front end and frees the dispatcher last.
 */
#include "core/core.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/dispatcher.h"
#include "core/engine_settings.h"
#include "core/kernel.h"
#include "core/stop_signal.h"
#include "src/descriptors/local_desc_list.h"

namespace vimo4 {

namespace {

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

FrontEndFactory& frontEndFactory() {
  static FrontEndFactory factory;
  return factory;
}

}  // namespace

void Core::setFrontEndFactory(FrontEndFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  frontEndFactory() = std::move(factory);
}

Core::Core(Config2* config, Repository2* repository, bool useRest)
    : config(config), repository(repository), useRest(useRest) {
  dispatcher = new Dispatcher();
  const int32_t n = EngineSettings::read(config).nbThreads;
  for (int32_t i = 0; i < n; i++) {
    char name[64];
    snprintf(name, sizeof(name), "kernel_%d", i);
    Kernel* kernel = new Kernel(name, config, repository);
    // Registered before it is started, so the worker's report mailbox is set before its thread
    // runs.
    dispatcher->addKernel(kernel);
    kernel->start();
    kernels.push_back(kernel);
  }
  FrontEndFactory factory;
  {
    // Copied under the lock and called after its release, so the mutex is not held while the front
    // end is built.
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = frontEndFactory();
  }
  if (factory) http = factory(this, config, repository);
}

Core::~Core() {
  // No new task once the front end is gone; the dispatcher then hands out
  // what is queued and waits for the workers' last reports before the
  // workers themselves stop.
  http.reset();
  dispatcher->shutdown();
  for (KernelBase* kernel : kernels) kernel->stop();
  // The dispatcher outlives the kernels because each holds a pointer to its mailbox.
  for (KernelBase* kernel : kernels) delete kernel;
  kernels.clear();
  delete dispatcher;
  dispatcher = nullptr;
}

void Core::run() {
  while (!stopRequested()) sleep(1);
  if (http) http->finishAnswers();
}

void Core::requestStop() { stopFlag.store(true); }

bool Core::stopRequested() const { return stopFlag.load() || stopSignalled(); }

void Core::appendTask(Task* task) { Dispatcher::RunMessage::send(dispatcher->msg, task); }

void Core::appendLogTask(Task*) {}

float Core::ping() { return 0.5f; }

TaskResult* submitAndWait(Core* core, Task* task) {
  // A mailbox on this stack frame is enough: receive blocks until the answer is in, and task->msg
  // is cleared before returning.
  Message reply;
  reply.init();
  task->msg = &reply;
  core->appendTask(task);
  TaskResult* result = receive(reply).as<ResultMessage>();
  reply.release();
  task->msg = nullptr;
  if (result != nullptr && result->type != task->type) {
    deleteTaskResult(result);
    return nullptr;
  }
  return result;
}

}  // namespace vimo4
