/*
 * Gives request handlers the steps they have in common: taking over an uploaded file, running a
 * task, answering failures and reading parameters. The answer functions return true once they have
 * sent a page, and the handler must then send nothing more. Both refusal checks return false for a
 * null result as well, so false does not prove that the task succeeded.
 */
#include "com/http/handler_support.h"

#include <ctime>
#include <vector>

#include "com/http/callbacks.h"
#include "com/http/pages.h"
#include "tools/images.h"
#include "tools/log.h"
#include "tools/string.h"

namespace vimo4 {

const char kRangeStatus[] = "416: REQUESTED RANGE NOT SATISFIABLE";

RawData takeFileContent(MultipartForm* file) {
  RawData content = RawData::adopt(0, static_cast<size_t>(file->data.file.size),
                                   reinterpret_cast<unsigned char*>(file->data.file.ptr));
  // Size and pointer are read above before they are cleared here; afterwards the returned content
  // alone refers to the block.
  file->data.file.ptr = nullptr;
  file->data.file.size = 0;
  return content;
}

TaskResult* runTask(Http::Info* info, Task* task, float* seconds) {
  // clock() counts processor time of the whole process, so work in other threads is included and
  // idle waiting is not.
  clock_t start = clock();
  TaskResult* result = submitAndWait(info->core, task);
  clock_t end = clock();
  if (seconds != nullptr) *seconds = static_cast<float>(end - start) / 1000000.0f;
  return result;
}

bool answerFormRead(mg_connection* conn, FormRead read, int status, const std::string& message,
                    const std::string& prefix) {
  if (read == FormRead::Parsed) return false;
  if (read == FormRead::TooLong) {
    show_too_long(conn, prefix);
  } else if (read == FormRead::Busy) {
    show_busy(conn);
  } else if (read == FormRead::Cut) {
    show_error(conn, 400, "VIMO Bad request", prefix);
  } else if (read == FormRead::TooManyParts) {
    // Only the last branch uses the caller's status and message; the others fix their own.
    show_error(conn, 400, "Too many parts in the form.", prefix);
  } else {
    show_error(conn, status, message, prefix);
  }
  return true;
}

bool answerRefusedImage(mg_connection* conn, const TaskResult* result, const std::string& prefix) {
  if (result == nullptr || result->imageRefusal == ImageRefusal::none) return false;
  show_error(conn, image_refusal_status(result->imageRefusal), image_refusal_message(result->imageRefusal), prefix);
  return true;
}

bool answerRefusedChange(mg_connection* conn, const TaskResult* result, const std::string& prefix) {
  if (result == nullptr) return false;
  switch (result->changeRefusal) {
    case ChangeRefusal::none:
      return false;
    case ChangeRefusal::no_features:
      show_error(conn, 422, "The image gives no features to index.", prefix);
      return true;
    case ChangeRefusal::storage_full:
      show_error(conn, 507, "Insufficient Storage", prefix);
      return true;
    case ChangeRefusal::not_recorded:
      // Leaves the switch for the 500 page below, which also catches a value without a case.
      break;
  }
  show_error(conn, 500, "VIMO server error !", prefix);
  return true;
}

void redirectHome(mg_connection* conn, Http::Info* info) {
  show_response(conn, 301, "", "", homeLocation(info->config), "");
}

std::map<std::string, std::string> parseQueryString(const char* query, const char* section) {
  std::map<std::string, std::string> map;
  if (query == nullptr) return map;
  std::vector<std::string> pieces;
  stringSplit(query, '&', pieces);
  for (const std::string& piece : pieces) {
    std::vector<std::string> kv;
    if (stringSplit(piece, '=', kv) == 2) {
      // A repeated key keeps its last value. Keys and values are stored as they came, still
      // percent-encoded.
      map[kv[0]] = kv[1];
    } else {
      vimo4_log(4, section, nullptr, 0, "querystring malformed !");
    }
  }
  return map;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: "%41" becomes "A", while "%4" at the end or "%zz" is copied
    // unchanged. Decoded text is not read again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() + 0 && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vimo4
