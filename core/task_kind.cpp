#include "core/task_kind.h"

#include <cstdlib>

#include "src/quelt/quelt.h"
#include "src/descriptors/local_desc_list.h"
#include "tools/raw_data.h"

namespace vimo4 {

namespace {

// Texts of a task's payload come from malloc or strdup.
void freeText(const char* text) { free(const_cast<char*>(text)); }

void nothingOfTask(Task&, TaskResult&) {}
void nothingOfResult(TaskResult&) {}

void freeImage(Task& task, TaskResult&) { delete task.data.img; }

void freeSearch(Task& task, TaskResult&) {
  delete task.data.img;
  free(task.additional_params.layers);
}

// The result carries the task's own list: freed once, here.
void freeTaskList(Task& task, TaskResult& result) {
  result.data.desc_list = nullptr;
  local_desc_list_delete(task.data.desc_list);
}

void freeAdd(Task& task, TaskResult&) {
  delete task.data.add.img;
  freeText(task.data.add.id);
  freeText(task.data.add.summary);
}

void freeDeleteId(Task& task, TaskResult&) { freeText(task.data.del.id); }

void freeSearchId(Task& task, TaskResult&) { freeText(task.data.search.id); }

void freeResultDescList(TaskResult& result) { local_desc_list_delete(result.data.desc_list); }

void freeResultList(TaskResult& result) { ivf_result_list_delete(result.data.res_list); }

}  // namespace

const TaskKind* findTaskKind(int32_t type) {
  // In the order of the kinds' values.
  static constexpr TaskKind kKinds[] = {
      {IMG2DESC, freeImage, freeResultDescList},
      // The result's list is the task's: the task's owner frees it.
      {DESC2VWS, freeTaskList, nothingOfResult},
      {SEARCH, freeSearch, freeResultList},
      {SEARCH_BY_ID, freeSearchId, nothingOfResult},
      {SEARCH_BY_SUBID, freeSearchId, nothingOfResult},
      {ADD, freeAdd, nothingOfResult},
      {DELETE, freeDeleteId, nothingOfResult},
      // Its payload is freed when it runs, whoever waits.
      {POSTLOG, nothingOfTask, nothingOfResult},
  };
  constexpr int32_t count = static_cast<int32_t>(sizeof kKinds / sizeof kKinds[0]);
  static_assert(count == POSTLOG + 1, "one row per kind");
  static_assert(
      [] {
        for (int32_t i = 0; i < count; i++)
          if (kKinds[i].type != i) return false;
        return true;
      }(),
      "rows in the order of the kinds' values");
  return type >= 0 && type < count ? &kKinds[type] : nullptr;
}

void deleteTaskResult(TaskResult* result) {
  if (result == nullptr) return;
  if (const TaskKind* kind = findTaskKind(result->type)) kind->freeResult(*result);
  quelt_timing_delete(result->timing);
  delete result;
}

}  // namespace vimo4
