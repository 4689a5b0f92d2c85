#include "core/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/log.h"

namespace vimo4 {

namespace {

// What the threads of one run share: the jobs, the next one to take, and
// whether a stop has been seen. Lives on run()'s stack, which outlives every
// thread (all are joined before it returns).
struct RunState {
  std::mutex mut;
  size_t next = 0;  // the next job to take; guarded by mut
  bool stopped = false;  // a stop was seen; guarded by mut
  size_t count = 0;
  const std::function<void(size_t)>* job = nullptr;
  const std::function<bool()>* stop = nullptr;

  // The next job to run, or false when none is left or a stop is requested.
  bool take(size_t& out) {
    std::lock_guard<std::mutex> lock(mut);
    if (stopped || next == count) return false;
    if (*stop && (*stop)()) {
      stopped = true;
      return false;
    }
    out = next++;
    return true;
  }
};

void* workerMain(void* arg) {
  RunState* state = static_cast<RunState*>(arg);
  size_t i;
  while (state->take(i)) (*state->job)(i);
  return nullptr;
}

}  // namespace

WorkerPool::WorkerPool(int32_t threads, std::function<bool()> stop, LogSite site)
    : threads_(threads < 1 ? 1 : threads), stop_(std::move(stop)), site_(site) {}

WorkerPool::Outcome WorkerPool::run(size_t count, const std::function<void(size_t)>& job) {
  RunState state;
  state.count = count;
  state.job = &job;
  state.stop = &stop_;
  const size_t wanted = std::min(static_cast<size_t>(threads_), count);
  std::vector<pthread_t> started;
  started.reserve(wanted);
  for (size_t t = 0; t < wanted; ++t) {
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, workerMain, &state);
    if (rc != 0) {
      // The jobs go on with the threads there are; a further start would
      // most likely fail the same way.
      vimo4_log(3, site_.section, site_.file, site_.line, "Could not create thread, return code is %d", rc);
      break;
    }
    started.push_back(thread);
  }
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  if (count > 0 && started.empty()) return Outcome::Refused;
  return state.next < count ? Outcome::Stopped : Outcome::Done;
}

}  // namespace vimo4
