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
    int32_t type = 0;
    const void* ptr = nullptr;
    kernel->msg.recvRetry(type, ptr);
    if (type == kKernelStop) break;
    kernel->runTask(type, ptr);
    if (kernel->dispatchermsg != nullptr) kernel->dispatchermsg->sendRetry(Dispatcher::TASK_FINISHED, kernel);
  }
  return nullptr;
}

}  // namespace vimo4
