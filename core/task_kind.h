// One row per task kind: what is freed of a task that nobody waits for, and
// what is freed of its result. The kernel and deleteTaskResult both go
// through this table, so a kind's payload and result are owned and freed by
// the same rules everywhere. How a kernel runs each kind is the kernel's own
// table (core/kernel.cpp).
#ifndef VIMO_CORE_TASK_KIND_H
#define VIMO_CORE_TASK_KIND_H

#include <cstdint>

#include "core/task.h"

namespace vimo4 {

struct TaskKind {
  TaskType type;
  // Frees the payload of a task appended without a reply mailbox, once it
  // has run (the kernel then frees the result and the task itself).
  void (*freeOrphan)(Task& task, TaskResult& result);
  // Frees what the result owns besides its timing (deleteTaskResult frees
  // the timing and the result itself).
  void (*freeResult)(TaskResult& result);
};

// The row of the kind type; null for a value no kind has (such a task is
// still answered, with a result that holds only its timing).
const TaskKind* findTaskKind(int32_t type);

}  // namespace vimo4

#endif
