/*
 * Parses XML from outside with libxml2 and reads values out of parsed documents by XPath. During a
 * parse the SAX callbacks report into an UntrustedParse on the stack, and xml_read_untrusted
 * decides from it whether the caller gets a document or an error text. The typed xml_get_key
 * overloads go through the string one, which wants exactly one matching element; the overload that
 * returns an xmlChar pointer takes the first match instead.
 */
#include "tools/xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstdlib>

namespace vimo4 {

namespace {

// What the parse of one untrusted document met; hung on the parser context.
struct UntrustedParse {
  bool declaresEntity = false;
  std::string error;
};

UntrustedParse* untrustedState(void* ctx) {
  return static_cast<UntrustedParse*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

// Any entity declaration ends the parse: the document is refused before an
// entity can be expanded or fetched.
void refuseEntity(void* ctx, const xmlChar* name) {
  UntrustedParse* state = untrustedState(ctx);
  // The first declaration names the entity and replaces an earlier parse error; being non-empty,
  // the text then keeps onError from overwriting it.
  if (!state->declaresEntity) {
    state->declaresEntity = true;
    state->error = std::string("the document declares the entity ") + reinterpret_cast<const char*>(name);
  }
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void onEntityDecl(void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
  refuseEntity(ctx, name);
}

void onUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuseEntity(ctx, name);
}

// Keeps the first message instead of printing it.
void onError(void* ctx, xmlErrorPtr err) {
  UntrustedParse* state = untrustedState(ctx);
  if (!state->error.empty() || err == nullptr || err->level == XML_ERR_WARNING) return;
  std::string message = err->message != nullptr ? err->message : "not well-formed";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  state->error = "line " + std::to_string(err->line) + ": " + message;
}

// The single element that path selects, or null when it selects none or
// several.
xmlNodePtr xml_single_element(xmlXPathContextPtr ctx, const std::string& path) {
  std::vector<xmlNodePtr> nodes;
  xml_get_keys(ctx, path, nodes);
  return nodes.size() == 1 ? nodes[0] : nullptr;
}

std::string xml_node_text(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// strtol in base 10, kept to its low 32 bits.
int xml_text_int(const std::string& text) {
  // Text after the number is ignored and text without one gives 0: "12px" gives 12. With a 64-bit
  // long, 4294967297 gives 1.
  long v = strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(v)));
}

}  // namespace

xmlDocPtr xml_read_untrusted(const char* data, size_t size, std::string* error) {
  UntrustedParse state;
  xmlDocPtr doc = nullptr;
  if (data == nullptr || size == 0) {
    state.error = "empty document";
  } else if (size > static_cast<size_t>(INT_MAX)) {
    state.error = "document too large";
  } else {
    xmlInitParser();
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(data, static_cast<int>(size));
    if (ctxt == nullptr) {
      state.error = "out of memory";
    } else {
      // No DTD loading, no default attributes from it, no substitution, no
      // network: none of XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR, XML_PARSE_NOENT.
      xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
      // state lives on this stack frame, so the context must be freed before the function returns.
      ctxt->_private = &state;
      ctxt->sax->entityDecl = onEntityDecl;
      ctxt->sax->unparsedEntityDecl = onUnparsedEntityDecl;
      ctxt->sax->serror = onError;
      xmlParseDocument(ctxt);
      doc = ctxt->myDoc;
      // The document now belongs to this function and, on success, to the caller, who frees it
      // with xmlFreeDoc.
      ctxt->myDoc = nullptr;
      bool ok = ctxt->wellFormed && !state.declaresEntity && doc != nullptr;
      // Belt and braces: whatever way a declaration got in, it is refused.
      if (ok && doc->intSubset != nullptr &&
          (doc->intSubset->entities != nullptr || doc->intSubset->pentities != nullptr)) {
        ok = false;
        state.error = "the document declares entities";
      }
      if (!ok) {
        if (state.error.empty()) state.error = "not well-formed";
        xmlFreeDoc(doc);
        doc = nullptr;
      }
      xmlFreeParserCtxt(ctxt);
    }
  }
  // onError may have noted an error that left the document well-formed, such as an undeclared
  // namespace prefix; an accepted document does not report it.
  if (doc == nullptr && error != nullptr) *error = state.error;
  return doc;
}

xmlDocPtr xml_read_untrusted(const std::string& text, std::string* error) {
  return xml_read_untrusted(text.data(), text.size(), error);
}

// Returns true in each case: a null context, a bad expression and a result that is not a node set
// show only as empty nodes. The pointers belong to the document and are valid only as long as it
// lives.
bool xml_get_keys(xmlXPathContextPtr ctx, const std::string& path, std::vector<xmlNodePtr>& nodes) {
  nodes.clear();
  if (ctx == nullptr) return true;
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), ctx);
  if (obj == nullptr) return true;
  if (obj->type == XPATH_NODESET && obj->nodesetval != nullptr) {
    for (int i = 0; i < obj->nodesetval->nodeNr; i++) {
      xmlNodePtr node = obj->nodesetval->nodeTab[i];
      // Attributes and text nodes are dropped, so a path ending in @id yields nothing.
      if (node != nullptr && node->type == XML_ELEMENT_NODE) nodes.push_back(node);
    }
  }
  xmlXPathFreeObject(obj);
  return true;
}

bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, std::string& res) {
  xmlNodePtr node = xml_single_element(ctx, path);
  // res is left alone on failure, so a caller can preset a default; the typed overloads keep to
  // this as well.
  if (node == nullptr) return false;
  res = xml_node_text(node);
  return true;
}

bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, float& res) {
  std::string text;
  if (!xml_get_key(ctx, path, text)) return false;
  res = static_cast<float>(strtod(text.c_str(), nullptr));
  return true;
}

bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, int& res) {
  std::string text;
  if (!xml_get_key(ctx, path, text)) return false;
  res = xml_text_int(text);
  return true;
}

bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, bool& res) {
  std::string text;
  if (!xml_get_key(ctx, path, text)) return false;
  // Only the number counts: "true" holds none and gives false.
  res = xml_text_int(text) != 0;
  return true;
}

bool xml_get_link_href(xmlXPathContextPtr ctx, const std::string& xpath, std::string& result) {
  xmlNodePtr node = xml_single_element(ctx, xpath);
  if (node == nullptr) return false;
  // Finds only an href without a namespace; xlink:href does not match.
  xmlChar* href = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>("href"));
  if (href == nullptr) return false;
  result = reinterpret_cast<const char*>(href);
  xmlFree(href);
  return true;
}

// The caller frees the result with xmlFree. Null means no element matched; an element without
// content gives an empty string instead, so the two can be told apart.
xmlChar* xml_get_key(xmlXPathContextPtr ctx, const char* path) {
  std::vector<xmlNodePtr> nodes;
  xml_get_keys(ctx, path != nullptr ? path : "", nodes);
  if (nodes.empty()) return nullptr;
  xmlChar* content = xmlNodeGetContent(nodes[0]);
  return content != nullptr ? content : xmlStrdup(reinterpret_cast<const xmlChar*>(""));
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A single pass, so the ampersand of an entity just added is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vimo4
