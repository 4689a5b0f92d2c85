/*
 * Gives each worker a mailbox and a thread that loops on it until the private stop message
 * arrives. Messages are handled in turn, so stop() returns only after the thread has reached its
 * own message.
 */
#include "core/kernel_base.h"

#include "core/dispatcher.h"
#include "tools/log.h"

namespace vimo4 {

namespace {

// The private message that ends a worker's thread.
constexpr int32_t kKernelStop = 0x53544f50;

}  // namespace

KernelBase::KernelBase() { msg.init(); }

KernelBase::~KernelBase() {
  stop();
  msg.release();
}

void KernelBase::start() {
  if (running) return;
  // The new thread calls virtual methods at once, hence no start from a constructor.
  if (pthread_create(&thread, nullptr, kernelMainThread, this) != 0) {
    vimo4_log(2, "KernelBase::KernelBase", __FILE__, __LINE__, "Could not create pthread !");
    return;
  }
  running = true;
}

void KernelBase::stop() {
  if (!running) return;
  msg.sendRetry(kKernelStop, nullptr);
  pthread_join(thread, nullptr);
  running = false;
}

void* KernelBase::kernelMainThread(void* arg) {
  KernelBase* kernel = static_cast<KernelBase*>(arg);
  kernel->init_thread();
  for (;;) {
    const Received message = receive(kernel->msg);
    if (message.type == kKernelStop) break;
    kernel->runTask(message.type, message.ptr);
    // Sent after runTask returns, so the worker is idle when reported.
    if (kernel->dispatchermsg != nullptr) Dispatcher::FinishedMessage::send(*kernel->dispatchermsg, kernel);
  }
  return nullptr;
}

}  // namespace vimo4
