// What the request handlers share: a task and its answer held for the
// length of a request, and the answers to a form that cannot be read and to
// an image the engine refused.
#ifndef VIMO_COM_HTTP_HANDLER_SUPPORT_H
#define VIMO_COM_HTTP_HANDLER_SUPPORT_H

#include <civetweb.h>

#include <cstring>
#include <string>

#include "com/http/http.h"
#include "com/http/request.h"
#include "core/core.h"

namespace vimo4 {

// A zero-filled task of the given kind.
struct TaskHolder {
  Task task;
  explicit TaskHolder(TaskType type) {
    memset(&task, 0, sizeof task);
    task.type = type;
  }
};

// The engine's answer, freed when it goes.
struct ResultHolder {
  TaskResult* result = nullptr;
  ~ResultHolder() {
    if (result != nullptr) deleteTaskResult(result);
  }
};

// Runs the task and waits for its answer; the measured process time in
// seconds goes to seconds when asked.
TaskResult* runTask(Http::Info* info, Task* task, float* seconds = nullptr);

// An answer whose page another handler would have shown, for a request
// whose body is not multipart (the error page with status and message), is
// too long or holds too many parts; false when the form was read.
bool answerFormRead(mg_connection* conn, FormRead read, int status, const std::string& message,
                    const std::string& prefix);

// The error page of an image the engine refused, with the status that says
// why; false when the image was not refused.
bool answerRefusedImage(mg_connection* conn, const TaskResult* result, const std::string& prefix);
// A change (ADD, DELETE) whose commit-log record could not be written was
// not made: 507 "Insufficient Storage" when the disk is full or failed, 500
// otherwise; true when answered.
bool answerUnrecordedChange(mg_connection* conn, const TaskResult* result, const std::string& prefix);

// The 301 answer to the home page.
void redirectHome(mg_connection* conn, Http::Info* info);

// The status text of an empty or missing parameter.
extern const char kRangeStatus[];

}  // namespace vimo4

#endif
