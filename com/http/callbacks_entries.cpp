/*
 * Answers three requests on the index: adding an entry, deleting one and listing them. Add and
 * delete read a multipart form, fill a task with pointers into it, let runTask carry it out and
 * turn the result into one page or error. Each check that fails writes its own answer and returns,
 * so a handler goes on only while nothing has been sent. The list skips the task route and reads
 * the index directly. The form, and for an add the image too, must stay alive until runTask has
 * returned.
 */
#include "com/http/callbacks.h"

#include <cstring>
#include <map>

#include "com/http/handler_support.h"
#include "com/http/pages.h"
#include "com/http/request.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "tools/images.h"
#include "tools/settings.h"
#include "tools/time.h"

namespace vimo4 {

namespace {

// The page of an entry added or updated.
std::string addedPage(const std::string& rawPrefix) {
  // The link takes the escaped prefix. The button starts from the raw one, because its address is
  // first made a script string and then an attribute value; the escaped prefix would be escaped
  // twice there.
  std::string prefix = escapeAttr(rawPrefix);
  std::string out = kXhtmlTransitional;
  out += "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
         "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\n"
         "<title>VIMO4 manager</title>\n</head>\n<body style=\"margin-left: 10px;\">\n"
         "<div class=\"header\">\n<br />\n<h2>Add or update entry in the VIMO4 index</h2>\n</div>\n<hr />\n"
         "<div class=\"vimo-info\">\n<a href=\"" + prefix + "/\">Back to home page</a>\n<br /><br />\n"
         "<span class=\"status\">SUCCESS</span>\n<br />\n"
         "<span class=\"message\">Entry succesfully added to the VIMO4 index.</span>\n"
         "<button onclick=\"window.location='" + escapeAttr(jsString(rawPrefix + "/list")) +
         "';\">List VIMO4 Index</button>\n</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace

void addCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  std::string rawPrefix = addressPrefix(info->config);
  MultipartList form;
  // True means that the request has already been answered, so the handler has to leave without
  // writing anything more.
  if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 500, "Could not parse data.", rawPrefix))
    return;
  // Taken where the form holds them: a copy would be a body's bytes that
  // are not counted.
  const char* id = form.lastTextValue("id");
  const char* summary = form.lastTextValue("summary");
  static const char* const names[] = {"fname", nullptr};
  // The list of accepted field names ends with a null pointer. Without a matching file part the
  // result is null, which the next lines allow for.
  MultipartForm* file = form.lastFile(names);
  std::string prefix = escapeAttr(rawPrefix);
  std::string help = escapeAttr(currentSettings().helpUrl);
  std::string links = "      <a href=\"" + prefix + "/\" >Back to home page</a>&nbsp;&nbsp;&nbsp;\n"
                      "      <a href=\"" + help + "\" >FAQ</a>\n      <br /><br />\n";

  // A missing file becomes a null pointer with size 0. Both type checks below then fail on the
  // size alone, so the request ends with 415 and takeFileContent is not reached with a null file.
  unsigned char* bytes = file != nullptr ? reinterpret_cast<unsigned char*>(file->data.file.ptr) : nullptr;
  int32_t size = file != nullptr ? file->data.file.size : 0;
  // The size is tested first so that is_jpeg and is_tiff are not called on fewer bytes than 2 and
  // 3. An upload of two bytes can still pass as a JPEG but is not tried as a TIFF.
  bool jpeg = size >= 2 && is_jpeg(bytes);
  bool tiff = size >= 3 && is_tiff(bytes);
  if (!jpeg && !tiff) {
    std::string body = html_bodyheader("Add or update entry in the VIMO4 index", false) +
                       "    <div class=\"vimo-response\">\n" + links +
                       "      <span class=\"status\">FAILED</span>\n      <br />\n"
                       "      <span class=\"message\">Unsupported image type.</span>\n      <br />\n"
                       "      <span class=\"help\">Allowed format: jpg, tiff.</span>\n    </div>\n";
    show_response(conn, 415, "VIMO4: Unsupported Media Type", body, "", "");
    return;
  }
  // The usage is a fraction of 1: 0.995 is refused here, 0.98 goes on. The test comes after the
  // type check, so a file of the wrong kind gets 415 even when memory is short.
  if (static_cast<double>(getMemoryUsage()) > 0.99) {
    std::string body = html_bodyheader("Add or update entry in the VIMO4 index", false) +
                       "    <div class=\"vimo-response\">\n" + links +
                       "      <span class=\"status\">FAILED</span>\n      <br />\n"
                       "      <span class=\"message\">Insufficient Storage.</span>\n      <br />\n"
                       "      <span class=\"help\">Not enough free memory for this operation.<br /> <a href=\"" +
                       prefix + "/list\">Please remove some entries from your database</a> or contact us for more "
                       "options.</span>\n      <h3>Memory</h3>\n" +
                       memoryBar(memoryPercent(getMemoryUsage()), "#d00", "total used memory", false) +
                       "      </div>\n    </div>\n";
    show_response(conn, 507, "VIMO4: Insufficient Storage", body, "", "");
    return;
  }

  // The engine copies the id and the summary while it adds the entry: the
  // copies count with the body until the answer.
  if (!countBodyCopy(static_cast<long long>(strlen(id) + strlen(summary)))) {
    // No task has been created yet, so the index is unchanged when the client is told to come
    // back.
    show_busy(conn);
    return;
  }
  // The task receives plain pointers to image, id and summary. Locals are destroyed in reverse
  // order, so result and holder go before the image and the form they may refer to.
  RawData image = takeFileContent(file);
  TaskHolder holder(ADD);
  holder.task.data.add.img = &image;
  holder.task.data.add.id = id;
  holder.task.data.add.summary = summary;
  ResultHolder result;
  result.result = runTask(info, &holder.task);
  // Refusals with an answer of their own are handled before the general test below, which would
  // otherwise report them as an unknown server error.
  if (answerRefusedImage(conn, result.result, rawPrefix)) return;
  // A flat or smooth picture (nothing to index) or a change that could not
  // be recorded: the entry of that id, if any, is kept.
  if (answerRefusedChange(conn, result.result, rawPrefix)) return;
  // The type is compared before data.status is read, since results of other types use other
  // members of data; a search result, for example, carries res_list.
  if (result.result == nullptr || result.result->type != ADD || !result.result->data.status) {
    show_error(conn, 500, "Unknown server error", rawPrefix);
    return;
  }
  writePage(conn, PageFrame(), addedPage(rawPrefix));
}

// Runs one DELETE task for the form's id and answers by what the task reports. A failed task gives
// 500; a task that worked but removed nothing is told apart as an empty or an unknown id.
void deleteCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  std::string rawPrefix = addressPrefix(info->config);
  MultipartList form;
  if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 500, "VIMO server error !", rawPrefix)) return;
  const char* id = form.lastTextValue("id");
  TaskHolder holder(DELETE);
  // The pointer leads into the form, which is declared first and therefore outlives the task.
  holder.task.data.del.id = id;
  ResultHolder result;
  result.result = runTask(info, &holder.task);
  if (answerRefusedChange(conn, result.result, rawPrefix)) return;
  if (result.result == nullptr || result.result->type != DELETE || !result.result->data.status) {
    show_error(conn, 500, "Vimo server error !", rawPrefix);
    return;
  }
  int status;
  std::string span, paragraph;
  // Answered by whether an entry had the id: an entry added without a
  // summary is deleted like any other.
  if (result.result->removed) {
    status = 200;
    span = "SUCCESS";
    paragraph = "The entry has been successfully removed from the index.";
  } else if (*id == '\0') {
    // The empty id is judged only after the task has run. If an entry with an empty id existed and
    // was removed, the answer is 200; only when nothing was removed does it become 416.
    status = 416;
    span = kRangeStatus;
    paragraph = "Empty entry id provided.";
  } else {
    status = 404;
    span = "NOT FOUND";
    paragraph = "Cannot find the specified entry id.";
  }
  std::string prefix = escapeAttr(rawPrefix);
  // The span and the paragraph are fixed texts chosen above and the client's id is not repeated,
  // so the prefix is the only part that is escaped.
  std::string body = html_bodyheader("VIMO: delete", false) + "    <div class=\"vimo-info\">\n" +
                     homeAndListLinks(prefix, "VIMO entry list") + "      <span class=\"status\">" + span +
                     "</span>\n      <p>" + paragraph + "</p>\n    </div>\n";
  show_response(conn, status, "VIMO: delete", body, "", "");
}

void listCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  Ivf* ivf = info->repository->getIvf();
  std::map<std::string, std::string> entries;
  // The map hands the entries to the page sorted by key. The count is asked from the index
  // separately and not taken from entries.size().
  ivf->getIdDisplay(entries);
  int32_t count = ivf->size();
  show_response(conn, 200, "VIMO: list", listPageBody(addressPrefix(info->config), count, entries), "",
                listPageHead());
}

}  // namespace vimo4
