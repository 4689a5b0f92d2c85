// The dispatcher: one thread that hands submitted tasks to free workers.
//
// Its mailbox carries TASK_RUN (a Task*) from submitters and TASK_FINISHED
// (the KernelBase* that finished) from the workers. A task starts at once on
// the first free worker (lowest level first, then registration order) when
// no task is waiting; otherwise it waits in an unbounded first-in first-out
// queue for the next worker that finishes. So tasks start in the order their
// messages reached the mailbox, a worker is free only while the queue is
// empty, and a worker's mailbox holds at most one task.
//
// Only the dispatcher thread touches the queue, the worker table once
// registration is over, and the workers' isAvailable flags. Registration
// happens before any task is sent; the mailbox's lock publishes it.
#ifndef VIMO_CORE_DISPATCHER_H
#define VIMO_CORE_DISPATCHER_H

#include <pthread.h>

#include <deque>
#include <map>
#include <vector>

#include "core/kernel_base.h"
#include "tools/message.h"

namespace vimo4 {

struct Task;

class Dispatcher {
 public:
  enum MsgType {
    TASK_RUN = 0,       // ptr: the Task
    TASK_FINISHED = 1,  // ptr: the KernelBase that finished
  };
  typedef std::map<KernelBase::DispatcherLevel, std::vector<KernelBase*>> KernelMap;
  using RunMessage = MessageKind<Task, TASK_RUN>;
  using FinishedMessage = MessageKind<KernelBase, TASK_FINISHED>;

  // Empty table and queue, an initialised mailbox, then the dispatcher
  // thread (a thread that cannot be created ends the process, level 2).
  Dispatcher();
  // shutdown(), when that was not done.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Points the worker's reports at this mailbox and appends it to its
  // level's workers. Before any task is sent.
  void addKernel(KernelBase* kernel);
  // The first free worker, levels LEVEL_0 to LEVEL_7 in order and each
  // level's workers in registration order; null when none is free.
  // Dispatcher thread only.
  KernelBase* getAvailableKernel();

  // Sends the dispatcher its stop message and joins its thread, which first
  // hands out every task sent before the stop and waits until every worker
  // has reported its last task finished. The workers themselves keep
  // running (stop them afterwards). Idempotent.
  void shutdown();

  Message msg;

 private:
  static void* dispatcherMainThread(void* arg);
  void loop();
  bool allIdle() const;

  KernelMap kernels;
  std::deque<Task*> dispatchQueue;
  pthread_t thread{};
  bool running = false;  // owner's thread only
};

}  // namespace vimo4

#endif
