/*
 * Answers the home page and the questions page: each handler gathers what its page shows and sends
 * the built text through writePage.
 */
#include "com/http/callbacks.h"

#include "com/http/pages.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "tools/settings.h"
#include "tools/time.h"

namespace vimo4 {

void staticCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info,
                       bool /*redirect*/, std::string* /*params*/) {
  // Memory use and index size are read at each request, not kept between them.
  HomeFigures figures{getMemoryUsage(), info->repository->getIvf()->size()};
  writePage(conn, PageFrame(), homePage(addressPrefix(info->config), currentSettings().docUrl, figures));
}

void faqCallbackGet(mg_connection* conn, const mg_request_info* /*request_info*/, Http::Info* info) {
  writePage(conn, PageFrame(), faqPage(addressPrefix(info->config)));
}

}  // namespace vimo4
