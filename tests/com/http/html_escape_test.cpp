#include "com/http/html_escape.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <random>
#include <string>

namespace {

TEST(HtmlEscapeTest, Table) {
  struct Case {
    std::string in, text, attr;
  };
  const Case cases[] = {
      {"a<b & \"c\"", "a&lt;b &amp; \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"it's", "it's", "it&#39;s"},
      {"", "", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"<>&'\"", "&lt;&gt;&amp;'\"", "&lt;&gt;&amp;&#39;&quot;"},
  };
  for (const Case& c : cases) {
    std::string t = c.in, a = c.in;
    htmlspecialchars(t);
    htmlspecialcharsAttr(a);
    EXPECT_EQ(t, c.text) << c.in;
    EXPECT_EQ(a, c.attr) << c.in;
  }
}

TEST(HtmlEscapeTest, ReplaceAllAndReplace) {
  std::string s = "aaa";
  replaceAll(s, "a", "aa");
  EXPECT_EQ(s, "aaaaaa");
  replaceAll(s, "", "x");
  EXPECT_EQ(s, "aaaaaa");
  std::string t = "xxxy";
  replace(t, "xy", "y");  // searched again from the start: all x go
  EXPECT_EQ(t, "y");
  std::string u = "ab";
  replace(u, "a", "aa");  // would never end: replaced once, left to right
  EXPECT_EQ(u, "aab");
  replace(u, "", "z");
  EXPECT_EQ(u, "aab");
}

TEST(HtmlEscapeTest, SafeTextReplacesWhatXmlCannotHold) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \t\r\n", "plain \t\r\n"},
      {std::string("a\0b", 3), "a" + R + "b"},
      {"\x01\x08\x0B\x0C\x1F\x7F", R + R + R + R + R + "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", R},                        // cut two-byte sequence
      {"\xC3x", R + "x"},                 // cut, then ASCII read anew
      {"\x80", R},                        // continuation byte alone
      {"\xC0\xAF", R + R},                // C0 is never UTF-8
      {"\xE0\x80\xAF", R},                // overlong three-byte form
      {"\xED\xA0\x80", R},                // surrogate
      {"\xEF\xBF\xBE", R},                // U+FFFE
      {"\xEF\xBF\xBF", R},                // U+FFFF
      {"\xF4\x90\x80\x80", R},            // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", R},                // cut four-byte sequence
      {"\xFF\xFE", R + R},
  };
  for (const Case& c : cases) EXPECT_EQ(vimo4::xmlSafeText(c.in), c.out);
}

// Any bytes, escaped, stand in an element and an attribute of a document
// that libxml2 parses without error; texts that were already valid XML come
// back unchanged.
TEST(HtmlEscapeTest, AnyBytesGiveAWellFormedDocument) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 24);
    bool ascii = round % 2 == 0;
    for (int i = 0; i < n; ++i) {
      unsigned b = rng() % 256;
      if (ascii) b = 0x20 + b % 0x5F;
      s += static_cast<char>(b);
    }
    std::string doc = "<a b='" + vimo4::escapeAttr(s) + "' c=\"" + vimo4::escapeAttr(s) + "\">" +
                      vimo4::escapeText(s) + "</a>";
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(d, nullptr) << doc;
    if (ascii) {
      xmlNodePtr root = xmlDocGetRootElement(d);
      xmlChar* attr = xmlGetNoNsProp(root, BAD_CAST "b");
      xmlChar* text = xmlNodeGetContent(root);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(attr)), s);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), s);
      xmlFree(attr);
      xmlFree(text);
    }
    xmlFreeDoc(d);
  }
}

}  // namespace
