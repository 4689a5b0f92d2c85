// The table of task kinds: one row per kind, in the order of their values,
// and the result of each kind freed by its own rule (checked for leaks and
// double frees under AddressSanitizer).
#include "core/task_kind.h"

#include <gtest/gtest.h>

#include <climits>

#include "src/descriptors/local_desc_list.h"
#include "src/ivf/ivf_query.h"
#include "src/quelt/quelt.h"

namespace vimo4 {
namespace {

TEST(TaskKind, OneRowPerKind) {
  for (int32_t type = IMG2DESC; type <= POSTLOG; type++) {
    const TaskKind* kind = findTaskKind(type);
    ASSERT_NE(kind, nullptr) << type;
    EXPECT_EQ(kind->type, type);
    EXPECT_NE(kind->freeOrphan, nullptr) << type;
    EXPECT_NE(kind->freeResult, nullptr) << type;
  }
  for (int32_t other : {-1, 8, 42, INT_MIN, INT_MAX}) EXPECT_EQ(findTaskKind(other), nullptr) << other;
}

TaskResult* resultOf(int32_t type) {
  TaskResult* result = new TaskResult;
  result->type = static_cast<TaskType>(type);
  result->timing = quelt_timing_new();
  return result;
}

// IMG2DESC and SEARCH results own their lists; the list of a DESC2VWS result
// is the task's, and stays with it; any other kind owns only its timing.
TEST(TaskKind, ResultsFreedByTheirKind) {
  TaskResult* img2desc = resultOf(IMG2DESC);
  img2desc->data.desc_list = local_desc_list_new();
  deleteTaskResult(img2desc);

  TaskResult* search = resultOf(SEARCH);
  search->data.res_list = ivf_result_list_new();
  deleteTaskResult(search);

  local_desc_list_t* tasks = local_desc_list_new();
  TaskResult* desc2vws = resultOf(DESC2VWS);
  desc2vws->data.desc_list = tasks;
  deleteTaskResult(desc2vws);
  local_desc_list_delete(tasks);  // still the task's own

  TaskResult* unknown = resultOf(42);
  unknown->res_subid_list.push_back("kept until the result goes");
  deleteTaskResult(unknown);
  deleteTaskResult(nullptr);
}

}  // namespace
}  // namespace vimo4
