/*
 * Runs one thread that reads a single mailbox and matches tasks with workers. A TASK_RUN message
 * either goes straight to a free worker or joins the queue, and a TASK_FINISHED message gives the
 * reporting worker the oldest queued task or marks it free. Because the queue and the flags are
 * changed by this thread alone, they have no lock of their own.
 */
#include "core/dispatcher.h"

#include "tools/log.h"

namespace vimo4 {

namespace {

// The private message that ends the dispatcher's thread.
constexpr int32_t kDispatcherStop = 0x53544f50;

}  // namespace

Dispatcher::Dispatcher() {
  msg.init();
  // The mailbox must be initialised before this, since the new thread reads it at once.
  if (pthread_create(&thread, nullptr, dispatcherMainThread, this) != 0) {
    vimo4_log(2, "Dispatcher::Dispatcher", __FILE__, __LINE__, "Could not create pthread !");
    return;
  }
  running = true;
}

Dispatcher::~Dispatcher() {
  shutdown();
  msg.release();
}

void Dispatcher::addKernel(KernelBase* kernel) {
  kernel->dispatchermsg = &msg;
  kernels[kernel->level()].push_back(kernel);
}

KernelBase* Dispatcher::getAvailableKernel() {
  for (auto& [level, list] : kernels) {
    if (level < KernelBase::LEVEL_0 || level >= KernelBase::LEVEL_MAX) continue;
    for (KernelBase* kernel : list)
      if (kernel->isAvailable) return kernel;
  }
  return nullptr;
}

void Dispatcher::shutdown() {
  // Makes the destructor's call do nothing after an explicit shutdown.
  if (!running) return;
  msg.sendRetry(kDispatcherStop, nullptr);
  pthread_join(thread, nullptr);
  running = false;
}

bool Dispatcher::allIdle() const {
  for (const auto& entry : kernels)
    for (const KernelBase* kernel : entry.second)
      if (!kernel->isAvailable) return false;
  return true;
}

void* Dispatcher::dispatcherMainThread(void* arg) {
  static_cast<Dispatcher*>(arg)->loop();
  return nullptr;
}

void Dispatcher::loop() {
  bool stopping = false;
  for (;;) {
    const Received message = receive(msg);
    switch (message.type) {
      case TASK_RUN: {
        Task* task = message.as<RunMessage>();
        // With tasks already waiting, a new one must queue behind them, or it would overtake them.
        KernelBase* kernel = dispatchQueue.empty() ? getAvailableKernel() : nullptr;
        if (kernel != nullptr) {
          kernel->isAvailable = false;
          TaskMessage::send(kernel->msg, task);
        } else {
          dispatchQueue.push_back(task);
        }
        break;
      }
      case TASK_FINISHED: {
        KernelBase* kernel = message.as<FinishedMessage>();
        if (dispatchQueue.empty()) {
          kernel->isAvailable = true;
        } else {
          // The worker's isAvailable stays false here, as it goes directly from one task to the
          // next.
          Task* task = dispatchQueue.front();
          dispatchQueue.pop_front();
          TaskMessage::send(kernel->msg, task);
        }
        break;
      }
      case kDispatcherStop:
        stopping = true;
        break;
      default:
        vimo4_log(2, "dispatcherMainThread", __FILE__, __LINE__, "Dispatcher request not valid !");
        break;
    }
    // Tested after each message, since the last reports can follow the stop. Example: with two
    // workers busy and one task queued at the stop, the thread returns on the third TASK_FINISHED.
    if (stopping && dispatchQueue.empty() && allIdle()) return;
  }
}

}  // namespace vimo4
