// The stylesheet runner shared by the result pages and the request log.
#include "tools/xslt.h"

#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// The two i elements make count(//i) come out as 2 in the parameter test.
const char kInput[] = "<r><i>a</i><i>b</i></r>";

// Matches libxml2's generic error handler, so the same function serves as xslt_run's handler and
// the thread's own. ctx must point to a std::string; text is appended, and a message longer than
// 511 characters is cut to fit buf.
void collect(void* ctx, const char* msg, ...) {
  char buf[512];
  va_list args;
  va_start(args, msg);
  vsnprintf(buf, sizeof buf, msg, args);
  va_end(args);
  *static_cast<std::string*>(ctx) += buf;
}

// Binds the xsl prefix around the body, so a test writes only its templates; an empty body still
// gives well-formed XML.
std::string stylesheet(const std::string& body) {
  return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>" + body +
         "</xsl:stylesheet>";
}

// The result's root element serialised, or "" when there is none.
std::string rootText(xmlDocPtr doc) {
  if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) return "";
  xmlBufferPtr buffer = xmlBufferCreate();
  // Format 0 adds no indentation, which lets tests compare the result with exact strings.
  xmlNodeDump(buffer, doc, xmlDocGetRootElement(doc), 0, 0);
  // Copies the bytes out before xmlBufferFree releases them.
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
  xmlBufferFree(buffer);
  return out;
}

// run() hands these members to xslt_run, and a test reads failure, messages and readError after it
// returns.
class XsltRunTest : public ::testing::Test {
 protected:
  // The - 1 leaves out the array's terminating NUL, which is not part of the XML.
  void SetUp() override { input = xmlReadMemory(kInput, sizeof kInput - 1, nullptr, nullptr, 0); }
  void TearDown() override { xmlFreeDoc(input); }

  // Runs the text on the input; the result's root element as text.
  std::string run(const std::string& text, const char** params = nullptr) {
    // collect only appends, so text from an earlier run in the same test would otherwise remain.
    messages.clear();
    xmlDocPtr out = xslt_run(text, input, params, &messages, collect, failure, readError);
    std::string root = rootText(out);
    if (out != nullptr) xmlFreeDoc(out);
    return root;
  }

  xmlDocPtr input = nullptr;
  std::string messages, readError;
  XsltFailure failure = XsltFailure::None;
};

TEST_F(XsltRunTest, AppliesWithParametersPassedAsStrings) {
  // A value that would be an expression (or break one) arrives as text.
  const char* params[] = {"p", "'x\" | //i", nullptr};
  // The value holds both quote characters, so no single XPath 1.0 literal could carry it. It must
  // come back unchanged, while count(//i) is evaluated to 2.
  std::string text = stylesheet(
      "<xsl:param name='p'/><xsl:template match='/'><o n='{count(//i)}'><xsl:value-of select='$p'/></o>"
      "</xsl:template>");
  EXPECT_EQ(run(text, params), "<o n=\"2\">'x\" | //i</o>");
  EXPECT_EQ(failure, XsltFailure::None);
  EXPECT_EQ(messages, "");
}

TEST_F(XsltRunTest, Failures) {
  struct Case {
    const char* what;
    std::string text;
    XsltFailure failure;
  };
  // The last two cases parse and compile but fail while running. The recursion starts inside an
  // already opened o, yet the expected root is still "": no partial result is returned.
  const Case cases[] = {
      {"not XML", "<xsl:stylesheet", XsltFailure::Unreadable},
      {"entity declared", "<!DOCTYPE x [<!ENTITY e 'e'>]>" + stylesheet(""), XsltFailure::Unreadable},
      {"no stylesheet", "<doc/>", XsltFailure::NotCompiled},
      {"terminating message", stylesheet("<xsl:template match='/'><xsl:message terminate='yes'>stop</xsl:message>"
                                         "</xsl:template>"),
       XsltFailure::NoDocument},
      // Past the template depth bound.
      {"endless recursion", stylesheet("<xsl:template name='r'><xsl:call-template name='r'/></xsl:template>"
                                       "<xsl:template match='/'><o><xsl:call-template name='r'/></o>"
                                       "</xsl:template>"),
       XsltFailure::NoDocument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text), "") << c.what;
    EXPECT_EQ(failure, c.failure) << c.what;
  }
  // The loop ends on a case that fails at run time, so an unreadable text is run again before
  // readError is checked.
  run("<!DOCTYPE x [<!ENTITY e 'e'>]>" + stylesheet(""));
  EXPECT_FALSE(readError.empty());
}

TEST_F(XsltRunTest, MessagesGoToTheHandlerAndTheThreadsHandlerStays) {
  std::string mine;
  // Installs a separate string as the thread's context: the note must reach messages, mine must
  // stay empty, and the context must still be &mine afterwards.
  xmlSetGenericErrorFunc(&mine, collect);
  std::string text = stylesheet("<xsl:template match='/'><xsl:message>note</xsl:message><o/></xsl:template>");
  EXPECT_EQ(run(text), "<o/>");
  EXPECT_NE(messages.find("note"), std::string::npos);
  EXPECT_EQ(mine, "");
  EXPECT_EQ(xmlGenericErrorContext, &mine);
  // Restores the default handler, since mine is destroyed when the test returns.
  xmlSetGenericErrorFunc(nullptr, nullptr);
}

TEST_F(XsltRunTest, NoFileAccess) {
  std::string text = stylesheet("<xsl:template match='/'><o><xsl:copy-of select=\"document('/etc/hostname')\"/></o>"
                                "</xsl:template>");
  std::string root = run(text);
  // Either no document or an empty o is accepted; any copied file content would show up inside o.
  EXPECT_TRUE(root.empty() || root == "<o/>") << root;
  EXPECT_FALSE(messages.empty());
}

}  // namespace
