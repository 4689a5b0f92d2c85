// The worker side of the engine: a thread with a mailbox of its own that
// runs the tasks the dispatcher hands it, one at a time, and reports each
// one finished on the dispatcher's mailbox.
//
// Life of a worker: construct it, register it with the dispatcher
// (Dispatcher::addKernel), then start() its thread; stop() before deleting
// it, once the dispatcher has stopped handing it tasks.
#ifndef VIMO_CORE_KERNEL_BASE_H
#define VIMO_CORE_KERNEL_BASE_H

#include <pthread.h>

#include <cstdint>

#include "tools/message.h"

namespace vimo4 {

struct Task;

// What a worker's mailbox carries: the task to run.
using TaskMessage = MessageKind<Task, 0>;

class KernelBase {
 public:
  // Dispatcher levels: free workers of a lower level are always preferred.
  enum DispatcherLevel {
    LEVEL_0 = 0,
    LEVEL_1,
    LEVEL_2,
    LEVEL_3,
    LEVEL_4,
    LEVEL_5,
    LEVEL_6,
    LEVEL_7,
    LEVEL_MAX,
  };

  // Free, with an initialised mailbox; no thread yet.
  KernelBase();
  // Stops the thread when its owner has not (see stop()).
  virtual ~KernelBase();
  KernelBase(const KernelBase&) = delete;
  KernelBase& operator=(const KernelBase&) = delete;

  // The level under which the dispatcher registers the worker.
  virtual DispatcherLevel level() = 0;
  // Runs one task: ptr is the Task (TaskMessage::open), type the mailbox
  // message type (0).
  virtual void runTask(int type, const void* ptr) = 0;
  // Runs once on the worker's thread before its first task.
  virtual void init_thread() = 0;

  // Starts the worker's thread: once, after the object is fully built (and
  // registered, so that its reports reach the dispatcher). A thread that
  // cannot be created ends the process (level 2).
  void start();
  // Sends the worker its stop message and joins its thread; the thread ends
  // after the tasks already in its mailbox. Does nothing when the thread was
  // never started or is already joined. Derived classes call it first in
  // their destructor.
  void stop();

  bool isAvailable = true;            // read and written by the dispatcher thread only
  Message msg;                        // (0, Task*) from the dispatcher
  Message* dispatchermsg = nullptr;   // set by Dispatcher::addKernel
  pthread_t thread{};

 private:
  static void* kernelMainThread(void* arg);

  bool running = false;  // started and not yet joined; owner's thread only
};

}  // namespace vimo4

#endif
