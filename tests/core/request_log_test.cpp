// The request log, run as the kernel runs it (a POSTLOG task through a
// Core), against the loopback data server.
#include "core/request_log.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/repository2.h"
#include "tests/dataserver/data_server_fixture.h"
#include "tests/support/data_server_suite.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timing.h"
#include "tools/settings.h"

namespace {

using namespace vimo4;
using test::DataServer;
using test::DataServerRequest;
using test::DataServerSwitch;

// Opening half of a request page. The div has no id and the link no href, only the text "pending",
// so a later check on them can only pass once the log has written the page's address in. The open
// tags are closed by kAfter; neither half parses alone.
const std::string kBefore =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
    "  <head>\n    <title>request</title>\n  </head>\n"
    "  <body>\n"
    "    <div class=\"vimo_request\">\n"
    "      <a class=\"request_uri\">pending</a>\n";
const std::string kAfter = "    </div>\n  </body>\n</html>\n";
// The explicit length keeps the bytes from the NUL on. Built from the bare literal, the string
// would end after 29 bytes, and the tests could not tell whether an image with a NUL is sent
// whole.
const std::string kImage = std::string("\xFF\xD8\xFF\xE0 not really a photograph \0 with a NUL", 40);

// One XPath 1.0 string value of the document (prefix x: XHTML); "" when the
// text does not parse.
std::string xpathString(const std::string& text, const std::string& expr) {
  // XML_PARSE_NONET keeps the parser off the network, so a document under test cannot make the
  // check itself fetch anything.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return "";
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  // XPath 1.0 has no default namespace: an unprefixed name matches only elements in no namespace.
  // XHTML elements are therefore found only through a registered prefix.
  xmlXPathRegisterNs(ctx, BAD_CAST "x", BAD_CAST "http://www.w3.org/1999/xhtml");
  // The string() wrapper gives every expression a string result: the first node's text for a node
  // set, "" for an empty set, and "1" for a count of one. A missing node and an empty value thus
  // look the same; use count() to tell them apart.
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST("string(" + expr + ")").c_str(), ctx);
  // The value is copied here because obj owns stringval, which goes with it two lines down.
  std::string out = obj != nullptr && obj->stringval != nullptr ? reinterpret_cast<const char*>(obj->stringval) : "";
  xmlXPathFreeObject(obj);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return out;
}

// What the server received: "METHOD path" per request, with "PUT self" for
// a PUT to the page the log created; and the addresses the server gave the
// image and the page.
struct Logged {
  std::vector<std::string> requests;
  std::string imageUrl, pageUrl, pagePath, imagePath;
};

// Reads the journal twice: the page's path is known only from the answer to its POST, and it is
// needed to recognise the PUT that follows. With several posts to one collection, the last address
// counts.
Logged readJournal(const DataServer& server, const std::string& images, const std::string& logs) {
  Logged out;
  const std::vector<DataServerRequest> journal = server.journal();
  for (const DataServerRequest& r : journal) {
    if (r.method == "POST" && r.path == images) out.imageUrl = r.field("created");
    if (r.method == "POST" && r.path == logs) out.pageUrl = r.field("created");
  }
  const size_t origin = server.origin().size();
  // Strips the origin, so that an address such as origin + "/logs3/8" becomes "/logs3/8", the form
  // the journal uses for paths. The size check leaves the path empty when the post created
  // nothing.
  if (out.pageUrl.size() > origin) out.pagePath = out.pageUrl.substr(origin);
  if (out.imageUrl.size() > origin) out.imagePath = out.imageUrl.substr(origin);
  for (const DataServerRequest& r : journal) {
    const bool self = r.method == "PUT" && !out.pagePath.empty() && r.path == out.pagePath;
    out.requests.push_back(self ? "PUT self" : r.method + " " + r.path);
  }
  return out;
}

// Fixture for two ways in: postLog sends a task through a Core, while other tests call LogRequest
// directly and never build one. Both use config_, whose collection addresses point at the data
// server. The server may carry entries and switches from an earlier test, so SetUp clears both.
class RequestLogTest : public vimo4_test::DataServerSuite {
 protected:
  void SetUp() override {
    server_->clearJournal();
    server_->clearSwitches();
    config_ = std::make_unique<Config2>(&client_);
    ASSERT_TRUE(config_->setParam("global_nb_threads", static_cast<int32_t>(1)));
    ASSERT_TRUE(config_->setParam("global_temp_dir_path", dir_.path() + "/store"));
    freshCollections();
  }

  // New collections for the pages (logs_) and the images (images_): the
  // server numbers the resources of a collection from 1 for the whole run.
  void freshCollections() {
    // Static, so the names stay distinct across the tests of the process and not just within one.
    // The addresses may change while a core exists; later tasks are expected to post to the new
    // ones.
    static int serial = 0;
    serial++;
    logs_ = "/logs" + std::to_string(serial);
    images_ = "/images" + std::to_string(serial);
    ASSERT_TRUE(config_->setParam("rsc_ressource_name_log_request_uri", server_->url(logs_)));
    ASSERT_TRUE(config_->setParam("rsc_ressource_name_log_request_image_uri", server_->url(images_)));
  }
  Logged logged() const { return readJournal(*server_, images_, logs_); }
  // The number the server gives the next resource it creates (it numbers
  // them across all collections); learnt from a post of its own.
  int nextNumber() {
    // The address ends in the number, so "/probe/12" makes this return 13. The result holds only
    // until something else is created, so call it directly before the post it is meant for. The
    // journal is cleared to keep the probe out of logged().
    std::string probe = "probe", created;
    EXPECT_TRUE(client_.postStr(server_->url("/probe"), "probe", "text/plain", probe, created, 10));
    server_->clearJournal();
    return std::atoi(created.substr(created.rfind('/') + 1).c_str()) + 1;
  }
  void TearDown() override {
    // The core goes first, because it was built on the repository and the configuration.
    core_.reset();
    repository_.reset();
  }

  // Built on first use, so that parameters a test sets before its first task are in place when the
  // repository and the core are constructed.
  Core* core() {
    if (!core_) {
      repository_ = std::make_unique<Repository2>(config_.get());
      core_ = std::make_unique<Core>(config_.get(), repository_.get(), false);
    }
    return core_.get();
  }

  // Runs one POSTLOG task; the kernel frees its payload.
  void postLog(const std::string& before, const std::string& after, const std::string& image = kImage) {
    Task task{};
    task.type = POSTLOG;
    std::string bytes = image;
    // The image and the two halves are allocated with new because the kernel frees them. The task
    // itself can live on the stack, since submitAndWait returns only with the result.
    task.data.postlog.img = new RawData(-1, bytes);
    task.data.postlog.requestContent = new std::vector<std::string>{before, after};
    TaskResult* result = submitAndWait(core(), &task);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->type, POSTLOG);
    deleteTaskResult(result);
  }

  // The kernel still answers: a lookup of an unknown id.
  void expectKernelAnswers() {
    // Only the kind of the result and the time are checked, not whether the entry was found. A
    // kernel still stuck on the log task would miss the limit.
    Task task{};
    task.type = SEARCH_BY_ID;
    task.data.search.id = "no such entry";
    const auto start = std::chrono::steady_clock::now();
    TaskResult* result = submitAndWait(core(), &task);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->type, SEARCH_BY_ID);
    EXPECT_LT(std::chrono::steady_clock::now() - start, vimo4_test::scaled(std::chrono::seconds(5)));
    deleteTaskResult(result);
  }

  std::string stored(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(server_->stored(path, bytes)) << path;
    return bytes;
  }

  // Members are destroyed in reverse order, so the client outlives the configuration that was
  // given a pointer to it.
  VimoDataClient client_;
  vimo4_test::ScratchDir dir_;
  std::unique_ptr<Config2> config_;
  std::unique_ptr<Repository2> repository_;
  std::unique_ptr<Core> core_;
  std::string logs_, images_;
};

TEST(RequestPageText, ImageElementBetweenTheTwoHalvesWithTheAddressEscaped) {
  EXPECT_EQ(requestPageText("<b>", "http://h/i/1", "</b>"),
            "<b>    <img class=\"image_request\" src=\"http://h/i/1\" />\n</b>");
  // The address holds all five characters that need escaping in markup, while the page halves go
  // in unchanged, as the "<b>" above shows.
  EXPECT_EQ(requestPageText("", "http://h/x?a=1&b=\"2\"<'>", ""),
            "    <img class=\"image_request\" src=\"http://h/x?a=1&amp;b=&quot;2&quot;&lt;&#39;&gt;\" />\n");
}

TEST_F(RequestLogTest, PostsImageAndPageThenWritesThePageWithItsOwnAddress) {
  postLog(kBefore, kAfter);

  const Logged log = logged();
  // The order is forced by the content: the page holds the image's address, so the image is posted
  // first, and the page's own address exists only after its post, hence the closing PUT.
  ASSERT_EQ(log.requests, (std::vector<std::string>{"POST " + images_, "POST " + logs_, "PUT self"}));
  const std::vector<DataServerRequest> journal = server_->journal();
  const std::string page = requestPageText(kBefore, log.imageUrl, kAfter);
  EXPECT_EQ(journal[0].field("part_filename"), "vimo_request_image");
  EXPECT_EQ(journal[0].field("part_type"), "image/jpeg");
  EXPECT_EQ(journal[0].field("part_length"), std::to_string(kImage.size()));
  EXPECT_EQ(journal[1].field("part_filename"), "vimo_request");
  EXPECT_EQ(journal[1].field("part_type"), "text/xml");
  // The posted length is that of the page before its own address was written in; the stored text
  // checked below is what the PUT left.
  EXPECT_EQ(journal[1].field("part_length"), std::to_string(page.size()));
  for (const DataServerRequest& r : journal) EXPECT_TRUE(r.hasHeader("authorization")) << r.method;

  EXPECT_EQ(stored(log.imagePath), kImage);
  const std::string text = stored(log.pagePath);
  EXPECT_EQ(xpathString(text, "/x:html/x:body/x:div[@class='vimo_request']/@id"), log.pageUrl);
  EXPECT_EQ(xpathString(text, "//x:a[@class='request_uri']/@href"), log.pageUrl);
  EXPECT_EQ(xpathString(text, "//x:a[@class='request_uri']"), log.pageUrl);
  EXPECT_EQ(xpathString(text, "//x:div/x:img[@class='image_request']/@src"), log.imageUrl);
  EXPECT_EQ(xpathString(text, "/x:html/x:head/x:title"), "request");
  // Indented anew, without the blank text of the posted page (where the
  // image element came in at four spaces).
  EXPECT_NE(text.find("\n      <img class=\"image_request\""), std::string::npos) << text;
  expectKernelAnswers();
}

// Each failure ends the task; the kernel goes on.
TEST_F(RequestLogTest, DataServerFailures) {
  {
    SCOPED_TRACE("image post refused: the page is logged with an image without address");
    freshCollections();
    server_->setSwitch(images_, {"POST", 500, "", "", "", 0, -1});
    postLog(kBefore, kAfter);
    const Logged log = logged();
    EXPECT_EQ(log.requests, (std::vector<std::string>{"POST " + images_, "POST " + logs_, "PUT self"}));
    const std::string text = stored(log.pagePath);
    EXPECT_EQ(xpathString(text, "//x:div/@id"), log.pageUrl);
    // Counting elements with an empty src proves that the element is there. Asking for the src
    // alone would give "" for a missing image too.
    EXPECT_EQ(xpathString(text, "count(//x:img[@class='image_request'][@src=''])"), "1");
    expectKernelAnswers();
  }
  {
    SCOPED_TRACE("page post refused: nothing to update");
    freshCollections();
    server_->clearJournal();
    server_->setSwitch(logs_, {"POST", 500, "", "", "", 0, -1});
    postLog(kBefore, kAfter);
    // Without an address from the refused post there is no page to write to, so no PUT may follow.
    EXPECT_EQ(logged().requests, (std::vector<std::string>{"POST " + images_, "POST " + logs_}));
    expectKernelAnswers();
  }
  {
    SCOPED_TRACE("page update refused: the page stays as posted, byte for byte");
    freshCollections();
    // The switch below must name the page before it exists. If the next number is 7, the image
    // becomes 7 and the page 8, because the image is posted first. This call also clears the
    // journal of the block before.
    const int n = nextNumber();
    const std::string image = images_ + "/" + std::to_string(n);
    const std::string page = logs_ + "/" + std::to_string(n + 1);
    server_->setSwitch(page, {"PUT", 500, "", "", "", 0, -1});
    postLog(kBefore, kAfter);
    EXPECT_EQ(logged().requests, (std::vector<std::string>{"POST " + images_, "POST " + logs_, "PUT self"}));
    // Spelled out rather than built with requestPageText, so the stored bytes are compared with a
    // text made independently of the code under test.
    EXPECT_EQ(stored(page), kBefore + "    <img class=\"image_request\" src=\"" + server_->url(image) + "\" />\n" +
                                kAfter);
    expectKernelAnswers();
  }
}

TEST_F(RequestLogTest, SlowDataServerEndsWithinTheTimeOut) {
  DataServerSwitch slow;
  slow.method = "POST";
  // The answer would come 3 seconds after the time-out, and the limit checked below lies 2 seconds
  // after it. The test therefore passes only if the client gives up before the server answers. The
  // image post is not delayed.
  slow.delay = kRequestLogTimeout + 3;
  server_->setSwitch(logs_, slow);
  const auto start = std::chrono::steady_clock::now();
  postLog(kBefore, kAfter);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(kRequestLogTimeout + 2));
  EXPECT_EQ(logged().requests, (std::vector<std::string>{"POST " + images_, "POST " + logs_}));
  expectKernelAnswers();
}

// Pages the log does not take, or takes only in part.
TEST_F(RequestLogTest, PageShapes) {
  struct Case {
    const char* what;
    std::string before, after;
    int requests;  // image post, page post, page update
  };
  // Drops the XML declaration: it may stand only at the very start of a document, and the cases
  // put a DOCTYPE in front of the html element.
  const std::string body = kBefore.substr(kBefore.find("<html"));
  const Case cases[] = {
      // Refused before anything of the page is sent.
      {"entity declared", "<?xml version=\"1.0\"?>\n<!DOCTYPE html [<!ENTITY boom \"bang\">]>\n" + body,
       "&boom;" + kAfter, 1},
      {"external entity declared",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE html [<!ENTITY leak SYSTEM \"file:///etc/hostname\">]>\n" + body,
       "&leak;" + kAfter, 1},
      {"parameter entity declared", "<!DOCTYPE html [<!ENTITY % p \"x\">]>\n" + body, kAfter, 1},
      {"not well-formed", kBefore, "</body></html>", 1},
      // Posted, but not rewritten.
      {"no request div", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><div class=\"other\">",
       "</div></body></html>", 2},
      {"not XHTML", "<html><body><div class=\"vimo_request\">", "</div></body></html>", 2},
      // The div gets its id even without the link.
      {"no request link", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><div class=\"vimo_request\">\n",
       "</div></body></html>", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    freshCollections();
    server_->clearJournal();
    postLog(k.before, k.after);
    const Logged log = logged();
    const std::vector<std::string> all = {"POST " + images_, "POST " + logs_, "PUT self"};
    // The count selects a prefix of the full sequence: 1 is the image post alone, 2 adds the page
    // post, 3 the update. The image is sent even when the page is refused.
    ASSERT_EQ(log.requests, std::vector<std::string>(all.begin(), all.begin() + k.requests));
    if (k.requests == 3) {
      EXPECT_EQ(xpathString(stored(log.pagePath), "//x:div[@class='vimo_request']/@id"), log.pageUrl);
    } else if (k.requests == 2) {
      // A page that is posted but not rewritten must be stored exactly as sent, not parsed and
      // written out again.
      EXPECT_EQ(stored(log.pagePath), requestPageText(k.before, log.imageUrl, k.after));
    }
  }
  expectKernelAnswers();
}

// The address goes in as text: what looks like markup in it stays text.
TEST_F(RequestLogTest, AddressWithMarkupCharactersStaysText) {
  vimo4_test::ScratchDir dir;
  std::string page = kBefore + kAfter;
  DataServerSwitch odd;
  odd.method = "POST";
  odd.status = 200;
  odd.type = "text/html";
  const std::string self = server_->url("/odd/1?a=1&b=<i>x</i>");
  // The server's answer carries the new address escaped in an href. Once parsed, "&lt;i&gt;" is
  // "<i>" again, so the address the log gets is the plain form held in self.
  odd.body = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><a href=\"" +
             std::string(server_->url("/odd/1?a=1&amp;b=&lt;i&gt;x&lt;/i&gt;")) + "\">new</a></body></html>";
  server_->setSwitch("/odd", odd);
  EXPECT_TRUE(LogRequest(server_->url("/odd"), page, config_.get()));
  EXPECT_EQ(xpathString(page, "//x:a[@class='request_uri']"), self);
  // Had the address been inserted as markup, the link would contain an i element and the count
  // would be 1.
  EXPECT_EQ(xpathString(page, "count(//x:a[@class='request_uri']/*)"), "0");
  EXPECT_EQ(xpathString(page, "//x:div/@id"), self);
}

TEST_F(RequestLogTest, LogStylesheetTransformsThePageWithoutFileAccess) {
  const std::string written = dir_.file("written.txt");
  struct Case {
    const char* what;
    std::string templates;
    // Whether the stylesheet's result reaches the stored page. When false, the page is still
    // logged, but without the paragraph.
    bool transformed;
  };
  // Templates on the local disk that would add the paragraph.
  const std::string imported = dir_.file("imported.xsl");
  {
    std::ofstream out(imported);
    out << "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
           "xmlns:x=\"http://www.w3.org/1999/xhtml\"><xsl:template match=\"x:body\"><xsl:copy><x:p "
           "class=\"logged\">yes</x:p></xsl:copy></xsl:template></xsl:stylesheet>";
  }
  // Copies everything that no other template matches; the built-in rules would keep only the text.
  // The x:body template wins over it for the body, since a named element has a higher default
  // priority than node().
  const std::string identity =
      "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/></xsl:copy>"
      "</xsl:template>";
  // The cases that write or read a file also add the paragraph themselves. Its absence shows that
  // the whole result is dropped, not merely the file access.
  const Case cases[] = {
      {"adds a paragraph",
       identity + "<xsl:template match=\"x:body\"><xsl:copy><xsl:apply-templates/><x:p class=\"logged\">yes</x:p>"
                  "</xsl:copy></xsl:template>",
       true},
      {"writes a file",
       identity + "<xsl:template match=\"x:body\"><xsl:document href=\"" + written +
           "\" method=\"text\">leaked</xsl:document><xsl:copy><xsl:apply-templates/><x:p class=\"logged\">yes</x:p>"
           "</xsl:copy></xsl:template>",
       false},
      {"reads a file",
       identity + "<xsl:template match=\"x:body\"><xsl:copy><xsl:apply-templates/><x:p class=\"logged\">"
                  "<xsl:value-of select=\"document('file:///etc/hostname')\"/></x:p></xsl:copy></xsl:template>",
       false},
      {"includes a local file", "<xsl:include href=\"" + imported + "\"/>" + identity, false},
      {"does not compile", identity + "<xsl:template match=\"x:body\"><xsl:value-of/></xsl:template>", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new address for each case, so that no case can be served the stylesheet of an earlier one.
    const std::string xsl = "/xsl/log" + std::to_string(++n) + ".xsl";
    server_->seed(xsl,
                  "<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
                  "xmlns:x=\"http://www.w3.org/1999/xhtml\">" +
                      k.templates + "</xsl:stylesheet>",
                  "text/xml");
    ASSERT_TRUE(config_->setParam("rsc_ressource_name_log_xslt_uri", server_->url(xsl)));
    std::string content;
    // Loads the stylesheet before the journal is cleared, so that its fetch is not among the two
    // requests expected below.
    ASSERT_TRUE(config_->getLogXsltContent(content));
    server_->clearJournal();
    std::string page = kBefore + kAfter;
    EXPECT_TRUE(LogRequest(server_->url(logs_), page, config_.get()));
    const std::vector<DataServerRequest> journal = server_->journal();
    // The page post and its update; there is no image post, because LogRequest is called directly.
    // The last entry therefore has the page's own path.
    ASSERT_EQ(journal.size(), 2u);
    const std::string path = journal.back().path;
    const std::string logged = stored(path);
    EXPECT_EQ(xpathString(logged, "//x:div/@id"), server_->url(path));
    EXPECT_EQ(xpathString(logged, "count(//x:p[@class='logged'])"), k.transformed ? "1" : "0") << logged;
    // What LogRequest hands back is the rewritten page before the stylesheet.
    EXPECT_EQ(xpathString(page, "count(//x:p)"), "0");
    struct stat st;
    // Checked after every case: the file must never come into being, not even when the page was
    // logged without the stylesheet.
    EXPECT_NE(stat(written.c_str(), &st), 0);
  }
}

}  // namespace
