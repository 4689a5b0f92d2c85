#include "tools/xml.h"

#include <cstdlib>

namespace vimo4 {

namespace {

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
  long v = strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(v)));
}

}  // namespace

bool xml_get_keys(xmlXPathContextPtr ctx, const std::string& path, std::vector<xmlNodePtr>& nodes) {
  nodes.clear();
  if (ctx == nullptr) return true;
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), ctx);
  if (obj == nullptr) return true;
  if (obj->type == XPATH_NODESET && obj->nodesetval != nullptr) {
    for (int i = 0; i < obj->nodesetval->nodeNr; i++) {
      xmlNodePtr node = obj->nodesetval->nodeTab[i];
      if (node != nullptr && node->type == XML_ELEMENT_NODE) nodes.push_back(node);
    }
  }
  xmlXPathFreeObject(obj);
  return true;
}

bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, std::string& res) {
  xmlNodePtr node = xml_single_element(ctx, path);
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
  res = xml_text_int(text) != 0;
  return true;
}

bool xml_get_link_href(xmlXPathContextPtr ctx, const std::string& xpath, std::string& result) {
  xmlNodePtr node = xml_single_element(ctx, xpath);
  if (node == nullptr) return false;
  xmlChar* href = xmlGetProp(node, reinterpret_cast<const xmlChar*>("href"));
  if (href == nullptr) return false;
  result = reinterpret_cast<const char*>(href);
  xmlFree(href);
  return true;
}

xmlChar* xml_get_key(xmlXPathContextPtr ctx, const char* path) {
  std::vector<xmlNodePtr> nodes;
  xml_get_keys(ctx, path != nullptr ? path : "", nodes);
  if (nodes.empty()) return nullptr;
  xmlChar* content = xmlNodeGetContent(nodes[0]);
  return content != nullptr ? content : xmlStrdup(reinterpret_cast<const xmlChar*>(""));
}

}  // namespace vimo4
