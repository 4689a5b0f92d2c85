// A bounded pool of short-lived worker threads for one list of jobs: the
// batch pipeline's images and the score run's searches. At most `threads`
// threads exist at once; each takes the next job in list order until none is
// left or a stop is requested, so jobs start in ascending order. Every thread
// is joined before run() returns.
//
// A thread that cannot be started is never an end of the process: the pool
// writes one level-3 line "Could not create thread, return code is %d" and
// the jobs go on with the threads there are. Only when not one thread could
// be started is the run refused (no job ran).
#ifndef VIMO_CORE_WORKER_POOL_H
#define VIMO_CORE_WORKER_POOL_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vimo4 {

class WorkerPool {
 public:
  enum class Outcome {
    Done,     // every job ran
    Stopped,  // a stop was requested before every job had started
    Refused,  // no thread could be started; no job ran
  };

  // Where the line of a thread that cannot be started comes from (section,
  // source file and line, as vimo4_log takes them).
  struct LogSite {
    const char* section;
    const char* file;
    int line;
  };

  // threads below 1 count as 1. stop, when set, is asked before each job is
  // taken (from the pool's threads, any number at once); once it answers
  // true no further job starts, while jobs already started run to their end.
  WorkerPool(int32_t threads, std::function<bool()> stop, LogSite site);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job(0), job(1), ..., job(count - 1) on the pool's threads and
  // returns once every thread it started has been joined. A job must not
  // throw. With count 0 no thread is started and the outcome is Done.
  Outcome run(size_t count, const std::function<void(size_t)>& job);

 private:
  const int32_t threads_;
  const std::function<bool()> stop_;
  const LogSite site_;
};

}  // namespace vimo4

#endif
