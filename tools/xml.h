// XPath helpers over a document the caller has parsed.
//
// The caller parses the document, creates the XPath context, registers the
// namespace prefixes its expressions use, and frees context and document
// afterwards. Only element nodes count: attribute, text and other nodes that
// an expression selects are skipped. None of these functions logs anything;
// an expression that fails to evaluate selects nothing.
#ifndef VIMO_TOOLS_XML_H
#define VIMO_TOOLS_XML_H

#include <libxml/xpath.h>

#include <string>
#include <vector>

namespace vimo4 {

// Empties nodes, then appends every element node that path selects, in
// document order. The nodes belong to the document. Always true.
bool xml_get_keys(xmlXPathContextPtr ctx, const std::string& path, std::vector<xmlNodePtr>& nodes);

// The single-value reads: when path selects exactly one element, res receives
// its text (all text beneath it, in document order) or the number read from
// that text, and the answer is true. None or several elements: false, res
// untouched.
bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, std::string& res);
// strtod of the text, rounded to single precision.
bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, float& res);
// strtol of the text in base 10, low 32 bits ("12abc" is 12, no number is 0).
bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, int& res);
// true when the int form is not 0.
bool xml_get_key(xmlXPathContextPtr ctx, const std::string& path, bool& res);

// When path selects exactly one element and it has an href attribute:
// result = that attribute's value, true. Otherwise false, result untouched.
bool xml_get_link_href(xmlXPathContextPtr ctx, const std::string& xpath, std::string& result);

// The text of the first selected element, or null when none is selected.
// The caller frees it with xmlFree.
xmlChar* xml_get_key(xmlXPathContextPtr ctx, const char* path);

}  // namespace vimo4

#endif
