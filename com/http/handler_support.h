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

// The content of a file field, handed over without a copy: the record is
// left with no content (size 0, null).
RawData takeFileContent(MultipartForm* file);

// Runs the task and waits for its answer; the measured process time in
// seconds goes to seconds when asked.
TaskResult* runTask(Http::Info* info, Task* task, float* seconds = nullptr);

// An answer whose page another handler would have shown, for a request
// whose body is not multipart (the error page with status and message), is
// too long (413), cut short (400), refused because too many bodies are being
// received (503) or holds too many parts (400); false when the form was
// read.
bool answerFormRead(mg_connection* conn, FormRead read, int status, const std::string& message,
                    const std::string& prefix);

// The error page of an image the engine refused, with the status that says
// why; false when the image was not refused.
bool answerRefusedImage(mg_connection* conn, const TaskResult* result, const std::string& prefix);
// A change (ADD, DELETE) the engine did not make, with the status that says
// why: 422 for an image that gives no features to index; when its commit-log
// record could not be written, 507 "Insufficient Storage" (the disk is full
// or failed) or 500. True when answered.
bool answerRefusedChange(mg_connection* conn, const TaskResult* result, const std::string& prefix);

// The 301 answer to the home page.
void redirectHome(mg_connection* conn, Http::Info* info);

// The status text of an empty or missing parameter.
extern const char kRangeStatus[];

}  // namespace vimo4

#endif
