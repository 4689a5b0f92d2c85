/*
 * Makes text fit for markup in two stages: bytes that are not valid UTF-8 or not allowed in XML
 * are replaced first, then the markup characters are escaped. escapeText and escapeAttr run both
 * stages on a copy, while the functions outside the namespace change their argument in place.
 * Escaping is not idempotent: a second pass turns "&lt;" into "&amp;lt;".
 */
#include "com/http/html_escape.h"

#include <cstdint>

void replaceAll(std::string& str, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = str.find(from, pos)) != std::string::npos) {
    str.replace(pos, from.size(), to);
    // Stepping past the inserted text lets "&" become "&amp;" without matching its own "&"
    // forever.
    pos += to.size();
  }
}

void htmlspecialchars(std::string& str) {
  // "&" must go first, or the "&" of a fresh "&lt;" would be escaped too.
  replaceAll(str, "&", "&amp;");
  replaceAll(str, "<", "&lt;");
  replaceAll(str, ">", "&gt;");
}

void htmlspecialcharsAttr(std::string& str) {
  htmlspecialchars(str);
  replaceAll(str, "'", "&#39;");
  replaceAll(str, "\"", "&quot;");
}

void replace(std::string& target, std::string that, std::string with) {
  if (that.empty() || with.find(that) != std::string::npos) {
    replaceAll(target, that, with);
    return;
  }
  // Each search starts at the beginning, so matches formed by a replacement are found: "ab" to "b"
  // turns "aab" into "ab", then "b".
  size_t pos;
  while ((pos = target.find(that)) != std::string::npos) target.replace(pos, that.size(), with);
}

namespace vimo4 {

namespace {

bool xmlAllowed(uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  return c <= 0x10FFFF;
}

}  // namespace

std::string xmlSafeText(const std::string& text) {
  static const char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    size_t len;
    uint32_t c;
    if (b < 0x80) {
      len = 1;
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
    } else {
      out += replacement;  // a continuation byte alone, or a byte UTF-8 never uses
      ++i;
      continue;
    }
    size_t k = 1;
    while (k < len && i + k < n && (s[i + k] & 0xC0) == 0x80) {
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
      c = (c << 6) | (s[i + k] & 0x3F);
      ++k;
    }
    bool ok = k == len;
    // Overlong forms and code points past U+10FFFF.
    if (ok && len == 3 && c < 0x800) ok = false;
    if (ok && len == 4 && (c < 0x10000 || c > 0x10FFFF)) ok = false;
    if (ok && !xmlAllowed(c)) ok = false;
    if (ok) {
      out.append(text, i, len);
    } else {
      out += replacement;
    }
    // k is at least 1, so the loop always advances. In E2 82 41 the first two bytes become one
    // replacement and 41 is kept as "A".
    i += k;  // a cut sequence is replaced as one; the byte that cut it is read anew
  }
  return out;
}

std::string escapeText(const std::string& text) {
  std::string out = xmlSafeText(text);
  htmlspecialchars(out);
  return out;
}

std::string escapeAttr(const std::string& text) {
  std::string out = xmlSafeText(text);
  htmlspecialcharsAttr(out);
  return out;
}

}  // namespace vimo4
