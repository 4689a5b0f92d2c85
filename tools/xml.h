// Reading XML that comes from outside the program, and XPath helpers over a
// parsed document.
//
// Every document the service receives (configuration documents, image feeds,
// stylesheets, data-server replies) is parsed with xml_read_untrusted. The
// caller then creates the XPath context, registers the namespace prefixes its
// expressions use, and frees context and document afterwards. Only element
// nodes count: attribute, text and other nodes that an expression selects are
// skipped. None of these functions logs anything; an expression that fails to
// evaluate selects nothing.
#ifndef VIMO_TOOLS_XML_H
#define VIMO_TOOLS_XML_H

#include <libxml/xpath.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vimo4 {

// Parses a document from outside the program. Nothing is fetched from the
// network, no DTD is loaded, no entity reference is replaced by its text, and
// a document that declares any entity (general or parameter, internal or
// external) is refused as soon as the declaration is met. The parser's
// messages are not printed: the first one (or the reason of a refusal) goes
// to *error when error is given. Returns the document, or null when the text
// is refused or not well-formed. The caller frees the document with
// xmlFreeDoc, or hands it to xsltParseStylesheetDoc, which takes it over.
xmlDocPtr xml_read_untrusted(const char* data, size_t size, std::string* error = nullptr);
xmlDocPtr xml_read_untrusted(const std::string& text, std::string* error = nullptr);

// text with & < > " ' written as character references: safe as element
// text and as a quoted attribute value.
std::string xml_escape(const std::string& text);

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

// When path selects exactly one element and it has an href attribute without
// a namespace: result = that attribute's value, true. Otherwise false, result untouched.
bool xml_get_link_href(xmlXPathContextPtr ctx, const std::string& xpath, std::string& result);

// The text of the first selected element, or null when none is selected.
// The caller frees it with xmlFree.
xmlChar* xml_get_key(xmlXPathContextPtr ctx, const char* path);

}  // namespace vimo4

#endif
