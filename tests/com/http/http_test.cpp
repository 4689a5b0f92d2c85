// The HTTP service end to end: a running instance (Core with its kernels and
// the front end, a synthetic codebook, the configuration of the engine
// tests) answers real HTTP requests on loopback, with the test data server
// behind it for the routes that save and reload.
#include "com/http/http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "tests/com/http/raw_http.h"
#include "tests/dataserver/data_server_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timing.h"
#include "tools/settings.h"

namespace {

using vimo4_test::FormField;
using vimo4_test::get;
using vimo4_test::HttpAnswer;
using vimo4_test::makeRequest;
using vimo4_test::postForm;
using vimo4_test::rawRequest;

// One running instance on a free loopback port.
class Instance {
 public:
  // port -1: a free loopback port of this test.
  explicit Instance(vimo4::VimoDataClient* client, const std::string& address = "localhost", int givenPort = -1) {
    // A given port is used as it stands, with no check that it is free;
    // AServerThatCannotListenSaysWhereAndWhy relies on this to hand over a port that another
    // socket already listens on.
    port = givenPort >= 0 ? givenPort : vimo4_test::freeLoopbackPort();
    config = std::make_unique<vimo4::Config2>(client);
    // The chain stops at the first value the configuration refuses, and the parameters after it
    // stay unset. The casts to int32_t pick the integer form of setParam, while the addresses and
    // paths go through the text form.
    bool ok = config->setParam("global_network_addr", address) &&
              config->setParam("kernel_ivf_query_type", static_cast<int32_t>(1)) &&
              config->setParam("kernel_cluster_type", static_cast<int32_t>(0)) &&
              config->setParam("kernel_cluster_size_1", static_cast<int32_t>(vimo4_test::kFixtureWords)) &&
              config->setParam("kernel_cluster_size_2", static_cast<int32_t>(0)) &&
              config->setParam("global_nb_threads", static_cast<int32_t>(2)) &&
              config->setParam("global_temp_dir_path", dir.path() + "/store") &&
              config->setParam("global_local_ivf_copy", dir.path() + "/instance/index.bin") &&
              config->setParam("global_network_port", static_cast<int32_t>(port));
    // EXPECT is used here and below because gtest's ASSERT macros return from the enclosing
    // function, which a constructor does not allow. A refused parameter is therefore reported, but
    // construction still goes on to the repository and the Core.
    EXPECT_TRUE(ok);
    mkdir(dir.file("instance").c_str(), 0755);  // the instance directory, as an operator makes it
    repository = std::make_unique<vimo4::Repository2>(config.get());
    std::string error;
    EXPECT_TRUE(repository->create(error)) << error;
    vimo4::RawData codebook = vimo4_test::codebookRawData();
    repository->setCodebook(&codebook);
    // The front end is installed before the Core is built because the Core's constructor already
    // starts the server: the tests send requests, and read frontEndFailure(), right after
    // construction and without calling run(). Installed later, it would come after the point where
    // the server is started.
    vimo4::installHttpFrontEnd();
    core = std::make_unique<vimo4::Core>(config.get(), repository.get(), true);
  }
  ~Instance() {
    // The Core was given raw pointers to the repository and the configuration, and the repository
    // one to the configuration, so they go in the reverse order of their construction. The scratch
    // directory outlives this body, since members are destroyed after it, and the engine can still
    // reach its files while it shuts down.
    core.reset();
    repository.reset();
    config.reset();
  }

  // Reads the index directly in this process and not through a request, so a test can compare what
  // an answer claims with what the index holds. The index is asked of the repository at each call,
  // and no pointer to it is kept across a clear or a reload.
  int32_t size() { return repository->getIvf()->size(); }
  // Takes effect with the next request, without a restart. The ASSERT leaves this function alone:
  // a caller goes on after a refused prefix, though the failure is recorded.
  void setPrefix(const std::string& prefix) { ASSERT_TRUE(config->setParam("global_server_addr_prefix", prefix)); }

  // Declared first, so that it exists before the constructor builds paths from it and is destroyed
  // after the other members.
  vimo4_test::ScratchDir dir;
  int port = 0;
  std::unique_ptr<vimo4::Config2> config;
  std::unique_ptr<vimo4::Repository2> repository;
  std::unique_ptr<vimo4::Core> core;
};

std::string fixture(const std::string& name) { return vimo4_test::readFixtureBytes(name); }

// Whether text matches pattern, where '#' stands for one decimal digit, 'x'
// for one lower-case hexadecimal digit or '-', and any other character for
// itself.
bool matchesShape(const std::string& text, const std::string& pattern) {
  // The pattern has no repetition, so lengths must agree before characters are compared. For
  // example "0.400000);" fits "#.######);", both ten characters long, while "10.40000);" fails at
  // its second character, where the pattern wants a point.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char p = pattern[i];
    // isdigit is undefined for negative values other than EOF, and a plain char above 0x7F can be
    // negative, hence the cast to unsigned char. An upper-case A to F does not fit 'x'.
    bool ok = p == '#' ? isdigit(static_cast<unsigned char>(c)) != 0
              : p == 'x' ? (isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || c == '-')
                         : c == p;
    if (!ok) return false;
  }
  return true;
}

// Whether the page parses as XML.
bool wellFormed(const std::string& text);

// The page parsed as XML (no DTD, no network): null when not well-formed.
xmlDocPtr parseXml(const std::string& text) {
  // The caller owns the document and frees it with xmlFreeDoc. The NOERROR and NOWARNING flags
  // keep libxml2's messages off the test's output, so the null result is the one sign of a page
  // that does not parse.
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Parses for the verdict alone. xmlFreeDoc accepts null, so a page that failed to parse takes the
// same path as one that succeeded.
bool wellFormed(const std::string& text) {
  xmlDocPtr doc = parseXml(text);
  xmlFreeDoc(doc);
  return doc != nullptr;
}

// The values an XPath expression selects (XHTML namespace bound to "h").
std::vector<std::string> xpathValues(xmlDocPtr doc, const std::string& expr) {
  // XPath 1.0 has no default namespace: an unprefixed name such as "title" would match nothing in
  // an XHTML page, which is why the expressions write "h:title". An expression that selects
  // nothing, or that cannot be evaluated, gives an empty vector, so a caller that indexes the
  // result needs at least one match.
  std::vector<std::string> out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  xmlXPathRegisterNs(ctx, BAD_CAST "h", BAD_CAST "http://www.w3.org/1999/xhtml");
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx);
  if (obj != nullptr && obj->nodesetval != nullptr) {
    for (int i = 0; i < obj->nodesetval->nodeNr; ++i) {
      // The content comes back as a newly allocated string with entities already decoded, so
      // expected values are written as plain text ("a<b", not "a&lt;b"). Each string is copied and
      // then released with xmlFree. A null content counts as an empty string, which keeps one
      // output per selected node.
      xmlChar* v = xmlNodeGetContent(obj->nodesetval->nodeTab[i]);
      out.emplace_back(v != nullptr ? reinterpret_cast<char*>(v) : "");
      xmlFree(v);
    }
  }
  xmlXPathFreeObject(obj);
  xmlXPathFreeContext(ctx);
  return out;
}

// The tests share one instance, one client and two data servers, built once for the suite because
// starting an engine for each test would be slow. Between tests the prefix, the index and the
// journals are reset, but other configuration values are not: a test that changes one leaves it to
// those that follow unless it puts it back itself.
class HttpServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without this, writing to a connection that the other side has already closed would end the
    // whole test process with SIGPIPE. Ignored, the write just fails with an error. Client and
    // server live in the same process here, so the setting covers both.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Two servers with opposite roles: this one asks for the credential that the settings carry
    // and receives the saved index and configuration, while imageHost, opened with auth off,
    // serves files that can be fetched without one. Comparing the two shows whether a fetch
    // carried the credential.
    dataServer = new vimo4::test::DataServer();
    vimo4::test::DataServer::Options open;
    open.auth = false;
    imageHost = new vimo4::test::DataServer(open);
    vimo4::Settings s;
    vimo4::uriOrigin(dataServer->origin(), s.dataServer);
    s.user = dataServer->user();
    s.password = dataServer->password();
    // The ampersand is deliberate test data: it has to be escaped in a page's link, and
    // ResponsesAndErrorPages reads the link back through the XML parser and expects this exact
    // text.
    s.helpUrl = "http://help.example/score?a=1&b=2";
    // The loopback servers that the tests name to the instance.
    s.fetchAllow = {"127.0.0.1:" + std::to_string(dataServer->port()), "127.0.0.1:" + std::to_string(imageHost->port())};
    // The settings are process-wide and are put in place before the client and the Core exist. The
    // client comes next because the instance's configuration is built on a pointer to it.
    vimo4::setSettings(s);
    client = new vimo4::VimoDataClient();
    instance = new Instance(client);
    // Names the configuration document. "/save" writes it back to this address after the index,
    // and "/reload" reads it again, as SaveAndReload follows in the data server's journal.
    instance->config->setDemoUri(dataServer->url("/conf/demo.xml"));
  }
  // Reverse order of the set-up: the instance goes first, as its configuration holds the client's
  // pointer, and the servers go last. Resetting the settings keeps the addresses of the two
  // stopped servers from reaching the tests outside this suite, which build instances of their
  // own.
  static void TearDownTestSuite() {
    delete instance;
    delete client;
    delete imageHost;
    delete dataServer;
    vimo4::setSettings(vimo4::Settings());
  }
  // Tests count journal entries and compare them by position, so each one has to start from empty
  // journals. Clearing the data server's switches removes a failure that an earlier test may have
  // left in force when an ASSERT ended it early.
  void SetUp() override {
    dataServer->clearJournal();
    dataServer->clearSwitches();
    imageHost->clearJournal();
    instance->setPrefix("");
  }
  // The prefix is emptied first because "/clear" is answered only under the current prefix: after
  // a test that ended with "/x" set, the request would find no route and the entries would stay.
  // The request carries no browser headers, so the cross-site check lets it pass.
  void TearDown() override {
    instance->setPrefix("");
    rawRequest(port(), makeRequest("POST", "/clear", port()));
  }

  static int port() { return instance->port; }
  // A field's third value is its file name, and an empty one makes it an ordinary form field. The
  // image is sent as "a.jpg" whatever its bytes are, since the service judges the content. The
  // prefix has to be the one the instance currently uses. The answer is returned unchecked, for
  // the caller to assert on.
  static HttpAnswer add(const std::string& id, const std::string& summary, const std::string& image,
                        const std::string& prefix = "") {
    return postForm(port(), prefix + "/add", {{"id", id, ""}, {"summary", summary, ""}, {"fname", image, "a.jpg"}});
  }

  static vimo4::test::DataServer* dataServer;
  static vimo4::test::DataServer* imageHost;
  static vimo4::VimoDataClient* client;
  static Instance* instance;
};

vimo4::test::DataServer* HttpServiceTest::dataServer = nullptr;
vimo4::test::DataServer* HttpServiceTest::imageHost = nullptr;
vimo4::VimoDataClient* HttpServiceTest::client = nullptr;
Instance* HttpServiceTest::instance = nullptr;

// Every route and method, for the empty prefix and for /vimo.
TEST_F(HttpServiceTest, RouteTable) {
  // The marker tells apart pages that share a status, such as the plain "Not Implemented" page and
  // the styled one headed "Vimo: Not Implemented". An empty marker is found in any body, so the
  // redirect row checks the status alone.
  struct Case {
    std::string prefix, method, path;
    int status;
    std::string marker;  // a text the answer holds
  };
  // Paths are case-sensitive, and doubled or trailing slashes are ignored. A known path with the
  // wrong method gives 501, an unknown path gives 404 whatever the method. With a prefix set,
  // routes outside it are 404, except that GET "/" redirects to the home page and "/stop" stays
  // outside the prefix: "/vimo/stop" is not found, while POST "/stop" is recognised and refused.
  // Extra slashes around the prefix itself make no difference.
  const std::vector<Case> cases = {
      {"", "GET", "/", 200, "<title>VIMO4 Instance 4.1</title>"},
      {"", "GET", "/test", 200, "vimo4 atom output"},
      {"", "GET", "/test/", 200, "vimo4 atom output"},
      {"", "POST", "/test", 200, "vimo4 atom output"},
      {"", "DELETE", "/test", 501, "<title>Not Implemented</title>"},
      {"", "GET", "/Add", 404, "<title>Page not found</title>"},
      {"", "POST", "/nowhere", 404, "404 error"},
      {"", "GET", "/faq", 404, "Page not found"},
      {"", "GET", "/activate", 404, "Page not found"},
      {"", "PUT", "/add", 501, "Vimo: Not Implemented"},
      {"", "HEAD", "/", 501, "Vimo: Not Implemented"},
      {"", "OPTIONS", "/add", 501, "Vimo: Not Implemented"},
      {"", "PATCH", "/list", 501, "Vimo: Not Implemented"},
      {"", "DELETE", "/search", 501, "Vimo: Not Implemented"},
      {"", "PUT", "/stats", 501, "Vimo: Not Implemented"},
      {"", "PATCH", "/nowhere", 404, "Page not found"},
      {"", "GET", "/add/", 501, "Vimo: Not Implemented"},
      {"", "GET", "/delete", 501, "Vimo: Not Implemented"},
      {"", "GET", "/clear", 501, "Vimo: Not Implemented"},
      {"", "GET", "/save", 501, "Vimo: Not Implemented"},
      {"", "GET", "/saveLocal", 501, "Vimo: Not Implemented"},
      {"", "GET", "/reload", 501, "Vimo: Not Implemented"},
      {"", "GET", "/config", 501, "Vimo: Not Implemented"},
      {"", "POST", "/list", 501, "Vimo: Not Implemented"},
      {"", "POST", "/", 501, "Vimo: Not Implemented"},
      {"", "PUT", "/search", 501, "Vimo: Not Implemented"},
      {"", "POST", "/stats", 501, "Vimo: Not Implemented"},
      {"", "GET", "/list", 200, "<title>VIMO: list</title>"},
      {"", "GET", "/list/", 200, "<title>VIMO: list</title>"},
      {"", "GET", "//list", 200, "<title>VIMO: list</title>"},
      {"", "GET", "/stats", 200, "Nb of RO locks : 0"},
      {"", "GET", "/search?id=nothing", 404, "NOT FOUND"},
      {"", "PUT", "/stop", 501, "<title>Not Implemented</title>"},
      {"", "POST", "/stop", 501, "<title>Not Implemented</title>"},
      {"/vimo", "GET", "/vimo", 200, "VIMO4 Instance 4.1"},
      {"/vimo", "GET", "/vimo/", 200, "VIMO4 Instance 4.1"},
      {"/vimo", "GET", "/", 301, ""},
      {"/vimo", "POST", "/", 501, "Vimo: Not Implemented"},
      {"/vimo", "GET", "/add", 404, "Page not found"},
      {"/vimo", "GET", "/list", 404, "Page not found"},
      {"/vimo", "GET", "/vimo/list/", 200, "VIMO: list"},
      {"/vimo", "GET", "/vimo//list", 200, "VIMO: list"},
      {"/vimo", "GET", "/vimo/stop", 404, "Page not found"},
      {"/vimo", "POST", "/stop", 501, "Not Implemented"},
      {"/vimo", "GET", "/vimo/test", 200, "vimo4 atom output"},
      {"/vimo/", "GET", "/vimo/list", 200, "VIMO: list"},
      {"//vimo//", "GET", "/vimo/search", 416, "Missing one or several parameters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.method + " " + c.path);
    instance->setPrefix(c.prefix);
    HttpAnswer a = rawRequest(port(), makeRequest(c.method, c.path, port()));
    // Ends the table at the first request that gets no answer at all, since the rows after it
    // would most likely fail for the same reason.
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, c.status) << a.statusLine;
    EXPECT_NE(a.body.find(c.marker), std::string::npos) << a.body.substr(0, 400);
    // No answer announces a length: the end of the body is the closing of the connection, in the
    // manner of HTTP/1.0. A client that waited for a Content-Length would find none on any of
    // these routes.
    EXPECT_FALSE(a.has("content-length"));
    EXPECT_EQ(a.statusLine.compare(0, 9, "HTTP/1.0 "), 0);
  }
}

TEST_F(HttpServiceTest, ResponsesAndErrorPages) {
  // The redirect route names the home page.
  instance->setPrefix("/vimo");
  HttpAnswer redirect = get(port(), "/");
  EXPECT_EQ(redirect.statusLine, "HTTP/1.0 301 Moved Permanently");
  EXPECT_EQ(redirect.header("location"), "/vimo/");
  EXPECT_NE(redirect.body.find("<title>Vimo instance</title>"), std::string::npos);

  // The error page, well-formed, with its back link under the prefix.
  HttpAnswer error = get(port(), "/vimo/add");
  EXPECT_EQ(error.statusLine, "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(error.header("content-type"), "text/html");
  xmlDocPtr doc = parseXml(error.body);
  ASSERT_NE(doc, nullptr) << error.body;
  EXPECT_EQ(xpathValues(doc, "//h:title"), std::vector<std::string>{"Not Implemented"});
  EXPECT_EQ(xpathValues(doc, "//h:h2"), std::vector<std::string>{"Vimo: Not Implemented"});
  EXPECT_EQ(xpathValues(doc, "//h:span[@class='message']"), std::vector<std::string>{"Not Implemented"});
  // In XPath "//h:a[1]" means each link that is the first one within its parent, not the first
  // link of the page, so several values may come back and the first of them is taken. The same
  // holds for "[2]" on the next check.
  EXPECT_EQ(xpathValues(doc, "//h:a[1]/@href")[0], "/vimo/");
  EXPECT_EQ(xpathValues(doc, "//h:a[2]/@href")[0], "http://help.example/score?a=1&b=2");
  xmlFreeDoc(doc);

  // A prefix is escaped in the pages, and never splits a header.
  instance->setPrefix("/q\"x<y");
  // The request line carries the quote and the angle bracket as they are, and the prefix is
  // matched against them literally. Escaping happens where the prefix is written into HTML, as the
  // next check shows with &quot; and &lt;.
  HttpAnswer quoted = get(port(), "/q\"x<y/list");
  EXPECT_EQ(quoted.status, 200);
  EXPECT_NE(quoted.body.find("href=\"/q&quot;x&lt;y/\""), std::string::npos);
  EXPECT_TRUE(wellFormed(quoted.body));
  // With a prefix set, GET "/" is the redirect whose Location header holds the prefix. A line
  // break copied there would begin a second header, so the answer has to be a 500 with neither a
  // Location nor the extra Set-Cookie.
  instance->setPrefix("/a\r\nSet-Cookie: x=1");
  HttpAnswer split = get(port(), "/");
  EXPECT_EQ(split.status, 500);
  EXPECT_FALSE(split.has("set-cookie"));
  EXPECT_FALSE(split.has("location"));

  // Statuses outside the reason table.
  instance->setPrefix("");
  // The table has no phrase for 416, so the status line is filled with "Status" and the number.
  // The 400 in FormsOfTooManyParts is written the same way.
  HttpAnswer range = get(port(), "/search?id=");
  EXPECT_EQ(range.statusLine, "HTTP/1.0 416 Status 416");

  // The plain page response of the test route: title and body are the reason.
  HttpAnswer plain = rawRequest(port(), makeRequest("DELETE", "/test", port()));
  EXPECT_NE(plain.body.find("<title>Not Implemented</title>"), std::string::npos);
  EXPECT_EQ(plain.body.find("Vimo: "), std::string::npos);
  EXPECT_NE(plain.body.find("  <body>\nNot Implemented\r\n  </body>"), std::string::npos);

  // The not-found page: well-formed, no outside script without an account,
  // the address written as text by the page itself.
  HttpAnswer missing = rawRequest(port(), makeRequest("POST", "/%3Cb%3Ex%3C/b%3E", port()));
  // The path decodes to <b>x</b>. The span that will show the address has to be present and empty
  // in the served source (one result, an empty string), and the markup must not occur anywhere in
  // the body, so nothing of the request is echoed by the server.
  EXPECT_EQ(missing.status, 404);
  doc = parseXml(missing.body);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(xpathValues(doc, "//h:span[@id='url']"), std::vector<std::string>{""});
  EXPECT_EQ(missing.body.find("<b>"), std::string::npos);
  EXPECT_EQ(missing.body.find("googletagmanager"), std::string::npos);
  xmlFreeDoc(doc);
}

TEST_F(HttpServiceTest, TestFeedAndStatistics) {
  HttpAnswer getFeed = get(port(), "/test");
  HttpAnswer postFeed = rawRequest(port(), makeRequest("POST", "/test", port()));
  // Byte equality of the two answers means that the method leaves no trace in the feed, and also
  // that nothing in it changes from one request to the next, such as a time stamp.
  EXPECT_EQ(getFeed.raw, postFeed.raw);
  const std::string headers = "HTTP/1.0 200 OK\r\nContent-Disposition: inline\r\n"
                              "Content-Type: text/html ; charset=\"UTF-8\"\r\n\r\n";
  // The expected text ends with the blank line that closes the header block, so this one
  // comparison fixes the status line, both headers, their order and the absence of any other
  // header.
  EXPECT_EQ(getFeed.raw.substr(0, headers.size()), headers);
  EXPECT_EQ(getFeed.body.find('\n'), std::string::npos);
  xmlDocPtr doc = parseXml(getFeed.body);
  ASSERT_NE(doc, nullptr);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "http://www.w3.org/2005/Atom");
  xmlFreeDoc(doc);

  // The counts are 0 only while no other request holds a lock. As the requests of this test run
  // one after another, a lock that an earlier request had failed to release would show up here,
  // either as a count or as a failed attempt.
  HttpAnswer stats = get(port(), "/stats");
  EXPECT_NE(stats.body.find("<h2>Nb of RO locks : 0</h2>"), std::string::npos);
  EXPECT_NE(stats.body.find("<h2>Nb of RW locks : 0</h2>"), std::string::npos);
  EXPECT_NE(stats.body.find("Trying to lock RO ...  OK </h2>"), std::string::npos);
  EXPECT_NE(stats.body.find("Trying to lock RW ...  OK </h2>"), std::string::npos);
}

TEST_F(HttpServiceTest, HomePageIsWellFormedAndUnderThePrefix) {
  instance->setPrefix("/vimo");
  HttpAnswer home = get(port(), "/vimo/");
  ASSERT_EQ(home.status, 200);
  xmlDocPtr doc = parseXml(home.body);
  ASSERT_NE(doc, nullptr);
  std::vector<std::string> actions = xpathValues(doc, "//h:form/@action");
  ASSERT_EQ(actions.size(), 7u);  // the multiple upload's form posts through its script
  for (const std::string& a : actions) EXPECT_EQ(a.compare(0, 6, "/vimo/"), 0) << a;
  EXPECT_NE(home.body.find("p=\"1.9.1\""), std::string::npos);  // jQuery inline
  EXPECT_NE(home.body.find("var vimoPrefix = '/vimo';"), std::string::npos);
  EXPECT_NE(home.body.find("Indexed entries: </span>0"), std::string::npos);
  // The searched text is 22 characters long, so the substring starts right at the number. Its ten
  // characters have to look like "0.400000);", the share of memory in use with six decimals. The
  // value differs from machine to machine, which is why only its shape is checked;
  // AddRefusesWhenMemoryIsNearlyFull checks the value itself.
  size_t at = home.body.find("formAddValidate(this, ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(matchesShape(home.body.substr(at + 22, 10), "#.######);"));
  xmlFreeDoc(doc);
}

// Whatever an entry holds, the pages stay well-formed and show it as text;
// the delete forms post the ids back as stored.
TEST_F(HttpServiceTest, ListPageEscapesEntries) {
  const std::string image = fixture("scene1.jpg");
  // Each pair stresses one kind of escaping: markup in an id and in a summary, both quote
  // characters and an ampersand, and bytes that XML cannot hold at all (invalid UTF-8 and control
  // characters). B9 and B10 are there for the sort order.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"a<b", "<img src=x onerror=alert(1)>"}, {"it's", "q\"x & y"}, {"B9", "nine"}, {"B10", "ten"},
      {"bad\xFF\x01", "ctl\x02\xC3"},
  };
  for (const auto& e : entries) ASSERT_EQ(add(e.first, e.second, image).status, 200) << e.first;
  HttpAnswer list = get(port(), "/list");
  ASSERT_EQ(list.status, 200);
  xmlDocPtr doc = parseXml(list.body);
  if (doc == nullptr) {
    // Keeps the page that failed to parse for inspection, because the assertion below ends the
    // test and the page with it.
    std::ofstream("/tmp/list_page.xml") << list.body;
  }
  ASSERT_NE(doc, nullptr);
  std::vector<std::string> ids = xpathValues(doc, "//h:td[@class='id']");
  // Rows come in byte order: "B10" precedes "B9" because '1' is less than '9', and capitals
  // precede small letters. The two bytes \xFF and \x01 are each shown as one replacement
  // character, U+FFFD. The last, empty value is the id cell of the delete-all row, which is also
  // why there are six cells but five hidden inputs.
  std::vector<std::string> expected = {"B10", "B9", "a<b", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "it's", ""};
  EXPECT_EQ(ids, expected);
  std::vector<std::string> hidden = xpathValues(doc, "//h:input[@name='id']/@value");
  ASSERT_EQ(hidden.size(), 5u);
  EXPECT_EQ(hidden[2], "a<b");
  EXPECT_EQ(hidden[4], "it's");
  EXPECT_EQ(xpathValues(doc, "//h:td[@class='summary']")[2], "<img src=x onerror=alert(1)>");
  // The summary holding an img tag was found above as text; no element of that name may have come
  // out of it.
  EXPECT_EQ(xpathValues(doc, "//h:img").size(), 0u);
  // The two colours alternate from the first row on, so even positions have the one and odd
  // positions the other. The delete-all row, at position 5, continues the alternation and does not
  // start a new one.
  std::vector<std::string> colours = xpathValues(doc, "//h:tr/@style");
  ASSERT_EQ(colours.size(), 6u);  // five entries, then the delete-all row
  EXPECT_EQ(colours[0], "background-color: #a5caef;");
  EXPECT_EQ(colours[1], "background-color: #b9c9fe;");
  EXPECT_EQ(colours[4], "background-color: #a5caef;");
  EXPECT_EQ(colours[5], "background-color: #b9c9fe;");
  EXPECT_NE(list.body.find("You have 5 indexed entries(s)."), std::string::npos);
  EXPECT_NE(list.body.find("SortTable"), std::string::npos);
  xmlFreeDoc(doc);

  // The row form of a<b deletes exactly that entry.
  HttpAnswer del = postForm(port(), "/delete", {{"id", "a<b", ""}});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(instance->size(), 4);
}

// Relies on the index being empty at the start, which TearDown of the previous test provides. With
// no entry the page leaves the table out altogether and does not show an empty one.
TEST_F(HttpServiceTest, EmptyListHasNoTable) {
  HttpAnswer list = get(port(), "/list");
  EXPECT_NE(list.body.find("You have 0 indexed entries(s)."), std::string::npos);
  EXPECT_EQ(list.body.find("<table class='sortable'"), std::string::npos);
}

TEST_F(HttpServiceTest, AddAnswers) {
  const std::string jpeg = fixture("scene1.jpg");
  // An empty contentType means a multipart form built from the fields. Any other value is sent as
  // the header together with a fixed url-encoded body, and the fields are then ignored.
  struct Case {
    const char* what;
    std::string contentType;
    std::vector<FormField> fields;
    int status;
    std::string marker;
  };
  // The image is taken from the part named "fname" alone, so a valid JPEG under "file" counts as
  // no image. The two statuses split by cause: 415 when the content is not an accepted type or is
  // absent, 400 when it is recognised as a JPEG but cannot be decoded. The JPEG that succeeds
  // comes last, so the size check after the loop also shows that none of the refused requests left
  // an entry behind.
  const std::vector<Case> cases = {
      {"PNG", "", {{"id", "p", ""}, {"fname", fixture("scene4.png"), "a.png"}}, 415, "Unsupported image type."},
      {"image in a part named file", "", {{"id", "f", ""}, {"file", jpeg, "a.jpg"}}, 415, "VIMO4: Unsupported Media Type"},
      {"no image", "", {{"id", "n", ""}}, 415, "Allowed format: jpg, tiff."},
      {"image of one byte", "", {{"id", "o", ""}, {"fname", "\xFF", "a.jpg"}}, 415, "Unsupported image type."},
      {"TIFF is recognised but not indexed", "", {{"id", "t", ""}, {"fname", fixture("scene3.tif"), "a.tif"}}, 415,
       "Unsupported image type."},
      {"damaged JPEG", "", {{"id", "d", ""}, {"fname", fixture("truncated.jpg"), "a.jpg"}}, 400,
       "Damaged image data."},
      {"url-encoded form", "Content-Type: application/x-www-form-urlencoded\r\n", {}, 500, "Could not parse data."},
      {"JPEG", "", {{"id", "s1", ""}, {"summary", "first", ""}, {"fname", jpeg, "a.jpg"}}, 200,
       "Entry succesfully added to the VIMO4 index."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer a;
    if (c.contentType.empty()) {
      a = postForm(port(), "/add", c.fields);
    } else {
      std::string body = "id=x&summary=y";
      a = rawRequest(port(), makeRequest("POST", "/add", port(), c.contentType, &body));
    }
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 600);
    EXPECT_NE(a.body.find(c.marker), std::string::npos) << a.body.substr(0, 600);
  }
  EXPECT_EQ(instance->size(), 1);
  HttpAnswer found = get(port(), "/search?id=s1");
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find("<p>first</p>"), std::string::npos);
}

TEST_F(HttpServiceTest, SearchAnswers) {
  const std::string jpeg = fixture("scene1.jpg");
  ASSERT_EQ(add("s1", "first <one>", jpeg).status, 200);
  ASSERT_EQ(add("s2", "second", fixture("scene2.jpg")).status, 200);

  // By upload, as a form and as raw bytes.
  HttpAnswer form = postForm(port(), "/search?geomfilter=0", {{"fname", jpeg, "q.jpg"}});
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(form.header("content-type"), "text/html");
  xmlDocPtr doc = parseXml(form.body);
  ASSERT_NE(doc, nullptr) << form.body;
  std::vector<std::string> ids = xpathValues(doc, "//h:span[@class='id']");
  ASSERT_GE(ids.size(), 1u);
  EXPECT_EQ(ids[0], "s1");
  EXPECT_EQ(xpathValues(doc, "//h:span[@class='summary']")[0], "first <one>");
  // Each hit contributes two list items, so the number of items is tied to the number of ids
  // without fixing how many hits there are.
  EXPECT_EQ(xpathValues(doc, "//h:li").size(), 2 * ids.size());
  EXPECT_EQ(xpathValues(doc, "//h:span[@class='status']"), std::vector<std::string>{"OK"});
  // The shape has a single digit before the point, so a search of ten seconds or more would fail
  // here.
  EXPECT_TRUE(matchesShape(xpathValues(doc, "//h:span[@class='time']")[0], "#.##"));
  xmlFreeDoc(doc);

  std::string octet = "Content-Type: application/octet-stream\r\n";
  HttpAnswer raw = rawRequest(port(), makeRequest("POST", "/search?alt=atom", port(), octet, &jpeg));
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("content-type"), "application/atom+xml ; charset=\"UTF-8\"");
  EXPECT_NE(raw.body.find("<span class=\"id\">s1</span>"), std::string::npos);

  std::string empty;
  // An empty raw body is an unsupported image, not a malformed request. The error comes as the
  // HTML page although the query asks for the atom form, so a client has to look at the status
  // before it parses the body as a feed.
  HttpAnswer none = rawRequest(port(), makeRequest("POST", "/search?alt=ATOM", port(), octet, &empty));
  EXPECT_EQ(none.status, 415);
  EXPECT_EQ(none.header("content-type"), "text/html");
  EXPECT_NE(none.body.find("Unsupported image type."), std::string::npos);

  std::string text = "hello";
  // A body that is neither a form nor a raw byte stream is refused by its declared type, before
  // the question of an image arises: the text is "VIMO Bad request" and not the message about
  // image types.
  HttpAnswer bad = rawRequest(port(), makeRequest("POST", "/search", port(), "Content-Type: text/plain\r\n", &text));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("VIMO Bad request"), std::string::npos);
  // A part named "fname" without a file name is an ordinary text field and not an upload, and the
  // real image sits under a name the route does not read. The form therefore counts as having no
  // data.
  HttpAnswer noData = postForm(port(), "/search", {{"fname", "text only", ""}, {"image", jpeg, "a.jpg"}});
  EXPECT_EQ(noData.status, 400);
  EXPECT_NE(noData.body.find("Vimo: no data."), std::string::npos);

  // By id and by sub-id.
  struct Case {
    std::string query;
    int status;
    std::string marker;
  };
  // "s%31" decodes to "s1". When both are given, the id is used and the sub-id ignored. The sub-id
  // matches part of an id, so an empty one matches each entry, and "s2" is listed too. An empty id
  // or address is told apart from a missing one by its message, though both are 416. The last row
  // has an empty pair and a key without a value, which are passed over.
  const std::vector<Case> cases = {
      {"id=s1", 200, "FOUND"},
      {"id=s%31", 200, "first &lt;one&gt;"},
      {"id=", 416, "Empty entry id given"},
      {"id=zz", 404, "NOT FOUND"},
      {"id=s1&subid=s", 200, "VIMO: search by id"},
      {"subid=s", 200, "<li>s1</li>"},
      {"subid=", 200, "<li>s2</li>"},
      {"uri=", 416, "Empty parameter (URL)."},
      {"", 416, "Missing one or several parameters."},
      {"other=1&&x", 416, "Missing one or several parameters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer a = get(port(), "/search?" + c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.marker), std::string::npos) << a.body.substr(0, 1200);
    EXPECT_TRUE(wellFormed(a.body));
  }
}

// A client-named image address: fetched without the credential, without
// redirects, never from a local file.
TEST_F(HttpServiceTest, SearchByAddress) {
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  imageHost->seed("/img/scene1.jpg", fixture("scene1.jpg"), "image/jpeg");
  HttpAnswer found = get(port(), "/search?uri=" + imageHost->url("/img/scene1.jpg") + "&geomfilter=false");
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find("<span class=\"id\">s1</span>"), std::string::npos);
  // The journal shows what the instance really sent: exactly one request, without the credential,
  // even though the settings hold one for the other server.
  auto journal = imageHost->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_FALSE(journal[0].hasHeader("authorization"));

  // The redirect points to an image that exists and can be fetched, so a 500 for this address can
  // only come from not following it.
  imageHost->setSwitch("/img/moved.jpg", {"GET", 302, "", "", imageHost->url("/img/scene1.jpg")});
  dataServer->seed("/img/scene1.jpg", fixture("scene1.jpg"), "image/jpeg");
  const std::vector<std::string> refused = {
      imageHost->url("/img/moved.jpg"), imageHost->url("/img/missing.jpg"), "file:///etc/passwd",
      VIMO_SOURCE_DIR "/tests/core/fixtures/engine/scene1.jpg", "ftp://127.0.0.1/x.jpg",
      dataServer->url("/img/scene1.jpg"),  // needs the credential, which a client never gets
  };
  for (const std::string& uri : refused) {
    // The refused addresses give the same status and the same message, so the answer does not
    // reveal whether a local file exists, a server refused the fetch or a scheme is not accepted.
    HttpAnswer a = get(port(), "/search?uri=" + uri);
    EXPECT_EQ(a.status, 500) << uri;
    EXPECT_NE(a.body.find("Error while getting data."), std::string::npos) << uri;
  }
  for (const auto& r : dataServer->journal()) EXPECT_FALSE(r.hasHeader("authorization")) << r.path;
}

TEST_F(HttpServiceTest, DeleteAnswers) {
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  // Entries added without a summary, or with an empty one.
  ASSERT_EQ(postForm(port(), "/add", {{"id", "bare", ""}, {"fname", fixture("scene2.jpg"), "a.jpg"}}).status, 200);
  ASSERT_EQ(add("blank", "", fixture("scene3.jpg")).status, 200);
  // A search by id finds them too, by the id and not by what the summary holds.
  for (const char* id : {"bare", "blank"}) {
    HttpAnswer found = get(port(), std::string("/search?id=") + id);
    EXPECT_EQ(found.status, 200) << id;
    EXPECT_NE(found.body.find(">FOUND<"), std::string::npos) << found.body;
  }
  struct Case {
    std::vector<FormField> fields;
    int status;
    std::string marker;
  };
  // The rows depend on their order. The first form repeats the field: the unknown "zz" is followed
  // by "s1", and it is "s1" that gets deleted, as the 404 of the second row confirms. "bare" is
  // likewise found once and then gone. An empty id and a missing one are both 416.
  const std::vector<Case> cases = {
      {{{"id", "zz", ""}, {"id", "s1", ""}}, 200, "The entry has been successfully removed from the index."},
      {{{"id", "s1", ""}}, 404, "Cannot find the specified entry id."},
      {{{"id", "bare", ""}}, 200, "The entry has been successfully removed from the index."},
      {{{"id", "bare", ""}}, 404, "Cannot find the specified entry id."},
      {{{"id", "blank", ""}}, 200, "The entry has been successfully removed from the index."},
      {{{"id", "", ""}}, 416, "Empty entry id provided."},
      {{}, 416, "416: REQUESTED RANGE NOT SATISFIABLE"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = postForm(port(), "/delete", c.fields);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.marker), std::string::npos) << a.body;
  }
  std::string body = "id=s1";
  HttpAnswer encoded = rawRequest(
      port(), makeRequest("POST", "/delete", port(), "Content-Type: application/x-www-form-urlencoded\r\n", &body));
  // A url-encoded body is refused although it names an entry in plain text, because the route
  // reads multipart forms only. The status differs from the 416 given for a multipart form without
  // an id.
  EXPECT_EQ(encoded.status, 500);
  EXPECT_NE(encoded.body.find("VIMO server error !"), std::string::npos);
  EXPECT_EQ(get(port(), "/search?id=s1").status, 404);

  // The delimiter is everything after the first "=" of the content type: a
  // further parameter or quotes around the boundary find no parts.
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  // The body is built once with the correct boundary and sent under altered headers. With ";
  // charset=utf-8" appended, the delimiter looked for includes that text, never occurs in the
  // body, and no part is found; the request then looks like one without an id, hence 416.
  std::string form = vimo4_test::multipartBody({{"id", "s1", ""}});
  for (const std::string& type : {"boundary=" + vimo4_test::testBoundary() + "; charset=utf-8",
                                  "boundary=\"" + vimo4_test::testBoundary() + "\""}) {
    HttpAnswer a = rawRequest(
        port(), makeRequest("POST", "/delete", port(), "Content-Type: multipart/form-data; " + type + "\r\n", &form));
    EXPECT_EQ(a.status, 416) << type;
  }
  // Without a length the body is not read.
  HttpAnswer unsized = rawRequest(port(), "POST /delete HTTP/1.0\r\n" + vimo4_test::multipartHeader() + "\r\n" + form);
  EXPECT_EQ(unsized.status, 416);
  EXPECT_EQ(instance->size(), 1);
}

// Many clients at once, more than the engine's mailboxes hold: every request
// gets its answer, adds and deletes of distinct ids all land.
TEST_F(HttpServiceTest, ConcurrentClients) {
  const std::string jpeg = fixture("scene1.jpg");
  ASSERT_EQ(add("base", "base entry", jpeg).status, 200);
  const int clients = 160;
  // Sized before the threads start, so the elements never move, and each thread writes only its
  // own element. That makes a lock unnecessary; the join below has to come before the values are
  // read.
  std::vector<int> failures(clients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([c, &failures, &jpeg] {
      std::string id = "c" + std::to_string(c);
      auto expect = [&](bool ok) { failures[c] += ok ? 0 : 1; };
      // The 160 clients split into four groups of 40: search by id, list, add followed by delete,
      // and search by image. The third group changes the index while the others read it, and each
      // of its clients uses an id of its own, so the order in which they run does not matter.
      switch (c % 4) {
        case 0:
          expect(get(port(), "/search?id=base").status == 200);
          break;
        case 1:
          expect(get(port(), "/list").status == 200);
          break;
        case 2:
          expect(add(id, "concurrent", jpeg).status == 200);
          expect(postForm(port(), "/delete", {{"id", id, ""}}).status == 200);
          break;
        default:
          expect(postForm(port(), "/search?geomfilter=0", {{"fname", jpeg, "q.jpg"}}).body.find(
                     "<span class=\"id\">base</span>") != std::string::npos);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < clients; ++c) EXPECT_EQ(failures[c], 0) << "client " << c;
  // The 40 added entries have each been deleted by their own client, which leaves "base" alone.
  EXPECT_EQ(instance->size(), 1);
}

// Browsers acting for a page of another site or origin (another port of the
// same machine included) are refused on the routes that change the
// instance; scripts (no such headers) and the instance's own pages pass.
TEST_F(HttpServiceTest, CrossSiteRequestsAreRefused) {
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  std::string self = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
  struct Case {
    std::string method, path, headers;
    int status;
  };
  // For the routes that change something, a browser request passes when it declares itself
  // same-origin and its Origin matches in scheme, host and port: the https row differs by its
  // scheme alone and is refused. An Origin without Sec-Fetch-Site is refused even when it is the
  // instance's own. Reading routes ignore both headers. The accepted "/clear" has to stay last,
  // because each refused row expects the entry to be still there.
  const std::vector<Case> cases = {
      {"POST", "/clear", "Origin: http://evil.example\r\n", 403},
      {"POST", "/clear", "Origin: http://127.0.0.1:1\r\n", 403},
      {"POST", "/clear", "Origin: null\r\n", 403},
      {"POST", "/delete", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/add", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/config", "Origin: http://evil.example\r\n", 403},
      {"POST", "/save", "Origin: http://evil.example\r\n", 403},
      {"POST", "/saveLocal", "Origin: http://evil.example\r\n", 403},
      {"POST", "/reload", "Origin: http://evil.example\r\n", 403},
      {"GET", "/stop", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/stop", "Origin: http://evil.example\r\n", 403},
      {"GET", "/stop", "Sec-Fetch-Site: same-site\r\n", 403},
      {"POST", "/delete", "Sec-Fetch-Site: same-site\r\n" + self, 403},
      {"POST", "/delete", self, 403},  // an origin without Sec-Fetch-Site
      {"POST", "/delete", "Sec-Fetch-Site: same-origin\r\nOrigin: https://127.0.0.1:" + std::to_string(port()) + "\r\n",
       403},
      {"GET", "/list", "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", 200},
      {"GET", "/search?id=s1", "Sec-Fetch-Site: cross-site\r\n", 200},
      {"POST", "/clear", "Sec-Fetch-Site: same-origin\r\n" + self, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.headers);
    std::string body = vimo4_test::multipartBody({});
    // GET rows carry the multipart header too but no body. They are judged on their origin headers
    // alone, as "/stop" and the reading routes take no form.
    HttpAnswer a = rawRequest(port(), makeRequest(c.method, c.path, port(), vimo4_test::multipartHeader() + c.headers,
                                                  c.method == "POST" ? &body : nullptr));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.statusLine, "HTTP/1.0 403 Forbidden");
      EXPECT_EQ(instance->size(), 1);
    }
  }
  EXPECT_EQ(instance->size(), 0);  // the same-origin clear
  EXPECT_EQ(get(port(), "/test").status, 200);

  // A page under a name pointed at this machine (DNS rebinding) is "same
  // origin" for the browser: its Host header names no address of the
  // instance. Scripts may still use any name.
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  // Makes vimo.example one of the instance's own names. The port 8080 written here plays no part
  // in the comparison: the row below succeeds with the port the instance really listens on.
  ASSERT_TRUE(instance->config->setParam("global_server_addr", "http://vimo.example:8080/"));
  // Has to match the Host line that makeRequest writes byte for byte, because the requests below
  // are changed by finding and replacing it. If it were not found, replace would throw
  // std::out_of_range.
  const std::string hostLine = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  struct HostCase {
    std::string host, headers;
    int status;
  };
  const std::vector<HostCase> hosts = {
      {"evil.example", "Origin: http://evil.example\r\n", 403},
      {"evil.example:" + std::to_string(port()), "Origin: http://evil.example:" + std::to_string(port()) + "\r\n", 403},
      {"evil.example", "Sec-Fetch-Site: same-origin\r\n", 403},
      {"evil.example", "", 200},  // no browser headers: a script
      {"localhost:" + std::to_string(port()),
       "Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:" + std::to_string(port()) + "\r\n", 200},
      {"[::1]:" + std::to_string(port()),
       "Sec-Fetch-Site: same-origin\r\nOrigin: http://[::1]:" + std::to_string(port()) + "\r\n", 200},
      {"vimo.example:" + std::to_string(port()),
       "Sec-Fetch-Site: same-origin\r\nOrigin: http://vimo.example:" + std::to_string(port()) + "\r\n", 200},
  };
  for (const HostCase& c : hosts) {
    SCOPED_TRACE(c.host + " " + c.headers);
    // The id does not exist, so a request that is let through changes nothing.
    std::string body = vimo4_test::multipartBody({{"id", "nothing", ""}});
    std::string request = makeRequest("POST", "/delete", port(), vimo4_test::multipartHeader() + c.headers, &body);
    request.replace(request.find(hostLine), hostLine.size(), "Host: " + c.host + "\r\n");
    HttpAnswer a = rawRequest(port(), request);
    // In the table 200 stands for "let through". Such a request reaches the delete route and gets
    // 404 for its unknown id, while a refused one gets 403 before any id is looked up.
    EXPECT_EQ(a.status, c.status == 200 ? 404 : 403) << a.body.substr(0, 300);
  }
  std::string stop = makeRequest("GET", "/stop", port(), "Origin: http://evil.example\r\n");
  stop.replace(stop.find(hostLine), hostLine.size(), "Host: evil.example\r\n");
  EXPECT_EQ(rawRequest(port(), stop).status, 403);
  EXPECT_EQ(instance->size(), 1);
  // Puts a neutral address back, since the instance is shared and SetUp does not reset this
  // parameter.
  ASSERT_TRUE(instance->config->setParam("global_server_addr", "http://localhost"));
  EXPECT_EQ(get(port(), "/test").status, 200);
}

// A form of more than 256 parts is refused whole: nothing of it is done.
TEST_F(HttpServiceTest, FormsOfTooManyParts) {
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  for (int parts : {256, 257, 100000}) {
    SCOPED_TRACE(parts);
    // The padding comes first and the id is the very last part. With 256 parts the deletion shows
    // that the last permitted part is still read; with 257 the id is one part past the limit. The
    // large count checks that the refusal does not depend on being just above the limit.
    std::vector<FormField> fields(static_cast<size_t>(parts - 1), FormField{"pad", "", ""});
    fields.push_back({"id", "s1", ""});
    HttpAnswer a = postForm(port(), "/delete", fields);
    if (parts <= 256) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(instance->size(), 0);
      // Puts back the entry that the accepted form deleted, so that the refused forms after it
      // still have something they could have removed.
      ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.statusLine, "HTTP/1.0 400 Status 400");
      EXPECT_NE(a.body.find("Too many parts in the form."), std::string::npos);
      EXPECT_EQ(instance->size(), 1);
    }
  }
}

// Images the engine cannot decode are answered with the error page and the
// status that says why, on "/search" and "/add" alike.
TEST_F(HttpServiceTest, RefusedImagesSayWhy) {
  vimo4_test::ScratchDir dir;
  int status = 0;
  // A script writes the unusual JPEG files into the scratch directory. Its exit status is checked
  // at once, because the reader below gives an empty string for a file that was never written.
  vimo4_test::run_command(vimo4_test::oracle("hostile_jpegs.py") + " " + dir.path(), &status);
  ASSERT_EQ(status, 0);
  auto file = [&dir](const char* name) {
    std::ifstream in(dir.file(std::string(name) + ".jpg"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string jpeg = fixture("scene1.jpg");
  std::string huge = jpeg;  // the frame header claims 8001 x 5000 pixels
  // Looks for the frame header of a baseline (FF C0) or progressive (FF C2) JPEG, starting after
  // the two bytes of the start marker. The upper bound keeps the four replaced bytes, up to i + 8,
  // inside the data.
  for (size_t i = 2; i + 9 < huge.size(); i++)
    if (huge[i] == '\xff' && (huge[i + 1] == '\xc0' || huge[i + 1] == '\xc2')) {
      // After the marker come two bytes of length and one of precision, so height and width stand
      // at offsets 5 and 7. 0x1388 is 5000 and 0x1F41 is 8001, which makes 40,005,000 pixels, just
      // above 40 million. The explicit length makes the string hold exactly these four bytes.
      huge.replace(i + 5, 4, std::string("\x13\x88\x1f\x41", 4));
      break;
    }
  struct Case {
    const char* what;
    std::string image;
    int status;
    const char* message;
  };
  // The lengths given to std::string keep the zero bytes inside the signatures. Two different
  // limits lead to 413: the pixel count itself, and the amount of data for it. At one byte per
  // 1000 pixels, 40 million pixels need 40,000 bytes, far more than the 159 or 125 those files
  // have. Damaged data stays a 400.
  const std::vector<Case> cases = {
      {"tiff", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0'), 415, "Unsupported image type."},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'), 415, "Unsupported image type."},
      {"over 40 million pixels", huge, 413, "Image too large"},
      {"truncated", jpeg.substr(0, jpeg.size() / 2), 400, "Damaged image data."},
      {"40 million pixels in 159 bytes", file("tiny_huge"), 413, "byte of data per 1000 pixels"},
      {"40 million pixels in 125 arithmetic-coded bytes", file("arith_huge"), 413, "byte of data per 1000 pixels"},
      {"scan repeated 300 times", file("scans_300"), 400, "Damaged image data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer search = postForm(port(), "/search", {{"fname", c.image, "q.jpg"}});
    HttpAnswer added = add("refused", "never", c.image);
    // Both routes have to give the same verdict on the same image. "No result found" must not
    // appear, since an image that could not be read would otherwise look like a search that ran
    // and matched nothing.
    for (const HttpAnswer* a : {&search, &added}) {
      EXPECT_EQ(a->status, c.status);
      EXPECT_NE(a->body.find("FAILED</span>"), std::string::npos) << a->body.substr(0, 600);
      EXPECT_NE(a->body.find(c.message), std::string::npos) << a->body.substr(0, 600);
      EXPECT_EQ(a->body.find("No result found"), std::string::npos);
      EXPECT_TRUE(wellFormed(a->body));
    }
  }
  std::string octet = "Content-Type: application/octet-stream\r\n";
  std::string empty;
  EXPECT_EQ(rawRequest(port(), makeRequest("POST", "/search", port(), octet, &empty)).status, 415);
  EXPECT_EQ(instance->size(), 0);
  // The service goes on.
  EXPECT_EQ(postForm(port(), "/search", {{"fname", jpeg, "q.jpg"}}).status, 200);
}

// An image address that leads back to the instance itself is never fetched,
// whatever name or address of this machine it uses.
TEST_F(HttpServiceTest, SearchByAddressNeverCallsTheInstance) {
  const std::string p = std::to_string(port());
  // The addresses reach the same listening port by different spellings: the usual loopback
  // address, its name, another address of the 127 block, the unspecified address and the
  // IPv4-mapped IPv6 form. A comparison of host texts would miss most of them.
  for (const std::string& uri : {"http://127.0.0.1:" + p + "/stop", "http://localhost:" + p + "/stop",
                                 "http://127.0.0.2:" + p + "/stop", "http://0.0.0.0:" + p + "/stop",
                                 "http://[::ffff:127.0.0.1]:" + p + "/stop"}) {
    SCOPED_TRACE(uri);
    HttpAnswer a = get(port(), "/search?uri=" + uri);
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("Error while getting data."), std::string::npos);
  }
  // The refused addresses pointed at "/stop", so a single fetch that had gone through would have
  // ended the instance. An answer here shows that none did.
  EXPECT_EQ(get(port(), "/test").status, 200);
}

// Bodies over 32 MiB are refused with 413 and the instance goes on; a
// chunked body is read whole.
TEST_F(HttpServiceTest, RequestBodies) {
  const long long limit = vimo4::kMaxRequestBody;
  // The lengths are one byte over the limit, 2^32 + 1 (which would read as 1 if cut to 32 bits)
  // and 2^63 - 1, the largest signed 64-bit value. Only 1000 bytes follow, so the refusal has to
  // come from the declared length and not from counting what arrives.
  for (const std::string& length : {std::to_string(limit + 1), std::string("4294967297"),
                                    std::string("9223372036854775807")}) {
    for (const char* path : {"/search", "/add", "/delete", "/config"}) {
      std::string req = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\n" + vimo4_test::multipartHeader() +
                        "Content-Length: " + length + "\r\nConnection: close\r\n\r\n" + std::string(1000, 'x');
      HttpAnswer a = rawRequest(port(), req, 20);
      EXPECT_EQ(a.statusLine, "HTTP/1.0 413 Request Entity Too Large") << path << " " << length;
    }
  }
  const std::string octet = "Content-Type: application/octet-stream\r\n";
  // Sends the headers and no body at all, for the raw byte stream this time: the 413 must come
  // without waiting for the announced bytes.
  HttpAnswer raw = rawRequest(port(), "POST /search HTTP/1.1\r\nHost: x\r\n" + octet + "Content-Length: " +
                                          std::to_string(limit + 1) + "\r\nConnection: close\r\n\r\n", 20);
  EXPECT_EQ(raw.status, 413);

  // A whole body over the limit is read away and refused.
  std::string big(static_cast<size_t>(limit) + 1, 'x');
  HttpAnswer whole = rawRequest(port(), makeRequest("POST", "/search", port(), octet, &big), 60);
  EXPECT_EQ(whole.status, 413);

  // Chunked: a multipart add of about 100 KB in chunks of 1000 bytes.
  std::string jpeg = fixture("scene1.jpg");
  std::string body = vimo4_test::multipartBody({{"id", "chunked", ""}, {"summary", "c", ""}, {"fname", jpeg, "a.jpg"}});
  std::string chunked;
  // Each chunk is its size in hexadecimal, a line end, the data and another line end: 1000 bytes
  // are announced as "3e8". The last piece is shorter, and the chunk of size 0 added after the
  // loop ends the body.
  for (size_t at = 0; at < body.size(); at += 1000) {
    size_t n = std::min<size_t>(1000, body.size() - at);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  HttpAnswer added = rawRequest(port(), "POST /add HTTP/1.1\r\nHost: x\r\n" + vimo4_test::multipartHeader() +
                                            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked);
  EXPECT_EQ(added.status, 200) << added.body.substr(0, 500);
  EXPECT_EQ(instance->size(), 1);

  // A chunked body that passes the limit.
  std::string piece = std::string("100000\r\n") + std::string(0x100000, 'y') + "\r\n";
  std::string overflow;
  // Each piece is one chunk of 0x100000 bytes, 1 MiB, so 33 of them pass the 32 MiB limit. No
  // length is announced beforehand, and the excess shows only while the body is being read.
  for (int i = 0; i < 33; ++i) overflow += piece;
  overflow += "0\r\n\r\n";
  HttpAnswer tooLong = rawRequest(port(), "POST /search HTTP/1.1\r\nHost: x\r\n" + octet +
                                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + overflow,
                                  60);
  // A build slowed by a sanitizer may not read 33 MiB within the body's
  // 10 s: the body is then cut short (400) before it passes the limit.
  if (vimo4_test::timeScale() > 1 && tooLong.status == 400)
    EXPECT_NE(tooLong.body.find("Damaged image data."), std::string::npos);
  else
    EXPECT_EQ(tooLong.status, 413);
  EXPECT_EQ(get(port(), "/test").status, 200);
}

TEST_F(HttpServiceTest, SaveAndReload) {
  // An empty index address makes the first save choose a new name below the collection address set
  // on the next line. The second save then finds the address filled in and reuses it.
  ASSERT_TRUE(instance->config->setParam("rsc_ivf_uri", ""));
  ASSERT_TRUE(instance->config->setParam("rsc_ressource_name_ivf_uri", dataServer->url("/ivf")));
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  ASSERT_EQ(add("s2", "second", fixture("scene2.jpg")).status, 200);

  instance->setPrefix("/x");
  HttpAnswer saved = rawRequest(port(), makeRequest("POST", "/x/save", port()));
  EXPECT_EQ(saved.status, 301) << saved.body;
  EXPECT_EQ(saved.header("location"), "/x");
  std::string address;
  instance->config->getParam("rsc_ivf_uri", address);
  const std::string collection = dataServer->url("/ivf/");
  ASSERT_EQ(address.compare(0, collection.size(), collection), 0) << address;
  const std::string name = address.substr(collection.size());
  ASSERT_TRUE(matchesShape(name, std::string(36, 'x'))) << address;
  auto journal = dataServer->journal();
  // The order of the two requests matters: the index is stored first and the configuration
  // document that names it second, so the document does not point to an index that has yet to be
  // uploaded. A failure of the first PUT leaves the old document in place.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "PUT");
  EXPECT_EQ(journal[0].path, "/ivf/" + name);
  EXPECT_TRUE(journal[0].chunked);
  EXPECT_EQ(journal[1].method, "PUT");
  EXPECT_EQ(journal[1].path, "/conf/demo.xml");
  std::string document;
  ASSERT_TRUE(dataServer->stored("/conf/demo.xml", document));
  EXPECT_NE(document.find(address), std::string::npos);

  // A second save reuses the address.
  dataServer->clearJournal();
  EXPECT_EQ(rawRequest(port(), makeRequest("POST", "/x/save", port())).status, 301);
  EXPECT_EQ(dataServer->journal()[0].path, "/ivf/" + name);

  // Reload brings back the saved configuration (a value changed in memory
  // goes) and the saved index, onto which the changes logged since the save
  // are replayed.
  ASSERT_EQ(add("s3", "third", fixture("scene3.jpg"), "/x").status, 200);
  // Changed in memory and never saved: the reload has to bring back 10, the value in the stored
  // document.
  ASSERT_TRUE(instance->config->setParam("kernel_shortlist_size", static_cast<int32_t>(7)));
  HttpAnswer reloaded = rawRequest(port(), makeRequest("POST", "/x/reload", port()));
  EXPECT_EQ(reloaded.status, 301) << reloaded.body;
  EXPECT_EQ(instance->size(), 3);
  EXPECT_EQ(get(port(), "/x/search?id=s3").status, 200);
  int32_t shortlist = 0;
  instance->config->getParam("kernel_shortlist_size", shortlist);
  EXPECT_EQ(shortlist, 10);
  EXPECT_EQ(get(port(), "/x/search?id=s2").status, 200);

  // Failures answer an error page and change nothing; the commit log stays
  // until a save is confirmed.
  const std::string commitLog = instance->dir.file("instance/ivfCommitlog.txt");
  struct stat st;
  ASSERT_EQ(add("s4", "fourth", fixture("scene4.jpg"), "/x").status, 200);
  ASSERT_EQ(stat(commitLog.c_str(), &st), 0);
  // Makes the data server refuse the index upload. The commit log has to survive this, since it
  // then holds the only lasting record of "s4"; it goes with the next save that succeeds.
  dataServer->setSwitch("/ivf/" + name, {"PUT", 500, "", "", ""});
  HttpAnswer failedSave = rawRequest(port(), makeRequest("POST", "/x/save", port()));
  EXPECT_EQ(failedSave.status, 500);
  EXPECT_NE(failedSave.body.find("VIMO server error !"), std::string::npos);
  EXPECT_EQ(stat(commitLog.c_str(), &st), 0);
  dataServer->clearSwitches();
  EXPECT_EQ(rawRequest(port(), makeRequest("POST", "/x/save", port())).status, 301);
  EXPECT_NE(stat(commitLog.c_str(), &st), 0);
  // The stored index holds four entries at this point. Clearing and adding two makes the index in
  // memory differ from it in size, so a count of 2 after the failed reloads shows that the running
  // index was left alone.
  EXPECT_EQ(rawRequest(port(), makeRequest("POST", "/x/clear", port())).status, 200);
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg"), "/x").status, 200);
  ASSERT_EQ(add("s2", "second", fixture("scene2.jpg"), "/x").status, 200);
  dataServer->setSwitch("/ivf/" + name, {"GET", 404, "", "", ""});
  HttpAnswer failedReload = rawRequest(port(), makeRequest("POST", "/x/reload", port()));
  EXPECT_EQ(failedReload.status, 500);
  EXPECT_EQ(instance->size(), 2);
  dataServer->setSwitch("/conf/demo.xml", {"GET", 404, "", "", ""});
  EXPECT_EQ(rawRequest(port(), makeRequest("POST", "/x/reload", port())).status, 500);
  EXPECT_EQ(instance->size(), 2);
}

TEST_F(HttpServiceTest, SaveLocally) {
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  std::string path;
  instance->config->getParam("global_local_ivf_copy", path);
  // With no umask in force, the file's permissions are the ones the saving code asks for. A usual
  // umask could hide a mode that is too open. The umask belongs to the whole process, and the
  // server runs in it, so the old value returns as soon as the answer has arrived.
  mode_t old = umask(0);
  HttpAnswer saved = rawRequest(port(), makeRequest("POST", "/saveLocal", port()));
  umask(old);
  EXPECT_EQ(saved.status, 301);
  EXPECT_EQ(saved.header("location"), "/");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
  // No ".tmp" neighbour of the copy may remain once the save has been answered.
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);

  // The directory does not exist, and the save must fail without creating it: a mistyped path
  // should show as an error and not as a new directory tree.
  ASSERT_TRUE(instance->config->setParam("global_local_ivf_copy", instance->dir.path() + "/missing/dir/index.bin"));
  HttpAnswer failed = rawRequest(port(), makeRequest("POST", "/saveLocal", port()));
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(stat((instance->dir.path() + "/missing").c_str(), &st), 0);
  // An empty path means that no local copy is configured, which is answered with 501, unlike the
  // 500 of a path that cannot be written. The real path is put back at the end because the
  // instance is shared.
  ASSERT_TRUE(instance->config->setParam("global_local_ivf_copy", ""));
  HttpAnswer none = rawRequest(port(), makeRequest("POST", "/saveLocal", port()));
  EXPECT_EQ(none.status, 501);
  EXPECT_NE(none.body.find("VIMO server error !"), std::string::npos);
  ASSERT_TRUE(instance->config->setParam("global_local_ivf_copy", path));
}

TEST_F(HttpServiceTest, ConfigAndClear) {
  const std::string sheet = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'/>";
  dataServer->seed("/xsl/result.xsl", sheet, "text/xml");
  imageHost->seed("/xsl/result.xsl", sheet, "text/xml");
  imageHost->seed("/xsl/notxsl.xml", "<page><p>no stylesheet</p></page>", "text/xml");
  HttpAnswer ok = postForm(port(), "/config", {{"shortlist_size", "20", ""}, {"xslt_uri", imageHost->url("/xsl/result.xsl"), ""}});
  EXPECT_EQ(ok.status, 301);
  EXPECT_EQ(ok.header("location"), "/");
  int32_t shortlist = 0;
  instance->config->getParam("kernel_shortlist_size", shortlist);
  EXPECT_EQ(shortlist, 20);
  std::string xslt;
  EXPECT_TRUE(instance->config->getXsltContent(xslt));
  EXPECT_EQ(xslt, sheet);
  // The client-named stylesheet is fetched without the credential: one on
  // the data server is refused there, and so is the request, whole. So is a
  // text that is no stylesheet.
  for (const std::string& refused : {dataServer->url("/xsl/result.xsl"), imageHost->url("/xsl/notxsl.xml")}) {
    SCOPED_TRACE(refused);
    // Each form pairs an unacceptable stylesheet with two values that would be fine alone. Neither
    // may be stored: the checks below still find 20, the earlier stylesheet address and an empty
    // log address, so the form is applied whole or not at all.
    HttpAnswer bad = postForm(port(), "/config",
                              {{"shortlist_size", "30", ""}, {"xslt_uri", refused, ""}, {"log_request_uri", "http://x/", ""}});
    EXPECT_EQ(bad.status, 500);
    EXPECT_NE(bad.body.find("Vimo server error !"), std::string::npos);
    instance->config->getParam("kernel_shortlist_size", shortlist);
    EXPECT_EQ(shortlist, 20);
    std::string address;
    instance->config->getParam("rsc_ressource_name_xslt_uri", address);
    EXPECT_EQ(address, imageHost->url("/xsl/result.xsl"));
    instance->config->getParam("rsc_ressource_name_log_request_uri", address);
    EXPECT_EQ(address, "");
    EXPECT_TRUE(instance->config->getXsltContent(xslt));
  }
  for (const auto& r : dataServer->journal()) EXPECT_FALSE(r.hasHeader("authorization")) << r.path;

  EXPECT_EQ(postForm(port(), "/config", {{"shortlist_size", "0", ""}}).status, 500);
  // A number past the int range (stored as 1 by strtol alone) or not one
  // number: refused, with a line that names the key on the error page.
  for (const char* bad : {"1e30", "99999999999", "12abc"}) {
    SCOPED_TRACE(bad);
    HttpAnswer refused = postForm(port(), "/config", {{"shortlist_size", bad, ""}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("Vimo server error !"), std::string::npos);
    EXPECT_NE(refused.body.find("<p class='detail'>kernel_shortlist_size (form field shortlist_size) refuses the "
                                "value: it is"),
              std::string::npos)
        << refused.body;
    instance->config->getParam("kernel_shortlist_size", shortlist);
    EXPECT_EQ(shortlist, 20);
  }
  HttpAnswer missing = postForm(port(), "/config", {{"xslt_uri", "x", ""}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.body.find("Vimo server error !"), std::string::npos);
  std::string body = "shortlist_size=5";
  EXPECT_EQ(rawRequest(port(), makeRequest("POST", "/config", port(),
                                           "Content-Type: application/x-www-form-urlencoded\r\n", &body))
                .status,
            500);
  // Besides restoring the shortlist size, this form has no stylesheet field, and that removes the
  // stylesheet set earlier: the content is no longer available on the next line.
  EXPECT_EQ(postForm(port(), "/config", {{"shortlist_size", "10", ""}}).status, 301);
  EXPECT_FALSE(instance->config->getXsltContent(xslt));

  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  instance->setPrefix("/vimo");
  HttpAnswer cleared = postForm(port(), "/vimo/clear", {});
  EXPECT_EQ(cleared.status, 200);
  EXPECT_NE(cleared.body.find("The database has been successfully cleared."), std::string::npos);
  EXPECT_NE(cleared.body.find("href=\"/vimo/list\""), std::string::npos);
  EXPECT_EQ(instance->size(), 0);
}

// The result stylesheet: parameters reach it as literal texts, and it can
// neither read files nor fetch anything.
TEST_F(HttpServiceTest, ResultStylesheet) {
  ASSERT_EQ(add("s1", "first", fixture("scene1.jpg")).status, 200);
  // Writes each parameter into an element of its own, along with the first hit's id, so that the
  // answer shows exactly what text the stylesheet received and that it ran on the result page.
  const std::string style =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
      " xmlns:h='http://www.w3.org/1999/xhtml'>"
      "<xsl:param name='layer_filter'/><xsl:param name='lang_filter'/>"
      "<xsl:template match='/'><r><l><xsl:value-of select='$layer_filter'/></l>"
      "<g><xsl:value-of select='$lang_filter'/></g><i><xsl:value-of select=\"//h:span[@class='id']\"/></i></r>"
      "</xsl:template></xsl:stylesheet>";
  const std::string reading =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:template match='/'><r><xsl:copy-of select=\"document('file:///etc/passwd')\"/></r></xsl:template>"
      "</xsl:stylesheet>";
  // Stores the stylesheet on the data server and points the configuration at it, so it is fetched
  // with the service's own credential, unlike an address sent by a client. The ASSERT inside
  // returns from the lambda only.
  auto configure = [](const std::string& path, const std::string& text) {
    dataServer->seed(path, text, "text/xml");
    ASSERT_TRUE(instance->config->setParam("rsc_ressource_name_xslt_uri", dataServer->url(path)));
  };
  std::string jpeg = fixture("scene1.jpg");
  configure("/xsl/params.xsl", style);
  // Evaluated as an XPath expression between quotes, the second value would close the string and
  // select nodes of the page. The answer has to hold it character for character, and with its %20
  // still encoded: the values are passed on as they stand in the query.
  std::string q = "/search?geomfilter=0&layer_filter=a%20b&lang_filter=')]%20|%20//*[('";
  HttpAnswer a = postForm(port(), q, {{"fname", jpeg, "q.jpg"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<l>a%20b</l>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<g>')]%20|%20//*[('</g>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<i>s1</i>"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.compare(0, 5, "<?xml"), 0);
  // Without parameters in the query, the language is "en" and the layer is empty, which the XML
  // output writes as a closed empty element.
  HttpAnswer d = postForm(port(), "/search", {{"fname", jpeg, "q.jpg"}});
  EXPECT_NE(d.body.find("<g>en</g>"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("<l/>"), std::string::npos) << d.body;

  configure("/xsl/broken.xsl", "<xsl:stylesheet <broken");
  HttpAnswer broken = postForm(port(), "/search", {{"fname", jpeg, "q.jpg"}});
  EXPECT_EQ(broken.status, 500);
  // The error page must not repeat the text of the stylesheet, and it has to stay well-formed
  // itself.
  EXPECT_EQ(broken.body.find("<broken"), std::string::npos);
  EXPECT_TRUE(wellFormed(broken.body));

  configure("/xsl/reading.xsl", reading);
  HttpAnswer refused = postForm(port(), "/search", {{"fname", jpeg, "q.jpg"}});
  // Entries of the password file commonly begin with the account name and a colon, so "root:" in
  // the body would mean that the stylesheet had read it. The 500 shows that the attempt ends the
  // transformation and does not merely give an empty result.
  EXPECT_EQ(refused.body.find("root:"), std::string::npos);
  EXPECT_EQ(refused.status, 500) << refused.body;

  // Whatever output method the stylesheet declares, the result is written
  // as an XML document: declaration, empty elements closed.
  const std::string htmlMethod =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:output method='html'/>"
      "<xsl:template match='/'><html><body>a<br/>b</body></html></xsl:template></xsl:stylesheet>";
  const std::string htmlRoot =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:template match='/'><html><body>a<br/>b</body></html></xsl:template></xsl:stylesheet>";
  for (const auto& [path, text] : {std::make_pair("/xsl/html.xsl", htmlMethod), std::make_pair("/xsl/root.xsl", htmlRoot)}) {
    SCOPED_TRACE(path);
    configure(path, text);
    HttpAnswer h = postForm(port(), "/search", {{"fname", jpeg, "q.jpg"}});
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body.compare(0, 20, "<?xml version=\"1.0\" "), 0) << h.body;
    EXPECT_NE(h.body.find("<br/>"), std::string::npos) << h.body;
    EXPECT_TRUE(wellFormed(h.body)) << h.body;
  }

  // Stylesheets that would run for minutes stop at the transformation's
  // limits: deep recursion, and a doubling recursion within any depth.
  const std::string deep =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:template name='r'><xsl:param name='n'/><xsl:call-template name='r'>"
      "<xsl:with-param name='n' select='$n + 1'/></xsl:call-template></xsl:template>"
      "<xsl:template match='/'><r><xsl:call-template name='r'><xsl:with-param name='n' select='0'/>"
      "</xsl:call-template></r></xsl:template></xsl:stylesheet>";
  // Each call makes two more with n reduced by one. Starting at 40 the nesting stays near 41
  // levels, which a depth limit alone may allow, but the number of calls is about 2^41. A limit on
  // the amount of work has to end it, whereas the stylesheet above, which recurses without end,
  // runs into the depth.
  const std::string wide =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:template name='r'><xsl:param name='n'/><xsl:if test='$n &gt; 0'>"
      "<xsl:call-template name='r'><xsl:with-param name='n' select='$n - 1'/></xsl:call-template>"
      "<xsl:call-template name='r'><xsl:with-param name='n' select='$n - 1'/></xsl:call-template>"
      "</xsl:if></xsl:template>"
      "<xsl:template match='/'><r><xsl:call-template name='r'><xsl:with-param name='n' select='40'/>"
      "</xsl:call-template></r></xsl:template></xsl:stylesheet>";
  for (const auto& [path, text] : {std::make_pair("/xsl/deep.xsl", deep), std::make_pair("/xsl/wide.xsl", wide)}) {
    SCOPED_TRACE(path);
    configure(path, text);
    HttpAnswer r = postForm(port(), "/search", {{"fname", jpeg, "q.jpg"}});
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 400);
    EXPECT_TRUE(wellFormed(r.body));
  }

  // Removes the stylesheet from the shared instance, so that later searches give the plain result
  // page again.
  ASSERT_TRUE(instance->config->setParam("rsc_ressource_name_xslt_uri", ""));
}

// Where the server listens, for each form of the instance's address. Names
// other than loopback's own are answered by a resolver of the test's own;
// the names of loopback are never asked of it.
TEST(HttpListening, AddressForms) {
  const std::map<std::string, std::vector<std::string>> names = {
      {"vimo.example", {"192.0.2.10"}},
      {"mixed.example", {"127.0.0.1", "192.0.2.10"}},
      {"loop.example", {"127.0.1.1"}},
      {"loop6.example", {"::1"}},
      {"both.example", {"::1", "127.0.0.1"}},
      {"mapped.example", {"::ffff:127.0.0.1"}},
      {"zero.example", {"0.0.0.0"}},
      {"zero6.example", {"::"}},
      {"mappedzero.example", {"::ffff:0.0.0.0"}},
      {"zonedzero.example", {"::%1"}},
  };
  std::vector<std::string> asked;
  // Stands in for the system's resolver, so the results do not depend on the machine's network. A
  // name missing from the map gives an empty list, as one that does not resolve. Each name asked
  // for is recorded for the check after the table.
  vimo4::NameResolver resolver = [&](const std::string& name) {
    asked.push_back(name);
    auto found = names.find(name);
    return found == names.end() ? std::vector<std::string>() : found->second;
  };
  // A null "ports" means that the address has to be refused. Otherwise it is the server's port
  // setting: an address with the port, or the bare port "8080", which listens on every address. A
  // port written in the address itself is dropped in favour of the one passed in.
  struct Case {
    const char* address;
    const char* ports;
  };
  const Case cases[] = {
      // IPv4 literals, every form the system accepts, with blanks, scheme,
      // port and path.
      {"127.0.0.1", "127.0.0.1:8080"},
      {"127.0.0.1 ", "127.0.0.1:8080"},
      {" 127.0.0.1", "127.0.0.1:8080"},
      {"\t127.0.0.1\r\n", "127.0.0.1:8080"},
      {"http://127.0.0.1", "127.0.0.1:8080"},
      {"https://127.0.0.1", "127.0.0.1:8080"},
      {" HTTPS://127.0.0.1:443/vimo?x=1 ", "127.0.0.1:8080"},
      {"http://127.0.0.1:9000/", "127.0.0.1:8080"},
      {"127.0.0.1:9000", "127.0.0.1:8080"},
      {"127.1", "127.0.0.1:8080"},
      {"http://127.1/", "127.0.0.1:8080"},
      {"127.000.000.001", "127.0.0.1:8080"},
      {"0x7f.1", "127.0.0.1:8080"},
      {"2130706433", "127.0.0.1:8080"},
      {"017700000001", "127.0.0.1:8080"},
      {"127.0.0.2", "127.0.0.2:8080"},
      {"HTTP://10.1.2.3//", "10.1.2.3:8080"},
      // The names of loopback.
      {"localhost", "127.0.0.1:8080"},
      {"http://LocalHost:80/", "127.0.0.1:8080"},
      {"localhost.", "127.0.0.1:8080"},
      {" LOCALHOST. ", "127.0.0.1:8080"},
      {"vimo.localhost", "127.0.0.1:8080"},
      {"ip6-localhost", "[::1]:8080"},
      {"ip6-loopback", "[::1]:8080"},
      {"https://ip6-localhost:8080/", "[::1]:8080"},
      // IPv6 literals.
      {"::1", "[::1]:8080"},
      {"[::1]", "[::1]:8080"},
      {" [::1] ", "[::1]:8080"},
      {"http://[::1]:9000/", "[::1]:8080"},
      {"0:0:0:0:0:0:0:1", "[::1]:8080"},
      {"fe80::2", "[fe80::2]:8080"},
      {"::ffff:127.0.0.1", "127.0.0.1:8080"},
      {"[::ffff:7f00:1]", "127.0.0.1:8080"},
      // Names that resolve to loopback only.
      {"loop.example", "127.0.1.1:8080"},
      {"http://loop.example:8080/", "127.0.1.1:8080"},
      {"loop6.example", "[::1]:8080"},
      {"both.example", "127.0.0.1:8080"},
      {"mapped.example", "127.0.0.1:8080"},
      // Names, whatever they resolve to: their first IPv4 address, else
      // their first IPv6 one.
      {"vimo.example", "192.0.2.10:8080"},
      {"http://vimo.example:8080/", "192.0.2.10:8080"},
      {"mixed.example", "127.0.0.1:8080"},
      // Every address: only the empty address and the unspecified one
      // written as such.
      {"", "8080"},
      {"   ", "8080"},
      {"http://", "8080"},
      {"0.0.0.0", "8080"},
      {"::", "8080"},
      {"[::]", "8080"},
      {"http://0.0.0.0:8080/", "8080"},
      {" HTTP://[::]:80/x ", "8080"},
      {"http://u@0.0.0.0/", "8080"},
      // Other numbers that read as an IPv4 literal, near the unspecified one.
      {"0x7f000001", "127.0.0.1:8080"},
      {"0177.0.0.1", "127.0.0.1:8080"},
      {"http://0.0.0.0@127.0.0.1/", "127.0.0.1:8080"},
      // Neighbours of the forms above that still read as one address.
      {"localhost:", "127.0.0.1:8080"},
      {"[::1]:", "[::1]:8080"},
      {"1.2.3", "1.2.0.3:8080"},
      {"[fe80::1%25lo]", "[fe80::1%lo]:8080"},
      // Typos: none listens anywhere, least of all on every address.
      {"nowhere.example", nullptr},
      {"127.0.0.1.example", nullptr},
      {"127.0.0.1x", nullptr},
      {"999.1.1.1", nullptr},
      {"zero.example", nullptr},
      {"zero6.example", nullptr},
      {"mappedzero.example", nullptr},
      {"zonedzero.example", nullptr},
      // The unspecified address written otherwise than 0.0.0.0 or ::: the
      // system reads each as every address, the operator rarely means it.
      {"0", nullptr},
      {"00000", nullptr},
      {"0x0", nullptr},
      {"0.0", nullptr},
      {"000.000.000.000", nullptr},
      {"0.0.0.00", nullptr},
      {"http://0/", nullptr},
      {"http://0:8080/", nullptr},
      {"http://127.0.0.1@0/", nullptr},
      // "://" past a path or query is no scheme: the host is "0".
      {"0/x://0.0.0.0", nullptr},
      {"0?://[::]", nullptr},
      {"::ffff:0.0.0.0", nullptr},
      {"[::ffff:0.0.0.0]", nullptr},
      {"::ffff:0:0", nullptr},
      {"[::ffff:0:0]", nullptr},
      {"0:0:0:0:0:0:0:0", nullptr},
      {"::0", nullptr},
      {"0::", nullptr},
      {"::0.0.0.0", nullptr},
      {"::%1", nullptr},
      {"[::%251]", nullptr},
      {"::1%nosuchif", nullptr},
      {"[::1%25nosuchif]", nullptr},
      {"[::1", nullptr},
      {"http://[::1", nullptr},
      {"[::1]x", nullptr},
      {"http://[::1]:x/", nullptr},
      {"127.0.0.1:abc", nullptr},
      {"127.0.0.1:99999", nullptr},
      {"127.0.0.1:80:80", nullptr},
      {"127.0.0.1,192.0.2.2", nullptr},
      {"127.0.0.1 192.0.2.2", nullptr},
      {"::1]", nullptr},
  };
  for (const Case& c : cases) {
    vimo4::ListenAddress where = vimo4::listenAddress(c.address, resolver);
    // The message has to quote the address as it was written, blanks and all, so that an operator
    // can find the mistake in the configuration.
    if (c.ports == nullptr) {
      EXPECT_NE(where.failure.find(c.address), std::string::npos) << '"' << c.address << "\" " << where.failure;
    } else {
      EXPECT_EQ(where.failure, "") << '"' << c.address << '"';
      EXPECT_EQ(vimo4::listeningPorts(where, "8080"), c.ports) << '"' << c.address << '"';
    }
  }
  for (const std::string& name : asked)
    EXPECT_TRUE(name.find("localhost") == std::string::npos && name.find("loopback") == std::string::npos &&
                name.find('.') != 0 && name.back() != '.')
        << name << " was asked of the resolver";
  // Why, in the words of the refusal.
  EXPECT_NE(vimo4::listenAddress("nowhere.example", resolver).failure.find("does not resolve"), std::string::npos);
  EXPECT_NE(vimo4::listenAddress("zero.example", resolver).failure.find("unspecified"), std::string::npos);
  EXPECT_NE(vimo4::listenAddress("0", resolver).failure.find("written otherwise than 0.0.0.0 or ::"),
            std::string::npos);
}

// How many connections the server takes under an open-file limit, worked
// out by hand: two descriptors per worker (its connection and its request's
// file), two per IPv6 relay, a reserve of 128 when the limit allows it (else
// 16), the connection queue (20) and the one connection the server holds
// while the queue is full. Under a limit too low for the reserve, the queue
// shrinks; under one too low for a queue of one, there is none.
TEST(HttpListening, ConnectionBoundsFitTheOpenFileLimit) {
  struct Case {
    long limit;
    bool ipv6;
    int workers, relays, queue;
  };
  // At 256 without IPv6, (256 - 128 - 20) / 2 gives 54 workers; with IPv6 each worker and its
  // relay take four descriptors, which gives 27 of each. At 24 the small reserve applies: 24 - 16
  // - 2 - 1 leaves a queue of 5, and two fewer, 3, with a relay. Even at a limit of 3 there is one
  // worker. The caps, 300 workers and 512 relays, appear when descriptors are plentiful.
  const Case cases[] = {
      {1L << 20, false, 300, 0, 20},
      {1L << 20, true, 300, 512, 20},
      {20000, true, 300, 512, 20},
      {1024, false, 300, 0, 20},   // (1024 - 148) / 2 = 438 workers, at most 300
      {1024, true, 219, 219, 20},  // (1024 - 148) / 4; (876 - 438) / 2
      {256, false, 54, 0, 20},
      {256, true, 27, 27, 20},
      {150, false, 1, 0, 20},
      {64, false, 1, 0, 20},       // 64 - 16 - 2 - 1 = 45 left for the queue
      {64, true, 1, 1, 20},
      {38, false, 1, 0, 19},
      {24, false, 1, 0, 5},
      {24, true, 1, 1, 3},
      {20, false, 1, 0, 1},
      {19, false, 1, 0, 0},
      {22, true, 1, 1, 1},
      {21, true, 1, 1, 0},
      {3, false, 1, 0, 0},
  };
  for (const Case& c : cases) {
    vimo4::ConnectionBounds b = vimo4::connectionBounds(c.limit, c.ipv6);
    EXPECT_EQ(b.workers, c.workers) << c.limit << (c.ipv6 ? " IPv6" : "");
    EXPECT_EQ(b.relays, c.relays) << c.limit << (c.ipv6 ? " IPv6" : "");
    EXPECT_EQ(b.queue, c.queue) << c.limit << (c.ipv6 ? " IPv6" : "");
  }
}

using vimo4_test::kIpv6Loopback;
using vimo4_test::listeningAddress;

// GET of url (curl, no proxy): the status, 0 when nothing answered.
long curlStatus(const std::string& url, std::string* body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string got;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy text switches proxies off, including those named in environment variables,
  // which could otherwise answer in place of the instance.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // The plus sign turns the lambda into an ordinary function pointer, which a variadic function
  // such as curl_easy_setopt needs. The callback has to return the full number of bytes, as curl
  // takes any other value for a failed write and ends the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (body != nullptr) *body = got;
  return status;
}

// Tests listen on loopback only: the every-address forms are in the table
// above. Each loopback form listens on loopback alone and answers there.
TEST(HttpListening, ServesOnTheNamedAddressOnly) {
  signal(SIGPIPE, SIG_IGN);
  vimo4::VimoDataClient client;
  for (const char* address : {"http://127.0.0.1/", " 127.0.0.1", "https://127.0.0.1", "127.1", "127.000.000.001",
                              "localhost."}) {
    SCOPED_TRACE(address);
    Instance instance(&client, address);
    EXPECT_EQ(instance.core->frontEndFailure(), "");
    EXPECT_EQ(listeningAddress(instance.port), "0100007F");
    EXPECT_EQ(listeningAddress(instance.port, "/proc/net/tcp6"), "");
    EXPECT_EQ(get(instance.port, "/test").status, 200);
  }
}

// IPv6 loopback: the instance answers at [::1] on its port, and on no IPv4
// address there; "/stop" and a search pass through it like any request.
TEST(HttpListening, ServesOnIpv6Loopback) {
  signal(SIGPIPE, SIG_IGN);
  vimo4::VimoDataClient client;
  for (const char* address : {"::1", "[::1]", "http://[::1]:1/", "ip6-localhost"}) {
    SCOPED_TRACE(address);
    Instance instance(&client, address);
    ASSERT_EQ(instance.core->frontEndFailure(), "");
    EXPECT_EQ(listeningAddress(instance.port, "/proc/net/tcp6"), kIpv6Loopback);
    EXPECT_EQ(listeningAddress(instance.port), "") << "nothing on IPv4 at the instance's port";
    const std::string base = "http://[::1]:" + std::to_string(instance.port);
    std::string body;
    EXPECT_EQ(curlStatus(base + "/test", &body), 200);
    EXPECT_NE(body.find("vimo4 atom output"), std::string::npos);
    EXPECT_EQ(curlStatus(base + "/nowhere"), 404);
    // Status 0 means that no HTTP answer came, so the IPv4 side of the same port number has nobody
    // listening, in agreement with the table checked above.
    EXPECT_EQ(curlStatus("http://127.0.0.1:" + std::to_string(instance.port) + "/test"), 0);
  }
  // A search with an image body, through the IPv6 side.
  Instance instance(&client, "::1");
  const std::string jpeg = fixture("scene1.jpg");
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(static_cast<uint16_t>(instance.port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string form = vimo4_test::multipartBody({{"fname", jpeg, "q.jpg"}});
  std::string request = makeRequest("POST", "/search", instance.port, vimo4_test::multipartHeader(), &form);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[65536];
  // Reads until the server closes its side, which is the only mark of the end of an answer without
  // a length.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(vimo4_test::parseAnswer(raw).status, 200) << raw.substr(0, 300);

  // Clients that keep their connection open once answered hold nothing:
  // more of them than the relay carries at once, then one more request.
  // (Both ends of every connection are in this process.)
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit towards 4096, never beyond the hard one, since an unprivileged process
  // may not pass that. Where the soft limit is already high enough, nothing changes.
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = files.rlim_max < 4096 ? files.rlim_max : 4096;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> kept;
  for (int i = 0; i < vimo4::Ipv6Listener::kMaxConnections + 8; ++i) {
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    // Without a receive timeout, a connection that the relay never served would block the test for
    // good. With it recv fails, the answer is incomplete and the assertion reports the request's
    // number.
    timeval tv = {vimo4_test::scaledSeconds(30), 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    kept.push_back(c);
    const std::string get = "GET /test HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(c, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string answer;
    // The answer is read to its end, but the socket stays open in "kept". If the relay held its
    // slot until the client closed, the requests past kMaxConnections would get no answer.
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(vimo4_test::parseAnswer(answer).status, 200) << "request " << i;
  }
  EXPECT_EQ(curlStatus("http://[::1]:" + std::to_string(instance.port) + "/test"), 200);
  for (int c : kept) close(c);
}

// A relay that has no descriptor left to accept with waits for one instead
// of trying again at once. In a child process of its own, the listener
// relays to a port that never answers, and the child's open-file limit
// leaves room for a few relays only; more clients than that connect, and
// stay pending. The
// child's CPU time while they wait stays a small part of one core (a
// listener that retries at once takes all of it).
TEST(HttpListening, ARelayWithoutDescriptorsWaitsInsteadOfSpinning) {
  constexpr int kRelays = 3;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Flushes buffered output before the fork; otherwise the child would have a copy of it and the
  // same text could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The listener is made after the fork because a forked child has only the thread that called
  // fork; threads started earlier would be missing. The child leaves through _exit, with a
  // different code for each step that can fail, and never returns into gtest.
  if (pid == 0) {
    close(ready[0]);
    // This socket listens but never accepts. The kernel still completes connections to it, so each
    // relay gets through to its target and then waits, holding its two descriptors for as long as
    // the test lasts.
    int inner = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (bind(inner, reinterpret_cast<sockaddr*>(&at), length) != 0 || listen(inner, 256) != 0 ||
        getsockname(inner, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      _exit(2);
    vimo4::Ipv6Listener listener;
    if (!listener.open("::1", 0).empty() || !listener.start(ntohs(at.sin_port))) _exit(3);
    // The highest descriptor in use decides the new limit. If it is 9, the limit becomes 16 and
    // leaves the numbers 10 to 15, six descriptors for three relays. Entries such as "." read as 0
    // and do not matter.
    int highest = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) _exit(4);
    for (dirent* e; (e = readdir(fds)) != nullptr;) highest = std::max(highest, atoi(e->d_name));
    closedir(fds);
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    // Room for kRelays relays of two descriptors each, no more.
    files.rlim_cur = static_cast<rlim_t>(highest + 1 + 2 * kRelays);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(4);
    // The free numbers below the highest taken are taken too.
    for (int fd; (fd = dup(0)) >= 0;) {
      // dup returns the lowest free number, so the first one above "highest" means that the gaps
      // below are filled. That one is closed again, because it belongs to the room kept for the
      // relays.
      if (fd > highest) {
        close(fd);
        break;
      }
    }
    // The port is sent last, after the limit is in force, so no client can connect while
    // descriptors are still plentiful.
    int port = listener.port();
    if (write(ready[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(5);
    for (;;) pause();
  }
  // The parent has to close its copy of the writing end. If the child then exits early, read
  // returns 0 and the assertion fails; with the copy open, read would wait for ever.
  close(ready[1]);
  int port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ready[0]);
  sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  // The first clients one at a time, each relay set up before the next
  // (then every descriptor is taken), then many more at once.
  std::vector<int> clients;
  // The connections past the third still succeed, because the kernel completes them in the
  // listener's queue before anyone accepts them. They keep the listening socket readable, which is
  // the state in which a careless loop would spin.
  for (int i = 0; i < 40; ++i) {
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients.push_back(c);
    if (i < kRelays) std::this_thread::sleep_for(vimo4_test::scaled(std::chrono::milliseconds(200)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Measured only after the clients have settled, and as a difference, so the cost of starting the
  // listener and setting up the relays is left out.
  const double before = vimo4_test::cpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = vimo4_test::cpuSeconds(pid) - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The child is ended and reaped before the expectation is checked, so it does not outlive the
  // test. Over about two seconds, the bound of 0.3 allows some 0.6 seconds of CPU time, while a
  // loop that never waits would use nearly two.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int c : clients) close(c);
  EXPECT_LT(used, 0.3 * seconds) << "CPU time of the listener: " << used << " s in " << seconds << " s";
}

// A port another socket listens on, and an address that is not this
// machine's: the server does not start, and says where and why.
TEST(HttpListening, AServerThatCannotListenSaysWhereAndWhy) {
  signal(SIGPIPE, SIG_IGN);
  vimo4::VimoDataClient client;
  for (int family : {AF_INET, AF_INET6}) {
    int taken = socket(family, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    // Large enough, and suitably aligned, for either family's address, so one variable serves both
    // rounds. The port is left at 0: the system picks a free one at bind, and getsockname reads it
    // back.
    sockaddr_storage at = {};
    socklen_t length;
    if (family == AF_INET) {
      sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    } else {
      sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    }
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&at), length), 0);
    ASSERT_EQ(listen(taken, 4), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length), 0);
    int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    const std::string where = family == AF_INET ? "127.0.0.1:" : "[::1]:";
    // Construction succeeds even though the port is taken. The failure is kept as text in
    // frontEndFailure(), and it is compared whole: the address, in brackets for IPv6, the port and
    // the system's reason. The other socket has to stay open until then.
    Instance instance(&client, family == AF_INET ? "127.0.0.1" : "::1", port);
    EXPECT_EQ(instance.core->frontEndFailure(),
              "the HTTP server cannot listen on " + where + std::to_string(port) + ": Address already in use");
    close(taken);
  }
  // 203.0.113.1 (documentation addresses): no interface of this machine has
  // it; binding to it sends nothing.
  Instance elsewhere(&client, "203.0.113.1");
  EXPECT_EQ(elsewhere.core->frontEndFailure(), "the HTTP server cannot listen on 203.0.113.1:" +
                                                    std::to_string(elsewhere.port) +
                                                    ": Cannot assign requested address");
}

// The memory checks against a chosen /proc/meminfo: the instance runs in a
// child process with a mount namespace of its own, in which a scratch file
// is bound over /proc/meminfo. The child reports what differs and exits 1.
TEST(HttpMemoryTest, AddRefusesWhenMemoryIsNearlyFull) {
  vimo4_test::ScratchDir dir;
  std::string fake = dir.file("meminfo");
  // Rewrites the file in place. The bind mount made below refers to this very file, so later calls
  // are seen through /proc/meminfo, whereas a new file moved over the path would not be. The share
  // in use is 1 - (free + cached) / total; MemAvailable is held at 0, and the expected results
  // show that it does not count.
  auto writeMeminfo = [&fake](long freeKb, long cachedKb) {
    std::ofstream(fake, std::ios::trunc) << "MemTotal:        1000000 kB\nMemFree:         " << freeKb
                                         << " kB\nMemAvailable:    0 kB\nBuffers:         0 kB\nCached:          "
                                         << cachedKb << " kB\n";
  };
  writeMeminfo(500000, 500000);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Needs the right to create a mount namespace. Marking the mounts private, recursively, keeps
    // the bind mount inside the child, so the parent and the rest of the system go on seeing the
    // real file. Code 77 tells the parent to skip the test and not to fail it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fake.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    signal(SIGPIPE, SIG_IGN);
    int failures = 0;
    // A gtest expectation that failed in the child would be recorded in the child's copy only.
    // Failures are therefore printed and counted, and reach the parent through the exit code.
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) {
        fprintf(stderr, "MEMORY CHECK FAILED: %s\n", what.c_str());
        ++failures;
      }
    };
    {
      // The inner block makes the instance's destructor run before _exit, which runs none. The
      // scratch directory outside the block is deliberately left to the parent, which still owns
      // it.
      vimo4::VimoDataClient client;
      Instance instance(&client);
      int port = instance.port;
      const std::string jpeg = fixture("scene1.jpg");
      const std::string png = fixture("scene4.png");
      auto addImage = [port](const std::string& image) {
        return postForm(port, "/add", {{"id", "m", ""}, {"fname", image, "a.jpg"}});
      };
      writeMeminfo(5000, 5000);  // 1 % free or cached: in use 0.99
      HttpAnswer full = addImage(jpeg);
      check(full.status == 507, "0.99 in use: JPEG refused with 507, got " + std::to_string(full.status));
      check(full.body.find("<title>VIMO4: Insufficient Storage</title>") != std::string::npos, "507 title");
      check(full.body.find(">99 of 100<") != std::string::npos, "507 bar shows 99");
      // The kind of image is checked before the memory, so a client that sends the wrong type
      // learns that and is not told to try again later.
      check(addImage(png).status == 415, "0.99 in use: PNG refused with 415 first");
      check(instance.size() == 0, "nothing added while memory is full");
      writeMeminfo(10000, 10000);  // 2 %: in use 0.98
      // Together with the refusal at 0.99, this places the limit between 0.98 and 0.99 of the
      // memory in use.
      check(addImage(jpeg).status == 200, "0.98 in use: JPEG added");
      writeMeminfo(300000, 300000);  // 60 %: in use 0.4
      HttpAnswer home = get(port, "/");
      check(home.body.find("> 40 of 100<") != std::string::npos, "home bar shows 40");
      check(home.body.find("formAddValidate(this, 0.400000)") != std::string::npos, "home passes 0.400000");
      check(home.body.find("Indexed entries: </span>1") != std::string::npos, "home counts the entry");
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code to read, so this is settled before the code is
  // examined.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the MEMORY CHECK lines above";
}

// The pages in headless Chromium (tests/com/http/browser/pages_test.js),
// with a page of another origin served by a second loopback server.
TEST(HttpBrowserTest, PagesInChromium) {
  const std::string modules = std::string(VIMO_BINARY_DIR) + "/tests/com/http/browser/node_modules";
  struct stat st;
  // The browser and its driver are optional on a machine, so their absence skips the test. Both
  // are looked for before any server or engine is started.
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  if (stat((modules + "/puppeteer-core").c_str(), &st) != 0) GTEST_SKIP() << "puppeteer-core not installed";
  signal(SIGPIPE, SIG_IGN);
  vimo4::test::DataServer::Options open;
  open.auth = false;
  vimo4::test::DataServer other(open);
  vimo4::VimoDataClient client;
  Instance instance(&client);
  instance.setPrefix("/vimo");
  // The page submits a form to the instance's "/vimo/clear" as soon as it loads. It comes from
  // another port of the same machine, which a browser counts as another origin, and the form uses
  // the encoding the route accepts, so only the origin check stands in the way.
  other.seed("/attack.html",
             "<html><head><title>attack</title></head><body onload=\"document.forms[0].submit()\">"
             "<form method=\"post\" enctype=\"multipart/form-data\" action=\"http://127.0.0.1:" +
                 std::to_string(instance.port) +
                 "/vimo/clear\"><input type=\"hidden\" name=\"x\" value=\"1\"/></form></body></html>",
             "text/html");
  // The script receives the instance's port, the prefix, the directory of test images and the
  // other server's origin, in that order. Error output is merged into standard output, so that a
  // failing expectation shows it too.
  std::string command = "NODE_PATH='" + modules + "' node '" + VIMO_SOURCE_DIR +
                        "/tests/com/http/browser/pages_test.js' " + std::to_string(instance.port) + " /vimo '" +
                        VIMO_SOURCE_DIR + "/tests/core/fixtures/engine' " + other.origin() + " 2>&1";
  int status = -1;
  std::string out = vimo4_test::run_command(command, &status);
  EXPECT_EQ(status, 0) << out;
  // Checked besides the exit status, so that a script that ends early without its summary does not
  // count as a success. The comma and blank before the 0 keep "10 failed" from matching.
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

// "/stop" answers, then the engine stops and Core::run returns to the
// process's main thread; another method leaves it running.
TEST(HttpStopTest, StopEndsTheRun) {
  signal(SIGPIPE, SIG_IGN);
  vimo4::VimoDataClient client;
  Instance instance(&client);
  // Sent before run() starts. Had this request asked for a stop, the run begun below would return
  // at once and the wait of 1.5 seconds would not time out.
  HttpAnswer post = rawRequest(instance.port, makeRequest("POST", "/stop", instance.port));
  EXPECT_EQ(post.status, 501);
  auto run = std::async(std::launch::async, [&instance] { instance.core->run(); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  // The trailing slash is accepted here as on the other routes. A complete 200 answer is expected
  // although the request ends the server that sends it.
  HttpAnswer stop = get(instance.port, "/stop/");
  EXPECT_EQ(stop.statusLine, "HTTP/1.0 200 OK");
  EXPECT_NE(stop.body.find("<title>OK</title>"), std::string::npos);
  // The time is stretched for slow builds. A future from std::async waits in its destructor for
  // its task, so a run that never ended would hold the test here after the failure has been
  // recorded.
  EXPECT_EQ(run.wait_for(vimo4_test::scaled(std::chrono::seconds(10))), std::future_status::ready);
}

}  // namespace
