/*
 * Turns a search request into one engine task and one answer. A GET follows the first option
 * present among uri, id and subid; a fetched or posted image goes to searchCallbackCore, which
 * runs a SEARCH task, builds the result page, applies the configured stylesheet and writes it.
 * Searches by id and sub-id run their own task and share small page fragments instead. Tasks hold
 * plain pointers to the image and to decoded text, so these must outlive runTask. The stylesheet
 * preferences are shared by the whole process and set up once.
 */
#include "com/http/callbacks.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxslt/security.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "com/http/handler_support.h"
#include "com/http/pages.h"
#include "com/http/request.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/engine_settings.h"
#include "src/quelt/quelt.h"
#include "src/tools/quelt_timer.h"
#include "tools/images.h"
#include "tools/log.h"
#include "tools/settings.h"
#include "tools/xslt.h"

namespace vimo4 {

namespace {

// The fallback stands in only for an absent key; a key present with an empty value gives the empty
// text.
std::string optionOr(const std::map<std::string, std::string>& qsmap, const char* key, const char* fallback) {
  auto it = qsmap.find(key);
  return it != qsmap.end() ? it->second : std::string(fallback);
}

void discardMessage(void*, const char*, ...) {}

// Security preferences of every transformation: no file or network access.
xsltSecurityPrefsPtr stylesheetSecurity() {
  // The initialiser of a local static runs once, even when several threads arrive together; later
  // calls only return the pointer. The error function set inside it is a global of libxslt, which
  // is why it belongs here and not in each transformation.
  static xsltSecurityPrefsPtr prefs = [] {
    xsltSecurityPrefsPtr p = xslt_forbidding_prefs();
    // Messages of the compiler are not shown to anyone.
    xsltSetGenericErrorFunc(nullptr, discardMessage);
    return p;
  }();
  return prefs;
}

// Transforms page with the stylesheet text. True with out set; false with
// errors holding the collected messages.
bool transformPage(const std::string& page, const std::string& stylesheet, const std::string& layerFilter,
                   const std::string& langFilter, std::string& out, std::string& errors) {
  stylesheetSecurity();
  // The text is both output and failure signal: each later step requires it to be empty, so a
  // single collected message, even a warning, stops the transformation. It must therefore start
  // out empty.
  errors.clear();
  xmlSetGenericErrorFunc(&errors, myhandler);
  // Dropping blank nodes lets the formatted save below indent the result afresh, and
  // XML_PARSE_NONET keeps the parser off the network. A null document skips the stylesheet and
  // ends in the failure text.
  xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, nullptr,
                                XML_PARSE_NOBLANKS | XML_PARSE_NONET);
  xmlDocPtr result = nullptr;
  bool ok = false;
  if (doc != nullptr && errors.empty()) {
    // Names and values alternate and a null pointer ends the list. The values point into the
    // caller's strings, which live through the run.
    const char* params[] = {"layer_filter", layerFilter.c_str(), "lang_filter", langFilter.c_str(), nullptr};
    XsltFailure failure;
    std::string readError;
    result = xslt_run(stylesheet, doc, params, &errors, myhandler, failure, readError);
    // A text is chosen from the failure kind only when the processor left no message of its own;
    // collected messages are more precise and are kept.
    if (result == nullptr && errors.empty()) {
      switch (failure) {
        case XsltFailure::Unreadable:
          errors = readError.empty() ? "the stylesheet is not a document this service reads" : readError;
          break;
        case XsltFailure::NotCompiled: errors = "the stylesheet cannot be compiled"; break;
        case XsltFailure::NoDocument: errors = "the stylesheet gave no document"; break;
        case XsltFailure::Failed: errors = "the stylesheet failed"; break;
        default: break;
      }
    }
  }
  // A result that came together with messages is not written out: it is freed below and the call
  // returns false.
  if (result != nullptr && errors.empty()) {
    xmlBufferPtr buffer = xmlBufferCreate();
    // Written as an XML document whatever output method the stylesheet
    // declares: clients parse the page as XML.
    if (result->type == XML_HTML_DOCUMENT_NODE) result->type = XML_DOCUMENT_NODE;
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_FORMAT | XML_SAVE_AS_XML);
    if (save != nullptr) {
      xmlSaveDoc(save, result);
      // Closing the save context flushes what is still pending into the buffer, so the content may
      // be read only after this call.
      xmlSaveClose(save);
      out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
      ok = true;
    }
    xmlBufferFree(buffer);
  }
  // Keeps the promise to the caller that false comes with a text to show, also when parsing or
  // saving failed silently.
  if (!ok && errors.empty()) errors = "the page could not be transformed";
  if (result != nullptr) xmlFreeDoc(result);
  if (doc != nullptr) xmlFreeDoc(doc);
  // The handler was given the address of the caller's string. It is reset before returning, or a
  // later parser message would be written to a string that may be gone.
  xmlSetGenericErrorFunc(nullptr, nullptr);
  return ok;
}

// The pages of the search by id and sub-id.
std::string idPageBody(const std::string& prefix, const std::string& heading) {
  // The response block is left open on purpose of the layout: callers append their lines and then
  // the closing div themselves.
  return html_bodyheader(heading, false) + "    <div class=\"vimo-response\">\n" +
         homeAndListLinks(prefix, "VIMO4 entry list");
}

// The status goes in without escaping, so callers pass fixed texts only. With bold false the
// legend has no style of its own, and searchBySubId supplies a rule in the page head instead.
std::string statusLines(const std::string& status, bool bold) {
  std::string style = bold ? " style=\"font-weight: bold;\"" : "";
  return "      <span class=\"legend\"" + style + ">Status: </span>\n      <span class=\"status\">" + status +
         "</span>\n      <br /><br />\n";
}

std::string timeLines(float seconds, bool bold) {
  std::string style = bold ? " style=\"font-weight: bold;\"" : "";
  return "      <span class=\"legend\"" + style + ">Execution time: </span>\n      <span class=\"time\">" +
         fixed2(seconds) + "</span>\n      <br /><br />\n";
}

std::string responseLegend(bool bold) {
  std::string style = bold ? " style=\"font-weight: bold;\"" : "";
  return "      <span class=\"legend\"" + style + ">Response: </span>\n";
}

}  // namespace

// Calling the function early runs its one-time set-up; the returned pointer is not needed here.
void initStylesheetSecurity() { stylesheetSecurity(); }

void myhandler(void* ptr, const char* msg, ...) {
  if (ptr == nullptr || msg == nullptr) return;
  va_list args;
  va_start(args, msg);
  // Formatting uses up a va_list, so the measuring pass works on a copy and args stays fresh for
  // the second pass.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, msg, copy);
  va_end(copy);
  // A format error gives a negative length and an empty message gives 0. Neither adds anything, so
  // transformPage does not take them for a failure.
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), msg, args);
    std::string& text = *static_cast<std::string*>(ptr);
    for (int i = 0; i < n; ++i)
      if (buf[static_cast<size_t>(i)] != '\r') text += buf[static_cast<size_t>(i)];
  }
  va_end(args);
}

void searchCallbackCore(mg_connection* conn, Http::Info* info, RawData* data_in,
                        std::map<std::string, std::string>& qsmap) {
  std::string rawPrefix = addressPrefix(info->config);
  TaskHolder holder(SEARCH);
  Task& task = holder.task;
  task.data.img = data_in;

  auto geom = qsmap.find("geomfilter");
  // An absent option gives 2, which is kept apart from an explicit choice. Only the three
  // spellings below give 0; any other value, such as "no" or "FALSE", gives 1.
  if (geom == qsmap.end()) {
    task.useGeom = 2;
  } else {
    const std::string& v = geom->second;
    task.useGeom = (v == "0" || v == "false" || v == "False") ? 0 : 1;
  }
  float variance = SettingsSnapshot::read(info->config, false).textFilterVar;
  auto tfv = qsmap.find("textFilterVar");
  // The option overrides the configured value. Text that does not start with a number is read as 0
  // and does not fall back to the configuration: "0.5" gives 0.5, "abc" gives 0.
  if (tfv != qsmap.end()) variance = static_cast<float>(strtod(tfv->second.c_str(), nullptr));
  task.additional_params.text_filter_var = variance;
  // Declared at function level because the task keeps a pointer to it until runTask returns. It is
  // filled, and the task pointed at it, only when the option is present.
  char layers[1024];
  auto layer = qsmap.find("layer");
  if (layer != qsmap.end()) {
    // Lowercases A to Z in place, which changes the caller's map; other bytes stay as they are.
    for (char& c : layer->second)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // At most 1023 characters are copied. strncpy writes no terminator when the text is that long
    // or longer, so the last byte is set by hand.
    strncpy(layers, layer->second.c_str(), sizeof layers - 1);
    layers[sizeof layers - 1] = '\0';
    task.additional_params.layers = layers;
  }

  ResultHolder result;
  float seconds = 0;
  clock_t start = clock();
  result.result = runTask(info, &task, &seconds);
  // clock() counts processor time of the whole process, on POSIX in millionths of a second, so
  // 25000 ticks become 25 ms. This figure goes to the log; the page shows the seconds reported by
  // runTask.
  double ms = static_cast<double>(clock() - start) / 1000.0;
  if (answerRefusedImage(conn, result.result, rawPrefix)) return;
  // The list stays null when there is no result or one of another type, and the page is still
  // built from it.
  const ivf_result_list_t* list =
      result.result != nullptr && result.result->type == SEARCH ? result.result->data.res_list : nullptr;

  std::string page = searchResultPage(rawPrefix, currentSettings().helpUrl, seconds, list, data_in);
  std::string stylesheet;
  // Without a stylesheet, or with an empty one, the page is sent just as it was built.
  if (info->config->getXsltContent(stylesheet) && !stylesheet.empty()) {
    std::string transformed, errors;
    if (!transformPage(page, stylesheet, optionOr(qsmap, "layer_filter", ""), optionOr(qsmap, "lang_filter", "en"),
                       transformed, errors)) {
      // The messages can quote markup from the page or the stylesheet, so they are escaped before
      // being shown.
      show_response(conn, 500, "", escapeText(errors), "", "");
      return;
    }
    page.swap(transformed);
  }
  PageFrame frame;
  // alt=atom changes only the declared content type. Turning the page into a feed is left to the
  // stylesheet.
  if (optionOr(qsmap, "alt", "") == "atom") frame.contentType = "application/atom+xml ; charset=\"UTF-8\"";
  writePage(conn, frame, page);
  vimo4_log(5, "searchCallbackCore", nullptr, 0, "Search performed in %.3f ms", ms);
}

void searchCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  std::string rawPrefix = addressPrefix(info->config);
  std::string type = requestContentType(request_info);
  RawData image;
  // Only the first 19 characters are compared, so a boundary parameter after the type does no
  // harm. The octet-stream test below does the same with 24.
  if (type.compare(0, 19, "multipart/form-data") == 0) {
    MultipartList form;
    if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 400, "VIMO Bad request", rawPrefix)) return;
    static const char* const names[] = {"file", "fname", nullptr};
    MultipartForm* file = form.lastFile(names);
    if (file == nullptr) {
      show_error(conn, 400, "Vimo: no data.", rawPrefix);
      return;
    }
    // The form is destroyed at the end of this block while the image is searched after it, so the
    // content has to be taken out here.
    image = takeFileContent(file);
  } else if (type.compare(0, 24, "application/octet-stream") == 0) {
    RawData body;
    // Every outcome but Ok writes its answer and returns, so an incomplete body is not searched.
    switch (readRequestBody(conn, request_info, body)) {
      case BodyRead::Ok: break;
      case BodyRead::TooLong: show_too_long(conn, rawPrefix); return;
      case BodyRead::Busy: show_busy(conn); return;
      case BodyRead::Cut:
        // What came is not the image the client meant to send.
        show_error(conn, 400, image_refusal_message(ImageRefusal::damaged), rawPrefix);
        return;
    }
    image = std::move(body);
  } else {
    show_error(conn, 400, "VIMO Bad request", rawPrefix);
    return;
  }
  image.id = 0;
  // Search options come from the query string for a POST too; text fields of the form are not
  // consulted.
  std::map<std::string, std::string> qsmap = parseQueryString(request_info->query_string, "searchCallbackPost");
  searchCallbackCore(conn, info, &image, qsmap);
}

namespace {

const char* const kSearchGetSection = "vimo4::searchCallbackGet";

// "/search?uri=": the image at the address, searched.
void searchByAddress(mg_connection* conn, Http::Info* info, const std::string& value,
                     std::map<std::string, std::string>& qsmap, const std::string& rawPrefix) {
  const char* section = kSearchGetSection;
  std::string prefix = escapeAttr(rawPrefix);
  if (value.empty()) {
    std::string body = html_bodyheader("VIMO: search", false) + "    <div class=\"vimo-info\">\n" +
                       homeAndListLinks(prefix, "VIMO entry list") + "      <span class=\"status\">" +
                       kRangeStatus + "</span>\n      <p>Empty parameter (URL).</p>\n    </div>\n";
    show_response(conn, 416, "VIMO: search", body, "", "");
    return;
  }
  // Values in the option map are still encoded, so the address is decoded here, once, just before
  // use.
  std::string address = percentDecode(value);
  quelt_timer_t* timer = quelt_timer_new();
  quelt_timer_start(timer);
  VimoDataClient client;
  RawData image;
  bool fetched = client.getClientUri(address, image, kClientImageMaxBytes);
  // The timer is stopped, read and deleted before the outcome is looked at, so the failure path
  // below does not leak it.
  quelt_timer_stop(timer);
  double ms = quelt_timer_get_time(timer);
  quelt_timer_delete(timer);
  if (!fetched) {
    show_error(conn, 500, "Error while getting data.", rawPrefix);
    return;
  }
  vimo4_log(5, section, nullptr, 0, "GETting file took :  %.3lf ms", ms);
  image.id = 0;
  searchCallbackCore(conn, info, &image, qsmap);
}

// "/search?id=": the entry of that id.
void searchById(mg_connection* conn, Http::Info* info, const std::string& value, const std::string& prefix) {
  const char* section = kSearchGetSection;
  // The task keeps a pointer to this string's characters, so it must stay unchanged and alive
  // until runTask returns.
  std::string decoded = percentDecode(value);
  vimo4_log(5, section, nullptr, 0, "Looking for id : %s", vimo4_log_text(decoded).c_str());
  TaskHolder holder(SEARCH_BY_ID);
  holder.task.data.search.id = decoded.c_str();
  ResultHolder result;
  float seconds = 0;
  result.result = runTask(info, &holder.task, &seconds);
  // The type is checked before found is trusted, so a missing or foreign result counts as not
  // found.
  bool found = result.result != nullptr && result.result->type == SEARCH_BY_ID && result.result->found;
  std::string body = idPageBody(prefix, "VIMO: Search by id");
  int status;
  if (found) {
    status = 200;
    body += statusLines("OK", true) + timeLines(seconds, true) + responseLegend(true) +
            "      <span class=\"vimo-response\">FOUND</span>\n      <br /><br />\n"
            "      <span class=\"legend\" style=\"font-weight: bold;\">Entry Summary: </span>\n"
            "      <p>" + escapeText(result.result->res_id) + "</p>\n";
  } else if (decoded.empty()) {
    // The task has already run with the empty id; this answer is given only if it found no entry.
    status = 416;
    body += statusLines(kRangeStatus, true) + timeLines(seconds, true) + responseLegend(true) +
            "      <span class=\"vimo-response\">Empty entry id given</span>\n      <br />\n";
  } else {
    // The HTTP status is 404 while the page's own status line reads OK; the miss is told in its
    // response line.
    status = 404;
    body += statusLines("OK", true) + timeLines(seconds, true) + responseLegend(true) +
            "      <span class=\"vimo-response\">NOT FOUND</span>\n      <br />\n";
  }
  body += "    </div>\n";
  show_response(conn, status, "VIMO: search by id", body, "", "");
}

// "/search?subid=": the ids that hold the text.
void searchBySubId(mg_connection* conn, Http::Info* info, const std::string& value, const std::string& prefix) {
  const char* section = kSearchGetSection;
  std::string decoded = percentDecode(value);
  vimo4_log(5, section, nullptr, 0, "Looking for Sub id : %s", vimo4_log_text(decoded).c_str());
  TaskHolder holder(SEARCH_BY_SUBID);
  holder.task.data.search.id = decoded.c_str();
  ResultHolder result;
  float seconds = 0;
  result.result = runTask(info, &holder.task, &seconds);
  std::string body = idPageBody(prefix, "VIMO: Search by subid");
  body += statusLines("OK", false) + timeLines(seconds, false) + responseLegend(false) + "      <br />\n";
  body += "      <ul>\n";
  // No result, or one of another type, leaves the list empty, and the page is still answered with
  // 200.
  if (result.result != nullptr && result.result->type == SEARCH_BY_SUBID) {
    for (const std::string& match : result.result->res_subid_list)
      body += "        <li>" + escapeText(match) + "</li>\n";
  }
  body += "      </ul>\n    </div>\n";
  show_response(conn, 200, "VIMO: search by subid", body, "",
                "<style type=\"text/css\">\n.legend { font-weight: bold; }\n</style>");
}

}  // namespace

void searchCallbackGet(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  std::map<std::string, std::string> qsmap = parseQueryString(request_info->query_string, kSearchGetSection);
  std::string rawPrefix = addressPrefix(info->config);
  std::string prefix = escapeAttr(rawPrefix);
  auto uri = qsmap.find("uri");
  // The order of the tests is the precedence: with "id=5&uri=x" the address is searched and the id
  // ignored. This branch takes the raw prefix because searchByAddress escapes it itself; the other
  // two expect it escaped.
  if (uri != qsmap.end()) {
    searchByAddress(conn, info, uri->second, qsmap, rawPrefix);
    return;
  }
  auto id = qsmap.find("id");
  if (id != qsmap.end()) {
    searchById(conn, info, id->second, prefix);
    return;
  }
  auto subid = qsmap.find("subid");
  if (subid != qsmap.end()) {
    searchBySubId(conn, info, subid->second, prefix);
    return;
  }
  // None of the three options was given. No task ran, so the page has no execution time line.
  std::string body = idPageBody(prefix, "VIMO: Search by id") + statusLines(kRangeStatus, true) +
                     responseLegend(true) +
                     "      <span class=\"vimo-response\">Missing one or several parameters.</span>\n"
                     "      <br />\n    </div>\n";
  show_response(conn, 416, "VIMO: search by id", body, "", "");
}

}  // namespace vimo4
