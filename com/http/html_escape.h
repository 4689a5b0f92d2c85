// Turning text into a form that can stand in an XHTML page.
//
// htmlspecialchars escapes element content, htmlspecialcharsAttr attribute
// values (either quote kind). Both work on bytes: multi-byte UTF-8
// characters pass unchanged and nothing but the listed characters is
// replaced. Texts that come from outside (entry ids and summaries, parser
// messages) first go through xmlSafeText, so that a page stays well-formed
// whatever bytes they hold.
#ifndef VIMO_COM_HTTP_HTML_ESCAPE_H
#define VIMO_COM_HTTP_HTML_ESCAPE_H

#include <string>

// Replaces every occurrence of from by to, in place, left to right; text a
// replacement inserts is not searched again. An empty from changes nothing.
void replaceAll(std::string& str, const std::string& from, const std::string& to);

// In place: "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;".
void htmlspecialchars(std::string& str);

// In place: the replacements of htmlspecialchars, then "'" -> "&#39;" and
// '"' -> "&quot;".
void htmlspecialcharsAttr(std::string& str);

// Replaces every occurrence of that by with, searching again from the
// beginning after each replacement. When with contains that (or that is
// empty), which would never end, it replaces left to right once instead.
void replace(std::string& target, std::string that, std::string with);

namespace vimo4 {

// A copy of text in which every byte sequence that is not valid UTF-8, and
// every character XML 1.0 does not allow (control characters other than tab,
// line feed and carriage return; U+FFFE, U+FFFF), is written as U+FFFD.
std::string xmlSafeText(const std::string& text);

// xmlSafeText, then htmlspecialchars: for element content.
std::string escapeText(const std::string& text);
// xmlSafeText, then htmlspecialcharsAttr: for attribute values.
std::string escapeAttr(const std::string& text);

}  // namespace vimo4

#endif
