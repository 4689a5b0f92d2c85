// The pages of the HTTP service and the one way an answer is written: the
// page frame (status line, header lines, blank line) followed by the page.
//
// Page builders return text and touch neither the engine nor a connection;
// every address in a page is built on the address prefix its caller passes
// (normalised, unescaped: the builders escape it). Every answer is HTTP/1.0
// without Content-Length and the connection closes after it.
#ifndef VIMO_COM_HTTP_PAGES_H
#define VIMO_COM_HTTP_PAGES_H

#include <civetweb.h>

#include <cstdint>
#include <map>
#include <string>

#include "src/ivf/ivf_query.h"
#include "tools/raw_data.h"

namespace vimo4 {

// The reason phrase of a status: the table of the service, "Status <code>"
// for codes outside it.
std::string reasonPhrase(int status);

// The head lines of an answer, in this order: Content-Disposition (when
// given), Content-Type, Location (for 301, 302 and 303).
struct PageFrame {
  int status = 200;
  std::string contentType = "text/html";
  std::string disposition;
  std::string location;
};

// The status line, the header lines and the blank line of an answer.
std::string pageHead(const PageFrame& frame);

// Writes all the bytes to the connection; a closed connection loses them.
void writeAll(mg_connection* conn, const std::string& bytes);

// Writes the frame's head, then the page.
void writePage(mg_connection* conn, const PageFrame& frame, const std::string& page);

// The whole answer of show_response: status, Content-Type text/html, the
// Location line for 301, 302 and 303, then an XHTML 1.1 page. An empty
// title or body becomes the reason phrase.
std::string responsePage(int status, const std::string& title, const std::string& body, const std::string& location,
                         const std::string& htmlhead);

// One complete answer with an XHTML 1.1 page. Title, body and head text are
// written as given (callers escape what they take from a request); an empty
// title or body becomes the reason phrase. Statuses 301, 302 and 303 carry
// the Location line, also when it is empty; a location holding CR or LF is
// refused (500 without a Location line).
void show_response(mg_connection* conn, int status, const std::string& title, const std::string& body,
                   const std::string& location, const std::string& htmlhead);

// The block most pages put at the top of their body.
std::string html_bodyheader(const std::string& title, bool logo);

// The error page's body: the message in the heading and in the span of
// class message, a link to the home page under prefix and one to the help
// page; a detail that is not empty follows the message as a line of plain
// text (escaped), in a p of class detail.
std::string errorPageBody(const std::string& message, const std::string& prefix, const std::string& helpUrl,
                          const std::string& detail = std::string());

// The error page: status code, title message, the message (and the detail)
// in the body; its home link lies under prefix.
void show_error(mg_connection* conn, int code, const std::string& message, const std::string& prefix,
                const std::string& detail = std::string());

// The not-found page, status 404.
void show_not_found(mg_connection* conn);

// The document type line of the pages written without show_response.
extern const char kXhtmlTransitional[];

// A text for a single-quoted script string inside an HTML script element.
std::string jsString(const std::string& text);

// The two links at the top of a response block (prefix already escaped).
std::string homeAndListLinks(const std::string& prefix, const std::string& listText);

// A number with two decimals.
std::string fixed2(float value);

// The memory in use as the bars show it: percent, truncated.
int memoryPercent(float usage);

// The memory bar and the start of its legend (left open for the caller).
// The home page's text starts with a blank, the 507 page's does not.
std::string memoryBar(int percent, const char* fill, const char* legendUsed, bool leadingBlank);

// The inline style of a button of the given size.
std::string button(const char* size);

// What the home page shows.
struct HomeFigures {
  float memoryUsage;  // 0 to 1
  int32_t entries;
};

// The home page (without its head).
std::string homePage(const std::string& prefix, const std::string& docUrl, const HomeFigures& figures);

// The entry list page: its head text and body for show_response.
std::string listPageHead();
std::string listPageBody(const std::string& prefix, int32_t count, const std::map<std::string, std::string>& entries);

// The questions page (without its head).
std::string faqPage(const std::string& prefix);

// The statistics page, written in three pieces around the two lock trials.
std::string statsPageStart(int32_t readLocks, int32_t writeLocks);
extern const char kStatsPageMiddle[];
std::string statsPageEnd(const std::string& prefix);

// The search result page for the results of image (list null or empty: no
// result; a page that says so, or that the image format is not supported).
std::string searchResultPage(const std::string& prefix, const std::string& helpUrl, float seconds,
                             const ivf_result_list_t* list, const RawData* image);

}  // namespace vimo4

#endif
