// The request log: one search request recorded on the data server as a
// request-log page. The request image is posted to the request-image
// collection, the XHTML page that shows it to the request-log collection;
// the page is then rewritten with its own address (optionally through the
// instance's log stylesheet) and written back to that address.
//
// A request-log page is an XHTML document whose html/body holds a div of
// class "vimo_request" with an a of class "request_uri" inside; after
// logging, the div's id and the a's href and text are the page's address.
//
// Page texts are documents from outside the program: a text that is not
// well-formed or that declares entities is not posted at all. Stylesheets
// run without access to files or the network. Data-server failures are
// logged by the client and not reported further; every transfer gives up
// after kRequestLogTimeout seconds.
#ifndef VIMO_CORE_REQUEST_LOG_H
#define VIMO_CORE_REQUEST_LOG_H

#include <string>
#include <vector>

namespace vimo4 {

class Config2;
class RawData;

const long kRequestLogTimeout = 10;

// The page text: before, four spaces, an img element of class
// "image_request" whose src is imageUri (escaped as an attribute value), in
// the empty-element form with one space before the slash, a newline, after.
std::string requestPageText(const std::string& before, const std::string& imageUri, const std::string& after);

// Posts content to collection (part "vimo_request", "text/xml"), sets the
// page's address into the posted document, applies the log stylesheet of
// config when it holds one, and writes the result to the page's address.
// content receives the rewritten page (before any stylesheet). True when the
// page was written back; false when content was refused ("Request page not
// readable", level 5, nothing posted), the post failed, the page has no div
// of class "vimo_request" ("Error inside xhtml", level 5; it stays as posted)
// or the update failed. A div without the request link still gets its id.
// A stylesheet that cannot be read, compiled or applied is logged (level 4)
// and the page is written untransformed.
bool LogRequest(const std::string& collection, std::string& content, Config2* config);

// The POSTLOG work of a kernel: when both rsc_ressource_name_log_request_uri
// and rsc_ressource_name_log_request_image_uri are set, posts the image
// (part "vimo_request_image", "image/jpeg"; none when img is null or empty)
// and logs the page built from the first two strings of requestContent
// around the image's address (missing strings count as empty; no vector,
// no page). Frees nothing.
void postRequestLog(Config2* config, RawData* img, const std::vector<std::string>* requestContent);

}  // namespace vimo4

#endif
