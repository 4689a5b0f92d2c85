// The request handlers of the HTTP service. Each one is called by the route
// table (http.cpp) for its route and method, with the connection, the
// request information and the front end's Http::Info, and writes exactly one
// answer. They are kept by concern: the pages that show the instance
// (callbacks_pages.cpp), search (callbacks_search.cpp), the entries
// (callbacks_entries.cpp) and administration (callbacks_admin.cpp); the page
// texts are built in pages.cpp.
#ifndef VIMO_COM_HTTP_CALLBACKS_H
#define VIMO_COM_HTTP_CALLBACKS_H

#include <civetweb.h>

#include <map>
#include <string>

#include "com/http/http.h"
#include "com/http/html_escape.h"
#include "com/http/pages.h"

namespace vimo4 {

class RawData;

// Home page (GET of the root). redirect and params are not used.
void staticCallbackGet(mg_connection* conn, const mg_request_info* request_info, Http::Info* info,
                       bool redirect, std::string* params);
// "/stats": the index lock counters, then one read and one write lock.
void statsCallbackGet(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
// The questions page; no route reaches it.
void faqCallbackGet(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
// "/list": every entry with its summary and delete buttons.
void listCallbackGet(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);

// "/search": GET by image address, id or sub-id; POST with an image.
void searchCallbackGet(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
void searchCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
// One SEARCH task for data_in, the search result page, the result
// stylesheet when one is configured, the answer. Does not free data_in.
void searchCallbackCore(mg_connection* conn, Http::Info* info, RawData* data_in,
                        std::map<std::string, std::string>& qsmap);
// Collects a parser or stylesheet message into the std::string at ptr.
void myhandler(void* ptr, const char* msg, ...) __attribute__((format(printf, 2, 3)));

// Sets the stylesheet processor's process-wide security preferences (no file
// or network access, also for imports) once; before the server starts.
void initStylesheetSecurity();

// "/add", "/delete".
void addCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
void deleteCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);

// The administration routes.
void saveCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
void saveLocalCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
void reloadCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
void configCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);
void clearCallbackPost(mg_connection* conn, const mg_request_info* request_info, Http::Info* info);

// The query-option map: pieces of the query string split on "&", each
// split on "="; a piece of exactly two parts sets (key, value), a later key
// replaces an earlier one; other pieces are skipped with a level-4 line in
// section. Nothing is decoded. A null query string gives an empty map.
std::map<std::string, std::string> parseQueryString(const char* query, const char* section);

// %XX sequences decoded (nothing else).
std::string percentDecode(const std::string& text);

}  // namespace vimo4

#endif
