/*
 * Records a search request as an XHTML page on the data server, in two steps because the page must
 * contain an address that exists only once it has been posted. postRequestLog stores the image and
 * builds the page text around its address. LogRequest then parses that text, posts it unchanged,
 * writes the returned address into the parsed tree, and sends the serialised tree, or what the
 * stylesheet makes of it, back to that address. The parsed tree belongs to LogRequest, which frees
 * it on every way out.
 */
#include "core/request_log.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "tools/log.h"
#include "tools/xml.h"
#include "tools/xslt.h"

namespace vimo4 {

namespace {

const char* const kSection = "LogRequest";
const char* const kXhtml = "http://www.w3.org/1999/xhtml";
// XPath 1.0 has no default namespace, so each step needs a prefix; LogRequest binds this one to
// kXhtml. The class must equal the whole attribute value, and the div must be a direct child of
// body.
const char* const kDivPath = "/xmlns:html/xmlns:body/xmlns:div[@class='vimo_request']";
const char* const kLinkPath = "/xmlns:html/xmlns:body/xmlns:div[@class='vimo_request']/xmlns:a[@class='request_uri']";

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool isBlank(const xmlChar* text) {
  if (text == nullptr) return true;
  for (; *text != 0; text++)
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  return true;
}

// Removes the white-space-only text nodes of elements that hold no other
// text (element-only content), except under xml:space="preserve".
void dropBlankText(xmlNodePtr node) {
  // Children go first, since a parent that keeps its own blanks may still hold elements whose
  // blanks can go.
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
    if (child->type == XML_ELEMENT_NODE) dropBlankText(child);
  if (node->type != XML_ELEMENT_NODE || xmlNodeGetSpacePreserve(node) == 1) return;
  // One non-blank text keeps all blanks of this element: in mixed content, a space between two
  // inline elements is visible.
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && !isBlank(child->content))
      return;
  xmlNodePtr child = node->children;
  while (child != nullptr) {
    // Taken before the node is freed, as its next pointer is gone afterwards.
    xmlNodePtr next = child->next;
    if (child->type == XML_TEXT_NODE) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    child = next;
  }
}

// The document indented, in UTF-8.
std::string serialise(xmlDocPtr doc) {
  // Stays null when the dump fails, which gives an empty string.
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "UTF-8", 1);
  std::string out;
  if (buffer != nullptr) out.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
  xmlFree(buffer);
  return out;
}

void discardMessage(void*, const char*, ...) {}

// The stylesheet applied to doc without parameters: a new document, or
// null (logged) when it cannot be read, compiled or applied.
xmlDocPtr applyLogStylesheet(const std::string& text, xmlDocPtr doc) {
  XsltFailure failure;
  std::string error;
  xmlDocPtr result = xslt_run(text, doc, nullptr, nullptr, discardMessage, failure, error);
  if (result != nullptr) return result;
  if (failure == XsltFailure::Unreadable) {
    vimo4_log(4, kSection, __FILE__, __LINE__, "Log stylesheet not readable: %s", error.c_str());
  } else if (failure == XsltFailure::NotCompiled) {
    vimo4_log(4, kSection, __FILE__, __LINE__, "Log stylesheet cannot be compiled");
  } else {
    vimo4_log(4, kSection, __FILE__, __LINE__, "Log stylesheet failed");
  }
  return nullptr;
}

}  // namespace

std::string requestPageText(const std::string& before, const std::string& imageUri, const std::string& after) {
  // Only the image address is escaped; before and after go in as markup and must form one
  // well-formed document together with the img.
  return before + "    <img class=\"image_request\" src=\"" + xml_escape(imageUri) + "\" />\n" + after;
}

bool LogRequest(const std::string& collection, std::string& content, Config2* config) {
  // Read first: a page this program would not read is not logged at all.
  std::string error;
  xmlDocPtr doc = xml_read_untrusted(content, &error);
  if (doc == nullptr) {
    vimo4_log(5, kSection, __FILE__, __LINE__, "Request page not readable: %s", error.c_str());
    return false;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // libxml2 does not indent an element that has text children, so leftover blanks would defeat the
  // formatted output of serialise.
  if (root != nullptr) dropBlankText(root);

  VimoDataClient client;
  std::string uri;
  // An answer without an address counts as a failure, since there would be nothing to link to or
  // update.
  if (!client.postStr(collection, "vimo_request", "text/xml", content, uri, kRequestLogTimeout) || uri.empty()) {
    xmlFreeDoc(doc);
    return false;
  }

  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx == nullptr) {
    xmlFreeDoc(doc);
    return false;
  }
  xmlXPathRegisterNs(ctx, X("xmlns"), X(kXhtml));
  std::vector<xmlNodePtr> nodes;
  xml_get_keys(ctx, kDivPath, nodes);
  if (nodes.empty()) {
    vimo4_log(5, kSection, __FILE__, __LINE__, "Error inside xhtml");
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    return false;
  }
  xmlSetProp(nodes[0], X("id"), X(uri.c_str()));
  xml_get_keys(ctx, kLinkPath, nodes);
  if (nodes.empty()) {
    vimo4_log(5, kSection, __FILE__, __LINE__, "No request link inside xhtml");
  } else {
    xmlSetProp(nodes[0], X("href"), X(uri.c_str()));
    // The address as text, not as markup.
    xmlNodeSetContent(nodes[0], nullptr);
    // Takes the string literally, whereas xmlNodeSetContent would read the & of an address such as
    // ?a=1&b=2 as the start of an entity reference.
    xmlNodeAddContent(nodes[0], X(uri.c_str()));
  }
  xmlXPathFreeContext(ctx);
  // Set before the stylesheet runs, so it also serves as the page when no transformation results.
  content = serialise(doc);

  std::string stylesheet;
  xmlDocPtr transformed = nullptr;
  if (config != nullptr && config->getLogXsltContent(stylesheet)) transformed = applyLogStylesheet(stylesheet, doc);
  std::string page = transformed != nullptr ? serialise(transformed) : content;
  if (transformed != nullptr) xmlFreeDoc(transformed);
  xmlFreeDoc(doc);
  return client.updStr(uri, page, kRequestLogTimeout);
}

// Blocks through up to three transfers (image, page, update), so about 30 seconds at worst with a
// limit of 10 each.
void postRequestLog(Config2* config, RawData* img, const std::vector<std::string>* requestContent) {
  if (config == nullptr || requestContent == nullptr) return;
  std::string pageCollection, imageCollection;
  if (!config->getParam("rsc_ressource_name_log_request_uri", pageCollection)) pageCollection.clear();
  if (!config->getParam("rsc_ressource_name_log_request_image_uri", imageCollection)) imageCollection.clear();
  if (pageCollection.empty() || imageCollection.empty()) return;

  std::string imageUri;
  if (img != nullptr && img->size > 0) {
    VimoDataClient client;
    // A failed image post does not stop the log: the page is still written, with an empty src.
    if (!client.postRaw(imageCollection, "vimo_request_image", "image/jpeg", *img, imageUri, kRequestLogTimeout))
      imageUri.clear();
  }
  const std::string before = requestContent->size() > 0 ? (*requestContent)[0] : std::string();
  const std::string after = requestContent->size() > 1 ? (*requestContent)[1] : std::string();
  // A local copy, because LogRequest overwrites its content argument; the caller's strings stay as
  // they were.
  std::string page = requestPageText(before, imageUri, after);
  LogRequest(pageCollection, page, config);
}

}  // namespace vimo4
