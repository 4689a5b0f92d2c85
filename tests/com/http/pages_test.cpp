// The page builders on their own: the answer frame, and the pages read back
// with the XML parser (every page a client parses must be well-formed, and
// every address in it must lie under the prefix it was given).
#include "com/http/pages.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <map>
#include <string>
#include <vector>

namespace {

using vimo4::PageFrame;

// The document, or null when it is not well-formed XML. No network, no
// DTD: the document type lines only name theirs.
xmlDocPtr parse(const std::string& text) {
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// The values the XPath expression selects (attributes or elements' text),
// with the XHTML namespace bound to "h".
std::vector<std::string> select(xmlDocPtr doc, const char* path) {
  std::vector<std::string> out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  xmlXPathRegisterNs(ctx, reinterpret_cast<const xmlChar*>("h"),
                     reinterpret_cast<const xmlChar*>("http://www.w3.org/1999/xhtml"));
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), ctx);
  if (obj != nullptr && obj->nodesetval != nullptr) {
    for (int i = 0; i < obj->nodesetval->nodeNr; ++i) {
      xmlChar* value = xmlNodeGetContent(obj->nodesetval->nodeTab[i]);
      out.push_back(value != nullptr ? reinterpret_cast<const char*>(value) : "");
      xmlFree(value);
    }
  }
  xmlXPathFreeObject(obj);
  xmlXPathFreeContext(ctx);
  return out;
}

// The body of an answer written by responsePage: what follows the blank
// line.
std::string pageOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(PagesTest, FrameHeads) {
  struct Case {
    PageFrame frame;
    std::string head;
  };
  const Case cases[] = {
      {PageFrame(), "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"},
      {PageFrame{200, "text/html ; charset=\"UTF-8\"", "inline", ""},
       "HTTP/1.0 200 OK\r\nContent-Disposition: inline\r\nContent-Type: text/html ; charset=\"UTF-8\"\r\n\r\n"},
      {PageFrame{301, "text/html", "", "/vimo"},
       "HTTP/1.0 301 Moved Permanently\r\nContent-Type: text/html\r\nLocation: /vimo\r\n\r\n"},
      // A redirection carries its Location line also when it is empty.
      {PageFrame{303, "text/html", "", ""}, "HTTP/1.0 303 See Other\r\nContent-Type: text/html\r\nLocation: \r\n\r\n"},
      // Other statuses never do.
      {PageFrame{404, "text/html", "", "/x"}, "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"},
      {PageFrame{299, "application/atom+xml", "", ""},
       "HTTP/1.0 299 Status 299\r\nContent-Type: application/atom+xml\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(vimo4::pageHead(c.frame), c.head);
}

TEST(PagesTest, ResponsePageFillsEmptyTitleAndBodyWithTheReason) {
  std::string answer = vimo4::responsePage(501, "", "", "", "");
  EXPECT_EQ(answer.rfind("HTTP/1.0 501 Not Implemented\r\nContent-Type: text/html\r\n\r\n", 0), 0u);
  xmlDocPtr doc = parse(pageOf(answer));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(select(doc, "/h:html/h:head/h:title"), std::vector<std::string>{"Not Implemented"});
  std::vector<std::string> body = select(doc, "/h:html/h:body");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(body[0].find("Not Implemented"), std::string::npos);
  xmlFreeDoc(doc);
}

// The error page's links lie under the prefix it is given, whatever that
// prefix holds.
TEST(PagesTest, ErrorPageLinksUnderThePrefixGiven) {
  for (const std::string& prefix : {std::string(), std::string("/vimo"), std::string("/a\"b<c>&d")}) {
    std::string body = vimo4::errorPageBody("Forbidden", prefix, "http://127.0.0.1:9/help?a=1&b=2");
    xmlDocPtr doc = parse(pageOf(vimo4::responsePage(403, "Forbidden", body, "", "")));
    ASSERT_NE(doc, nullptr) << prefix;
    EXPECT_EQ(select(doc, "//h:a/@href"),
              (std::vector<std::string>{prefix + "/", "http://127.0.0.1:9/help?a=1&b=2"}));
    EXPECT_EQ(select(doc, "//h:span[@class='message']"), std::vector<std::string>{"Forbidden"});
    EXPECT_EQ(select(doc, "//h:h2"), std::vector<std::string>{"Vimo: Forbidden"});
    xmlFreeDoc(doc);
  }
}

TEST(PagesTest, HomePageFormsPostUnderThePrefix) {
  const std::string prefix = "/vi'mo&x";
  std::string page = vimo4::homePage(prefix, "http://127.0.0.1:9/doc", vimo4::HomeFigures{0.4251f, 7});
  xmlDocPtr doc = parse(page);
  ASSERT_NE(doc, nullptr);
  std::vector<std::string> actions = select(doc, "//h:form/@action");
  const std::vector<std::string> expected = {prefix + "/add", prefix + "/search", prefix + "/search",
                                             prefix + "/search", prefix + "/search", prefix + "/delete",
                                             prefix + "/clear"};
  EXPECT_EQ(actions, expected);
  EXPECT_EQ(select(doc, "//h:a[text()='List index entries']/@href"), std::vector<std::string>{prefix + "/list"});
  // The figures: the bar's percent (truncated), the fraction the add form
  // checks, the number of entries.
  EXPECT_NE(page.find("> 42 of 100<"), std::string::npos);
  EXPECT_NE(page.find("formAddValidate(this, 0.425100)"), std::string::npos);
  EXPECT_NE(page.find("Indexed entries: </span>7&nbsp;"), std::string::npos);
  // The upload script's prefix is a script string that cannot end early.
  EXPECT_NE(page.find("var vimoPrefix = '/vi\\x27mo\\x26x';"), std::string::npos);
  // Both page scripts and the style are there, inside the head.
  EXPECT_EQ(select(doc, "/h:html/h:head/h:script").size(), 2u);
  EXPECT_EQ(select(doc, "/h:html/h:head/h:style").size(), 1u);
  xmlFreeDoc(doc);
}

TEST(PagesTest, ListPageEscapesEntries) {
  const std::map<std::string, std::string> entries = {{"a<b>&\"'", "sum <i>mary</i> & co"}, {"plain", ""}};
  std::string body = vimo4::listPageBody("/vimo", 2, entries);
  xmlDocPtr doc = parse(pageOf(vimo4::responsePage(200, "VIMO: list", body, "", vimo4::listPageHead())));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(select(doc, "//h:td[@class='id']"), (std::vector<std::string>{"a<b>&\"'", "plain", ""}));
  EXPECT_EQ(select(doc, "//h:td[@class='summary']"), (std::vector<std::string>{"sum <i>mary</i> & co", "", ""}));
  EXPECT_EQ(select(doc, "//h:input[@name='id']/@value"), (std::vector<std::string>{"a<b>&\"'", "plain"}));
  EXPECT_EQ(select(doc, "//h:form/@action"),
            (std::vector<std::string>{"/vimo/delete", "/vimo/delete", "/vimo/clear"}));
  EXPECT_EQ(select(doc, "//h:h4"), std::vector<std::string>{"You have 2 indexed entries(s)."});
  xmlFreeDoc(doc);

  // No entries: no table.
  doc = parse(pageOf(vimo4::responsePage(200, "VIMO: list", vimo4::listPageBody("", 0, {}), "", "")));
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(select(doc, "//h:table").empty());
  xmlFreeDoc(doc);
}

TEST(PagesTest, SearchResultPage) {
  char id0[] = "first<&>", sum0[] = "s\"0", id1[] = "second";
  ivf_result_t r0 = {1, id0, sum0, 0.5f, 0, 0};
  ivf_result_t r1 = {2, id1, nullptr, 0.25f, 0, 0};
  ivf_result_t* rows[] = {&r0, &r1};
  ivf_result_list_t list = {2, 2, rows, 1};
  unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  vimo4::RawData image(0, sizeof jpeg, jpeg);

  xmlDocPtr doc = parse(vimo4::searchResultPage("/p", "http://h/?a&b", 1.234f, &list, &image));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(select(doc, "//h:span[@class='id']"), (std::vector<std::string>{"first<&>", "second"}));
  EXPECT_EQ(select(doc, "//h:span[@class='summary']"), (std::vector<std::string>{"s\"0", ""}));
  EXPECT_EQ(select(doc, "//h:span[@class='score']"), (std::vector<std::string>{"0.5", "0.25"}));
  EXPECT_EQ(select(doc, "//h:span[@class='time']"), std::vector<std::string>{"1.23"});
  EXPECT_EQ(select(doc, "//h:a/@href"), (std::vector<std::string>{"/p/", "http://h/?a&b", "http://h/?a&b"}));
  xmlFreeDoc(doc);

  // No result: a JPEG has none found; anything else is an unsupported format.
  ivf_result_list_t empty = {0, 0, nullptr, 1};
  doc = parse(vimo4::searchResultPage("", "", 0, &empty, &image));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(select(doc, "//h:span[@class='response-legend']"),
            std::vector<std::string>{"No result found for this image."});
  xmlFreeDoc(doc);
  vimo4::RawData text(0, "plain text");
  doc = parse(vimo4::searchResultPage("", "", 0, nullptr, &text));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(select(doc, "//h:span[@class='response']"), std::vector<std::string>{"FAILED"});
  xmlFreeDoc(doc);
}

}  // namespace
