#include "tools/xml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

namespace vimo4 {
namespace {

const char kDoc[] =
    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
    "<span class=\"one\">3.5</span>"
    "<span class=\"dup\">1</span><span class=\"dup\">2</span>"
    "<span class=\"nested\"><b>1</b>2</span>"
    "<span class=\"empty\"></span>"
    "<span class=\"int\">  12abc</span>"
    "<span class=\"big\">4294967296</span>"
    "<span class=\"hex\">0x10</span>"
    "<span class=\"neg\">-7</span>"
    "<span class=\"ent\">a&amp;b&#65;</span>"
    "<a class=\"link\" href=\"http://h/x?a=1&amp;b=2\">l</a>"
    "<a class=\"nolink\">n</a>"
    "</body></html>";

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = xmlReadMemory(kDoc, sizeof kDoc - 1, nullptr, nullptr, 0);
    ASSERT_NE(doc_, nullptr);
    ctx_ = xmlXPathNewContext(doc_);
    xmlXPathRegisterNs(ctx_, BAD_CAST "x", BAD_CAST "http://www.w3.org/1999/xhtml");
  }
  void TearDown() override {
    xmlXPathFreeContext(ctx_);
    xmlFreeDoc(doc_);
  }
  static std::string span(const char* cls) { return std::string("//x:span[@class='") + cls + "']"; }

  xmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr ctx_ = nullptr;
};

TEST_F(XmlTest, KeysAreElementsOnlyInDocumentOrder) {
  std::vector<xmlNodePtr> nodes = {nullptr};
  ASSERT_TRUE(xml_get_keys(ctx_, "//x:span", nodes));
  ASSERT_EQ(nodes.size(), 10u);
  xmlChar* cls = xmlGetProp(nodes[1], BAD_CAST "class");
  EXPECT_STREQ(reinterpret_cast<const char*>(cls), "dup");
  xmlFree(cls);
  const char* nothing[] = {"//x:span/@class", "//x:span/text()", "count(//x:span)", "//x:span[",
                           "//span"};
  for (const char* path : nothing) {
    nodes = {nullptr};
    EXPECT_TRUE(xml_get_keys(ctx_, path, nodes));
    EXPECT_TRUE(nodes.empty()) << path;
  }
}

TEST_F(XmlTest, TextNeedsExactlyOneElement) {
  const struct {
    std::string path;
    bool ok;
    const char* text;
  } cases[] = {
      {span("one"), true, "3.5"},      {span("nested"), true, "12"},
      {span("empty"), true, ""},       {span("ent"), true, "a&bA"},
      {span("dup"), false, nullptr},   {span("absent"), false, nullptr},
      {span("one") + "/@class", false, nullptr}, {"//x:span[", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string res = "untouched";
    EXPECT_EQ(xml_get_key(ctx_, c.path, res), c.ok) << c.path;
    EXPECT_EQ(res, c.ok ? c.text : "untouched") << c.path;
  }
}

TEST_F(XmlTest, NumbersFollowStrtolAndStrtod) {
  const struct {
    const char* cls;
    bool ok;
    int i;
    bool b;
  } cases[] = {
      {"one", true, 3, true},     {"int", true, 12, true},  {"big", true, 0, false},
      {"hex", true, 0, false},    {"neg", true, -7, true},  {"empty", true, 0, false},
      {"dup", false, 99, true},
  };
  for (const auto& c : cases) {
    int i = 99;
    bool b = true;
    EXPECT_EQ(xml_get_key(ctx_, span(c.cls), i), c.ok) << c.cls;
    EXPECT_EQ(xml_get_key(ctx_, span(c.cls), b), c.ok) << c.cls;
    EXPECT_EQ(i, c.i) << c.cls;
    EXPECT_EQ(b, c.b) << c.cls;
  }
  float f = -1;
  ASSERT_TRUE(xml_get_key(ctx_, span("one"), f));
  EXPECT_EQ(f, 3.5f);
  ASSERT_TRUE(xml_get_key(ctx_, span("int"), f));
  EXPECT_EQ(f, 12.0f);
  f = -1;
  EXPECT_FALSE(xml_get_key(ctx_, span("dup"), f));
  EXPECT_EQ(f, -1.0f);
}

TEST_F(XmlTest, LinkHrefNeedsOneElementWithHref) {
  std::string href = "untouched";
  ASSERT_TRUE(xml_get_link_href(ctx_, "//x:a[@class='link']", href));
  EXPECT_EQ(href, "http://h/x?a=1&b=2");
  for (const char* path : {"//x:a[@class='nolink']", "//x:a", "//x:p"}) {
    href = "untouched";
    EXPECT_FALSE(xml_get_link_href(ctx_, path, href)) << path;
    EXPECT_EQ(href, "untouched");
  }
}

TEST_F(XmlTest, AllocatedTextOfFirstElement) {
  xmlChar* first = xml_get_key(ctx_, span("dup").c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(first), "1");
  xmlFree(first);
  EXPECT_EQ(xml_get_key(ctx_, "//x:span/@class"), nullptr);
}

}  // namespace
}  // namespace vimo4
