/*
 * Answers the web pages and commands of the service over one mongoose connection. A handler reads
 * the query string or multipart form, and the searches, additions and deletions fill a Task that
 * is run by the engine in info->core; the handler waits, then builds HTML from the TaskResult.
 * Listing, clearing, saving and reloading use info->repository and info->config directly instead.
 * Both search-by-image routes meet in searchCallbackCore, where the result page may pass through a
 * configured XSLT stylesheet. Handlers share nothing else except the process-wide libxslt setup,
 * and they return as soon as an answer is written.
 */
#include "com/http/callbacks.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "com/http/assets/assets.h"
#include "com/http/request.h"
#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/engine_settings.h"
#include "core/ivf.h"
#include "core/ivf_store.h"
#include "core/repository2.h"
#include "src/quelt/quelt.h"
#include "src/tools/quelt_timer.h"
#include "tools/images.h"
#include "tools/log.h"
#include "tools/settings.h"
#include "tools/string.h"
#include "tools/time.h"
#include "tools/xml.h"
#include "tools/xslt.h"

namespace vimo4 {

namespace {

// ---------------------------------------------------------------------------
// Shared steps of the handlers.

// A zero-filled task of the given kind.
struct TaskHolder {
  // Task has to stay plain data, because the constructor clears it with memset; a member with a
  // constructor of its own would be overwritten.
  Task task;
  explicit TaskHolder(TaskType type) {
    // The clearing comes before the type is set, otherwise it would wipe the type again. Handlers
    // rely on the zeros: a search without a layer parameter leaves additional_params.layers null.
    memset(&task, 0, sizeof task);
    task.type = type;
  }
};

// The engine's answer, freed when it goes.
struct ResultHolder {
  // Owned by the holder from the moment runTask's return value is stored here. The holder must not
  // be copied, since both copies would free the same result.
  TaskResult* result = nullptr;
  // Runs on each early return of a handler, so strings and lists inside the result may be used
  // only while the holder is in scope. A null result, as before the task has run, is skipped.
  ~ResultHolder() {
    if (result != nullptr) deleteTaskResult(result);
  }
};

// Runs the task and waits for its answer; the measured process time in
// seconds goes to seconds when asked.
TaskResult* runTask(Http::Info* info, Task* task, float* seconds = nullptr) {
  // clock() counts the processor time of the whole process, not elapsed time: work of other
  // threads during the wait is included, and idle waiting is not. The division assumes the POSIX
  // rate of 1000000 ticks per second, so 250000 ticks give 0.25.
  clock_t start = clock();
  // The call blocks until the engine has answered. That is why callers may put pointers to their
  // own local strings and images into the task.
  TaskResult* result = submitAndWait(info->core, task);
  clock_t end = clock();
  if (seconds != nullptr) *seconds = static_cast<float>(end - start) / 1000000.0f;
  return result;
}

std::string fixed2(float value) {
  // 64 bytes hold any float in this format: the largest has 39 digits before the point, so with
  // sign, point, two decimals and the final zero it needs 44. For example 0.256 becomes "0.26".
  char buf[64];
  snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// The two links at the top of a response block.
std::string homeAndListLinks(const std::string& prefix, const std::string& listText) {
  // Both arguments go into the markup as they are. Callers pass a prefix that has already been
  // through escapeAttr, and a fixed text for the list link.
  return "      <a href=\"" + prefix + "/\" >Back to home page</a>&nbsp;&nbsp;&nbsp;\n"
         "      <a href=\"" + prefix + "/list\" >" + listText + "</a>\n"
         "      <br /><br />\n";
}

// An answer whose page another handler would have shown, for a request
// whose body is not multipart or is too long.
bool answerFormRead(mg_connection* conn, FormRead read, int status, const std::string& message) {
  // A result of true means that the answer has been sent and the caller must return at once; a
  // second answer would follow the first on the same connection. Only a parsed form gives false.
  if (read == FormRead::Parsed) return false;
  if (read == FormRead::TooLong) {
    show_too_long(conn);
  } else if (read == FormRead::TooManyParts) {
    show_error(conn, 400, "Too many parts in the form.");
  } else {
    // The caller's own status and message serve the remaining read failures. A search passes 400
    // here, while add, delete and configuration pass 500, so the same malformed form is answered
    // differently by route.
    show_error(conn, status, message);
  }
  return true;
}

// The error page of an image the engine refused, with the status that says
// why; false when the image was not refused.
bool answerRefusedImage(mg_connection* conn, const TaskResult* result) {
  // A null result counts as not refused, which leaves it to the caller: the search then shows a
  // page without results, and add answers with its general 500. Call this before looking at the
  // result's data.
  if (result == nullptr || result->imageRefusal == ImageRefusal::none) return false;
  show_error(conn, image_refusal_status(result->imageRefusal), image_refusal_message(result->imageRefusal));
  return true;
}

// The memory in use as the bars show it: percent, truncated.
int memoryPercent(float usage) { return static_cast<int>(usage * 100.0f); }

// A text for a single-quoted script string inside an HTML script element.
std::string jsString(const std::string& text) {
  std::string out;
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are passed through unchanged;
  // as signed values they would be below 0x20 and be escaped.
  for (unsigned char c : text) {
    char buf[8];
    // Angle brackets and the ampersand are escaped as well as quotes, so the text cannot end the
    // surrounding script element or its CDATA section. For example "</script>" becomes
    // "\x3c/script\x3e".
    if (c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      // Each escape is four characters plus the final zero, which fits the eight bytes.
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Put first in the body of pages that write their own HTTP header, namely the home, statistics and
// successful-add pages.
const char* const kXhtmlTransitional =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";

// ---------------------------------------------------------------------------
// Home page.

const char* const kHomeScript = R"js(
$(document).ready(function() {
  $('#upfile1').click(function(e) {
    e.preventDefault();
    $('#file1').click();
    return false;
  });
});
function formAddValidate(f, memoryUsage) {
  if (memoryUsage > 0.99) {
    alert("Sorry ! Your have reached 99% of used memory. Please delete some entries or consult our offers.");
    return false;
  }
  if (f.elements['id'].value == '') {
    alert("Warning: missing id.");
    return false;
  }
  if (f.elements['fname'].value == '') {
    alert("Warning: missing image.");
    return false;
  }
  return true;
}
function formSearchValidate(f, msg) {
  if (window.console) console.log(f.value);
  if (f.form) {
    f.form.submit();
    f.value = '';
  }
  return true;
}
function formIDValidate(f) {
  if (f.elements['id'].value == '') {
    alert("Please enter an ID");
    return false;
  }
  return true;
}
function formSubIDValidate(f) {
  if (f.elements['subid'].value == '') {
    alert("Please enter a Sub-ID");
    return false;
  }
  return true;
}
function formDeleteIDValidate(f) {
  if ($(f).val() == '') {
    alert("Please enter an ID");
    return false;
  }
  return true;
}
)js";

// Sends the chosen files one by one to /add, with the file name as summary and a random id. The id
// is made of eight 16-bit words, each padded to four hex digits (10 becomes "000a"), and the 32
// digits are cut 8-4-4-4-12. The count rises when an upload succeeds, and the button is enabled
// again when it equals the number of files. At zero the bar loses its value, so the browser shows
// it as busy without a measure.
const char* const kUploadScript = R"js(
var uploadDone = 0;
function progress(ok, max) {
  $('#uploadInfo').show();
  $('#uploadInfo p').show();
  var bar = $('#uploadProgress');
  bar.show();
  bar.attr('value', ok).attr('max', max);
  $('#uploadOk').text(ok);
  $('#uploadMax').text(max);
  if (ok == max) {
    bar.hide();
    $('#submitMultiplFiles').removeAttr('disabled').removeClass('off');
  }
  if (ok == 0) {
    bar.removeAttr('value').removeAttr('max');
  }
}
function randomId() {
  var words = new Uint16Array(8);
  if (window.crypto && window.crypto.getRandomValues) {
    window.crypto.getRandomValues(words);
  } else {
    for (var i = 0; i < 8; i++) words[i] = Math.floor(Math.random() * 65536);
  }
  var hex = '';
  for (var j = 0; j < 8; j++) hex += ('000' + words[j].toString(16)).slice(-4);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}
function uploadError() {
  $('#error').text("Une erreur est survenue lors de l'upload.");
}
$('#files').change(function() {
  var files = this.files;
  var max = files.length;
  uploadDone = 0;
  $('#submitMultiplFiles').attr('disabled', 'disabled').addClass('off');
  progress(0, max);
  for (var i = 0; i < files.length; i++) {
    var file = files[i];
    if (file.type != 'image/jpeg' && file.type != 'image/tiff') {
      uploadError();
      continue;
    }
    var data = new FormData();
    data.append('fname', file);
    data.append('summary', file.name);
    data.append('id', randomId());
    $.ajax({
      url: vimoPrefix + '/add',
      type: 'POST',
      data: data,
      cache: false,
      contentType: false,
      processData: false,
      success: function() {
        uploadDone = uploadDone + 1;
        progress(uploadDone, max);
      },
      error: uploadError
    });
  }
});
$('#submitMultiplFiles').click(function() {
  $('#resetFiles').click();
  $('#files').click();
});
)js";

// Ends with a semicolon and a blank so that button() can append further declarations directly. It
// is placed inside a double-quoted style attribute, so it must not contain a double quote.
const char* const kButtonStyle =
    "color: #fff; border: 1px solid #4296c2; border-radius: 5px; -webkit-border-radius: 5px; "
    "-moz-border-radius: 5px; background: #1bb0e6; "
    "background: -webkit-linear-gradient(top, #1bb0e6, #1681b4); "
    "background: -moz-linear-gradient(top, #1bb0e6, #1681b4); "
    "background: linear-gradient(to bottom, #1bb0e6, #1681b4); cursor: pointer; ";

std::string button(const char* size) { return std::string(kButtonStyle) + size; }

// The memory bar and the start of its legend (left open for the caller).
// The home page's text starts with a blank, the 507 page's does not.
std::string memoryBar(int percent, const char* fill, const char* legendUsed, bool leadingBlank) {
  // The number is used twice, as the width of the filled part and as its label: 42 gives "width:
  // 42%" and "42 of 100". No clamping is done here. The memory-legend div is still open at the
  // end, so the caller must append the closing tag after its own text.
  std::string n = std::to_string(percent);
  return "      <div class=\"memory-usage\" style=\"margin-bottom: 10px;\">\n"
         "        <div style=\"position: relative; width: 20%; height: 18px; background-color: #000;\">\n"
         "          <div style=\"position: absolute; left: 0; top: 0; height: 18px; width: " + n +
         "%; background-color: " + fill + ";\"></div>\n"
         "          <div style=\"position: absolute; left: 0; top: 0; width: 100%; height: 18px; "
         "text-align: center; color: #fff;\">" + (leadingBlank ? " " : "") + n + " of 100</div>\n"
         "        </div>\n"
         "      </div>\n"
         "      <div class=\"memory-legend\">\n"
         "        <span style=\"display: inline-block; width: 12px; height: 12px; background-color: " + fill +
         ";\"></span> " + legendUsed + "\n"
         "        <span style=\"display: inline-block; width: 12px; height: 12px; background-color: #000;\"></span>"
         " total free memory\n";
}

// ---------------------------------------------------------------------------
// Search.

std::string optionOr(const std::map<std::string, std::string>& qsmap, const char* key, const char* fallback) {
  // The fallback is used only when the key is absent; a key stored with an empty value gives the
  // empty string. Nothing is percent-decoded here.
  auto it = qsmap.find(key);
  return it != qsmap.end() ? it->second : std::string(fallback);
}

const char* const kSearchStyle =
    ".legend { font-weight: bold; }\n"
    "table.vimo_results { background-color: #e8edff; color: #796ab0; border: none; width: 40%; }\n"
    "ul { width: 50%; list-style-type: none; }\n"
    "ul li { clear: both; width: 100%; color: #000; }\n"
    "ul li span { float: left; display:block; height: 20px; }\n"
    "ul li a { color: #ee7777; }\n"
    ".vimo_result_count { width: 50%; padding: 5px 0px; font-weight: bold; color: #ee1111; }\n"
    ".vimo_legend { font-weight: bold; width: 25%; padding: 0 20px; background-color: #1c6dbf; "
    "border: solid 1px #555; color: #fff; }\n"
    ".id, .summary, .score { width: 60%; padding: 0 20px; background-color:  #419af6; "
    "border: solid 1px #555; color: #fff; }\n";

// The page must be well-formed XML, not just HTML a browser accepts, because transformPage parses
// it before applying a stylesheet. Ids and summaries are therefore escaped, empty elements are
// closed, and a tag left open would turn a search into a 500 answer. The class names are what a
// stylesheet can select by, so renaming one changes what existing stylesheets find.
std::string searchResultPage(const std::string& prefix, float seconds, const ivf_result_list_t* list,
                             const RawData* image) {
  std::string help = escapeAttr(currentSettings().helpUrl);
  std::string page =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
      "<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
      "<title>VIMO Request </title>\n"
      "<style type=\"text/css\">\n" + std::string(kSearchStyle) +
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"header\">\n<h2>VIMO4 search result</h2>\n<br />\n<hr />\n</div>\n"
      "<div class=\"main-content\">\n"
      "<a href=\"" + escapeAttr(prefix) + "/\">Back to home page</a>\n<br />\n<br />\n"
      "<div class=\"vimo_request\">\n"
      "<span class=\"legend\">Status: </span>\n<span class=\"status\">OK</span>\n<br />\n<br />\n"
      "<span class=\"legend\">Execution time (seconds): </span>\n<span class=\"time\">" + fixed2(seconds) +
      "</span>\n<br />\n<br />\n";
  // A null list, which the caller passes when the engine gave no search result, is treated like an
  // empty one.
  int n = list != nullptr ? list->size : 0;
  if (n >= 1) {
    page += "<span class=\"legend\">" + std::to_string(n) + " results found: </span>\n<br />\n";
    page += "<ul class=\"vimo_results\">\n";
    for (int i = 0; i < n; ++i) {
      // The records stay owned by the result; their texts are copied into the page here, with an
      // empty string in place of a null id or summary.
      const ivf_result_t* r = list->data[i];
      std::ostringstream score;
      score << r->score;
      page += "<li class=\"vimo_result_count\"> " + std::to_string(i + 1) + " / " + std::to_string(n) + "</li>\n";
      page += "<li class=\"vimo_result\">\n"
              "<span class=\"vimo_legend\">Entry id: </span>\n"
              "<span class=\"id\">" + escapeText(r->id != nullptr ? r->id : "") + "</span>\n<br />\n"
              "<span class=\"vimo_legend\">Entry summary: </span>\n"
              "<span class=\"summary\">" + escapeText(r->summary != nullptr ? r->summary : "") +
              "</span>\n<br />\n"
              "<span class=\"vimo_legend\">Recognition score<a href=\"" + help + "\">(?)</a>: </span>\n"
              "<span class=\"score\">" + score.str() + "</span>\n<br />\n<br />\n"
              "</li>\n";
    }
    page += "</ul>\n";
  } else {
    // The header is looked at only when nothing was found, to tell an unsupported file from an
    // unknown image. The size tests come first so that an empty or one-byte body never reaches the
    // header checks. Either way the page still says OK at the top, and the caller sends it as a
    // normal page.
    bool jpeg = image->size >= 2 && is_jpeg(image->data);
    bool tiff = image->size >= 3 && is_tiff(image->data);
    if (!jpeg && !tiff) {
      page += "<span class=\"response\" style=\"font-weight: bold;\">FAILED</span>\n<br />\n"
              "<span class=\"response-info\">Invalid image format. Supported format : jpg, tiff.</span>\n<br />\n";
    } else {
      page += "<span class=\"response-legend\">No result found for this image.</span>\n<br />\n";
    }
  }
  page += "</div>\n</div>\n</body>\n</html>\n";
  return page;
}

// libxslt needs a real function to be silenced: given a null handler it goes back to its default,
// which prints to standard error.
void discardMessage(void*, const char*, ...) {}

// Security preferences of every transformation: no file or network access.
xsltSecurityPrefsPtr stylesheetSecurity() {
  // A function-local static, so the setup runs once even when several threads arrive together, and
  // later calls return the same pointer. The preferences are kept for the life of the process,
  // since transformations go on using them.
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
  // Fetched before anything is parsed or compiled, so that the silencing of libxslt's general
  // messages is in place by then.
  xsltSecurityPrefsPtr prefs = stylesheetSecurity();
  // An empty errors string is the signal to go on, tested before each stage. It must therefore
  // start empty, and any message collected while parsing, even a warning, stops the stages that
  // follow.
  errors.clear();
  // libxml2 now holds a pointer to the caller's string. It is taken back at the end of the
  // function; a later parse would otherwise write into a string that no longer exists. For that
  // reason the function has a single exit.
  xmlSetGenericErrorFunc(&errors, myhandler);
  // Blank text nodes are dropped on reading so that the formatted output below can be indented;
  // libxml2 does not indent around existing whitespace text. XML_PARSE_NONET keeps the parser from
  // fetching the XHTML DTD named in the page.
  xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, nullptr,
                                XML_PARSE_NOBLANKS | XML_PARSE_NONET);
  xmlDocPtr styleDoc = nullptr;
  xsltStylesheetPtr style = nullptr;
  xsltTransformContextPtr ctxt = nullptr;
  xmlDocPtr result = nullptr;
  bool ok = false;
  if (doc != nullptr && errors.empty()) {
    std::string parseError;
    // The stylesheet goes through a separate reader from the page, which reports its own reason.
    // That reason is used only if the collecting handler received no message.
    styleDoc = xml_read_untrusted(stylesheet, &parseError);
    if (styleDoc == nullptr && errors.empty())
      errors = parseError.empty() ? "the stylesheet is not a document this service reads" : parseError;
  }
  if (styleDoc != nullptr && errors.empty()) {
    // On success the compiled stylesheet takes over styleDoc, and xsltFreeStylesheet later frees
    // both. On failure the document still belongs to this function, hence the separate xmlFreeDoc;
    // freeing it in the success case too would be a double free.
    style = xsltParseStylesheetDoc(styleDoc);
    if (style == nullptr) {
      xmlFreeDoc(styleDoc);
      errors = "the stylesheet cannot be compiled";
    } else {
      errors.clear();  // compile warnings are not an answer
    }
  }
  if (style != nullptr && errors.empty()) {
    // The context is created by hand, not left to libxslt, because the security preferences and
    // limits must be attached before the transformation starts, and because its state is read
    // afterwards.
    ctxt = xsltNewTransformContext(style, doc);
    if (ctxt != nullptr) {
      xsltSetCtxtSecurityPrefs(prefs, ctxt);
      xslt_limit(ctxt);
      xsltSetTransformErrorFunc(ctxt, &errors, myhandler);
      // Name and value pairs, ended by a null pointer. The pointers borrow from the two filter
      // strings, which outlive the call.
      const char* params[] = {"layer_filter", layerFilter.c_str(), "lang_filter", langFilter.c_str(), nullptr};
      // Passes the values as literal strings. The ordinary parameter route would evaluate them as
      // XPath, so a filter of en would select elements named en, and a quote in it would be a
      // syntax error.
      if (xsltQuoteUserParams(ctxt, params) == 0) {
        result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, ctxt);
      }
      if (result == nullptr && errors.empty()) errors = "the stylesheet gave no document";
      // A result document alone does not prove that the run was completed: an xsl:message with
      // terminate set to yes stops it and is recorded in the context's state, so the state is
      // tested too.
      if ((ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED) && errors.empty())
        errors = "the stylesheet failed";
    }
  }
  if (result != nullptr && errors.empty()) {
    xmlBufferPtr buffer = xmlBufferCreate();
    // Written as an XML document whatever output method the stylesheet
    // declares: clients parse the page as XML.
    if (result->type == XML_HTML_DOCUMENT_NODE) result->type = XML_DOCUMENT_NODE;
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_FORMAT | XML_SAVE_AS_XML);
    if (save != nullptr) {
      // The buffer is read only after xmlSaveClose, which flushes what the save context still
      // holds; read earlier, the page could lose its end. The text is copied into out before the
      // buffer is freed.
      xmlSaveDoc(save, result);
      xmlSaveClose(save);
      out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
      ok = true;
    }
    xmlBufferFree(buffer);
  }
  // Gives a caller that gets false some text to show, for instance when the save context could not
  // be made.
  if (!ok && errors.empty()) errors = "the page could not be transformed";
  // The context refers to both the stylesheet and the source document, so it is freed before them.
  // Each pointer is tested because an early failure leaves the later ones null.
  if (result != nullptr) xmlFreeDoc(result);
  if (ctxt != nullptr) xsltFreeTransformContext(ctxt);
  if (style != nullptr) xsltFreeStylesheet(style);
  if (doc != nullptr) xmlFreeDoc(doc);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  return ok;
}

// The pages of the search by id and sub-id.
std::string idPageBody(const std::string& prefix, const std::string& heading) {
  // Leaves the vimo-response div open. Callers append their status lines and must finish with the
  // closing tag.
  return html_bodyheader(heading, false) + "    <div class=\"vimo-response\">\n" +
         homeAndListLinks(prefix, "VIMO4 entry list");
}

// With bold false the caller has to supply the weight through the .legend class, as the sub-id
// page does with its own style element. The status is not escaped, so pass fixed text only.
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

// Visible text that goes with HTTP status 416, used where a parameter is empty or where a search
// names none of the known ones.
const char* const kRangeStatus = "416: REQUESTED RANGE NOT SATISFIABLE";

// ---------------------------------------------------------------------------
// Administration.

void redirectHome(mg_connection* conn, Http::Info* info) {
  // Ends the successful save, local save, reload and configuration commands by sending the browser
  // to the home page. The address goes in the fifth argument of show_response, which the ordinary
  // pages here leave empty.
  show_response(conn, 301, "", "", homeLocation(info->config), "");
}

}  // namespace

// Called for its side effect alone: it brings the one-time setup forward, so that the first search
// with a stylesheet need not do it. A second call changes nothing.
void initStylesheetSecurity() { stylesheetSecurity(); }

// ---------------------------------------------------------------------------

void myhandler(void* ptr, const char* msg, ...) {
  // ptr is the std::string that collects the text, so without it there is nowhere to write.
  // libxml2 may deliver one message in several calls, which is why text is appended and never
  // replaced.
  if (ptr == nullptr || msg == nullptr) return;
  va_list args;
  va_start(args, msg);
  va_list copy;
  // Formatting uses up an argument list, and it is needed twice: the copy measures the length, the
  // original writes the text. For "tag %s\n" with "br" the first pass gives 7 and the buffer gets
  // 8 bytes, the last one for the final zero, which is not appended.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, msg, copy);
  va_end(copy);
  // A negative length means the format could not be processed; such a message is dropped, as is an
  // empty one.
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), msg, args);
    std::string& text = *static_cast<std::string*>(ptr);
    // Carriage returns are left out, so the collected text has plain line feeds only.
    for (int i = 0; i < n; ++i)
      if (buf[static_cast<size_t>(i)] != '\r') text += buf[static_cast<size_t>(i)];
  }
  va_end(args);
}

std::map<std::string, std::string> parseQueryString(const char* query, const char* section) {
  std::map<std::string, std::string> map;
  // A request without a query string has a null pointer here and gives an empty map, so the
  // handlers need no test of their own.
  if (query == nullptr) return map;
  std::vector<std::string> pieces;
  // Splitting comes before any decoding, so an ampersand sent as %26 inside a value does not cut
  // it in two. Keys and values stay as sent; handlers that need the real text call percentDecode.
  stringSplit(query, '&', pieces);
  for (const std::string& piece : pieces) {
    std::vector<std::string> kv;
    // A piece that does not split into exactly a key and a value is logged and skipped, and the
    // others are still used. With a repeated key the last one wins: "id=a&id=b" gives b.
    if (stringSplit(piece, '=', kv) == 2) {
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
    // Both digits must be inside the text and be hexadecimal, otherwise the percent sign is kept
    // as an ordinary character. "%41" becomes "A", while "%4" and "%zz" stay as they are. A plus
    // sign is not turned into a blank.
    if (text[i] == '%' && i + 2 < text.size() + 0 && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      // Together with the loop's own step this passes over all three characters, so decoded text
      // is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void staticCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info,
                       bool /*redirect*/, std::string* /*params*/) {
  // The raw prefix is kept beside the escaped one because they have different uses: p goes into
  // HTML attributes, whereas prefix goes through jsString for the script at the end of the page.
  std::string prefix = addressPrefix(info->config);
  std::string p = escapeAttr(prefix);
  std::string docUrl = escapeAttr(currentSettings().docUrl);
  int percent = memoryPercent(getMemoryUsage());
  char fraction[32];
  // The same measure in two forms: a whole percentage for the bar, and a fraction such as 0.423100
  // that is written as a number into the form's onsubmit call. The script compares it with 0.99,
  // the limit that addCallbackPost tests again when the entry arrives.
  snprintf(fraction, sizeof fraction, "%.6f", static_cast<double>(getMemoryUsage()));
  int32_t entries = info->repository->getIvf()->size();
  std::string frame = "border: 2px solid #1bb0e6; padding: 20px 10px 10px 10px;";
  std::string frame0 = "border: 2px solid #1bb0e6; padding: 0px 10px 10px 10px; width: 430px;";

  // The page carries its own status line and headers, since it is sent by writeAll and not by
  // show_response. The blank line after the headers is required before the body.
  std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  out += kXhtmlTransitional;
  out += "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
         "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\n"
         "<title>VIMO4 Instance 4.1</title>\n"
         "<script type=\"text/javascript\">\n// <![CDATA[\n";
  out += kJqueryScript;
  out += "\n// ]]>\n</script>\n<script type=\"text/javascript\">\n// <![CDATA[\n";
  out += kHomeScript;
  out += "// ]]>\n</script>\n"
         "<style type=\"text/css\">\n"
         "#formFiles .off { background: #CCC !important; "
         "background: -webkit-linear-gradient(top, #CCC, #EEE) !important; "
         "background: linear-gradient(to bottom, #CCC, #EEE) !important; color: #000 !important; "
         "border: 1px solid #CCC !important; cursor: default !important; }\n"
         "#formFiles #submitMultiplFiles { cursor: pointer; }\n"
         "</style>\n</head>\n"
         "<body style=\"margin-left: 10px;\">\n<div class=\"vimo-container\">\n"
         "<br />\n<h1>VIMO4 instance</h1>\n<br />\n"
         "<h2>Memory usage</h2>\n";
  out += memoryBar(percent, "#0a0", "total used memory *", true);
  // Completes the legend that memoryBar left open, including its closing div.
  out += "        <br />\n        <i>*1-(RAM free + RAM cached)/(Total RAM)</i>\n      </div>\n";
  out += "<br />\n<span style=\"font-weight: bold;\">Indexed entries: </span>" + std::to_string(entries) +
         "&nbsp;&nbsp;<a href=\"" + p + "/list\">List index entries</a>\n<br /><br />\n";
  // Add one entry.
  out += "<h2>Add or update entry in the VIMO4 index</h2>\n"
         "<div style=\"" + frame + " width: 550px;\">\n"
         "<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p +
         "/add\" onsubmit=\"return formAddValidate(this, " + fraction + ");\">\n<table>\n"
         "<tr><td>Entry id: </td><td><input type=\"text\" name=\"id\" /></td></tr>\n"
         "<tr><td></td><td><i>A unique identifier for your image. If you provide an existing id, the summary "
         "and the image will be updated.</i></td></tr>\n"
         "<tr><td>&#160;</td></tr>\n"
         "<tr><td>Entry summary: </td><td><textarea name=\"summary\" rows=\"10\" cols=\"60\"></textarea></td></tr>\n"
         "<tr><td></td><td><i>Associated content for your image. VIMO4 will return the id &amp; the summary "
         "every time your image is recognized.</i></td></tr>\n"
         "<tr><td>&#160;</td></tr>\n"
         "<tr><td>Entry image: </td><td><input type=\"file\" name=\"fname\" /></td></tr>\n"
         "<tr><td></td><td><i>Allowed format: jpg, tiff.</i></td></tr>\n"
         "<tr><td>&#160;</td></tr>\n"
         "<tr><td></td><td><input type=\"submit\" value=\"Index Entry\" style=\"" +
         button("font-size: 15px; height: 35px; width: 110px;") + "\" /></td></tr>\n"
         "</table>\n</form>\n</div>\n";
  // Add several entries.
  out += "<br /><br />\n<div id=\"multipleFiles\" style=\"" + frame + " width: 550px;\">\n"
         "<h3>Add multiple entries</h3>\n"
         "<form id=\"formFiles\" enctype=\"multipart/form-data\">\n<table>\n"
         "<tr><td><i>Entry id will be assigned randomly. Entry summary will be the original image file "
         "name.</i></td></tr>\n"
         "<tr><td><div id=\"uploadInfo\" style=\"display: none;\">\n"
         "<ul id=\"listeUploadFiles\" style=\"display: none;\"></ul>\n"
         "<p style=\"display: none;\"><span id=\"uploadOk\"></span> / <span id=\"uploadMax\"></span> "
         "<progress id=\"uploadProgress\"></progress></p>\n"
         "</div></td></tr>\n"
         "<tr><td><input type=\"button\" id=\"submitMultiplFiles\" value=\"Index Multiple Entries\" style=\"" +
         button("font-size: 15px; height: 35px; width: 170px;") + "\" /></td></tr>\n"
         "</table>\n"
         "<input type=\"file\" id=\"files\" name=\"file[]\" multiple=\"multiple\" style=\"display: none;\" />\n"
         "<input type=\"reset\" id=\"resetFiles\" style=\"display: none;\" />\n"
         "</form>\n"
         "<p id=\"error\" style=\"color: red; font-weight: bold;\"></p>\n"
         "</div>\n";
  // Search.
  out += "<br />\n<h2>Search for an entry in the VIMO4 index</h2>\n<h3>Search by image content</h3>\n"
         "<div style=\"" + frame0 + "\">\n<p>Submit local image file:</p>\n"
         "<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p +
         "/search\" onsubmit=\"return formSearchValidate(this,'image');\">\n"
         "<a href=\"#\" id=\"upfile1\" style=\"display: inline-block; text-align: center; line-height: 32px; "
         "text-decoration: none; " + button("font-size: 15px; height: 32px; width: 110px;") + "\">Search</a>\n"
         "<input type=\"file\" id=\"file1\" name=\"fname\" style=\"display: none;\" "
         "onchange=\"return formSearchValidate(this,'image');\" />\n"
         "</form>\n</div>\n"
         "<div style=\"" + frame0 + "\">\n<p>or provide image URL:</p>\n"
         "<form method=\"get\" action=\"" + p + "/search\" onsubmit=\"return formSearchValidate(this,'URL');\">\n"
         "<input type=\"text\" name=\"uri\" />\n"
         "<input type=\"submit\" value=\"Search\" style=\"" + button("font-size: 15px; height: 35px; width: 80px;") +
         "\" />\n</form>\n</div>\n";
  // The address, id and sub-id searches are separate forms that send one parameter each to the
  // same route, where searchCallbackGet decides by the parameter's name.
  out += "<br />\n<h3>Search by entry id</h3>\n<div style=\"" + frame + " width: 430px;\">\n"
         "<form method=\"get\" action=\"" + p + "/search\" onsubmit=\"return formIDValidate(this);\">\n"
         "id: <input type=\"text\" name=\"id\" />\n"
         "<input type=\"submit\" value=\"Search\" style=\"" + button("font-size: 15px; height: 35px; width: 80px;") +
         "\" />\n<br /><small><i>Exact match search.</i></small>\n</form>\n</div>\n";
  out += "<br />\n<div style=\"" + frame + " width: 430px;\">\n"
         "<form method=\"get\" action=\"" + p + "/search\" onsubmit=\"return formSubIDValidate(this);\">\n"
         "sub-id: <input type=\"text\" name=\"subid\" />\n"
         "<input type=\"submit\" value=\"Search\" style=\"" + button("font-size: 15px; height: 35px; width: 80px;") +
         "\" />\n<br /><small><i>Your query string is a substring of the id.</i></small>\n</form>\n</div>\n";
  // Delete.
  out += "<br />\n<h2>Delete entry</h2>\n<div style=\"" + frame + " width: 530px;\">\n"
         "<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p + "/delete\">\n"
         "Entry id: <input type=\"text\" name=\"id\" id=\"deleteID\" />\n"
         "<input type=\"submit\" value=\"Delete entry\" onclick=\"return formDeleteIDValidate('#deleteID') &amp;&amp; "
         "confirm('Are you sure to delete this entry ?');\" style=\"" +
         button("font-size: 15px; height: 35px; width: 110px;") + "\" />\n</form>\n</div>\n";
  out += "<br />\n<form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p +
         "/clear\" style=\"display: inline;\">\n"
         "<input type=\"submit\" value=\"Clear all entries\" onclick=\"return confirm('WARNING: You are about to "
         "delete all indexed data. Click OK to continue ?');\" style=\"" +
         button("font-size: 17px; height: 40px; width: 150px;") + "\" />\n</form>\n";
  out += "<br /><br /><br />\n<div class=\"vimo-help\"><a href=\"" + docUrl +
         "\">FAQ, Resources for developers, API Documentation, Mobile SDK</a></div>\n<br />\n<hr />\n"
         "<center><small>VIMO version 4.1</small></center>\n"
         "</div>\n";
  // The prefix variable must be set before the upload script that uses it. This block stands at
  // the end of the body because the upload script attaches its handlers at once, so the elements
  // have to exist by then; the script in the head waits for the document to be ready instead.
  out += "<script type=\"text/javascript\">\n// <![CDATA[\nvar vimoPrefix = '" + jsString(prefix) + "';\n";
  out += kUploadScript;
  out += "// ]]>\n</script>\n</body>\n</html>\n";
  writeAll(conn, out);
}

void statsCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  std::string prefix = escapeAttr(addressPrefix(info->config));
  Ivf* ivf = info->repository->getIvf();
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  head += kXhtmlTransitional;
  head += "<html>\n  <head>\n    <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\n"
          "    <title>vimo_manager</title>\n  </head>\n  <body>\n";
  head += "    <h2>Nb of RO locks : " + std::to_string(ivf->getNbRO()) + "</h2>\n";
  head += "    <h2>Nb of RW locks : " + std::to_string(ivf->getNbRW()) + "</h2>\n";
  head += "    <h2>Trying to lock RO ... ";
  // Sent before the lock is asked for, so that a browser shows how far the check got: if the page
  // stops after "Trying to lock RO ...", it is the read lock that is not being granted.
  writeAll(conn, head);
  // Taken and released at once, only to see that it can be had. It is given back before the write
  // lock is requested, so this handler never holds both.
  ivf->lockRO();
  ivf->unlockRO();
  writeAll(conn, " OK </h2>\n    <h2>Trying to lock RW ... ");
  // Waits until the write lock is granted, so opening this page has an effect on a busy index: the
  // request takes part in the locking like any writer.
  ivf->lockRW();
  ivf->unlockRW();
  writeAll(conn, " OK </h2>\n    <div class=\"vimo-info\">\n      <a href=\"" + prefix +
                     "/\" >Back to home page</a>\n  </body>\n</html>\n");
}

void faqCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  // The prefix is the only value this handler puts into the text itself; the rest of its answer is
  // fixed and sent in one piece.
  std::string prefix = escapeAttr(addressPrefix(info->config));
  std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  out += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n<html>\r\n<head>\r\n"
         "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\r\n"
         "<title>VIMO: FAQ</title>\r\n</head>\r\n<body>\r\n";
  out += html_bodyheader("Frequently Asked Questions", false);
  out += "<div class=\"vimo-faq\">\r\n<a href=\"" + prefix + "/\" >Back to home page</a>\r\n"
         "<h3>Can I index an image several times ?</h3>\r\n<p>Yes, under different ids. When the image is "
         "recognised, every one of its entries is returned.</p>\r\n"
         "<h3>Can I index several entries with the same id ?</h3>\r\n<p>No. The id is a unique key: indexing "
         "an existing id overwrites its entry.</p>\r\n"
         "<h3>What characters are allowed for entry fields (id, summary) ?</h3>\r\n<p>All "
         "<a href=\"https://www.unicode.org/charts/\">Unicode characters</a>.</p>\r\n"
         "<h3>Indexation fails. I am trying to index  a .jpg file but I receive the message : 'Incorrect image "
         "format' ?</h3>\r\n<p>The file's header decides the format, not its name.</p>\r\n"
         "<h3>(Privacy) Are images stored ?</h3>\r\n<p>Never: an image is only held in memory while its "
         "descriptor is computed.</p>\r\n"
         "<h3>(Privacy) Could anyone possibly get my images ? What are the traces left by an entry submission "
         "?</h3>\r\n<p>The index keeps ids and summaries; clearing the database removes them. Ids also appear "
         "in the system log.</p>\r\n</div>\r\n</body>\r\n</html>\r\n";
  writeAll(conn, out);
}

void listCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  Ivf* ivf = info->repository->getIvf();
  std::map<std::string, std::string> entries;
  // Fills a local copy from id to summary, so the page is built without touching the index again.
  // The map's order makes the rows come out sorted by id.
  ivf->getIdDisplay(entries);
  // Read by a separate call, so the number in the heading can differ from the number of rows if
  // the index changes in between.
  int32_t count = ivf->size();
  std::string p = escapeAttr(addressPrefix(info->config));

  // Goes into the head of the page through the last argument of show_response, in CDATA markers
  // hidden behind script comments.
  std::string head = "<script type='text/javascript'>\n// <![CDATA[\n";
  head += kSortTableScript;
  head += "\n// ]]>\n</script>\n";

  std::string body = html_bodyheader("VIMO entry list", false);
  body += "    <div class=\"vimo-list\" >\n";
  body += "      <a href=\"" + p + "/\" >Back to home page</a>\n";
  body += "      <br />\n";
  body += "      <h4 style=\"display: block; margin-right:20px;\">You have " + std::to_string(count) +
          " indexed entries(s).</h4>\n";
  // An empty index gets only the heading, without the table and its button for deleting
  // everything.
  if (!entries.empty()) {
    body += "        <table class='sortable' style=\"width: 55%; background-color: #b9c9fe;\">\n"
            "          <thead style=\"cursor: default;\">\n"
            "          <tr>\n"
            "            <th  align='left' style='background-color: #1c6dbf; color:#fff;'>Entry id</th>\n"
            "            <th  align='left' style='background-color: #1c6dbf; color:#fff;'>Entry summary</th>\n"
            // The delete column is not sorted: SortTable cannot read its cells.
            "            <th  class='sorttable_nosort' align='left' style='background-color: #b9c9fe; color:#fff;'></th>\n"
            "          </tr>\n"
            "          </thead>\n"
            "          \n";
    bool first = true;
    // Flips the captured flag on each call, so the colours alternate over the entries and on into
    // the last row: two entries and the final row get #a5caef, #b9c9fe, #a5caef.
    auto rowStart = [&first]() {
      std::string colour = first ? "#a5caef" : "#b9c9fe";
      first = !first;
      return "            <tr style=\"background-color: " + colour + ";\">\n";
    };
    for (const auto& entry : entries) {
      body += rowStart();
      body += "              <td class='id' style=\"width:50%;\" >" + escapeText(entry.first) + "</td>\n";
      body += "              <td class='summary' style=\"width:50%;\">" + escapeText(entry.second) + "</td>\n";
      body += "              <td class='delete' style=\"width:5%;\">\n";
      body += "              <form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p + "/delete\">\n";
      body += "                <fieldset style=\"border:none;\" >\n";
      // The id stands in a single-quoted attribute, so the escaping has to cover the single quote
      // as well as the double one. The form is multipart because deleteCallbackPost reads its id
      // from a multipart form.
      body += "                  <input  type=\"hidden\" name=\"id\" value='" + escapeAttr(entry.first) + "'/>\n";
      body += "                  <input type=\"submit\" value=\"Delete\" />\n";
      body += "                </fieldset>\n              </form>\n              </td>\n            </tr>\n";
    }
    body += rowStart();
    body += "              <td  class='id' style=\"width:50%;\"></td>\n"
            "              <td  class='summary' style=\"width:50%;\"></td>\n"
            "              <td class='deleteall' style=\"width:5%;\">\n";
    body += "              <form enctype=\"multipart/form-data\" method=\"post\" action=\"" + p + "/clear\">\n";
    body += "                <fieldset style=\"border:none;\">\n"
            "                  <input type=\"submit\" onclick=\"return confirm('WARNING: You are about to delete all "
            "indexed data. Click OK to continue ?');\" value=\"Del. All\" />\n"
            "                </fieldset>\n              </form>\n              </td>\n            </tr>\n";
    body += "          \n        </table>\n";
  }
  body += "      </div>\n";
  show_response(conn, 200, "VIMO: list", body, "", head);
}

void searchCallbackCore(mg_connection* conn, Http::Info* info, RawData* data_in,
                        std::map<std::string, std::string>& qsmap) {
  TaskHolder holder(SEARCH);
  Task& task = holder.task;
  // The task only borrows the image, which belongs to the caller and must live until runTask
  // returns.
  task.data.img = data_in;

  auto geom = qsmap.find("geomfilter");
  if (geom == qsmap.end()) {
    // Three cases are passed on: 2 when the parameter is absent, 0 for exactly "0", "false" or
    // "False", and 1 for anything else. Other spellings, such as "FALSE", therefore give 1.
    task.useGeom = 2;
  } else {
    const std::string& v = geom->second;
    task.useGeom = (v == "0" || v == "false" || v == "False") ? 0 : 1;
  }
  float variance = SettingsSnapshot::read(info->config, false).textFilterVar;
  auto tfv = qsmap.find("textFilterVar");
  // A value in the request replaces the configured one for this search only. strtod gives 0 for
  // text that is not a number, so "abc" means 0 and not the configured value.
  if (tfv != qsmap.end()) variance = static_cast<float>(strtod(tfv->second.c_str(), nullptr));
  task.additional_params.text_filter_var = variance;
  // Declared outside the block below because the task keeps a pointer to it until the search is
  // done; inside, it would be gone by then.
  char layers[1024];
  auto layer = qsmap.find("layer");
  if (layer != qsmap.end()) {
    for (char& c : layer->second)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Layer names are lowered for ASCII letters only, then cut to at most 1023 bytes. strncpy adds
    // no final zero when the text fills its limit, so one is written explicitly.
    strncpy(layers, layer->second.c_str(), sizeof layers - 1);
    layers[sizeof layers - 1] = '\0';
    task.additional_params.layers = layers;
  }

  ResultHolder result;
  float seconds = 0;
  clock_t start = clock();
  result.result = runTask(info, &task, &seconds);
  // The same clock ticks as runTask uses, in milliseconds for the log: 250000 ticks give 250.
  double ms = static_cast<double>(clock() - start) / 1000.0;
  // Comes before the page is built, so that an image the engine would not process is answered with
  // its own error status and not as a search without results.
  if (answerRefusedImage(conn, result.result)) return;
  // The type says which part of the result's data is set, so res_list is read only for a search.
  // Any other answer becomes a null list, which the page shows as nothing found.
  const ivf_result_list_t* list =
      result.result != nullptr && result.result->type == SEARCH ? result.result->data.res_list : nullptr;

  std::string page = searchResultPage(addressPrefix(info->config), seconds, list, data_in);
  std::string stylesheet;
  // Without a stylesheet, or with an empty one, the built-in page is sent unchanged.
  if (info->config->getXsltContent(stylesheet) && !stylesheet.empty()) {
    // layer_filter and lang_filter are handed to the stylesheet as sent, with an empty filter and
    // "en" as defaults; they do not affect the engine's search.
    std::string transformed, errors;
    if (!transformPage(page, stylesheet, optionOr(qsmap, "layer_filter", ""), optionOr(qsmap, "lang_filter", "en"),
                       transformed, errors)) {
      // A failed transformation is answered with its messages, escaped because they can quote
      // markup. The untransformed page is not sent in its place.
      show_response(conn, 500, "", escapeText(errors), "", "");
      return;
    }
    page.swap(transformed);
  }
  std::string out = "HTTP/1.0 200 OK\r\n";
  // alt=atom changes the Content-Type header alone. The Atom document itself has to come from the
  // stylesheet.
  if (optionOr(qsmap, "alt", "") == "atom") {
    out += "Content-Type: application/atom+xml ; charset=\"UTF-8\"\r\n";
  } else {
    out += "Content-Type: text/html\r\n";
  }
  out += "\r\n";
  out += page;
  writeAll(conn, out);
  vimo4_log(5, "searchCallbackCore", nullptr, 0, "Search performed in %.3f ms", ms);
}

void searchCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  std::string type = requestContentType(request_info);
  RawData image;
  // Only the first 19 characters are compared, the length of "multipart/form-data", because the
  // header goes on with the boundary. The other accepted type is compared over its 24 characters
  // in the same way.
  if (type.compare(0, 19, "multipart/form-data") == 0) {
    MultipartList form;
    if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 400, "VIMO Bad request")) return;
    // A file is accepted under either field name; the null pointer ends the list. Adding an entry
    // accepts "fname" only.
    static const char* const names[] = {"file", "fname", nullptr};
    const MultipartForm* file = form.lastFile(names);
    if (file == nullptr) {
      show_error(conn, 400, "Vimo: no data.");
      return;
    }
    image = RawData(0, static_cast<size_t>(file->data.file.size),
                    reinterpret_cast<unsigned char*>(file->data.file.ptr));
  } else if (type.compare(0, 24, "application/octet-stream") == 0) {
    std::string body;
    if (readRequestBody(conn, request_info, body) == BodyRead::TooLong) {
      show_too_long(conn);
      return;
    }
    image = RawData(0, body);
  } else {
    show_error(conn, 400, "VIMO Bad request");
    return;
  }
  image.id = 0;
  std::map<std::string, std::string> qsmap = parseQueryString(request_info->query_string, "searchCallbackPost");
  searchCallbackCore(conn, info, &image, qsmap);
}

void searchCallbackGet(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  const char* section = "vimo4::searchCallbackGet";
  std::map<std::string, std::string> qsmap = parseQueryString(request_info->query_string, section);
  std::string prefix = escapeAttr(addressPrefix(info->config));

  auto uri = qsmap.find("uri");
  // The parameters are tried in a fixed order: uri, then id, then subid. The first one present
  // decides the search and the others are ignored, so "id=a&uri=b" is a search by address.
  if (uri != qsmap.end()) {
    if (uri->second.empty()) {
      std::string body = html_bodyheader("VIMO: search", false) + "    <div class=\"vimo-info\">\n" +
                         homeAndListLinks(prefix, "VIMO entry list") + "      <span class=\"status\">" +
                         kRangeStatus + "</span>\n      <p>Empty parameter (URL).</p>\n    </div>\n";
      show_response(conn, 416, "VIMO: search", body, "", "");
      return;
    }
    std::string address = percentDecode(uri->second);
    quelt_timer_t* timer = quelt_timer_new();
    quelt_timer_start(timer);
    VimoDataClient client;
    RawData image;
    // The size limit bounds how much is fetched for one request.
    bool fetched = client.getClientUri(address, image, kClientImageMaxBytes);
    // Stopped and freed before the outcome is tested, so neither path leaves the timer behind. The
    // time goes into the log only when the fetch succeeded.
    quelt_timer_stop(timer);
    double ms = quelt_timer_get_time(timer);
    quelt_timer_delete(timer);
    if (!fetched) {
      show_error(conn, 500, "Error while getting data.");
      return;
    }
    vimo4_log(5, section, nullptr, 0, "GETting file took :  %.3lf ms", ms);
    image.id = 0;
    // From here an image fetched by address is handled like an uploaded one, with the same query
    // parameters.
    searchCallbackCore(conn, info, &image, qsmap);
    return;
  }

  auto id = qsmap.find("id");
  if (id != qsmap.end()) {
    std::string decoded = percentDecode(id->second);
    vimo4_log(5, section, nullptr, 0, "Looking for id : %s", vimo4_log_text(decoded).c_str());
    TaskHolder holder(SEARCH_BY_ID);
    // Borrows the text of decoded, which therefore has to be declared before the task and stay
    // unchanged until runTask returns.
    holder.task.data.search.id = decoded.c_str();
    ResultHolder result;
    float seconds = 0;
    result.result = runTask(info, &holder.task, &seconds);
    // A hit is recognised by a non-empty res_id, which despite its name is the text shown as the
    // entry's summary.
    bool found = result.result != nullptr && result.result->type == SEARCH_BY_ID && !result.result->res_id.empty();
    std::string body = idPageBody(prefix, "VIMO: Search by id");
    int status;
    if (found) {
      status = 200;
      body += statusLines("OK", true) + timeLines(seconds, true) + responseLegend(true) +
              "      <span class=\"vimo-response\">FOUND</span>\n      <br /><br />\n"
              "      <span class=\"legend\" style=\"font-weight: bold;\">Entry Summary: </span>\n"
              "      <p>" + escapeText(result.result->res_id) + "</p>\n";
    } else if (decoded.empty()) {
      // An empty id is told apart only after the engine has been asked and found nothing.
      status = 416;
      body += statusLines(kRangeStatus, true) + timeLines(seconds, true) + responseLegend(true) +
              "      <span class=\"vimo-response\">Empty entry id given</span>\n      <br />\n";
    } else {
      // The status line in the page still says OK here; the miss is given by the HTTP status and
      // by the words NOT FOUND.
      status = 404;
      body += statusLines("OK", true) + timeLines(seconds, true) + responseLegend(true) +
              "      <span class=\"vimo-response\">NOT FOUND</span>\n      <br />\n";
    }
    body += "    </div>\n";
    show_response(conn, status, "VIMO: search by id", body, "", "");
    return;
  }

  auto subid = qsmap.find("subid");
  if (subid != qsmap.end()) {
    std::string decoded = percentDecode(subid->second);
    vimo4_log(5, section, nullptr, 0, "Looking for Sub id : %s", vimo4_log_text(decoded).c_str());
    TaskHolder holder(SEARCH_BY_SUBID);
    holder.task.data.search.id = decoded.c_str();
    ResultHolder result;
    float seconds = 0;
    result.result = runTask(info, &holder.task, &seconds);
    std::string body = idPageBody(prefix, "VIMO: Search by subid");
    body += statusLines("OK", false) + timeLines(seconds, false) + responseLegend(false) + "      <br />\n";
    body += "      <ul>\n";
    // A sub-id search is answered with 200 whatever it finds; no match, or no usable result,
    // simply leaves the list empty.
    if (result.result != nullptr && result.result->type == SEARCH_BY_SUBID) {
      for (const std::string& match : result.result->res_subid_list)
        body += "        <li>" + escapeText(match) + "</li>\n";
    }
    body += "      </ul>\n    </div>\n";
    // The style element sets the weight of the legends, which is why the lines above were built
    // with bold false.
    show_response(conn, 200, "VIMO: search by subid", body, "",
                  "<style type=\"text/css\">\n.legend { font-weight: bold; }\n</style>");
    return;
  }

  // Reached when none of uri, id and subid was sent.
  std::string body = idPageBody(prefix, "VIMO: Search by id") + statusLines(kRangeStatus, true) +
                     responseLegend(true) +
                     "      <span class=\"vimo-response\">Missing one or several parameters.</span>\n"
                     "      <br />\n    </div>\n";
  show_response(conn, 416, "VIMO: search by id", body, "", "");
}

void addCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  MultipartList form;
  if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 500, "Could not parse data.")) return;
  std::string id = form.lastText("id");
  std::string summary = form.lastText("summary");
  static const char* const names[] = {"fname", nullptr};
  const MultipartForm* file = form.lastFile(names);
  std::string prefix = escapeAttr(addressPrefix(info->config));
  std::string help = escapeAttr(currentSettings().helpUrl);
  std::string links = "      <a href=\"" + prefix + "/\" >Back to home page</a>&nbsp;&nbsp;&nbsp;\n"
                      "      <a href=\"" + help + "\" >FAQ</a>\n      <br /><br />\n";

  // A form without a file gives a null pointer and size 0. The size tests then fail before the
  // bytes are looked at, so a missing file gets the same 415 answer as an unsupported format.
  unsigned char* bytes = file != nullptr ? reinterpret_cast<unsigned char*>(file->data.file.ptr) : nullptr;
  int32_t size = file != nullptr ? file->data.file.size : 0;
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
  // Tested after the format and before the engine is given any work. At 0.995 the entry is refused
  // and the bar shows 99, since the percentage is truncated; the bar takes a fresh reading, so it
  // can differ slightly from the one tested.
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

  RawData image(0, static_cast<size_t>(size), bytes);
  TaskHolder holder(ADD);
  // Image, id and summary are borrowed by the task, so all three locals must outlive the call to
  // runTask.
  holder.task.data.add.img = &image;
  holder.task.data.add.id = id.c_str();
  holder.task.data.add.summary = summary.c_str();
  ResultHolder result;
  result.result = runTask(info, &holder.task);
  // The refusal is looked at first because it has a more exact status; the test below would turn
  // it into a plain 500. The type is then checked before data.status is read.
  if (answerRefusedImage(conn, result.result)) return;
  if (result.result == nullptr || result.result->type != ADD || !result.result->data.status) {
    show_error(conn, 500, "Unknown server error");
    return;
  }
  std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  out += kXhtmlTransitional;
  // The address in the button's onclick is escaped twice, in this order: first for the script
  // string, then for the HTML attribute around it. The browser undoes them in reverse, the
  // attribute before the script.
  out += "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
         "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\n"
         "<title>VIMO4 manager</title>\n</head>\n<body style=\"margin-left: 10px;\">\n"
         "<div class=\"header\">\n<br />\n<h2>Add or update entry in the VIMO4 index</h2>\n</div>\n<hr />\n"
         "<div class=\"vimo-info\">\n<a href=\"" + prefix + "/\">Back to home page</a>\n<br /><br />\n"
         "<span class=\"status\">SUCCESS</span>\n<br />\n"
         "<span class=\"message\">Entry succesfully added to the VIMO4 index.</span>\n"
         "<button onclick=\"window.location='" + escapeAttr(jsString(addressPrefix(info->config) + "/list")) +
         "';\">List VIMO4 Index</button>\n</div>\n</body>\n</html>\n";
  writeAll(conn, out);
}

void deleteCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  MultipartList form;
  if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 500, "VIMO server error !")) return;
  std::string id = form.lastText("id");
  TaskHolder holder(DELETE);
  holder.task.data.del.id = id.c_str();
  ResultHolder result;
  result.result = runTask(info, &holder.task);
  // This catches a failure of the engine. An id that does not exist is not one: there the status
  // is true and res_id is empty, which is sorted out below.
  if (result.result == nullptr || result.result->type != DELETE || !result.result->data.status) {
    show_error(conn, 500, "Vimo server error !");
    return;
  }
  int status;
  std::string span, paragraph;
  // A non-empty res_id means an entry was removed. Only without one does it matter whether the id
  // was empty, giving 416, or unknown, giving 404.
  if (!result.result->res_id.empty()) {
    status = 200;
    span = "SUCCESS";
    paragraph = "The entry has been successfully removed from the index.";
  } else if (id.empty()) {
    status = 416;
    span = kRangeStatus;
    paragraph = "Empty entry id provided.";
  } else {
    status = 404;
    span = "NOT FOUND";
    paragraph = "Cannot find the specified entry id.";
  }
  std::string prefix = escapeAttr(addressPrefix(info->config));
  std::string body = html_bodyheader("VIMO: delete", false) + "    <div class=\"vimo-info\">\n" +
                     homeAndListLinks(prefix, "VIMO entry list") + "      <span class=\"status\">" + span +
                     "</span>\n      <p>" + paragraph + "</p>\n    </div>\n";
  show_response(conn, status, "VIMO: delete", body, "", "");
}

void saveCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  VimoDataClient client;
  std::string demoUri, address;
  info->config->getDemoUri(demoUri);
  // The store is a temporary that works through client, so client has to be declared before it and
  // outlive the statement.
  IvfStore::Saved saved =
      IvfStore(info->config, info->repository, &client).save(demoUri, true, address);
  // Saving has two parts, and DocumentFailed means that the index was written but the
  // configuration was not; the log keeps this apart while the client gets 500 for either.
  if (saved != IvfStore::Saved::Done) {
    vimo4_log(3, "vimo4::saveCallbackPost", nullptr, 0, "saving failed (index %s, configuration %s)",
              saved == IvfStore::Saved::DocumentFailed ? "saved" : "not saved", "not saved");
    show_error(conn, 500, "VIMO server error !");
    return;
  }
  vimo4_log(5, "ivf_save", nullptr, 0, "ivf and config saved");
  redirectHome(conn, info);
}

void saveLocalCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  const char* section = "vimo4::saveLocalCallbackPost";
  std::string path;
  info->config->getParam("global_local_ivf_copy", path);
  // Without a configured path there is nowhere to write the copy. This is answered with 501, to
  // tell it from an attempted save that failed, which gives 500.
  if (path.empty()) {
    show_error(conn, 501, "VIMO server error !");
    vimo4_log(3, section, nullptr, 0, "Problem while saving ivf locally to %s", path.c_str());
    return;
  }
  VimoDataClient client;
  if (!IvfStore(info->config, info->repository, &client).saveLocal(path)) {
    vimo4_log(3, section, nullptr, 0, "Problem while saving ivf locally to %s", path.c_str());
    show_error(conn, 500, "VIMO server error !");
    return;
  }
  vimo4_log(5, section, nullptr, 0, "Saving ivf locally OK to %s", path.c_str());
  redirectHome(conn, info);
}

void reloadCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  const char* section = "vimo4::reloadCallbackPost";
  Config2* config = info->config;
  VimoDataClient client;
  std::string demoUri, document;
  config->getDemoUri(demoUri);
  // Nothing has been changed at this point, so a failed download leaves the service as it was.
  if (!client.getStr(demoUri, document, 0)) {
    vimo4_log(3, section, nullptr, 0, "the configuration document cannot be downloaded");
    show_error(conn, 500, "VIMO server error !");
    return;
  }
  // Must come before the index is fetched, because the index address below is read from the
  // configuration just loaded.
  if (!config->load(document, false)) {
    vimo4_log(3, section, nullptr, 0, "the configuration document cannot be read");
    show_error(conn, 500, "VIMO server error !");
    return;
  }
  std::string address;
  config->getParam("rsc_ivf_uri", address);
  // The current index keeps serving until the new one is read in full.
  IvfStore::Read read = IvfStore(config, info->repository, &client).download(address);
  // Only these two outcomes count as failures; any other value of Read ends in the redirect like a
  // success. Only the unreadable index gets a log entry from this handler.
  if (read == IvfStore::Read::TransferFailed || read == IvfStore::Read::Unreadable) {
    if (read == IvfStore::Read::Unreadable) vimo4_log(3, section, nullptr, 0, "the index cannot be read");
    show_error(conn, 500, "VIMO server error !");
    return;
  }
  redirectHome(conn, info);
}

void configCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info) {
  MultipartList form;
  if (answerFormRead(conn, readMultipartRequest(conn, request_info, form), 500, "Vimo server error !")) return;
  // Pairs the names of the form fields with the configuration keys they set. A field outside this
  // table is ignored, so a new setting needs a row here.
  static const struct {
    const char* field;
    const char* key;
  } kFields[] = {{"shortlist_size", "kernel_shortlist_size"},
                 {"xslt_uri", "rsc_ressource_name_xslt_uri"},
                 {"log_xslt_uri", "rsc_ressource_name_log_xslt_uri"},
                 {"log_request_uri", "rsc_ressource_name_log_request_uri"},
                 {"log_request_image_uri", "rsc_ressource_name_log_request_image_uri"}};
  for (const auto& f : kFields) {
    // Fields are applied in table order and the first one refused ends the request. Those before
    // it stay set: if log_xslt_uri is refused, shortlist_size and xslt_uri already have their new
    // values. The origin argument marks the value as coming from a client.
    if (!info->config->setParam(f.key, form.lastText(f.field), ValueOrigin::Client)) {
      show_error(conn, 500, "Vimo server error !");
      return;
    }
  }
  vimo4_log(5, "config_applied", nullptr, 0, "config applied");
  redirectHome(conn, info);
}

void clearCallbackPost(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  // Acts on the index directly, without a task for the engine, and does not read the request body.
  // Unlike the other administrative commands it answers with a page instead of the redirect.
  info->repository->getIvf()->clear();
  std::string prefix = escapeAttr(addressPrefix(info->config));
  std::string body = html_bodyheader("VIMO: clear database", false) + "    <div class=\"vimo-info\">\n" +
                     homeAndListLinks(prefix, "VIMO4 entry list") +
                     "      <span class=\"status\">SUCCESS</span>\n"
                     "      <p>The database has been successfully cleared.</p>\n    </div>\n";
  show_response(conn, 200, "VIMO: clear database", body, "", "");
}

}  // namespace vimo4
