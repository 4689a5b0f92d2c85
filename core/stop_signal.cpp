#include "core/stop_signal.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tools/log.h"

namespace vimo4 {

namespace {

std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void onStopSignal(int sig) {
  if (signalled.exchange(true)) {
    // Asked twice: no more waiting for an orderly end.
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace

void installStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a sleeping main loop wakes at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopSignalled() { return signalled.load(); }

void requestStopSignal() { signalled.store(true); }

bool runWithin(std::function<void()> work, std::chrono::milliseconds limit) {
  // Shared with the thread, which may outlive this call.
  struct State {
    std::mutex mut;
    std::condition_variable ended;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread thread;
  try {
    thread = std::thread([state, work]() {
      work();
      std::lock_guard<std::mutex> lock(state->mut);
      state->done = true;
      state->ended.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had (memory or threads exhausted): the work runs
    // here, without the time limit, rather than ending the process on an
    // exception.
    vimo4_log(3, "vimo4::runWithin", nullptr, 0,
              "no thread to bound the wait: the work runs without a time limit");
    work();
    return true;
  }
  bool done;
  {
    std::unique_lock<std::mutex> lock(state->mut);
    done = state->ended.wait_for(lock, limit, [&state] { return state->done; });
  }
  if (done) {
    thread.join();
  } else {
    thread.detach();
  }
  return done;
}

}  // namespace vimo4
