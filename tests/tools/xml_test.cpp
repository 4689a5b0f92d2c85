/*
 * Checks the XPath helpers and the XML reading function built on libxml2. The helper tests share
 * one parsed XHTML document and look at what is returned, and at what is left untouched, when a
 * path matches none, one or several elements. The reading tests pass documents with entities,
 * external references and syntax errors, and watch for file contents in the text, messages on
 * standard error, long run times and connections to a local socket. The last test hands a document
 * read this way to libxslt.
 */
#include "tools/xml.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/support/scratch_dir.h"

namespace vimo4 {
namespace {

// Each span covers one case by its class, "dup" being there twice. A test below counts the ten
// spans, so adding one here changes that number.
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
    "<a class=\"nslink\" xmlns:l=\"http://www.w3.org/1999/xlink\" l:href=\"http://elsewhere/\">x</a>"
    "</body></html>";

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length leaves out the literal's terminating NUL, which is not part of the document.
    doc_ = xml_read_untrusted(kDoc, sizeof kDoc - 1);
    ASSERT_NE(doc_, nullptr);
    ctx_ = xmlXPathNewContext(doc_);
    // XPath 1.0 matches an unprefixed name only in no namespace, so elements under the default
    // XHTML namespace need a registered prefix; "//span" finds nothing.
    xmlXPathRegisterNs(ctx_, BAD_CAST "x", BAD_CAST "http://www.w3.org/1999/xhtml");
  }
  void TearDown() override {
    // The context points into the document and so goes first. Both pointers start as null because
    // TearDown runs even when SetUp stops at its assertion.
    xmlXPathFreeContext(ctx_);
    xmlFreeDoc(doc_);
  }
  static std::string span(const char* cls) { return std::string("//x:span[@class='") + cls + "']"; }

  xmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr ctx_ = nullptr;
};

TEST_F(XmlTest, KeysAreElementsOnlyInDocumentOrder) {
  // The null entry shows that the list is cleared before it is filled.
  std::vector<xmlNodePtr> nodes = {nullptr};
  ASSERT_TRUE(xml_get_keys(ctx_, "//x:span", nodes));
  ASSERT_EQ(nodes.size(), 10u);
  // Index 1 is the second span of the document, the first "dup". xmlGetProp returns a copy that
  // has to be freed.
  xmlChar* cls = xmlGetProp(nodes[1], BAD_CAST "class");
  EXPECT_STREQ(reinterpret_cast<const char*>(cls), "dup");
  xmlFree(cls);
  // Attributes, text nodes, a number, a syntax error and a name in no namespace all count as
  // success with an empty list, so callers cannot tell a broken path from one without matches.
  const char* nothing[] = {"//x:span/@class", "//x:span/text()", "count(//x:span)", "//x:span[",
                           "//span"};
  for (const char* path : nothing) {
    nodes = {nullptr};
    EXPECT_TRUE(xml_get_keys(ctx_, path, nodes));
    EXPECT_TRUE(nodes.empty()) << path;
  }
}

TEST_F(XmlTest, TextNeedsExactlyOneElement) {
  // The text joins all descendants, so <b>1</b>2 gives "12", with references already decoded. An
  // empty element is a success with an empty string, while no match or two matches fail and leave
  // the result alone.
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
  // Parsing skips leading blanks and stops at the first character that does not fit: "  12abc"
  // gives 12 and "0x10" gives 0 in base 10. 4294967296 is 2^32, which becomes 0 when cut to an
  // int, and the bool follows that int. Text without digits is still a success with 0; only "dup"
  // fails, keeping 99 and true.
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
  // -1 is a value that no successful case here yields, so a result left unset would show.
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
  // In turn: no href at all, an href that belongs to the XLink namespace, three matching elements,
  // and none.
  for (const char* path : {"//x:a[@class='nolink']", "//x:a[@class='nslink']", "//x:a", "//x:p"}) {
    href = "untouched";
    EXPECT_FALSE(xml_get_link_href(ctx_, path, href)) << path;
    EXPECT_EQ(href, "untouched");
  }
}

TEST_F(XmlTest, AllocatedTextOfFirstElement) {
  // This overload takes the first match where the string one refuses two. The caller owns the
  // returned text and frees it with xmlFree.
  xmlChar* first = xml_get_key(ctx_, span("dup").c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(first), "1");
  xmlFree(first);
  EXPECT_EQ(xml_get_key(ctx_, "//x:span/@class"), nullptr);
}

// A listening loopback socket that nothing should ever connect to.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that the accept in contacted() returns at once when nobody has connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; getsockname below reads back which.
    bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool contacted() const {
    // The kernel completes connections into the backlog by itself, so an attempt made earlier is
    // still found here although nothing was accepting then. A connection found is closed and no
    // longer counts in the next call.
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string textOf(xmlDocPtr doc) {
  xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc));
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

TEST(UntrustedXml, HostileDocumentsAreRefusedOrHarmless) {
  vimo4_test::ScratchDir dir;
  // The same word is used in the file and in the inline entities, so finding it in a document's
  // text means that a file was read or an entity expanded.
  const std::string secret = dir.file("secret.txt");
  std::ofstream(secret) << "SECRET";
  const std::string dtd = dir.file("entities.dtd");
  std::ofstream(dtd) << "<!ENTITY x SYSTEM \"" << secret << "\"><!ENTITY y \"SECRET\">";
  Listener net;

  // l0 is three characters and each further level repeats the one before ten times, so &l9; would
  // expand to 10^9 copies, or 3 GB of text.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; i++) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; k++) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r>&l9;</r>";

  // A document that declares an entity in its internal subset is refused even if it never uses it,
  // as with the unparsed one. The last four declare none there and must parse, with their
  // references left unresolved and the XInclude element left as it is.
  const struct {
    const char* what;
    std::string doc;
    bool refused;
  } cases[] = {
      {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>", true},
      {"external entity, relative", "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secret + "\">]><r>&x;</r>", true},
      {"billion laughs", laughs, true},
      {"internal entity", "<!DOCTYPE r [<!ENTITY x \"SECRET\">]><r>&x;</r>", true},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x 'SECRET'>\"> %p;]><r>&x;</r>", true},
      {"network parameter entity",
       "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + net.url("/p.dtd") + "\"> %p;]><r>&x;</r>", true},
      {"unparsed entity", "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"" + secret +
                              "\" NDATA n>]><r a=\"u\"/>", true},
      {"entity after other declarations",
       "<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED><!ENTITY x \"SECRET\">]><r>&x;</r>", true},
      // An external subset is never loaded, so what it declares stays unknown.
      {"network DTD", "<!DOCTYPE r SYSTEM \"" + net.url("/r.dtd") + "\"><r>&x;</r>", false},
      {"local DTD declaring entities", "<!DOCTYPE r SYSTEM \"" + dtd + "\"><r>&x;&y;</r>", false},
      {"public DTD", "<!DOCTYPE r PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"" + net.url("/x.dtd") +
                         "\"><r>&nbsp;</r>", false},
      {"XInclude", "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + secret +
                       "\" parse=\"text\"/></r>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    xmlDocPtr doc = xml_read_untrusted(c.doc, &error);
    // Expanding the nested entities in full would take far longer than this, so the limit shows
    // that parsing stopped early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // parser messages are not printed
    EXPECT_EQ(doc == nullptr, c.refused) << error;
    if (c.refused) {
      // The fragment matches both "entity" and "entities", whichever wording the message uses.
      EXPECT_NE(error.find("entit"), std::string::npos) << error;
    } else if (doc != nullptr) {
      EXPECT_EQ(textOf(doc).find("SECRET"), std::string::npos);
    }
    xmlFreeDoc(doc);
  }
  // One check at the end covers every case, since all the network addresses above point at this
  // listener.
  EXPECT_FALSE(net.contacted());
}

TEST(UntrustedXml, OrdinaryDocumentsAreRead) {
  // The expected text is UTF-8 whatever the input encoding: the Latin-1 byte E9 comes back as C3
  // A9. Inside CDATA, markup and &amp; stay literal.
  const struct {
    const char* what;
    std::string doc;
    const char* text;
  } cases[] = {
      {"plain", "<r>a</r>", "a"},
      {"declaration and namespace",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><id>x</id></feed>",
       "x"},
      {"predefined entities and character references", "<r>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;</r>",
       "&<>\"'AB"},
      {"CDATA", "<r><![CDATA[<b>&amp;</b>]]></r>", "<b>&amp;</b>"},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xe9</r>", "\xc3\xa9"},
      {"internal subset without entities", "<!DOCTYPE r [<!ELEMENT r (#PCDATA)>]><r>ok</r>", "ok"},
      {"comment and processing instruction", "<!-- c --><?pi x?><r>ok</r>", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    xmlDocPtr doc = xml_read_untrusted(c.doc, &error);
    ASSERT_NE(doc, nullptr) << error;
    EXPECT_EQ(textOf(doc), c.text);
    xmlFreeDoc(doc);
  }
  // "&x;" fails here because no DTD could declare it. The documents above that name an external
  // subset may use the same reference, as the declaration could be in the part that was not
  // loaded.
  const struct {
    const char* what;
    std::string doc;
  } broken[] = {{"empty", ""},
                {"not closed", "<r>"},
                {"two roots", "<r/><s/>"},
                {"undeclared entity", "<r>&x;</r>"},
                {"control character", "<r>\x01</r>"},
                {"NUL inside", std::string("<r>a\0b</r>", 9)}};
  for (const auto& c : broken) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    std::string error;
    EXPECT_EQ(xml_read_untrusted(c.doc, &error), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Nothing is printed, so the error string is the caller's only way to learn why the document
    // was refused.
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(xml_read_untrusted(nullptr, 0), nullptr);
}

// A stylesheet read through the helper is what libxslt compiles and applies.
TEST(UntrustedXml, StylesheetsCompileFromTheParsedDocument) {
  // The text output method writes characters without escaping, so the CDATA "<" and the "&amp;"
  // come out as plain "<" and "&", with 7 from the attribute and q from the parameter: "<7&q".
  const std::string sheet =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:output method=\"text\"/><xsl:param name=\"p\"/>"
      "<xsl:template match=\"/\"><![CDATA[<]]><xsl:value-of select=\"/r/@v\"/>&amp;"
      "<xsl:value-of select=\"$p\"/></xsl:template></xsl:stylesheet>";
  xmlDocPtr sheetDoc = xml_read_untrusted(sheet);
  ASSERT_NE(sheetDoc, nullptr);
  xsltStylesheetPtr style = xsltParseStylesheetDoc(sheetDoc);  // takes the document over
  ASSERT_NE(style, nullptr);
  xmlDocPtr input = xml_read_untrusted(std::string("<r v=\"7\"/>"));
  ASSERT_NE(input, nullptr);
  // Parameter values are XPath expressions, so a string needs its own inner quotes: a bare q would
  // select elements named q. The null ends the list.
  const char* params[] = {"p", "'q'", nullptr};
  xmlDocPtr result = xsltApplyStylesheet(style, input, params);
  ASSERT_NE(result, nullptr);
  xmlChar* out = nullptr;
  int len = 0;
  ASSERT_EQ(xsltSaveResultToString(&out, &len, result, style), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(len)), "<7&q");
  xmlFree(out);
  xmlFreeDoc(result);
  xmlFreeDoc(input);
  // Frees sheetDoc as well, which is why that document has no xmlFreeDoc of its own.
  xsltFreeStylesheet(style);

  // The same stylesheet is refused once a declared entity stands in front, although nothing refers
  // to it.
  EXPECT_EQ(xml_read_untrusted("<!DOCTYPE xsl:stylesheet [<!ENTITY e \"x\">]>" + sheet), nullptr);
}

}  // namespace
}  // namespace vimo4
