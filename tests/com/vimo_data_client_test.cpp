/*
 * Runs VimoDataClient's GET, PUT, POST, DELETE and piped transfers against local HTTP servers,
 * checking the returned result and, in many tests, what the server's journal recorded. The
 * DataClientTest tests share one DataServer and the process-wide settings, both put back to a
 * known state before each test. Piped transfers run reader and writer callbacks that leave their
 * findings in g_ globals, which a test primes before the call and inspects after it. Helper
 * servers supply stalled, endless or never accepted connections, and a watchdog ends the program
 * if a pipe deadlocks. The closing tests check RawData and uuid() without a server.
 */
#include "com/vimo_data_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <poll.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <stdexcept>

#include "src/ivf/read_file.h"
#include "tests/dataserver/data_server_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/scratch_dir.h"
#include "tools/settings.h"

namespace vimo4 {
namespace {

using test::DataServer;
using test::DataServerRequest;
using test::DataServerSwitch;

// What the data server's journal notes for an Authorization header that is
// its own credential (it never keeps the header itself), and for a basic
// one of the user "vimo" that is not (another server, or a wrong password).
const char kAuthorization[] = "credential";
const char kOurUserElsewhere[] = "basic user=vimo";

// The deterministic byte stream of the large transfers.
unsigned char patternByte(size_t i) {
  // Each byte depends on its offset, so a lost, repeated or shifted block shows up as a mismatch.
  // The product wraps modulo 2^32: i = 1 gives 0x9E3779B1, whose top byte makes the result 0x9E.
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
  // The second term mixes in the number of the 64 KiB block. For i = 65536 the product is
  // 0x79B10000, so the result is 0x79 ^ 1 = 0x78.
  return static_cast<unsigned char>((x >> 24) ^ (i >> 16));
}

// A shorter pattern is a prefix of a longer one, so pattern(n - 1) differs from pattern(n) by its
// missing last byte alone.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(patternByte(i));
  return s;
}

// What the readers saw, for the test thread to check after the call.
std::atomic<size_t> g_readBytes{0};
// Unlike its neighbours this is an input: the test sets it before the call, and checkingReader
// compares its own count with it.
std::atomic<size_t> g_readExpected{0};
// A plain string without a lock, so a test may look at it only once getPiped has returned and the
// reader is done.
std::string g_readDescpath;
// Only the address matters: a reader returns it as its mark of success, and the tests compare
// pointers, not the value.
int g_readerOk = 1;

// Reads the whole stream and checks every byte against the pattern; the
// result is non-null only when all g_readExpected bytes matched.
void* checkingReader(void* arg) {
  // The tests hand over a read_file_t whose stream is null, so the client has to supply fdptr
  // before it runs the reader.
  read_file_t* rf = static_cast<read_file_t*>(arg);
  g_readDescpath = rf->descpath != nullptr ? rf->descpath : "";
  size_t n = 0;
  bool same = true;
  unsigned char buf[8192];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, rf->fdptr)) > 0) {
    // n is advanced after the block, so n + k is the offset in the whole stream. Once same turns
    // false it stays false, but reading goes on to the end, so the byte count remains complete.
    for (size_t k = 0; k < got; k++) same = same && buf[k] == patternByte(n + k);
    n += got;
  }
  g_readBytes = n;
  // The length test catches a body that is correct but cut short: 300000 matching bytes against an
  // expected 1048576 still give null.
  return same && n == g_readExpected ? &g_readerOk : nullptr;
}

// Reads 1 KiB, then gives up like a reader that met a damaged file.
void* earlyReader(void* arg) {
  read_file_t* rf = static_cast<read_file_t*>(arg);
  char buf[1024];
  // fread returns short only at end of stream or on an error, so with a longer body this is
  // exactly 1024.
  g_readBytes = fread(buf, 1, sizeof buf, rf->fdptr);
  return nullptr;
}

// Writes *ptr bytes of the pattern in pieces; g_written counts what the
// stream accepted. Whether it accepted them all.
std::atomic<size_t> g_written{0};
// Returning false tells the client that the body is incomplete. A total of 0 writes nothing and
// counts as success.
bool patternWriter(void* ptr, void* stream) {
  size_t total = *static_cast<size_t*>(ptr);
  std::string piece;
  size_t accepted = 0;
  for (size_t at = 0; at < total; at += 10000) {
    // The last piece is whatever remains: 8388608 bytes make 838 full pieces and one of 8608.
    size_t n = std::min<size_t>(10000, total - at);
    piece.resize(n);
    for (size_t k = 0; k < n; k++) piece[k] = static_cast<char>(patternByte(at + k));
    // Counts what the stdio stream took, not what reached the server. A short write does not end
    // the loop, so the writer goes through its whole body even when the upload has failed.
    accepted += fwrite(piece.data(), 1, n, static_cast<FILE*>(stream));
  }
  // Adds to the total of earlier uploads, so a test that checks g_written must set it to zero
  // first.
  g_written += accepted;
  return accepted == total;
}

// A port on which nothing listens (kept so for this test, see ports.h).
int refusedPort() { return vimo4_test::freeLoopbackPort(); }

// Ends the test program when a piped transfer blocks for good, instead of
// leaving the suite hanging.
// Its message goes to the standard error of its creation, even while a test
// captures standard error.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : stderr_(dup(2)), thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          // wait_for gives up the mutex while it sleeps and returns false only if the time ran out
          // with done_ still unset, so spurious wake-ups do not matter.
          if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            dprintf(stderr_, "watchdog: a transfer blocked for %d s\n", seconds);
            // _exit skips destructors and exit handlers, which could themselves wait for the
            // blocked transfer.
            _exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      // Setting done_ under the mutex keeps it from changing between the thread's check and its
      // sleep, where the notification would be lost and the join would last the full time-out.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    // The thread uses stderr_, the mutex and the condition variable, so it must have ended before
    // the descriptor is closed and the members go.
    thread_.join();
    close(stderr_);
  }

 private:
  int stderr_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Must stay the last member. Members are initialised in declaration order, and the thread starts
  // at once and uses the ones above.
  std::thread thread_;
};

// Copies by size rather than up to a NUL, so binary bodies compare in full. Null data reads as an
// empty string.
std::string bytes(const RawData& r) {
  return r.data != nullptr ? std::string(reinterpret_cast<const char*>(r.data), r.size) : "";
}

// GoogleTest builds a new fixture object for each test, so client_ is fresh every time, while the
// static server_ lives for the whole suite.
class DataClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a pipe whose reader has closed it then fails with EPIPE instead of killing the
    // test program. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    // libcurl's global set-up belongs before any use of the library and before other threads may
    // be using it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    server_ = new DataServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    // Settings outlive the suite, so they go back to the defaults rather than keep naming a server
    // that has been deleted.
    setSettings(Settings());
  }
  void SetUp() override {
    // Tests assert exact journal sizes, so requests left from an earlier test would break them,
    // and a leftover switch would change the answer for its path.
    server_->clearJournal();
    server_->clearSwitches();
    useCredential(server_->password());
  }
  // Starts from default Settings, so calling it also drops what allowFetches added. SetUp
  // therefore undoes both a wrong password and the allowed fetches of the previous test.
  void useCredential(const std::string& password) {
    Settings s;
    // A fatal assertion returns from this function only, which is why it has to be void; the
    // settings then stay as they were.
    ASSERT_TRUE(uriOrigin(server_->origin(), s.dataServer));
    s.user = server_->user();
    s.password = password;
    setSettings(s);
  }
  // Lets client-named fetches reach the loopback server of url, as the
  // settings' fetch_allow would.
  static void allowFetches(const std::string& url) {
    std::string origin;
    ASSERT_TRUE(uriOrigin(url, origin));
    // Builds on the current settings, so several calls add up and the credential is kept.
    Settings s = currentSettings();
    s.fetchAllow.push_back(origin.substr(origin.find("://") + 3));
    setSettings(s);
  }

  static DataServer* server_;
  VimoDataClient client_;
};

DataServer* DataClientTest::server_ = nullptr;

// The four exchanges, each run against one address of the server.
enum Method { kGet, kPut, kPost, kDelete };

// Reduces each exchange to its success flag; the body and the new entry's address are dropped.
bool runMethod(VimoDataClient& c, Method m, const std::string& url) {
  std::string text = "payload", entry;
  RawData raw;
  switch (m) {
    case kGet: return c.getRaw(url, raw, 0);
    case kPut: return c.updStr(url, text, 0);
    case kPost: return c.postStr(url, "name.xml", "text/xml", text, entry, 0);
    case kDelete: return c.del(url, 0);
  }
  // Reached only for a value outside the enumeration.
  return false;
}

TEST_F(DataClientTest, OnlyStatus200IsSuccessForEveryMethod) {
  const Method methods[] = {kGet, kPut, kPost, kDelete};
  const int statuses[] = {200, 201, 204, 301, 404, 500};
  for (Method m : methods) {
    for (int status : statuses) {
      // Each pair gets its own path, so a switch set for one cannot alter another. POST with 404
      // uses /status/2/404, since kPost is 2.
      std::string path = "/status/" + std::to_string(m) + "/" + std::to_string(status);
      server_->seed(path, "stored bytes");
      // Status 200 is left without a switch, so the success case is the server's ordinary answer
      // to that method.
      if (status != 200) {
        DataServerSwitch sw;
        sw.status = status;
        sw.body = "<html><body>error page</body></html>";
        // A client that followed the 301 would send a further request to /elsewhere, which the
        // journal count below would reveal.
        sw.location = status == 301 ? server_->url("/elsewhere") : "";
        server_->setSwitch(path, sw);
      }
      EXPECT_EQ(runMethod(client_, m, server_->url(path)), status == 200)
          << "method " << m << " status " << status;
    }
    EXPECT_FALSE(runMethod(client_, m, "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x"))
        << "refused connection, method " << m;
  }
  // 4 methods times 6 statuses make the 24 entries. The refused connections go to another port and
  // add nothing here.
  std::vector<DataServerRequest> journal = server_->journal();
  ASSERT_EQ(journal.size(), 24u);  // one request per exchange, no retries, no redirect followed
  for (const DataServerRequest& r : journal) EXPECT_EQ(r.header("authorization"), kAuthorization);
}

TEST_F(DataClientTest, WrongPasswordIsAFailure) {
  server_->seed("/secret.bin", "data");
  useCredential("wrong");
  RawData raw;
  EXPECT_FALSE(client_.getRaw(server_->url("/secret.bin"), raw, 0));
  // The server's answer to a refused login must not reach the caller as if it were data.
  EXPECT_EQ(raw.size, 0u);
  EXPECT_EQ(raw.data, nullptr);
}

TEST_F(DataClientTest, GetKeepsEveryByteAndGetStrStopsAtNul) {
  // The explicit length keeps the bytes after the embedded NUL: a, b, 0, c, d and 0xff make 6.
  const std::string binary("ab\0cd\xff", 6);
  server_->seed("/bin", binary);
  server_->seed("/empty", "");

  RawData raw;
  ASSERT_TRUE(client_.getRaw(server_->url("/bin"), raw, 0));
  EXPECT_EQ(bytes(raw), binary);

  std::string text;
  ASSERT_TRUE(client_.getStr(server_->url("/bin"), text, 0));
  EXPECT_EQ(text, "ab");

  RawData empty;
  ASSERT_TRUE(client_.getRaw(server_->url("/empty"), empty, 0));
  EXPECT_EQ(empty.size, 0u);
  // An empty body is a success with null data, so a caller has to go by the returned flag, not by
  // the pointer.
  EXPECT_EQ(empty.data, nullptr);
  // The marker text separates two outcomes: a successful empty answer overwrites the string, a
  // failed one leaves it alone.
  text = "kept";
  ASSERT_TRUE(client_.getStr(server_->url("/empty"), text, 0));
  EXPECT_EQ(text, "");

  text = "kept";
  EXPECT_FALSE(client_.getStr(server_->url("/missing"), text, 0));
  EXPECT_EQ(text, "kept");
}

TEST_F(DataClientTest, PutSendsAllBytesWithDeclaredLength) {
  // Two of the five bytes are NUL. A length taken up to the first NUL would declare 1 byte instead
  // of 5.
  std::string text("x\0y\0z", 5);
  ASSERT_TRUE(client_.updStr(server_->url("/put/small"), text, 0));
  std::string large = pattern(3 << 20);  // large enough for the client to ask "100-continue"
  RawData raw(-1, large);
  ASSERT_TRUE(client_.updRaw(server_->url("/put/large"), raw, 0));

  std::string stored;
  ASSERT_TRUE(server_->stored("/put/small", stored));
  EXPECT_EQ(stored, text);
  ASSERT_TRUE(server_->stored("/put/large", stored));
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(stored == large);
  std::vector<DataServerRequest> journal = server_->journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].header("content-length"), "5");
  EXPECT_EQ(journal[1].header("content-length"), std::to_string(large.size()));
  // The size of a RawData is known before sending, so the body goes out with its length instead of
  // in chunks.
  EXPECT_FALSE(journal[1].chunked);
}

TEST_F(DataClientTest, PostCreatesResourceFromOnePartNamedFname) {
  std::string doc = "<config>1</config>";
  std::string entry;
  ASSERT_TRUE(client_.postStr(server_->url("/configs"), "vimo_config", "text/xml", doc, entry, 0));
  std::vector<DataServerRequest> journal = server_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].field("part_name"), "fname");
  EXPECT_EQ(journal[0].field("part_filename"), "vimo_config");
  EXPECT_EQ(journal[0].field("part_type"), "text/xml");
  EXPECT_EQ(entry, journal[0].field("created"));
  std::string back;
  // The returned entry is used as it is, so it must be an address that can be fetched directly.
  ASSERT_TRUE(client_.getStr(entry, back, 0));
  EXPECT_EQ(back, doc);
}

TEST_F(DataClientTest, PostReplyMustHoldExactlyOneLinkUnderTheBody) {
  // The %s is filled by snprintf below. The namespace is part of what the client requires, as the
  // last markup of this test shows.
  const char* xhtml = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>%s</body></html>";
  struct Case {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, "<a href=\"http://h/new\">n</a>", true},
      {200, "<a href=\"http://h/1\">1</a><a href=\"http://h/2\">2</a>", false},
      {200, "<p><a href=\"http://h/1\">1</a></p>", false},
      {200, "<a>no address</a>", false},
      {201, "<a href=\"http://h/new\">n</a>", false},
      {200, "", false},
  };
  // The refused bodies hold two links, a link nested in a paragraph, an anchor without an address,
  // or nothing. The 201 case has an acceptable body and fails on its status alone.
  for (const Case& c : cases) {
    char body[512];
    snprintf(body, sizeof body, xhtml, c.body.c_str());
    DataServerSwitch sw;
    sw.status = c.status;
    sw.body = body;
    server_->setSwitch("/coll", sw);
    // The preset entry shows that a refused reply leaves the caller's string untouched.
    std::string text = "t", entry = "untouched";
    EXPECT_EQ(client_.postStr(server_->url("/coll"), "n", "text/plain", text, entry, 0), c.ok) << body;
    EXPECT_EQ(entry, c.ok ? "http://h/new" : "untouched") << body;
  }
  // The second text is well-formed and has one link directly under the body; it fails for lack of
  // the XHTML namespace.
  const char* notXhtml[] = {"not xml at all", "<html><body><a href=\"http://h/x\">x</a></body></html>"};
  for (const char* body : notXhtml) {
    DataServerSwitch sw;
    sw.status = 200;
    sw.body = body;
    server_->setSwitch("/coll", sw);
    std::string text = "t", entry;
    EXPECT_FALSE(client_.postStr(server_->url("/coll"), "n", "text/plain", text, entry, 0)) << body;
  }
}

// What a failed exchange writes to standard error: its log line (level,
// section without source file or line, message) and, for the exchanges that
// copy it, the error body.
TEST_F(DataClientTest, FailuresWriteTheirLinesToStandardError) {
  DataServerSwitch gone;
  gone.status = 404;
  gone.body = "<p>no such page</p>";
  server_->setSwitch("/gone", gone);
  const std::string g = server_->url("/gone");
  const std::string r = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x";
  // The served page has no line end, so the newline expected here is one the client adds when it
  // copies the body.
  const std::string body = "<p>no such page</p>\n";
  const std::string put = "Error  : (vimo4::VimoDataClient::put()) ";
  const std::string post = "Error  : (vimo4::VimoDataClient::post()) ";
  const std::string del = "Error  : (vimo4::VimoDataClient::del()) ";
  const std::string get = "Error  : (vimo4::VimoDataClient::get()) ";
  read_file_t arg = {nullptr, "descs"};
  void* result;
  size_t n = 1000;
  struct Case {
    const char* what;
    std::function<bool()> run;
    std::vector<std::string> present;  // in this order
    // Texts that must not appear anywhere in the output. For the refused get, the listed newline
    // means that not even one line may be written.
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"get 404", [&] { RawData d; return client_.get(g, d, 0); }, {body}, {"Error"}},
      {"get refused", [&] { RawData d; return client_.get(r, d, 0); }, {}, {"Error", "\n"}},
      {"put 404", [&] { std::string t = "x"; return client_.updStr(g, t, 0); },
       {body, put + "Connection error (404). Url : " + g + "\n"}, {}},
      {"put refused", [&] { std::string t = "x"; return client_.updStr(r, t, 0); }, {put + "Socket error (7)!\n"}, {}},
      {"post 404", [&] { std::string t = "x", e; return client_.postStr(g, "n", "text/plain", t, e, 0); },
       {body, post + "Connection error (404). Url : " + g + "\n"}, {}},
      {"post refused", [&] { std::string t = "x", e; return client_.postStr(r, "n", "text/plain", t, e, 0); },
       {post + "Socket error!\n"}, {body}},
      {"del 404", [&] { return client_.del(g, 0); }, {del + "Connection error (404). Url : " + g + "\n"}, {body}},
      {"del refused", [&] { return client_.del(r, 0); }, {del + "Socket error!\n"}, {}},
      {"getPiped 404", [&] { return client_.getPiped(g, earlyReader, &result, &arg, 0); },
       {"Debug  : (vimo4::VimoDataClient::getPiped) Start!\n", get + "Connection error (404). Url : " + g + "\n",
        "Debug  : (vimo4::VimoDataClient::getPiped) Finish!\n"},
       {body}},
      {"getPiped refused", [&] { return client_.getPiped(r, earlyReader, &result, &arg, 0); },
       {get + "Socket error 2 : " + r + " !\n"}, {}},
      {"putPiped 404", [&] { return client_.putPiped(g, patternWriter, &n); },
       {body, put + "Connection error (404). Url : " + g + "\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is captured by itself and released before its checks, so the failure messages of
    // the test are not swallowed.
    testing::internal::CaptureStderr();
    const bool ok = c.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    size_t at = 0;
    for (const std::string& p : c.present) {
      // Each search starts behind the previous match, which enforces the order. A missing text
      // must end the test here, because the next step would add to npos.
      at = err.find(p, at);
      ASSERT_NE(at, std::string::npos) << "missing \"" << p << "\" in:\n" << err;
      at += p.size();
    }
    for (const std::string& a : c.absent) EXPECT_EQ(err.find(a), std::string::npos) << a << " in:\n" << err;
  }
}

TEST_F(DataClientTest, TimeoutEndsAStalledRequest) {
  server_->seed("/slow", "late");
  DataServerSwitch sw;
  // The server would answer after 4 s and the request may take 1 s. Ending in under 3 s therefore
  // shows that the client gave up by itself.
  sw.delay = 4;
  server_->setSwitch("/slow", sw);
  RawData raw;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.getRaw(server_->url("/slow"), raw, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(DataClientTest, PipedDownloadHandsEveryByteToTheReader) {
  // 8 MiB is far more than a pipe holds, so this works only if the reader empties the pipe while
  // the download is still running.
  const size_t n = 8u << 20;
  server_->seed("/index.bin", pattern(n));
  g_readExpected = n;
  read_file_t arg = {nullptr, "/some/descs"};
  // Starts as neither null nor &g_readerOk, so the check below proves that the client stored the
  // reader's result.
  void* result = &arg;
  ASSERT_TRUE(client_.getPiped(server_->url("/index.bin"), checkingReader, &result, &arg, 0));
  EXPECT_EQ(g_readBytes, n);
  EXPECT_EQ(result, &g_readerOk);
  EXPECT_EQ(g_readDescpath, "/some/descs");
}

TEST_F(DataClientTest, PipedDownloadSurvivesAReaderThatStopsEarly) {
  server_->seed("/damaged.bin", pattern(8u << 20));
  read_file_t arg = {nullptr, "descs"};
  void* result = &arg;
  Watchdog watchdog(30);
  // The return value speaks for the transfer alone; the reader's own failure shows as the null
  // result.
  EXPECT_TRUE(client_.getPiped(server_->url("/damaged.bin"), earlyReader, &result, &arg, 0));
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(g_readBytes, 1024u);
}

TEST_F(DataClientTest, PipedDownloadPassesOnlyA200Body) {
  const size_t n = 1u << 20;
  server_->seed("/err500", pattern(n));
  server_->seed("/cut", pattern(n));
  DataServerSwitch err;
  err.status = 500;
  err.body = std::string(200000, 'E');  // larger than the pipe holds
  server_->setSwitch("/err500", err);
  DataServerSwitch cut;
  // The server breaks off after 300000 of the 1048576 bytes, although the answer began as a 200.
  cut.truncate = 300000;
  server_->setSwitch("/cut", cut);
  const struct {
    const char* path;
    // The most the reader may have seen: nothing of an error answer, and no more than the sent
    // part of a cut one.
    size_t maxBytes;
  } cases[] = {{"/absent", 0}, {"/err500", 0}, {"/cut", 300000}};
  Watchdog watchdog(30);
  for (const auto& c : cases) {
    g_readExpected = n;
    // A stale non-zero count. For the two error answers the check passes only if the reader did
    // run and met an empty stream.
    g_readBytes = 12345;
    read_file_t arg = {nullptr, "descs"};
    void* result = &arg;
    EXPECT_FALSE(client_.getPiped(server_->url(c.path), checkingReader, &result, &arg, 0)) << c.path;
    EXPECT_LE(g_readBytes, c.maxBytes) << c.path;
    // Even where the reader got correct bytes first, the missing remainder must turn its result
    // into null.
    EXPECT_EQ(result, nullptr) << c.path;
  }
}

TEST_F(DataClientTest, PipedUploadSendsEveryByteChunked) {
  size_t n = 8u << 20;
  g_written = 0;
  ASSERT_TRUE(client_.putPiped(server_->url("/ivf/new"), patternWriter, &n));
  EXPECT_EQ(g_written, n);
  std::string stored;
  ASSERT_TRUE(server_->stored("/ivf/new", stored));
  EXPECT_TRUE(stored == pattern(n));
  std::vector<DataServerRequest> journal = server_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "PUT");
  // The writer produces the body as it goes and putPiped is given no length, so chunked encoding
  // is what the request must use.
  EXPECT_TRUE(journal[0].chunked);
  EXPECT_EQ(journal[0].header("authorization"), kAuthorization);
}

TEST_F(DataClientTest, PipedUploadReportsFailureAndLetsTheWriterFinish) {
  DataServerSwitch err;
  err.status = 500;
  server_->setSwitch("/ivf/broken", err);
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(refusedPort()) + "/ivf",
      server_->url("/ivf/broken"),
  };
  Watchdog watchdog(30);
  for (const std::string& url : urls) {
    size_t n = 10u << 20;
    g_written = 0;
    EXPECT_FALSE(client_.putPiped(url, patternWriter, &n)) << url;
    // The upload fails early, yet the writer's stream must keep accepting until the end; otherwise
    // the writer would block on a full pipe or lose bytes.
    EXPECT_EQ(g_written, n) << url;
  }
  useCredential("wrong");
  size_t n = 1u << 20;
  EXPECT_FALSE(client_.putPiped(server_->url("/ivf/denied"), patternWriter, &n));
  // A refused login must leave nothing stored, even though the writer offered a complete body.
  std::string stored;
  EXPECT_FALSE(server_->stored("/ivf/denied", stored));
}

// A writer that stops halfway through its body: it writes the first half,
// says so, then fails, or waits (boundedly) for resume and writes the rest.
struct HalfwayWriter {
  size_t total;
  bool fails;
  // Set by the writer and awaited by the test's stopper thread; resume goes the other way. Both
  // are atomic because they cross threads.
  std::atomic<bool> halfway{false};
  std::atomic<bool> resume{false};
};

bool halfwayWriter(void* ptr, void* stream) {
  HalfwayWriter* w = static_cast<HalfwayWriter*>(ptr);
  const std::string body = pattern(w->total);
  const size_t half = w->total / 2;
  fwrite(body.data(), 1, half, static_cast<FILE*>(stream));
  // Pushes the first half out of the stdio buffer before it is announced, so halfway means that
  // the bytes have really left the writer.
  fflush(static_cast<FILE*>(stream));
  w->halfway = true;
  if (w->fails) return false;
  // The outcome of the wait is not looked at: after the bound the rest is written anyway, so a
  // missed signal cannot hang the writer.
  vimo4_test::waitUntil([w] { return w->resume.load(); });
  return fwrite(body.data() + half, 1, w->total - half, static_cast<FILE*>(stream)) == w->total - half;
}

// A piped upload that is asked to stop is abandoned while bytes are still to
// be sent, and nothing is stored; once the last byte is sent the server may
// store it, so its answer is waited for and the upload succeeds. A writer
// that fails halfway never gets its partial body stored.
TEST_F(DataClientTest, PipedUploadIsAbandonedOnlyBeforeItsLastByte) {
  Watchdog watchdog(vimo4_test::scaledSeconds(60));
  enum When { Never, Halfway, AfterLastByte };
  struct Case {
    const char* name;
    const char* path;
    When stop;
    bool writerFails;
  };
  for (const Case& c : {Case{"stop halfway", "/ivf/halfway", Halfway, false},
                        Case{"stop after the last byte", "/ivf/answered", AfterLastByte, false},
                        Case{"writer fails halfway", "/ivf/partial", Never, true}}) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, because the cases wait for a first journal entry and count the
    // entries at the end.
    server_->clearJournal();
    // The server takes a while to answer once it has the whole body.
    DataServerSwitch slow;
    slow.method = "PUT";
    // These 2 seconds lie between the last byte and the answer, which gives the third party, the
    // stopper thread, time to ask for a stop inside that gap.
    slow.delay = 2;
    server_->setSwitch(c.path, slow);
    // Total is 1 MiB, so the writer pauses after 524288 bytes. The two flags keep their false
    // defaults.
    HalfwayWriter writer{1u << 20, c.writerFails};
    std::atomic<bool> stop{false}, refused{false};
    // Plays the user who asks for a stop. It needs its own thread because putPiped occupies this
    // one until the upload ends.
    std::thread stopper([&] {
      if (c.stop == Halfway) {
        vimo4_test::waitUntil([&] { return writer.halfway.load(); });
        // Requested while the second half is still unwritten, so the client must be able to notice
        // it with no new data arriving.
        stop = true;
        // The rest is written only once the upload is given up.
        vimo4_test::waitUntil([&] { return refused.load(); });
      } else if (c.stop == AfterLastByte) {
        // Here the order is reversed: the writer is let go first, and the stop is raised only
        // after the whole body has arrived.
        writer.resume = true;
        // The journal notes the PUT once the server has read its whole body.
        vimo4_test::waitUntil([&] { return !server_->journal().empty(); });
        stop = true;
      }
      // Releases the writer on every path, including one where a wait above ran out.
      writer.resume = true;
    });
    // The last argument is the client's question whether to stop. It records that it has answered
    // yes, which is what the stopper waits for before it frees the writer.
    const bool ok = client_.putPiped(server_->url(c.path), halfwayWriter, &writer, [&] {
      if (stop) refused = true;
      return stop.load();
    });
    writer.resume = true;
    // The thread holds references to the locals of this loop pass, so it must end before they go
    // out of scope.
    stopper.join();
    // Only the late stop ends in success; the early stop and the failing writer must leave neither
    // a resource nor a journal entry.
    const bool stored = c.stop == AfterLastByte;
    EXPECT_EQ(ok, stored);
    std::string bytes;
    EXPECT_EQ(server_->stored(c.path, bytes), stored);
    EXPECT_TRUE(!stored || bytes == pattern(writer.total));
    EXPECT_EQ(server_->journal().size(), stored ? 1u : 0u) << "a body received whole";
  }
}

// The identity of a piped body (length and SHA-256) is that of the bytes the
// server received, as its journal computes it, and the same read back.
TEST_F(DataClientTest, PipedTransfersGiveTheIdentityOfTheirBody) {
  // 3145745 bytes, deliberately no multiple of the writer's 10000-byte pieces: the last one has
  // 5745.
  size_t n = (3u << 20) + 17;
  BodyIdentity sent;
  ASSERT_TRUE(client_.putPiped(server_->url("/ivf/identity"), patternWriter, &n, nullptr, &sent));
  std::vector<DataServerRequest> journal = server_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(sent.length, n);
  // The server hashes what it received, so agreement covers the bytes on the wire and not just the
  // client's own count.
  EXPECT_EQ(sent.sha256, journal[0].bodySha256);
  EXPECT_EQ(sent.text(), std::to_string(n) + " " + journal[0].bodySha256);

  read_file_t arg = {nullptr, "descs"};
  void* result = nullptr;
  BodyIdentity received;
  g_readExpected = n;
  ASSERT_TRUE(client_.getPiped(server_->url("/ivf/identity"), checkingReader, &result, &arg, 0, &received));
  EXPECT_EQ(received, sent);
  // A reader that stops early still gets the identity of the whole body.
  server_->seed("/ivf/other", pattern(n - 1));
  BodyIdentity other;
  // This body shares its first 1024 bytes, all that the reader takes, with the previous one. A
  // different hash thus shows that the identity covers more than the reader's part.
  ASSERT_TRUE(client_.getPiped(server_->url("/ivf/other"), earlyReader, &result, &arg, 0, &other));
  EXPECT_EQ(other.length, n - 1);
  EXPECT_NE(other.sha256, sent.sha256);
}

TEST_F(DataClientTest, CredentialGoesOnlyToTheDataServerOrigin) {
  DataServer::Options open;
  // This server asks for no credential, so requests that rightly carry none still succeed.
  open.auth = false;
  DataServer other(open);
  other.seed("/r", "other");
  other.seed("/bin", pattern(100000));
  // Needed for getClientStr alone among these calls: it applies the rules for client-named
  // addresses, under which loopback is refused unless listed.
  allowFetches(other.url("/"));
  std::string text = "t", entry;
  RawData raw;
  EXPECT_TRUE(client_.getRaw(other.url("/r"), raw, 0));
  EXPECT_TRUE(client_.getClientStr(other.url("/r"), text, kClientStylesheetMaxBytes));
  EXPECT_TRUE(client_.updStr(other.url("/put"), text, 0));
  EXPECT_TRUE(client_.postStr(other.url("/coll"), "n", "text/plain", text, entry, 0));
  EXPECT_TRUE(client_.del(other.url("/put"), 0));
  read_file_t arg = {nullptr, "descs"};
  void* result;
  g_readExpected = 100000;
  EXPECT_TRUE(client_.getPiped(other.url("/bin"), checkingReader, &result, &arg, 0));
  size_t n = 1000;
  EXPECT_TRUE(client_.putPiped(other.url("/piped"), patternWriter, &n));
  // Same host, other port, with the data server's address as user part.
  std::string tricky = "http://127.0.0.1:" + std::to_string(server_->port()) + "@127.0.0.1:" +
                       std::to_string(other.port()) + "/r";
  // What stands before the @ is user and password, so the host is the other server. Comparing the
  // address with the data server's origin as mere leading text would wrongly match.
  raw.clear();
  EXPECT_TRUE(client_.getRaw(tricky, raw, 0));

  std::vector<DataServerRequest> journal = other.journal();
  ASSERT_EQ(journal.size(), 8u);
  // Leaves out the last request, the one with a user part: it may carry a basic credential made
  // from its own address, so it is only checked not to be that of the user vimo.
  for (size_t i = 0; i + 1 < journal.size(); i++)
    EXPECT_FALSE(journal[i].hasHeader("authorization")) << journal[i].method << " " << journal[i].path;
  EXPECT_NE(journal.back().header("authorization"), kOurUserElsewhere);
  EXPECT_TRUE(server_->journal().empty());
}

// Runs in a scratch working directory, restored afterwards.
class ScratchWorkingDir {
 public:
  ScratchWorkingDir() {
    char cwd[4096];
    old_ = getcwd(cwd, sizeof cwd);
    // The working directory belongs to the whole process, so relative names in any thread change
    // meaning while this object lives.
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // The destructor body runs before dir_ is destroyed, so the process has left the scratch
  // directory by then.
  ~ScratchWorkingDir() { EXPECT_EQ(chdir(old_.c_str()), 0); }
  const std::string& path() const { return dir_.path(); }

 private:
  vimo4_test::ScratchDir dir_;
  std::string old_;
};

void writeFile(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

TEST_F(DataClientTest, LocalFileOnlyForAddressesWithoutSchemeNamingRegularFiles) {
  ScratchWorkingDir scratch;
  std::string port = std::to_string(server_->port());
  // A local file whose name is exactly an http address that answers 404.
  ASSERT_EQ(mkdir("http:", 0755), 0);
  // Repeated slashes in a path count as one, so opening the http address as a file name would find
  // this file. The client has to decide by the scheme, not by whether a file exists.
  ASSERT_EQ(mkdir(("http:/127.0.0.1:" + port).c_str(), 0755), 0);
  writeFile("http:/127.0.0.1:" + port + "/missing.bin", "local");
  ASSERT_EQ(mkdir("feed", 0755), 0);
  writeFile("feed/img.jpg", std::string("\xff\xd8\0jpeg", 7));
  writeFile("file.bin", "local");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  const struct {
    std::string address;
    bool ok;
  } cases[] = {
      {"feed/img.jpg", true},
      {scratch.path() + "/feed/img.jpg", true},
      {"feed", false},   // a directory
      {"fifo", false},   // not a regular file (and must not block)
      {"absent.jpg", false},
      {server_->url("/missing.bin"), false},
      {"file:file.bin", false},
      {"FILE://" + scratch.path() + "/feed/img.jpg", false},
      // Only http and https are fetched: this would reach the server as a GET.
      {"gopher://127.0.0.1:" + port + "/_GET%20/gopher%20HTTP/1.0%0D%0A%0D%0A", false},
  };
  for (const auto& c : cases) {
    RawData raw;
    EXPECT_EQ(client_.getRaw(c.address, raw, 0), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(bytes(raw), std::string("\xff\xd8\0jpeg", 7)) << c.address;
    } else {
      EXPECT_EQ(raw.data, nullptr) << c.address;
    }
  }
  for (const DataServerRequest& r : server_->journal()) EXPECT_NE(r.path, "/gopher");
  std::string text = "untouched";
  // The same name works with getRaw and getStr, but an address named by a client must never open a
  // local file.
  EXPECT_FALSE(client_.getClientStr("feed/img.jpg", text, kClientStylesheetMaxBytes));
  EXPECT_EQ(text, "untouched");
  ASSERT_TRUE(client_.getStr("feed/img.jpg", text, 0));
  EXPECT_EQ(text, "\xff\xd8");
}

// tests/com/odd_http_server.py on loopback: stalls, drips, endless and
// oversized answers.
class OddServer {
 public:
  OddServer() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("odd server: pipe failed");
    const std::string script = std::string(VIMO_SOURCE_DIR) + "/tests/com/odd_http_server.py";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("odd server: fork failed");
    if (pid_ == 0) {
      // If the test program dies without running destructors, as when the watchdog calls _exit,
      // the kernel ends the script too.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      // Port 0 lets the system pick a free port; the parent learns it from the first line the
      // script prints.
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
      // Reached only if python3 could not be started. The pipe then closes without a line, the
      // port reads as 0 and the constructor throws.
      _exit(127);
    }
    // While the parent held its own write end open, a script that died would never show as end of
    // file.
    close(out[1]);
    std::string line;
    char c;
    // The loop below reads byte by byte up to a newline, end of file, 16 characters or 20 s
    // without output, so start-up cannot hang for good.
    struct pollfd pfd = {out[0], POLLIN, 0};
    while (line.size() < 16 && poll(&pfd, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = atoi(line.c_str());
    if (port_ <= 0) {
      // The destructor does not run for an object whose constructor throws, so the child has to be
      // stopped here.
      stop();
      throw std::runtime_error("odd server: did not start");
    }
  }
  ~OddServer() { stop(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void stop() {
    // The guard matters: kill with pid -1 would signal every process the user may reach. Resetting
    // pid_ below also makes a second call harmless.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the ended child, which would otherwise remain as a zombie.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

using vimo4_test::FullListener;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the bytes of the stream; never fails.
std::atomic<size_t> g_counted{0};
int g_countOk = 1;
void* countingReader(void* arg) {
  read_file_t* rf = static_cast<read_file_t*>(arg);
  char buf[65536];
  size_t n = 0, got;
  while ((got = fread(buf, 1, sizeof buf, rf->fdptr)) > 0) n += got;
  g_counted = n;
  // Non-null even for an empty stream, so a caller has to look at g_counted to learn whether data
  // came.
  return &g_countOk;
}

const char kClientSection[] = "Error  : (vimo4::VimoDataClient::getClientUri()) ";

TEST_F(DataClientTest, ClientAddressesArePlainHttpGetsWithoutCredential) {
  vimo4_test::ScratchDir scratch;
  const std::string local = scratch.file("local.jpg");
  writeFile(local, "local bytes");
  DataServer::Options open;
  open.auth = false;
  DataServer other(open);
  const std::string img = pattern(100000);
  other.seed("/img", img);
  other.seed("/nul", std::string("ab\0cd", 5));
  other.seed("/moved", "moved");
  DataServerSwitch moved;
  moved.status = 301;
  moved.location = other.url("/img");
  other.setSwitch("/moved", moved);
  server_->seed("/own", "data server bytes");
  const std::string otherPort = std::to_string(other.port());
  // Both servers are listed, so the refusals in the table come from scheme, status, size or
  // credential and not from the loopback rule.
  allowFetches(other.url("/"));
  allowFetches(server_->url("/"));

  // The image has 100000 bytes: a cap of 100000 accepts it and 99999 refuses it, so the cap is
  // inclusive.
  const struct {
    std::string uri;
    size_t cap;
    bool ok;
  } cases[] = {
      {other.url("/img"), kClientImageMaxBytes, true},
      {other.url("/img"), 100000, true},  // exactly the cap
      {other.url("/img"), 99999, false},
      {"HTTP://127.0.0.1:" + otherPort + "/img", kClientImageMaxBytes, true},
      {other.url("/moved"), kClientImageMaxBytes, false},  // no redirect followed
      {other.url("/absent"), kClientImageMaxBytes, false},
      {server_->url("/own"), kClientImageMaxBytes, false},  // the credential is never sent
      {local, kClientImageMaxBytes, false},
      {"file://" + local, kClientImageMaxBytes, false},
      {"FILE://" + local, kClientImageMaxBytes, false},
      {"ftp://127.0.0.1:" + otherPort + "/img", kClientImageMaxBytes, false},
      {"gopher://127.0.0.1:" + otherPort + "/_GET%20/img%20HTTP/1.0%0D%0A%0D%0A", kClientImageMaxBytes, false},
      {"http://127.0.0.1:" + std::to_string(refusedPort()) + "/x", kClientImageMaxBytes, false},
      {"", kClientImageMaxBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " cap " + std::to_string(c.cap));
    // Filled beforehand, so a failed fetch must clear old content and not merely leave the object
    // alone.
    RawData raw(3, "stale");
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_.getClientUri(c.uri, raw, c.cap), c.ok);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      EXPECT_TRUE(bytes(raw) == img);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(raw.data, nullptr);
      EXPECT_EQ(raw.size, 0u);
      EXPECT_NE(err.find(kClientSection), std::string::npos) << err;  // one line, no file or line
      // The first newline is also the last character, hence exactly one line. Empty output would
      // pass this comparison, as both sides become npos, but the check before it rules that out.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
  }
  std::string text = "untouched";
  ASSERT_TRUE(client_.getClientStr(other.url("/nul"), text, kClientStylesheetMaxBytes));
  EXPECT_EQ(text, "ab");
  text = "untouched";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(client_.getClientStr(other.url("/absent"), text, kClientStylesheetMaxBytes));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "untouched");

  std::vector<DataServerRequest> ownJournal = server_->journal();
  // The one request is the fetch of /own: it was sent without the credential and therefore failed.
  ASSERT_EQ(ownJournal.size(), 1u);
  EXPECT_FALSE(ownJournal[0].hasHeader("authorization"));
  size_t imgRequests = 0;
  for (const DataServerRequest& r : other.journal()) {
    EXPECT_FALSE(r.hasHeader("authorization"));
    if (r.path == "/img") ++imgRequests;
  }
  EXPECT_EQ(imgRequests, 4u);  // the four fetches of /img itself: the redirect was not followed
}

// The machine's first IPv4 address that is not loopback; "" when none.
std::string ownInterfaceAddress() {
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return found;
  // Stops at the first match, since found is then no longer empty.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, in which case ifa_addr is null.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

// Client-named fetches reach only public addresses: loopback under any
// name or form, the unspecified address and the machine's own addresses
// are refused right before connecting, unless fetch_allow lists the host
// and port (as named, or as connected).
TEST_F(DataClientTest, ClientFetchesReachOnlyPublicAddresses) {
  DataServer::Options open;
  open.auth = false;
  DataServer other(open);
  other.seed("/img", "image");
  const std::string port = std::to_string(other.port());
  std::vector<std::string> refused = {
      "http://127.0.0.1:" + port + "/img",        "http://localhost:" + port + "/img",
      "http://127.1:" + port + "/img",            "http://2130706433:" + port + "/img",
      "http://[::ffff:127.0.0.1]:" + port + "/img", "http://0.0.0.0:" + port + "/img",
      "http://[::1]:" + port + "/img",
  };
  const std::string own = ownInterfaceAddress();
  if (!own.empty()) refused.push_back("http://" + own + ":" + port + "/img");
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    RawData raw;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client_.getClientUri(uri, raw, kClientImageMaxBytes));
    const std::string err = testing::internal::GetCapturedStderr();
    // Checking the reason matters, because a fetch could also fail for lack of IPv6 or of a
    // listener and prove nothing.
    EXPECT_NE(err.find("is not a public address (see fetch_allow)"), std::string::npos) << err;
  }
  EXPECT_TRUE(other.journal().empty());

  // Listed by the name the address gives: that name only.
  Settings s = currentSettings();
  // Replaces the whole list, so nothing allowed earlier can let the next fetches through.
  s.fetchAllow = {"localhost:" + port};
  setSettings(s);
  RawData raw;
  EXPECT_TRUE(client_.getClientUri("http://localhost:" + port + "/img", raw, kClientImageMaxBytes));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(client_.getClientUri("http://127.0.0.1:" + port + "/img", raw, kClientImageMaxBytes));
  testing::internal::GetCapturedStderr();
  // Listed by the address connected: every name of it.
  s.fetchAllow = {"127.0.0.1:" + port};
  setSettings(s);
  for (const char* host : {"127.0.0.1", "localhost", "127.1"}) {
    SCOPED_TRACE(host);
    RawData got;
    EXPECT_TRUE(client_.getClientUri("http://" + std::string(host) + ":" + port + "/img", got, kClientImageMaxBytes));
  }
  // Another port of an allowed host is not allowed.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(client_.getClientUri("http://127.0.0.1:" + std::to_string(refusedPort()) + "/img", raw,
                                    kClientImageMaxBytes));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a public address"), std::string::npos);
  // The service's own port is never fetched, listed or not.
  s.fetchAllow = {"127.0.0.1:" + port};
  // With the address listed, the following refusal can come only from the served port.
  setSettings(s);
  VimoDataClient::setServedPort(other.port());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(client_.getClientUri("http://127.0.0.1:" + port + "/img", raw, kClientImageMaxBytes));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the service itself"), std::string::npos);
  // The served port is static and would otherwise apply to every later client in the process.
  VimoDataClient::setServedPort(0);
}

// Private, link-local, multicast and unique-local addresses, of either
// family and IPv4-mapped, are refused with their line before a connection
// is opened: nothing needs to listen there. A short time-out keeps a fetch
// that the check let through from waiting long.
TEST_F(DataClientTest, ClientFetchesRefuseEveryNonPublicRange) {
  VimoDataClient::Limits limits;
  limits.connectTimeout = 1;
  limits.clientTimeout = 1;
  VimoDataClient client(limits);
  const struct {
    const char* host;     // as the address names it
    const char* literal;  // as the refusal line names it
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"172.16.0.1", "172.16.0.1"},
      {"172.31.255.254", "172.31.255.254"},
      {"192.168.0.1", "192.168.0.1"},
      {"169.254.0.1", "169.254.0.1"},
      {"224.0.0.1", "224.0.0.1"},
      {"239.255.255.250", "239.255.255.250"},
      {"[fd00::1]", "fd00::1"},
      {"[fc00::1]", "fc00::1"},
      {"[fe80::1]", "fe80::1"},
      {"[ff02::1]", "ff02::1"},
      {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1"},
      {"[::ffff:172.16.0.1]", "::ffff:172.16.0.1"},
      {"[::ffff:192.168.0.1]", "::ffff:192.168.0.1"},
      {"[::ffff:169.254.0.1]", "::ffff:169.254.0.1"},
      {"[::ffff:224.0.0.1]", "::ffff:224.0.0.1"},
  };
  // 16 cases of at most about 1 s each fit well within the minute, even if every address were let
  // through.
  Watchdog watchdog(60);
  for (const auto& c : cases) {
    // No port is named, so the default 80 applies and is the port the refusal line must show.
    const std::string uri = std::string("http://") + c.host + "/x.jpg";
    SCOPED_TRACE(uri);
    RawData raw;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.getClientUri(uri, raw, kClientImageMaxBytes));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Refused address: ") + c.literal +
                       " port 80 is not a public address (see fetch_allow)\n"),
              std::string::npos)
        << err;
  }
}

TEST_F(DataClientTest, ClientFetchesStopAtTheCapAndTheTimeOut) {
  OddServer odd;
  allowFetches(odd.url("/"));
  VimoDataClient::Limits limits;
  // The 2 s limit sets the bounds in the table: size refusals must come before 1.5 s, so the cap
  // and not the clock ended them, while stalls must last at least 1.8 s.
  limits.clientTimeout = 2;
  VimoDataClient client(limits);
  const struct {
    const char* path;
    size_t cap;
    const char* message;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"/endless", 1u << 20, "Answer larger than 1048576 bytes", 0, 1.5},
      {"/declared?n=41943040", kClientImageMaxBytes, "Answer larger than 33554432 bytes", 0, 1.5},
      {"/unsized?n=1048577", 1u << 20, "Answer larger than 1048576 bytes", 0, 1.5},
      {"/drip", kClientImageMaxBytes, "Socket error", 1.8, 4},
      {"/stall", kClientImageMaxBytes, "Socket error", 1.8, 4},
  };
  Watchdog watchdog(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawData raw;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.getClientUri(odd.url(c.path), raw, c.cap));
    const double took = secondsSince(start);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(took, c.minSeconds);
    EXPECT_LT(took, c.maxSeconds);
    EXPECT_NE(err.find(std::string(kClientSection) + c.message), std::string::npos) << err;
    EXPECT_EQ(raw.data, nullptr);
  }
  RawData raw;
  // The counterpart of /unsized?n=1048577: one byte less is exactly the cap and passes in full.
  EXPECT_TRUE(client.getClientUri(odd.url("/unsized?n=1048576"), raw, 1u << 20));
  EXPECT_EQ(raw.size, 1u << 20);
}

TEST_F(DataClientTest, ClientFetchGivesUpAfterTenSeconds) {
  OddServer odd;
  allowFetches(odd.url("/"));
  Watchdog watchdog(60);
  RawData raw;
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // Uses the fixture's client with its default limits; the bounds below leave room around ten
  // seconds for timer and load.
  EXPECT_FALSE(client_.getClientUri(odd.url("/drip"), raw, kClientImageMaxBytes));
  const double took = secondsSince(start);
  testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 15.0);
}

TEST_F(DataClientTest, OperatorTransfersGiveUpWhenStalledOrUnreachable) {
  OddServer odd;
  FullListener full;
  // Listed so that the client-address case reaches the connection attempt and times out there,
  // instead of being refused beforehand.
  allowFetches(full.url("/"));
  VimoDataClient::Limits limits;
  // Two separate limits: one second to connect, and a transfer slower than 1024 bytes a second for
  // 2 s is dropped. The bounds of 0.8 and 5 s below cover both.
  limits.connectTimeout = 1;
  limits.lowSpeedBytes = 1024;
  limits.lowSpeedTime = 2;
  VimoDataClient client(limits);
  read_file_t arg = {nullptr, "descs"};
  void* result;
  const struct {
    const char* what;
    std::function<bool()> run;
  } cases[] = {
      {"dripping GET", [&] { RawData d; return client.getRaw(odd.url("/drip"), d, 0); }},
      {"silent GET", [&] { RawData d; return client.getRaw(odd.url("/stall"), d, 0); }},
      {"dripping piped GET", [&] { return client.getPiped(odd.url("/drip"), countingReader, &result, &arg, 0); }},
      {"GET, connection never accepted", [&] { RawData d; return client.getRaw(full.url("/x"), d, 0); }},
      {"PUT, connection never accepted", [&] { std::string t = "x"; return client.updStr(full.url("/x"), t, 0); }},
      {"client address, connection never accepted",
       [&] { RawData d; return client.getClientUri(full.url("/x"), d, kClientImageMaxBytes); }},
  };
  Watchdog watchdog(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.run());
    const double took = secondsSince(start);
    testing::internal::GetCapturedStderr();
    // A failure faster than this would mean an outright refusal, not a time-out.
    EXPECT_GE(took, 0.8);
    EXPECT_LT(took, 5.0);
  }
  // Within the limits the piped index has no size cap.
  g_counted = 0;
  // 41943040 bytes is 40 MiB, above the 32 MiB cap for client images, and still passes through the
  // pipe in full.
  EXPECT_TRUE(client.getPiped(odd.url("/declared?n=41943040"), countingReader, &result, &arg, 0));
  EXPECT_EQ(g_counted, 41943040u);
  EXPECT_EQ(result, &g_countOk);
}

// Sets proxy variables for the life of the object, restoring them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = getenv(name);
      // An unset variable is kept apart from an empty one, so that restoring removes it instead of
      // setting it to an empty value.
      saved_.push_back(old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      // The exclusion lists are removed, because one naming loopback would bypass the proxy and
      // hide that the client had read the variables.
      if (strstr(name, "no_proxy") != nullptr || strstr(name, "NO_PROXY") != nullptr)
        unsetenv(name);
      else
        setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    // saved_ was filled in the order of kNames, so the same index names the same variable.
    for (size_t i = 0; i < saved_.size(); i++) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }

 private:
  // libcurl does not consult HTTP_PROXY in upper case, so the list can do without it.
  static constexpr const char* kNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                             "all_proxy", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(DataClientTest, NoProxyIsTakenFromTheEnvironment) {
  DataServer::Options open;
  open.auth = false;
  DataServer other(open);
  other.seed("/img", "image");
  server_->seed("/conf", "configuration");
  // Nothing listens at the proxy's address, so a transfer that used it would fail; each success
  // below proves a direct connection.
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(refusedPort()));
  allowFetches(other.url("/"));
  RawData raw;
  EXPECT_TRUE(client_.getRaw(server_->url("/conf"), raw, 0));
  EXPECT_EQ(bytes(raw), "configuration");
  std::string text = "new";
  EXPECT_TRUE(client_.updStr(server_->url("/put"), text, 0));
  size_t n = 1000;
  EXPECT_TRUE(client_.putPiped(server_->url("/piped"), patternWriter, &n));
  EXPECT_TRUE(client_.getClientUri(other.url("/img"), raw, kClientImageMaxBytes));
  EXPECT_EQ(bytes(raw), "image");
}

TEST(RawDataTest, CopiesOwnTheirBytes) {
  std::string s("a\0b", 3);
  RawData a(7, s);
  RawData b(a);
  RawData c;
  c = a;
  RawData d;
  d.copy(a);
  for (RawData* r : {&b, &c, &d}) {
    EXPECT_EQ(r->id, 7);
    EXPECT_EQ(bytes(*r), s);
    // Two objects sharing one buffer would both release it, and a change to one would show in the
    // other.
    EXPECT_NE(r->data, a.data);
  }
  RawData moved(std::move(b));
  EXPECT_EQ(bytes(moved), s);
  // A move hands over the buffer itself and leaves the source with null data.
  EXPECT_EQ(b.data, nullptr);
  ASSERT_TRUE(moved.append("cd", 2));
  // Appending counts from the stored size, 3 + 2 = 5 bytes, and not from the embedded NUL.
  EXPECT_EQ(bytes(moved), std::string("a\0bcd", 5));
  moved.clear();
  EXPECT_EQ(moved.id, -1);
  EXPECT_EQ(moved.size, 0u);
  EXPECT_EQ(RawData(1, "xyz").size, 3u);
}

TEST(RawDataTest, SaveAndLoadRoundTripWithFixedMode) {
  vimo4_test::ScratchDir scratch;
  const std::string& dir = scratch.path();
  std::string path = scratch.file("out.bin");
  std::string s = pattern(70000);
  RawData out(3, s);
  // With an empty umask the mode below is the one save() chose itself. The old mask is put back
  // before the assertion, which could otherwise leave it cleared for later tests.
  mode_t old = umask(0);
  bool saved = out.save(path.c_str());
  umask(old);
  ASSERT_TRUE(saved);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An older copy that others could read is owner-only once rewritten.
  const std::string older = scratch.file("older.bin");
  ASSERT_TRUE(RawData(1, "old copy").save(older.c_str()));
  // Sets up an existing file with wider rights: passing a mode when opening affects new files
  // only, so save() has to do more than that here.
  ASSERT_EQ(chmod(older.c_str(), 0644), 0);
  ASSERT_TRUE(out.save(older.c_str()));
  ASSERT_EQ(stat(older.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 70000);
  RawData in(5, "old");
  ASSERT_TRUE(in.load(path.c_str()));
  // A file holds the bytes alone, so loading resets the id instead of keeping the old 5.
  EXPECT_EQ(in.id, -1);
  EXPECT_TRUE(bytes(in) == s);
  EXPECT_FALSE(in.load(dir.c_str()));
  // A failed load also drops the earlier content, so stale bytes cannot be taken for the file's.
  EXPECT_EQ(in.data, nullptr);
  EXPECT_FALSE(out.save((dir + "/no/such/dir").c_str()));
}

// 8-4-4-4-12 lower-case hexadecimal, version digit 4, variant 8, 9, a or b.
bool uuidForm(const std::string& u) {
  // 32 digits and 4 hyphens.
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); i++) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Requires a hyphen at these four positions and forbids it elsewhere.
    if (hyphen != (u[i] == '-')) return false;
    if (!hyphen && !((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) return false;
  }
  // Position 14 opens the third group and holds the version; position 19 opens the fourth and
  // holds the variant.
  return u[14] == '4' && std::string("89ab").find(u[19]) != std::string::npos;
}

TEST(UuidTest, FormatAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; i++) {
    std::string u = uuid();
    ASSERT_TRUE(uuidForm(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 10000u);

  // Two processes started in the same second draw different values.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    // Both children inherit the same memory after 10000 draws, so a generator that merely
    // continued its copied state would give both the same value.
    kid = fork();
    if (kid == 0) {
      std::string u = uuid() + "\n";
      ssize_t w = write(fds[1], u.data(), u.size());
      // _exit keeps the child from running the test program's exit handlers and from going on with
      // the remaining tests.
      _exit(w == static_cast<ssize_t>(u.size()) ? 0 : 1);
    }
  }
  // The read loop ends only when every write end is closed, the parent's own included.
  close(fds[1]);
  char buf[128] = {0};
  size_t got = 0;
  ssize_t n;
  while ((n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) got += static_cast<size_t>(n);
  close(fds[0]);
  for (pid_t kid : kids) {
    int status;
    waitpid(kid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  std::string both(buf, got);
  // Two lines of 36 characters and a newline make 74 bytes, so the second value starts at offset
  // 37. Writes this small to a pipe are atomic, so the lines cannot mix.
  ASSERT_EQ(both.size(), 74u);
  EXPECT_NE(both.substr(0, 36), both.substr(37, 36));
}

}  // namespace
}  // namespace vimo4
