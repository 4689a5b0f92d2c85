// The sub-commands as real processes against a loopback data server: create a
// configuration document, read and change its parameters, build its index
// from an image feed, score it against a ground truth.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/dir_lock.h"
#include "tests/dataserver/data_server_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timing.h"
#include "tests/support/unwritable_dir.h"
#include "tools/jpeg.h"

namespace {

using ::testing::HasSubstr;
using vimo4_test::Outcome;

const char kProgram[] = VIMO_BINARY_DIR "/vimo_manager";

// What an HTTP request to the instance got: the status (0 when nothing
// answered) and the body.
struct Answer {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET, or a multipart POST of the fields (name, value) and one file part
// "fname" when file is not empty.
Answer request(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields = {},
               const std::string& file = "") {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_mime* mime = nullptr;
  if (!fields.empty() || !file.empty()) {
    mime = curl_mime_init(curl);
    for (const auto& f : fields) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, f.first.c_str());
      curl_mime_data(part, f.second.data(), f.second.size());
    }
    if (!file.empty()) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, "fname");
      curl_mime_filedata(part, file.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return a;
}

// An Atom feed whose entries name the images.
std::string atomFeed(const std::vector<std::string>& images) {
  std::string feed = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  for (const std::string& uri : images) feed += "<entry><link rel=\"alternate\" href=\"" + uri + "\"/></entry>\n";
  return feed + "</feed>\n";
}

// A loopback port nothing listens on yet, kept free for this test.
int freePort() { return vimo4_test::freeLoopbackPort(); }

// Waits until the home page answers (at most about 30 s, scaled).
bool serving(int port) {
  return vimo4_test::waitUntil(
      [port] { return request("http://127.0.0.1:" + std::to_string(port) + "/").status == 200; });
}

// The first entry id of a search result page.
std::string firstId(const std::string& page) {
  size_t at = page.find("<span class=\"id\">");
  if (at == std::string::npos) return "";
  at += 17;
  return page.substr(at, page.find("</span>", at) - at);
}

// A listing line of get_all_params: a tab, the key padded to 42, the value.
std::string listed(const std::string& key, const std::string& value) {
  return "\t" + key + std::string(42 - key.size(), ' ') + value + "\n";
}

class SubCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    server_ = new vimo4::test::DataServer();
    scratch_ = new vimo4_test::ScratchDir();
    const std::string& dir = scratch_->path();
    // The program reads its credential from vimo_manager.conf in its working
    // directory; the file must not be readable by others.
    const std::string conf = dir + "/vimo_manager.conf";
    {
      std::ofstream f(conf);
      f << "data_server = " << server_->origin() << "\nuser = " << server_->user()
        << "\npassword = " << server_->password() << "\n";
    }
    chmod(conf.c_str(), 0600);

    std::string feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>fixtures</title>\n";
    for (const std::string& name : vimo4_test::fixtureScenes()) {
      server_->seed("/t/images/" + name, vimo4_test::readFixtureBytes(name), "image/jpeg");
      // Atom entries carry an id; it is not read, so entries are named by a
      // blank and the image address.
      feed += "<entry><id>urn:fixture:" + name + "</id><title>" + name + "</title><link rel=\"alternate\" href=\"" +
              image(name) + "\"/></entry>\n";
    }
    feed += "</feed>\n";
    server_->seed("/t/feed.xml", feed, "application/atom+xml");
    server_->seed("/t/codebook.bin", vimo4_test::codebookBytes(), "application/octet-stream");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete scratch_;
    server_ = nullptr;
    scratch_ = nullptr;
  }

  static std::string image(const std::string& name) { return server_->origin() + "/t/images/" + name; }
  static Outcome run(const std::vector<std::string>& args) {
    return vimo4_test::runProgram(kProgram, scratch_->path(), args);
  }
  // A new configuration document for an instance of the fixture images.
  static std::string newInstance(const std::string& name) {
    Outcome r = run({"create_new", server_->origin() + "/t/configs", name, "tests"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string uri = r.out.substr(0, r.out.find('\n'));
    const std::string dir = scratch_->path() + "/" + name;
    const std::vector<std::pair<std::string, std::string>> params = {
        {"kernel_ivf_query_type", "1"},
        {"kernel_cluster_size_1", std::to_string(vimo4_test::kFixtureWords)},
        {"rsc_cluster_uri", server_->origin() + "/t/codebook.bin"},
        {"rsc_ressource_name_image_uri", server_->origin() + "/t/feed.xml"},
        {"rsc_ressource_name_ivf_uri", server_->origin() + "/t/indexes"},
        {"global_temp_dir_path", dir + "/store"},
        {"global_local_ivf_copy", dir + "/instance/index.bin"},
        {"global_network_port", "0"},
        {"global_nb_threads", "2"},
    };
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/instance").c_str(), 0755);
    for (const auto& p : params) {
      Outcome s = run({"set_param", uri, p.first, p.second});
      EXPECT_EQ(s.status, 0) << p.first << ": " << s.err;
    }
    return uri;
  }
  static std::string stored(const std::string& uri) {
    std::string bytes;
    server_->stored(uri.substr(server_->origin().size()), bytes);
    return bytes;
  }

  // The path of an address on the data server.
  static std::string pathOf(const std::string& uri) { return uri.substr(server_->origin().size()); }
  // The value of key in get_all_params.
  static std::string paramOf(const std::string& uri, const std::string& key) {
    Outcome p = run({"get_all_params", uri});
    std::string prefix = "\t" + key + std::string(42 - key.size(), ' ');
    size_t at = p.out.find(prefix);
    if (at == std::string::npos) return "";
    at += prefix.size();
    return p.out.substr(at, p.out.find('\n', at) - at);
  }
  // The requests of the journal with this method whose path starts with prefix.
  static size_t requests(const std::string& method, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : server_->journal())
      if (r.method == method && r.path.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
  }
  // Waits (at most about a minute) until the data server has received a GET
  // of path.
  static bool received(const std::string& path) {
    for (int i = 0; i < 1200; ++i) {
      if (requests("GET", path) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A ground truth where each fixture image is expected as itself.
  static std::string groundTruth(const std::string& name) {
    std::string list = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><ul>\n";
    const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
    for (size_t i = 0; i < scenes.size(); ++i) {
      std::string path = "/t/gt/" + name + "/" + std::to_string(i);
      server_->seed(path,
                    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><img src=\"" + image(scenes[i]) +
                        "\"/><ul><li><img src=\"" + image(scenes[i]) + "\"/></li></ul></body></html>",
                    "application/xhtml+xml");
      list += "<li><a>" + server_->origin() + path + "</a></li>\n";
    }
    list += "</ul></body></html>";
    server_->seed("/t/gt/" + name + "/list", list, "application/xhtml+xml");
    return server_->origin() + "/t/gt/" + name + "/list";
  }

  static vimo4::test::DataServer* server_;
  static vimo4_test::ScratchDir* scratch_;
};

vimo4::test::DataServer* SubCommands::server_ = nullptr;
vimo4_test::ScratchDir* SubCommands::scratch_ = nullptr;

// Names of the entries of dir starting with prefix (. and .. aside).
std::vector<std::string> entriesOf(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
          std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
        out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST_F(SubCommands, CreateNewThenGetAllParamsShowsTheDefaults) {
  Outcome r = run({"create_new", server_->origin() + "/t/configs", "Fresh", "tests"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string uri = r.out.substr(0, r.out.find('\n'));
  EXPECT_THAT(uri, ::testing::StartsWith(server_->origin() + "/t/configs/"));
  EXPECT_EQ(r.out, uri + "\n");

  Outcome p = run({"get_all_params", uri});
  ASSERT_EQ(p.status, 0) << p.err;
  for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
           {"demo_name", "Fresh"},
           {"demo_provider", "tests"},
           {"demo_version", "1.0"},
           {"global_nb_threads", "1"},
           {"kernel_ivf_query_type", "2"},
           {"kernel_shortlist_size", "10"},
           {"global_temp_dir_path", "/tmp/vimo_manager"}})
    EXPECT_THAT(p.out, HasSubstr(listed(kv.first, kv.second)));
}

TEST_F(SubCommands, SetParamStoresGoodValuesAndRefusesOthers) {
  Outcome r = run({"create_new", server_->origin() + "/t/configs", "Params", "tests"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string uri = r.out.substr(0, r.out.find('\n'));

  Outcome good = run({"set_param", uri, "kernel_shortlist_size", "7"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_THAT(good.out, HasSubstr(listed("kernel_shortlist_size", "7")));
  EXPECT_THAT(stored(uri), HasSubstr(">7<"));

  // One line naming the key, the value and why.
  struct Refused {
    std::string key, value, why;
  };
  for (const Refused& c : {Refused{"global_nb_threads", "0", "is below 1"},
                           Refused{"kernel_image_in_scale", "3", "is not 1, 2, 4 or 8"},
                           Refused{"kernel_cluster_size_1", "1e30", "is out of the range of a 32-bit integer"},
                           Refused{"kernel_shortlist_size", "12abc", "is not a number"},
                           Refused{"kernel_pyramid_scale_factor", "nan", "is not a finite number"},
                           Refused{"kernel_detector_threshold", "1e999", "is not a finite number"}}) {
    SCOPED_TRACE(c.key);
    std::string before = stored(uri);
    Outcome bad = run({"set_param", uri, c.key, c.value});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_THAT(bad.err, ::testing::EndsWith("vimo_manager: set_param failed: the parameter " + c.key +
                                             " refuses the value \"" + c.value + "\": it " + c.why + "\n"));
    EXPECT_EQ(stored(uri), before) << "a refused value writes nothing";
  }
  Outcome unknown = run({"set_param", uri, "no_such_key", "1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, ::testing::EndsWith(
                               "vimo_manager: set_param failed: there is no parameter no_such_key (get_all_params "
                               "lists them)\n"));
}

TEST_F(SubCommands, BuildIvfUploadsAnIndexThatScoresItsOwnImagesFirst) {
  std::string uri = newInstance("scored");
  Outcome b = run({"build_ivf", uri});
  ASSERT_EQ(b.status, 0) << b.err;
  // The document now names the uploaded index.
  Outcome p = run({"get_all_params", uri});
  std::string prefix = "\trsc_ivf_uri" + std::string(42 - 11, ' ') + server_->origin() + "/t/indexes/";
  ASSERT_THAT(p.out, HasSubstr(prefix));
  size_t at = p.out.find(prefix) + 1 + 42;
  std::string ivfUri = p.out.substr(at, p.out.find('\n', at) - at);
  EXPECT_FALSE(stored(ivfUri).empty());

  // A ground truth: each image is expected to be found as itself, and one
  // request expects another image (a miss), one has two query images
  // (skipped), one cannot be downloaded (skipped).
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  std::string list = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><ul>\n";
  auto request = [&](const std::string& path, const std::string& body) {
    server_->seed(path, "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + body + "</body></html>",
                  "application/xhtml+xml");
    list += "<li><a>" + server_->origin() + path + "</a></li>\n";
  };
  for (size_t i = 0; i < scenes.size(); ++i)
    request("/t/gt/" + std::to_string(i), "<img src=\"" + image(scenes[i]) + "\"/><ul><li><img src=\"" +
                                              image(scenes[i]) + "\"/></li></ul>");
  request("/t/gt/miss", "<img src=\"" + image(scenes[0]) + "\"/><ul><li><img src=\"" + image(scenes[1]) +
                            "\"/></li></ul>");
  request("/t/gt/two", "<img src=\"" + image(scenes[0]) + "\"/><img src=\"" + image(scenes[1]) +
                           "\"/><ul><li><img src=\"" + image(scenes[0]) + "\"/></li></ul>");
  list += "<li><a>" + server_->origin() + "/t/gt/absent</a></li>\n</ul></body></html>";
  server_->seed("/t/gt/list", list, "application/xhtml+xml");

  Outcome s = run({"score", uri, server_->origin() + "/t/gt/list", server_->origin() + "/t/reports/1"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_THAT(s.out, HasSubstr("Total request = " + std::to_string(scenes.size() + 1) + "\n"));
  std::string report = stored(server_->origin() + "/t/reports/1");
  // Five hits out of six pairs, as the stream prints 5/6 in single precision.
  EXPECT_THAT(report, HasSubstr("<p>Score = 0.833333</p>"));
  size_t green = 0, red = 0;
  for (size_t at = 0; (at = report.find("background-color: green", at)) != std::string::npos; ++at) green++;
  for (size_t at = 0; (at = report.find("background-color: red", at)) != std::string::npos; ++at) red++;
  EXPECT_EQ(green, scenes.size());
  EXPECT_EQ(red, 1u);

  // score only reads: an instance directory that start would refuse (others
  // may write it) is left as it is.
  const std::string open = scratch_->path() + "/scored/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(run({"set_param", uri, "global_local_ivf_copy", open + "/index.bin"}).status, 0);
  Outcome o = run({"score", uri, server_->origin() + "/t/gt/list", server_->origin() + "/t/reports/open"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(stored(server_->origin() + "/t/reports/open"), HasSubstr("<p>Score = 0.833333</p>"));
  EXPECT_THAT(entriesOf(open, ""), ::testing::IsEmpty());
}

TEST_F(SubCommands, ASecondProcessOnTheSameWorkingStoreIsRefusedBeforeTouchingIt) {
  std::string uri = newInstance("locked");
  const std::string store = scratch_->path() + "/locked/store";
  mkdir(store.c_str(), 0755);
  const std::string keep = store + "/keep.txt";
  std::ofstream(keep) << "still here";
  vimo4::DirLock held;
  std::string error;
  ASSERT_TRUE(held.acquire(store, error)) << error;
  Outcome b = run({"build_ivf", uri});
  EXPECT_EQ(b.status, 1);
  EXPECT_THAT(b.err, HasSubstr("vimo_manager: build_ivf failed: "));
  EXPECT_THAT(b.err, HasSubstr(store));
  EXPECT_EQ(vimo4_test::slurpFile(keep), "still here");
}

TEST_F(SubCommands, FailuresExitWithStatus1AndOneLine) {
  std::string uri = newInstance("failing");
  // A codebook that cannot be fetched, then an index that does not read.
  Outcome set = run({"set_param", uri, "rsc_cluster_uri", server_->origin() + "/t/missing.bin"});
  ASSERT_EQ(set.status, 0) << set.err;
  Outcome b = run({"build_ivf", uri});
  EXPECT_EQ(b.status, 1);
  EXPECT_THAT(b.err, ::testing::EndsWith("vimo_manager: build_ivf failed: cannot read the codebook " +
                                         server_->origin() + "/t/missing.bin\n"));
  run({"set_param", uri, "rsc_cluster_uri", server_->origin() + "/t/codebook.bin"});
  server_->seed("/t/indexes/garbage", "not an index", "application/octet-stream");
  run({"set_param", uri, "rsc_ivf_uri", server_->origin() + "/t/indexes/garbage"});
  Outcome s = run({"score", uri, server_->origin() + "/t/gt/none", server_->origin() + "/t/reports/2"});
  EXPECT_EQ(s.status, 1);
  EXPECT_THAT(s.err, ::testing::EndsWith("vimo_manager: score failed: the index " + server_->origin() +
                                         "/t/indexes/garbage does not read\n"));
  EXPECT_TRUE(stored(server_->origin() + "/t/reports/2").empty());

  // A ground truth that declares an entity is refused like one that does not
  // parse: no report.
  run({"set_param", uri, "rsc_ivf_uri", ""});
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  server_->seed("/t/gt/entities",
                "<?xml version=\"1.0\"?>\n<!DOCTYPE html [<!ENTITY e \"x\">]>\n"
                "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><ul><li><a>&e;</a></li></ul></body></html>",
                "application/xhtml+xml");
  Outcome e = run({"score", uri, server_->origin() + "/t/gt/entities", server_->origin() + "/t/reports/3"});
  EXPECT_EQ(e.status, 1);
  EXPECT_THAT(e.err, ::testing::EndsWith("vimo_manager: score failed: the ground truth " + server_->origin() +
                                         "/t/gt/entities does not parse\n"));
  EXPECT_TRUE(stored(server_->origin() + "/t/reports/3").empty());
}

// Addresses from a feed or a ground truth never break or forge a line: on
// standard error (the failure line, the log) their control characters are
// escaped.
TEST_F(SubCommands, AddressesFromDocumentsForgeNoLines) {
  const std::string forged = "vimo_manager: build_ivf succeeded";
  std::string uri = newInstance("forged");
  server_->seed("/t/feed-forged.xml",
                "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>x</id><title>x</title>"
                "<link rel=\"alternate\" href=\"" + server_->origin() + "/t/absent&#13;&#10;" + forged +
                    "\"/></entry></feed>",
                "application/atom+xml");
  ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_image_uri", server_->origin() + "/t/feed-forged.xml"}).status, 0);
  Outcome b = run({"build_ivf", uri});
  EXPECT_EQ(b.status, 1);
  EXPECT_THAT(b.err, ::testing::EndsWith("vimo_manager: build_ivf failed: cannot read the image " + server_->origin() +
                                         "/t/absent\\x0d\\x0a" + forged + "\n"));
  std::istringstream lines(b.err);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line, forged);

  // A ground truth whose query address holds a line break.
  ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_image_uri", server_->origin() + "/t/feed.xml"}).status, 0);
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string scene = vimo4_test::fixtureScenes()[0];
  server_->seed("/t/gt/forged/0",
                "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><img src=\"" + image(scene) +
                    "&#13;&#10;FORGED-LOG-LINE\"/><ul><li><img src=\"" + image(scene) + "\"/></li></ul></body></html>",
                "application/xhtml+xml");
  server_->seed("/t/gt/forged/list",
                "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><ul><li><a>" + server_->origin() +
                    "/t/gt/forged/0</a></li></ul></body></html>",
                "application/xhtml+xml");
  Outcome s = run({"score", uri, server_->origin() + "/t/gt/forged/list", server_->origin() + "/t/reports/forged"});
  EXPECT_EQ(s.status, 0) << s.err;
  const std::string log = vimo4_test::slurpFile(scratch_->path() + "/stderr");  // the log lines too
  EXPECT_THAT(log, HasSubstr("\\x0d\\x0aFORGED-LOG-LINE"));
  std::istringstream logLines(log);
  for (std::string line; std::getline(logLines, line);) EXPECT_NE(line.rfind("FORGED-LOG-LINE", 0), 0u) << line;
}

TEST_F(SubCommands, StartServesSearchesAndStopEndsIt) {
  std::string uri = newInstance("served");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  int port = freePort();
  pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& name : vimo4_test::fixtureScenes()) {
    SCOPED_TRACE(name);
    Answer a = request(base + "/search", {}, vimo4_test::fixtureImagePath(name));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(firstId(a.body), " " + image(name));
  }
  EXPECT_EQ(request(base + "/stop").status, 200);
  Outcome r = vimo4_test::finishProgram(pid, scratch_->path());
  EXPECT_EQ(r.status, 0) << r.err;
}

// Not a leader of its process group (a child of this test), start_deamon
// starts its own session, leaves its standard streams and serves.
TEST_F(SubCommands, StartDeamonDetachesServesAndStops) {
  std::string uri = newInstance("daemon");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  int port = freePort();
  pid_t pid =
      vimo4_test::startProgram(kProgram, scratch_->path(), {"start_deamon", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  EXPECT_EQ(getsid(pid), pid) << "the daemon leads a session of its own";
  Answer a = request("http://127.0.0.1:" + std::to_string(port) + "/search", {},
                     vimo4_test::fixtureImagePath(vimo4_test::fixtureScenes()[2]));
  EXPECT_THAT(firstId(a.body), ::testing::EndsWith("/t/images/" + vimo4_test::fixtureScenes()[2]));
  EXPECT_EQ(request("http://127.0.0.1:" + std::to_string(port) + "/stop").status, 200);
  Outcome r = vimo4_test::finishProgram(pid, scratch_->path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "standard error is the null device once detached";
}

// Acknowledged additions survive a kill -9 (the commit log is replayed onto
// the saved index at the next start), are replayed once, and survive a second
// kill during the replay too.
TEST_F(SubCommands, AcknowledgedAddsSurviveAKillAndAKillDuringReplay) {
  std::string uri = newInstance("crash");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  auto startAt = [&](int port) {
    return vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  };
  auto kill9 = [&](pid_t pid) {
    kill(pid, SIGKILL);
    vimo4_test::finishProgram(pid, scratch_->path());
  };

  int port = freePort();
  pid_t pid = startAt(port);
  ASSERT_TRUE(serving(port));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> added;
  for (size_t i = 0; i < scenes.size(); ++i) {
    std::string id = "crash-" + std::to_string(i);
    Answer a = request(base + "/add", {{"id", id}, {"summary", "added " + std::to_string(i)}},
                       vimo4_test::fixtureImagePath(scenes[i]));
    ASSERT_EQ(a.status, 200) << a.body;
    added.push_back(id);
  }
  kill9(pid);

  // Killed again at several moments of the next start (loading, replaying
  // the log, serving), then started once more.
  for (int delay : {30, 150, 400, 800}) {
    port = freePort();
    pid = startAt(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill9(pid);
  }
  port = freePort();
  pid = startAt(port);
  ASSERT_TRUE(serving(port));
  base = "http://127.0.0.1:" + std::to_string(port);
  std::string list = request(base + "/list").body;
  for (size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(added[i]);
    Answer found = request(base + "/search?id=" + added[i]);
    EXPECT_EQ(found.status, 200);
    EXPECT_THAT(found.body, HasSubstr("added " + std::to_string(i)));
    // Once in the list: replayed once.
    size_t n = 0;
    for (size_t at = 0; (at = list.find(">" + added[i] + "<", at)) != std::string::npos; ++at) n++;
    EXPECT_EQ(n, 1u);
  }
  // The batch-built entries are there as well, and a search still finds its
  // image first among both.
  Answer a = request(base + "/search", {}, vimo4_test::fixtureImagePath(scenes[1]));
  EXPECT_THAT(firstId(a.body), ::testing::AnyOf(::testing::EndsWith("/t/images/" + scenes[1]), ::testing::Eq("crash-1")));
  EXPECT_EQ(request(base + "/stop").status, 200);
  vimo4_test::finishProgram(pid, scratch_->path());
}

// Whether the entry id is in the index of the instance at base, with summary.
bool holds(const std::string& base, const std::string& id, const std::string& summary) {
  Answer a = request(base + "/search?id=" + id);
  return a.status == 200 && a.body.find(summary) != std::string::npos;
}

// A score run reads the index on its own: the instance's pending commit log
// (changes acknowledged after the last save) stays as it was, nothing is
// moved aside, and the next start replays it.
TEST_F(SubCommands, ScoreLeavesTheCommitLogAndTheNextStartReplaysIt) {
  std::string uri = newInstance("readonly");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  const std::string instance = scratch_->path() + "/readonly/instance";
  int port = freePort();
  pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(request(base + "/add", {{"id", "x"}, {"summary", "saved X"}}, vimo4_test::fixtureImagePath(scenes[0])).status, 200);
  Answer saved = request(base + "/saveLocal", {{"go", "1"}});
  ASSERT_TRUE(saved.status == 200 || saved.status == 301) << saved.status;
  ASSERT_EQ(request(base + "/add", {{"id", "z"}, {"summary", "pending Z"}}, vimo4_test::fixtureImagePath(scenes[1])).status, 200);
  ASSERT_EQ(request(base + "/stop").status, 200);
  ASSERT_EQ(vimo4_test::finishProgram(pid, scratch_->path()).status, 0);
  const std::string log = vimo4_test::slurpFile(instance + "/ivfCommitlog.txt");
  ASSERT_THAT(log, HasSubstr("pending Z"));

  Outcome s = run({"score", uri, groundTruth("readonly"), server_->origin() + "/t/reports/readonly"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfCommitlog.txt"), log);
  EXPECT_THAT(entriesOf(instance + "/descs/temp", "aside-"), ::testing::IsEmpty());

  port = freePort();
  pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(holds(base, "x", "saved X"));
  EXPECT_TRUE(holds(base, "z", "pending Z")) << "the change acknowledged after the save is back";
  EXPECT_EQ(request(base + "/stop").status, 200);
  vimo4_test::finishProgram(pid, scratch_->path());

  // Without the local copy the next start serves the data server's index,
  // which the log was not written against: the log is moved aside, and the
  // service log says where.
  ASSERT_EQ(unlink((instance + "/index.bin").c_str()), 0);
  port = freePort();
  pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  EXPECT_EQ(request("http://127.0.0.1:" + std::to_string(port) + "/stop").status, 200);
  vimo4_test::finishProgram(pid, scratch_->path());
  std::vector<std::string> aside = entriesOf(instance + "/descs/temp", "aside-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(vimo4_test::slurpFile(scratch_->path() + "/stderr"),
              HasSubstr("the commit log did not belong to the index read: it was kept aside in " + instance +
                        "/descs/temp/" + aside[0] + "\n"));
}

// "/save" of an instance's first index: the document names the new index
// only once it is stored, and the commit log stays until both the upload
// and the document's write are confirmed, so that a crash loses nothing.
TEST_F(SubCommands, AFailedSaveKeepsTheDocumentAndTheCommitLog) {
  struct Case {
    const char* name;
    bool uploadFails;  // else the document's write fails
  };
  for (const Case& c : {Case{"uploadfails", true}, Case{"documentfails", false}}) {
    SCOPED_TRACE(c.name);
    std::string uri = newInstance(c.name);
    if (c.uploadFails) {
      // A collection where nothing listens.
      std::string nowhere = "http://127.0.0.1:" + std::to_string(freePort()) + "/indexes";
      ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_ivf_uri", nowhere}).status, 0);
    }
    const std::string document = stored(uri);
    const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
    int port = freePort();
    pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(serving(port));
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(request(base + "/add", {{"id", "e" + std::to_string(i)}, {"summary", "entry " + std::to_string(i)}},
                        vimo4_test::fixtureImagePath(scenes[i]))
                    .status,
                200);
    vimo4::test::DataServerSwitch refuse;
    refuse.method = "PUT";
    refuse.status = 500;
    if (!c.uploadFails) server_->setSwitch(pathOf(uri), refuse);
    Answer save = request(base + "/save", {{"go", "1"}});
    server_->clearSwitches();
    EXPECT_EQ(save.status, 500);
    EXPECT_EQ(stored(uri), document) << "the document is as it was";
    kill(pid, SIGKILL);
    vimo4_test::finishProgram(pid, scratch_->path());

    port = freePort();
    pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(serving(port));
    base = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(holds(base, "e" + std::to_string(i), "entry " + std::to_string(i))) << i;
    EXPECT_EQ(request(base + "/stop").status, 200);
    vimo4_test::finishProgram(pid, scratch_->path());
  }
}

// A feed whose images answer 200 with bytes that are not an image: the build
// fails with one line, uploads nothing and leaves the stored index and the
// document as they were.
TEST_F(SubCommands, BuildIvfRefusesAFeedWithImagesThatDoNotDecode) {
  std::string uri = newInstance("undecodable");
  Outcome first = run({"build_ivf", uri});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "") << "nothing but result lines on standard output";
  const std::string ivfUri = paramOf(uri, "rsc_ivf_uri");
  const std::string index = stored(ivfUri), document = stored(uri);
  ASSERT_FALSE(index.empty());
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();

  vimo4::test::DataServerSwitch junk;
  junk.method = "GET";
  junk.status = 200;
  junk.body = "this is not an image";
  junk.type = "image/jpeg";
  struct Case {
    const char* name;
    std::vector<size_t> broken;
  };
  for (const Case& c : {Case{"every image", {0, 1, 2, 3, 4}}, Case{"one image", {2}}}) {
    SCOPED_TRACE(c.name);
    for (size_t i : c.broken) server_->setSwitch("/t/images/" + scenes[i], junk);
    server_->clearJournal();
    Outcome b = run({"build_ivf", uri});
    server_->clearSwitches();
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.out, "");
    EXPECT_THAT(b.err, ::testing::EndsWith("vimo_manager: build_ivf failed: " + std::to_string(c.broken.size()) +
                                           " of 5 images could not be read, decoded or indexed (the first: " +
                                           image(scenes[c.broken[0]]) + "); nothing was uploaded\n"));
    EXPECT_EQ(requests("PUT", "/"), 0u);
    EXPECT_EQ(stored(ivfUri), index);
    EXPECT_EQ(stored(uri), document);
  }
}

// "/stop" on the HTTP server of build_ivf or score, or SIGTERM, ends the run
// before it finishes: no further image or search starts, nothing is uploaded
// or written, exit status 1 with one line. The run is held in the download
// of one image (the data server delays it) while it is asked to stop.
TEST_F(SubCommands, StopEndsBuildIvfAndScoreBeforeTheyFinish) {
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  std::string built = newInstance("stopscore");
  ASSERT_EQ(run({"build_ivf", built}).status, 0);
  const std::string gt = groundTruth("stop");
  struct Case {
    const char* name;
    bool score;   // else build_ivf
    bool signal;  // else "/stop"
  };
  int n = 0;
  for (const Case& c : {Case{"build_ivf, /stop", false, false}, Case{"build_ivf, SIGTERM", false, true},
                        Case{"score, /stop", true, false}, Case{"score, SIGTERM", true, true}}) {
    SCOPED_TRACE(c.name);
    std::string uri = c.score ? built : newInstance("stopbuild" + std::to_string(n++));
    int port = freePort();
    ASSERT_EQ(run({"set_param", uri, "global_network_port", std::to_string(port)}).status, 0);
    const std::string document = stored(uri);
    // build_ivf fetches the images in feed order, score the query images in
    // ground-truth order: the first one is held.
    const std::string held = "/t/images/" + scenes[c.score ? 0 : 1];
    vimo4::test::DataServerSwitch slow;
    slow.method = "GET";
    slow.delay = 4;
    server_->setSwitch(held, slow);
    server_->clearJournal();
    const std::string report = server_->origin() + "/t/reports/stopped" + std::to_string(n);
    pid_t pid = c.score ? vimo4_test::startProgram(kProgram, scratch_->path(), {"score", uri, gt, report})
                        : vimo4_test::startProgram(kProgram, scratch_->path(), {"build_ivf", uri});
    ASSERT_TRUE(received(held));
    if (c.signal) {
      kill(pid, SIGTERM);
    } else {
      EXPECT_EQ(request("http://127.0.0.1:" + std::to_string(port) + "/stop").status, 200);
    }
    Outcome r = vimo4_test::finishProgram(pid, scratch_->path());
    server_->clearSwitches();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith(std::string("vimo_manager: ") + (c.score ? "score" : "build_ivf") +
                                           " failed: the run was stopped before it finished\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Total request"))) << "no timing report";
    // The held image and, for build_ivf, the one before it: none after.
    EXPECT_EQ(requests("GET", "/t/images/"), c.score ? 1u : 2u) << "no further image fetched";
    EXPECT_EQ(requests("PUT", "/"), 0u) << "nothing uploaded or written";
    EXPECT_EQ(stored(uri), document);
  }
}

// Ctrl-C (SIGINT) ends a serving instance in order, with status 0.
TEST_F(SubCommands, SigintEndsStartInOrder) {
  std::string uri = newInstance("interrupted");
  int port = freePort();
  pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  kill(pid, SIGINT);
  Outcome r = vimo4_test::finishProgram(pid, scratch_->path());
  EXPECT_EQ(r.status, 0) << r.err;
}

// What a build needs is checked before it starts, and a codebook that does
// not fit the configuration is named with the key to change.
TEST_F(SubCommands, BuildIvfAndScoreNameTheKeyOfWhatIsMissingOrDoesNotFit) {
  std::string uri = newInstance("unfit");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  ASSERT_EQ(run({"set_param", uri, "kernel_cluster_size_1", "500"}).status, 0);
  const std::string document = stored(uri);
  const std::string expected = "kernel_cluster_size_1 is 500 but the codebook " + server_->origin() +
                               "/t/codebook.bin has " + std::to_string(vimo4_test::kFixtureWords) +
                               " visual words: set kernel_cluster_size_1 to " +
                               std::to_string(vimo4_test::kFixtureWords) +
                               " (set_param) or name a codebook that matches it\n";
  server_->clearJournal();
  Outcome b = run({"build_ivf", uri});
  EXPECT_EQ(b.status, 1);
  EXPECT_THAT(b.err, ::testing::EndsWith("vimo_manager: build_ivf failed: " + expected));
  EXPECT_EQ(requests("GET", "/t/images/"), 0u) << "refused before any image is fetched";
  Outcome s = run({"score", uri, groundTruth("unfit"), server_->origin() + "/t/reports/unfit"});
  EXPECT_EQ(s.status, 1);
  EXPECT_THAT(s.err, ::testing::EndsWith("vimo_manager: score failed: " + expected));
  EXPECT_EQ(requests("PUT", "/"), 0u);
  EXPECT_EQ(stored(uri), document);

  std::string bare = newInstance("noaddress");
  ASSERT_EQ(run({"set_param", bare, "rsc_ressource_name_ivf_uri", ""}).status, 0);
  server_->clearJournal();
  Outcome n = run({"build_ivf", bare});
  EXPECT_EQ(n.status, 1);
  EXPECT_THAT(n.err, ::testing::EndsWith(
                         "vimo_manager: build_ivf failed: the configuration names no address for the index: set "
                         "rsc_ressource_name_ivf_uri to the collection it is uploaded to (set_param)\n"));
  EXPECT_EQ(requests("GET", "/t/images/"), 0u);
}

// Real collections hold a plain sky or a logo: an image of the feed that
// decodes but gives no features is skipped with one line naming it, counted
// in the result line, and the build succeeds. "/add" of such an image
// answers 422 and keeps the entry of that id. A feed of such images only
// builds nothing.
TEST_F(SubCommands, BuildIvfSkipsFeaturelessImagesAndAddRefusesThemWith422) {
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  server_->seed("/t/plain/gradient.jpg", vimo4_test::plainJpegBytes(true), "image/jpeg");
  server_->seed("/t/plain/flat.jpg", vimo4_test::plainJpegBytes(false), "image/jpeg");
  const std::string gradient = server_->origin() + "/t/plain/gradient.jpg";
  const std::string flat = server_->origin() + "/t/plain/flat.jpg";
  std::vector<std::string> images;
  for (size_t i = 0; i < scenes.size(); ++i) {
    images.push_back(image(scenes[i]));
    if (i == 1) images.push_back(gradient);
  }
  server_->seed("/t/feeds/with-gradient.xml", atomFeed(images), "application/atom+xml");
  std::string uri = newInstance("featureless");
  ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_image_uri", server_->origin() + "/t/feeds/with-gradient.xml"})
                .status,
            0);

  Outcome b = run({"build_ivf", uri});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "1 images gave no entry (no features): the first " + gradient + "\n");
  const std::string log = vimo4_test::slurpFile(scratch_->path() + "/stderr");
  EXPECT_THAT(log, HasSubstr("the image " + gradient + " gives no entry (no features): skipped\n"));
  const std::string ivfUri = paramOf(uri, "rsc_ivf_uri");
  ASSERT_FALSE(ivfUri.empty());
  ASSERT_FALSE(stored(ivfUri).empty());

  int port = freePort();
  pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Every photograph of the feed is there.
  for (const std::string& name : scenes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(firstId(request(base + "/search", {}, vimo4_test::fixtureImagePath(name)).body), " " + image(name));
  }
  ASSERT_EQ(request(base + "/add", {{"id", "kept"}, {"summary", "a photograph"}}, vimo4_test::fixtureImagePath(scenes[0]))
                .status,
            200);
  const std::string plainFile = scratch_->path() + "/plain.jpg";
  for (bool isGradient : {false, true}) {
    SCOPED_TRACE(isGradient ? "gradient" : "flat");
    std::ofstream(plainFile, std::ios::binary) << vimo4_test::plainJpegBytes(isGradient);
    for (const char* id : {"kept", "fresh"}) {
      SCOPED_TRACE(id);
      Answer a = request(base + "/add", {{"id", id}, {"summary", "plain"}}, plainFile);
      EXPECT_EQ(a.status, 422);
      EXPECT_THAT(a.body, HasSubstr("The image gives no features to index."));
    }
    EXPECT_TRUE(holds(base, "kept", "a photograph")) << "the entry of that id is kept";
    EXPECT_FALSE(holds(base, "fresh", "plain"));
  }
  EXPECT_EQ(request(base + "/stop").status, 200);
  vimo4_test::finishProgram(pid, scratch_->path());

  // A feed of plain images only: no entry at all, nothing uploaded, the
  // stored index and the document as they were.
  server_->seed("/t/feeds/plain.xml", atomFeed({gradient, flat}), "application/atom+xml");
  ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_image_uri", server_->origin() + "/t/feeds/plain.xml"}).status, 0);
  const std::string index = stored(ivfUri), document = stored(uri);
  server_->clearJournal();
  Outcome none = run({"build_ivf", uri});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, ::testing::EndsWith("vimo_manager: build_ivf failed: no image of the feed gave an entry (2 "
                                            "images gave no entry (no features): the first " +
                                            gradient + "); nothing was uploaded\n"));
  EXPECT_EQ(requests("PUT", "/"), 0u);
  EXPECT_EQ(stored(ivfUri), index);
  EXPECT_EQ(stored(uri), document);
}

// A feed that would build an empty index (no entry, not an Atom feed: an RSS
// feed, a page or an error document answered with 200) fails the build with
// one line naming it; the stored index and the document stay as they were.
// A served instance does not read the feed: it starts all the same.
TEST_F(SubCommands, BuildIvfRefusesFeedsThatAreNotAtomOrListNoImage) {
  std::string uri = newInstance("oddfeeds");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string ivfUri = paramOf(uri, "rsc_ivf_uri");
  const std::string index = stored(ivfUri);
  ASSERT_FALSE(index.empty());
  const struct {
    const char* name;
    const char* body;
    const char* type;
    const char* why;
  } cases[] = {
      {"empty", "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>none</title></feed>\n",
       "application/atom+xml", "lists no image"},
      {"nonamespace", "<feed><entry><link rel=\"alternate\" href=\"http://127.0.0.1:1/a.jpg\"/></entry></feed>",
       "application/xml", "is not an Atom feed"},
      {"rss",
       "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>t</title><item><link>http://127.0.0.1:1/a.jpg"
       "</link></item></channel></rss>",
       "application/rss+xml", "is not an Atom feed"},
      {"html", "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body><p>Hello<br></body></html>\n",
       "text/html", "not an Atom feed"},
      {"error", "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>",
       "application/xml", "is not an Atom feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string feed = server_->origin() + "/t/feeds/odd-" + c.name;
    server_->seed("/t/feeds/odd-" + std::string(c.name), c.body, c.type);
    ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_image_uri", feed}).status, 0);
    const std::string document = stored(uri);
    server_->clearJournal();
    Outcome b = run({"build_ivf", uri});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.out, "");
    EXPECT_THAT(b.err, ::testing::StartsWith("vimo_manager: build_ivf failed: the image feed " + feed + " "));
    EXPECT_THAT(b.err, HasSubstr(c.why));
    EXPECT_THAT(b.err, ::testing::EndsWith("; nothing was uploaded\n"));
    EXPECT_EQ(std::count(b.err.begin(), b.err.end(), '\n'), 1);
    EXPECT_EQ(requests("PUT", "/"), 0u);
    EXPECT_EQ(stored(ivfUri), index);
    EXPECT_EQ(stored(uri), document);
  }

  // The instance still starts and serves its index with the last odd feed.
  int port = freePort();
  pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  const std::string scene = vimo4_test::fixtureScenes()[0];
  EXPECT_EQ(firstId(request("http://127.0.0.1:" + std::to_string(port) + "/search", {},
                            vimo4_test::fixtureImagePath(scene))
                        .body),
            " " + image(scene));
  EXPECT_EQ(request("http://127.0.0.1:" + std::to_string(port) + "/stop").status, 200);
  EXPECT_EQ(vimo4_test::finishProgram(pid, scratch_->path()).status, 0);

  // No feed at all is refused before anything is fetched.
  ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_image_uri", ""}).status, 0);
  server_->clearJournal();
  Outcome none = run({"build_ivf", uri});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, ::testing::EndsWith("vimo_manager: build_ivf failed: the configuration names no image feed "
                                            "(rsc_ressource_name_image_uri); nothing was uploaded\n"));
  EXPECT_EQ(requests("PUT", "/"), 0u);
  EXPECT_EQ(stored(ivfUri), index);
}

// "/config" is one change: a stylesheet address that cannot be fetched, or
// whose text is no stylesheet, answers the error page and changes nothing
// (neither the stylesheet in use nor the other values of the request), so a
// later "/save" writes the document as it was.
TEST_F(SubCommands, ConfigWithAStylesheetThatCannotBeUsedChangesNothing) {
  server_->seed("/t/xsl/good.xsl",
                "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                "<xsl:template match=\"/\"><p>transformed by the good stylesheet</p></xsl:template></xsl:stylesheet>",
                "text/xml");
  server_->seed("/t/xsl/notxsl.xml", "<page><p>a page, not a stylesheet</p></page>", "text/xml");
  server_->seed("/t/xsl/broken.xsl", "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">",
                "text/xml");
  std::string uri = newInstance("configured");
  const std::string good = server_->origin() + "/t/xsl/good.xsl";
  ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_xslt_uri", good}).status, 0);
  ASSERT_EQ(run({"set_param", uri, "kernel_shortlist_size", "10"}).status, 0);
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string document = stored(uri);
  int port = freePort();
  pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string photo = vimo4_test::fixtureImagePath(vimo4_test::fixtureScenes()[0]);
  ASSERT_THAT(request(base + "/search", {}, photo).body, HasSubstr("transformed by the good stylesheet"));

  for (const std::string& bad :
       {server_->origin() + "/t/xsl/missing.xsl", server_->origin() + "/t/xsl/notxsl.xml",
        server_->origin() + "/t/xsl/broken.xsl", "http://127.0.0.1:" + std::to_string(freePort()) + "/x.xsl"}) {
    SCOPED_TRACE(bad);
    Answer a = request(base + "/config", {{"shortlist_size", "7"},
                                          {"xslt_uri", bad},
                                          {"log_request_uri", server_->origin() + "/t/logs"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_THAT(a.body, HasSubstr("Vimo server error !"));
    EXPECT_THAT(request(base + "/search", {}, photo).body, HasSubstr("transformed by the good stylesheet"));
  }
  // The document written back is the one the instance started with.
  Answer saved = request(base + "/save", {{"go", "1"}});
  EXPECT_EQ(saved.status, 301);
  EXPECT_EQ(paramOf(uri, "rsc_ressource_name_xslt_uri"), good);
  EXPECT_EQ(paramOf(uri, "kernel_shortlist_size"), "10");
  EXPECT_EQ(paramOf(uri, "rsc_ressource_name_log_request_uri"), "");
  EXPECT_EQ(request(base + "/stop").status, 200);
  EXPECT_EQ(vimo4_test::finishProgram(pid, scratch_->path()).status, 0);
  (void)document;
}

using vimo4_test::kIpv6Loopback;
using vimo4_test::listeningAddress;

// Waits (at most limit, scaled) for a process of startProgram to end; one
// still running then is killed and reported with status -2.
Outcome finishedWithin(pid_t pid, const std::string& dir, std::chrono::milliseconds limit) {
  int wstatus = 0;
  bool ended = vimo4_test::waitUntil([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    Outcome r;
    r.status = -2;
    r.err = vimo4_test::withoutLogLines(vimo4_test::slurpFile(dir + "/stderr"));
    return r;
  }
  Outcome r;
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = vimo4_test::slurpFile(dir + "/stdout");
  r.err = vimo4_test::withoutLogLines(vimo4_test::slurpFile(dir + "/stderr"));
  return r;
}

// The instance folder (commit log, descs/) is judged and taken before
// anything is written there: start and build_ivf refuse one that the group
// may write, and a second start or a build refuses the folder a running
// instance holds (though its own working store is free), each with one line
// and status 1.
TEST_F(SubCommands, TheInstanceFolderIsCheckedAndTakenBeforeAnythingIsWritten) {
  const std::string uri = newInstance("shared");
  const std::string folder = scratch_->path() + "/shared/instance";
  const auto limit = std::chrono::seconds(30);
  ASSERT_EQ(chmod(folder.c_str(), 0770), 0);
  const std::vector<std::vector<std::string>> runs = {{"start", uri, "127.0.0.1", std::to_string(freePort())},
                                                      {"build_ivf", uri}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0]);
    Outcome r = finishedWithin(vimo4_test::startProgram(kProgram, scratch_->path(), args), scratch_->path(), limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vimo_manager: " + args[0] + " failed: Directory `" + folder +
                         "' can be written by group or others (mode 0770): refused, make it owner-only (chmod go-w)\n");
    EXPECT_THAT(entriesOf(folder, ""), ::testing::IsEmpty());
  }

  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  const int port = freePort();
  pid_t first = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(serving(port)) << vimo4_test::slurpFile(scratch_->path() + "/stderr");
  const std::vector<std::string> held = entriesOf(folder, "");
  // Another instance whose local copy is in the same folder, run from a
  // folder of its own (its own output files).
  const std::string second = newInstance("shared-second");
  ASSERT_EQ(run({"set_param", second, "global_local_ivf_copy", folder + "/other.bin"}).status, 0);
  const std::string dir = scratch_->path() + "/shared-second/run";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  {
    std::ofstream conf(dir + "/vimo_manager.conf");
    conf << vimo4_test::slurpFile(scratch_->path() + "/vimo_manager.conf");
  }
  ASSERT_EQ(chmod((dir + "/vimo_manager.conf").c_str(), 0600), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"start", second, "127.0.0.1", std::to_string(freePort())}, {"build_ivf", second}}) {
    SCOPED_TRACE(args[0]);
    Outcome r = finishedWithin(vimo4_test::startProgram(kProgram, dir, args), dir, limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vimo_manager: " + args[0] + " failed: Directory `" + folder + "' is in use by another process\n");
    EXPECT_EQ(entriesOf(folder, ""), held);
  }
  EXPECT_EQ(request("http://127.0.0.1:" + std::to_string(port) + "/stop").status, 200);
  EXPECT_EQ(vimo4_test::finishProgram(first, scratch_->path()).status, 0);
}

// A socket listening on a free port of 127.0.0.1: the port is taken.
// On ::1 (IPv6 only) when port6 is given: the port of the same number there
// (0 when it is not free on ::1).
struct TakenPort {
  TakenPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = ntohs(a.sin_port);
  }
  explicit TakenPort(int port6) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port6));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0) port = port6;
  }
  ~TakenPort() { close(fd); }
  int fd = -1;
  int port = 0;
};

// What a folder holds, recursively: each entry's path, size and modification
// time, to tell that a run wrote nothing there.
std::vector<std::string> folderState(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    out.push_back(path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec));
    if (S_ISDIR(st.st_mode))
      for (const std::string& inner : folderState(path)) out.push_back(inner);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Every form of a loopback address makes start listen on loopback only (an
// IPv6 form on ::1), where it serves until "/stop".
TEST_F(SubCommands, StartListensOnLoopbackForEveryFormOfIt) {
  std::string uri = newInstance("loopforms");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  struct Case {
    const char* address;
    bool ipv6;
  };
  // A search goes through once over each family (the IPv6 one through the
  // relay); the other forms answer the home page.
  bool searched[2] = {false, false};
  for (const Case& c : {Case{"127.0.0.1 ", false}, Case{" 127.0.0.1", false}, Case{"https://127.0.0.1", false},
                        Case{"http://127.0.0.1:8080/", false}, Case{"127.1", false}, Case{"127.000.000.001", false},
                        Case{"localhost.", false}, Case{"ip6-localhost", true}, Case{"::1", true},
                        Case{"http://[::1]/", true}}) {
    SCOPED_TRACE(std::string("\"") + c.address + "\"");
    int port = freePort();
    pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, c.address, std::to_string(port)});
    const std::string base = (c.ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port);
    bool up = vimo4_test::waitUntil([&] { return request(base + "/").status == 200; });
    EXPECT_TRUE(up);
    if (up) {
      EXPECT_EQ(listeningAddress(port, "/proc/net/tcp"), c.ipv6 ? "" : "0100007F");
      EXPECT_EQ(listeningAddress(port, "/proc/net/tcp6"), c.ipv6 ? kIpv6Loopback : "");
      if (!searched[c.ipv6]) {
        searched[c.ipv6] = true;
        Answer a = request(base + "/search", {}, vimo4_test::fixtureImagePath(vimo4_test::fixtureScenes()[1]));
        EXPECT_EQ(firstId(a.body), " " + image(vimo4_test::fixtureScenes()[1]));
      }
      EXPECT_EQ(request(base + "/stop").status, 200);
    }
    Outcome r = finishedWithin(pid, scratch_->path(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Port 0: the system chooses a free port, and the start line names it.
TEST_F(SubCommands, PortZeroListensOnAFreePortThatTheStartLineNames) {
  std::string uri = newInstance("portzero");
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const bool ipv6 = address[0] == ':';
    pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, address, "0"});
    const std::string shown = ipv6 ? "listening on [::1]:" : "listening on 127.0.0.1:";
    int port = 0;
    vimo4_test::waitUntil([&] {
      std::string log = vimo4_test::slurpFile(scratch_->path() + "/stderr");
      size_t at = log.find(shown);
      if (at != std::string::npos) port = atoi(log.c_str() + at + shown.size());
      return at != std::string::npos || waitpid(pid, nullptr, WNOHANG) == pid;
    });
    EXPECT_GT(port, 0) << vimo4_test::slurpFile(scratch_->path() + "/stderr");
    if (port > 0) {
      const std::string base = (ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port);
      EXPECT_EQ(request(base + "/test").status, 200);
      EXPECT_EQ(request(base + "/stop").status, 200);
    }
    Outcome r = finishedWithin(pid, scratch_->path(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A served process whose server cannot listen (the port is taken, on IPv4
// or on IPv6 alone, by another process or another instance; the address is
// not this machine's) ends at once with status 1 and one line naming where
// and why: start, start_deamon (before it leaves its standard streams; a
// child of this test, so not a group leader), build_ivf (which then builds
// and uploads nothing) and score (no report). None writes anything, in its
// folders or on the data server.
TEST_F(SubCommands, AServerThatCannotListenEndsTheProcessWithOneLine) {
  std::string uri = newInstance("taken");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string gt = groundTruth("taken");
  const std::string report = server_->origin() + "/t/reports/taken";
  TakenPort taken;
  ASSERT_GT(taken.port, 0);
  const std::string port = std::to_string(taken.port);
  // The same number on ::1 alone, when it is free there.
  TakenPort taken6(taken.port);
  const std::string inUse6 = "the HTTP server cannot listen on [::1]:" + port + ": Address already in use\n";
  // Another instance serving on a port of 127.0.0.1.
  std::string other = newInstance("taken-other");
  const std::string otherPort = std::to_string(freePort());
  const std::string otherDir = scratch_->path() + "/taken-other/run";  // its own output files
  ASSERT_EQ(mkdir(otherDir.c_str(), 0700), 0);
  {
    std::ofstream conf(otherDir + "/vimo_manager.conf");
    conf << vimo4_test::slurpFile(scratch_->path() + "/vimo_manager.conf");
  }
  ASSERT_EQ(chmod((otherDir + "/vimo_manager.conf").c_str(), 0600), 0);
  pid_t serving = vimo4_test::startProgram(kProgram, otherDir, {"start", other, "127.0.0.1", otherPort});
  ASSERT_TRUE(vimo4_test::waitUntil(
      [&] { return request("http://127.0.0.1:" + otherPort + "/test").status == 200; }));
  const std::string servedInUse =
      "the HTTP server cannot listen on 127.0.0.1:" + otherPort + ": Address already in use\n";
  ASSERT_EQ(run({"set_param", uri, "global_network_port", port}).status, 0);
  const std::string document = stored(uri);
  const std::string inUse = "the HTTP server cannot listen on 127.0.0.1:" + port + ": Address already in use\n";
  const std::string elsewhere =
      "the HTTP server cannot listen on 203.0.113.1:" + port + ": Cannot assign requested address\n";
  // An open-file limit (soft and hard) too low for even one waiting
  // connection beside the descriptors the process holds.
  const std::string freeOne = std::to_string(freePort());
  auto noRoom = [](const std::string& where) {
    return "the HTTP server cannot listen on " + where +
           ": the open-file limit (19) leaves no descriptor for its connections; raise it (ulimit -n)\n";
  };
  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::string line;
    rlim_t files = 0;  // the open-file limit it runs under; 0: this process's
  };
  const Case cases[] = {
      {"start", {"start", uri, "127.0.0.1", port}, inUse},
      {"start", {"start", uri, " localhost ", port}, inUse},
      {"start", {"start", uri, "203.0.113.1", port}, elsewhere},
      {"start_deamon", {"start_deamon", uri, "127.0.0.1", port}, inUse},
      {"build_ivf", {"build_ivf", uri}, inUse},
      {"score", {"score", uri, gt, report}, inUse},
      {"start", {"start", uri, "127.0.0.1", otherPort}, servedInUse},
      {"start_deamon", {"start_deamon", uri, "localhost", otherPort}, servedInUse},
      {"start", {"start", uri, "::1", port}, taken6.port > 0 ? inUse6 : ""},
      {"start_deamon", {"start_deamon", uri, "[::1]", port}, taken6.port > 0 ? inUse6 : ""},
      {"start", {"start", uri, "127.0.0.1", freeOne}, noRoom("127.0.0.1:" + freeOne), 19},
      {"build_ivf", {"build_ivf", uri}, noRoom("127.0.0.1:" + port), 19},
  };
  const std::string folder = scratch_->path() + "/taken";
  const std::vector<std::string> held = folderState(folder);
  ASSERT_FALSE(held.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] + " " + c.args[3] : ""));
    if (c.line.empty()) continue;  // the port was not free on ::1
    server_->clearJournal();
    const rlim_t files = c.files;
    pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), c.args, "", [files] {
      rlimit low = {files, files};
      if (files > 0) setrlimit(RLIMIT_NOFILE, &low);
    });
    Outcome r = finishedWithin(pid, scratch_->path(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << "-2: still running";
    EXPECT_EQ(r.err, std::string("vimo_manager: ") + c.command + " failed: " + c.line);
    EXPECT_EQ(requests("PUT", "/"), 0u) << "nothing uploaded or written";
    EXPECT_EQ(requests("GET", "/t/images/"), 0u) << "no image fetched";
    EXPECT_EQ(folderState(folder), held) << "nothing written in the instance's folders";
  }
  EXPECT_EQ(stored(uri), document);
  EXPECT_TRUE(stored(report).empty());
  // What holds the port still answers its own connections.
  EXPECT_EQ(listeningAddress(taken.port, "/proc/net/tcp"), "0100007F");
  EXPECT_EQ(request("http://127.0.0.1:" + otherPort + "/stop").status, 200);
  EXPECT_EQ(finishedWithin(serving, otherDir, std::chrono::seconds(30)).status, 0);
}

// A port or an address that does not read as one never falls back to
// another: not to the configured port, not to every address. Each ends the
// process with status 1 and one line naming it, from the command line of
// start and start_deamon (told before it leaves its standard streams) and
// from the configuration document of start, build_ivf and score, before
// anything is fetched, built or written.
TEST_F(SubCommands, APortOrAddressThatDoesNotReadEndsTheProcessWithOneLine) {
  std::string uri = newInstance("typos");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string gt = groundTruth("typos");
  const std::string report = server_->origin() + "/t/reports/typos";
  const std::string port = std::to_string(freePort());
  auto badPort = [](const std::string& text, const std::string& from) {
    return "the HTTP server cannot listen on port \"" + text + "\"" + from +
           ": it is not a decimal number from 0 to 65535\n";
  };
  const std::string fromDocument = " (global_network_port of the configuration)";
  auto badAddress = [](const std::string& port, const std::string& address, const std::string& why) {
    return "the HTTP server cannot listen on port " + port + ": the address \"" + address + "\" " + why + "\n";
  };
  const std::string badIpv6 = "does not parse (bad ipv6 address)";
  const std::string badName = "does not parse (bad hostname)";
  const std::string notWritten =
      "is the unspecified address written otherwise than 0.0.0.0 or :: (only those two forms listen on every "
      "address)";
  // The configured address and port replaced in the document by hand.
  const std::string document = stored(uri);
  auto configure = [&](const std::string& cls, const std::string& value) {
    std::string text = document;
    const std::string open = "class=\"" + cls + "\">";
    size_t at = text.find(open);
    EXPECT_NE(at, std::string::npos) << cls;
    if (at == std::string::npos) return;
    at += open.size();
    text.replace(at, text.find('<', at) - at, value);
    server_->seed(pathOf(uri), text, "application/xhtml+xml");
  };
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* key;  // of the document, set to value; null: the document as made
    const char* value;
    std::string line;
  };
  const Case cases[] = {
      {"start", {"start", uri, "127.0.0.1", "abc"}, nullptr, "", badPort("abc", "")},
      {"start", {"start", uri, "127.0.0.1", "-1"}, nullptr, "", badPort("-1", "")},
      {"start", {"start", uri, "127.0.0.1", "18080x"}, nullptr, "", badPort("18080x", "")},
      {"start", {"start", uri, "127.0.0.1", "70000"}, nullptr, "", badPort("70000", "")},
      {"start", {"start", uri, "abc"}, nullptr, "", badPort("abc", "")},
      {"start", {"start", uri, "[::1", port}, nullptr, "", badAddress(port, "[::1", badIpv6)},
      {"start", {"start", uri, "127.0.0.1,192.0.2.2", port}, nullptr, "",
       badAddress(port, "127.0.0.1,192.0.2.2", badName)},
      {"start", {"start", uri, "http://[::1]:x/", port}, nullptr, "",
       badAddress(port, "http://[::1]:x/",
                  "does not parse (port number was not a decimal number between 0 and 65535)")},
      {"start_deamon", {"start_deamon", uri, "127.0.0.1", "abc"}, nullptr, "", badPort("abc", "")},
      {"start_deamon", {"start_deamon", uri, "[::1", port}, nullptr, "", badAddress(port, "[::1", badIpv6)},
      {"build_ivf", {"build_ivf", uri}, "network_port", "abc", badPort("abc", fromDocument)},
      {"build_ivf", {"build_ivf", uri}, "network_addr", "[::1", badAddress("0", "[::1", badIpv6)},
      {"score", {"score", uri, gt, report}, "network_port", "18080x", badPort("18080x", fromDocument)},
      {"score", {"score", uri, gt, report}, "network_addr", "127.0.0.1,192.0.2.2",
       badAddress("0", "127.0.0.1,192.0.2.2", badName)},
      // The unspecified address in a form that the system reads as every
      // address, but that was not written as such.
      {"start", {"start", uri, "0", port}, nullptr, "", badAddress(port, "0", notWritten)},
      {"start_deamon", {"start_deamon", uri, "::ffff:0:0", port}, nullptr, "",
       badAddress(port, "::ffff:0:0", notWritten)},
      {"start", {"start", uri}, "network_addr", "0x0", badAddress("0", "0x0", notWritten)},
      {"build_ivf", {"build_ivf", uri}, "network_addr", "0", badAddress("0", "0", notWritten)},
      {"score", {"score", uri, gt, report}, "network_addr", "[::ffff:0:0]",
       badAddress("0", "[::ffff:0:0]", notWritten)},
      // An empty port, or two, in the document: not the default, not a free
      // port.
      {"start", {"start", uri}, "network_port", "", badPort("", fromDocument)},
      {"start_deamon", {"start_deamon", uri}, "network_port", "", badPort("", fromDocument)},
      {"build_ivf", {"build_ivf", uri}, "network_port", "", badPort("", fromDocument)},
      {"score", {"score", uri, gt, report}, "network_port", "0</span><span class=\"network_port\">abc",
       "the HTTP server cannot listen on the port of the configuration: it gives global_network_port 2 times\n"},
      {"build_ivf", {"build_ivf", uri}, "network_port", "0</span><span class=\"network_port\">0",
       "the HTTP server cannot listen on the port of the configuration: it gives global_network_port 2 times\n"},
      // Neighbours of the forms above, from the command line.
      {"start", {"start", uri, "127.0.0.1", "+80"}, nullptr, "", badPort("+80", "")},
      {"start", {"start", uri, "127.0.0.1", "0x50"}, nullptr, "", badPort("0x50", "")},
      {"start", {"start", uri, "127.0.0.1", "65536"}, nullptr, "", badPort("65536", "")},
      {"start", {"start", uri, "127.0.0.1", "99999999999999999999"}, nullptr, "",
       badPort("99999999999999999999", "")},
      {"start", {"start", uri, "[::1]x", port}, nullptr, "",
       badAddress(port, "[::1]x", "does not parse (port number was not a decimal number between 0 and 65535)")},
  };
  const std::string folder = scratch_->path() + "/typos";
  const std::vector<std::string> held = folderState(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] + " " + c.args.back() : "") +
                 (c.key != nullptr ? std::string(c.key) + "=" + c.value : ""));
    if (c.key != nullptr) configure(c.key, c.value);
    server_->clearJournal();
    pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), c.args);
    Outcome r = finishedWithin(pid, scratch_->path(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << "-2: still running";
    EXPECT_EQ(r.err, std::string("vimo_manager: ") + c.command + " failed: " + c.line);
    EXPECT_EQ(requests("PUT", "/"), 0u) << "nothing uploaded or written";
    EXPECT_EQ(requests("GET", "/t/images/"), 0u) << "no image fetched";
    EXPECT_EQ(folderState(folder), held) << "nothing written in the instance's folders";
    if (c.key != nullptr) server_->seed(pathOf(uri), document, "application/xhtml+xml");
  }
  EXPECT_TRUE(stored(report).empty());
}

// The entries of /proc/PID/DIR (fd, task): the descriptors or threads of a
// process.
size_t procEntries(pid_t pid, const char* dir) {
  return entriesOf("/proc/" + std::to_string(pid) + "/" + dir, "").size();
}

// An instance under a low open-file limit (soft and hard, so that raising
// the soft one cannot help) with more idle connections than it has
// descriptors, on ::1 (through the IPv6 relay) and on 127.0.0.1: no
// listener spins on a connection it cannot accept. At 256 the workers
// shrink; at 24 the server's connection queue does too (with a queue of 20
// its listener, which retries at once when it cannot accept, ran out of
// descriptors and took a whole core). The instance's CPU time over a few
// seconds of idle connections stays a small part of one core, it still
// serves and stops once they are gone, and it holds no more descriptors or
// threads than before them.
TEST_F(SubCommands, IdleConnectionsPastTheOpenFileLimitSpinNoListener) {
  std::string uri = newInstance("flood");
  constexpr int kConnections = 600;
  // This process holds every client end.
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = files.rlim_max < 4096 ? files.rlim_max : 4096;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kConnections + 64) GTEST_SKIP() << "the open-file limit is too low to hold the clients";
  struct Case {
    const char* address;
    rlim_t limit;
  };
  for (const Case& flood : {Case{"::1", 256}, Case{"127.0.0.1", 256}, Case{"127.0.0.1", 24}, Case{"::1", 24}}) {
    const char* address = flood.address;
    const rlim_t limit = flood.limit;
    SCOPED_TRACE(std::string(address) + " under " + std::to_string(limit));
    const bool ipv6 = address[0] == ':';
    int port = freePort();
    pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, address, std::to_string(port)}, "",
                                         [limit] {
                                           rlimit low = {limit, limit};
                                           setrlimit(RLIMIT_NOFILE, &low);
                                         });
    const std::string base = (ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port);
    ASSERT_TRUE(vimo4_test::waitUntil([&] { return request(base + "/test").status == 200; }))
        << vimo4_test::slurpFile(scratch_->path() + "/stderr");
    const size_t descriptors = procEntries(pid, "fd"), threads = procEntries(pid, "task");
    sockaddr_storage at = {};
    socklen_t length;
    if (ipv6) {
      sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *a;
    } else {
      sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *a;
    }
    std::vector<int> idle;
    for (int i = 0; i < kConnections; ++i) {
      int c = socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(c, 0) << strerror(errno);
      int rc = connect(c, reinterpret_cast<sockaddr*>(&at), length);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
      idle.push_back(c);
    }
    // Once the instance has taken what it can, a few seconds of idle
    // connections (within its request time-out, which would close them).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = vimo4_test::cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double used = vimo4_test::cpuSeconds(pid) - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(used, 0.3 * seconds) << "CPU time of the instance: " << used << " s in " << seconds << " s";
    for (int c : idle) close(c);
    EXPECT_TRUE(vimo4_test::waitUntil([&] { return request(base + "/test").status == 200; }));
    EXPECT_TRUE(vimo4_test::waitUntil(
        [&] { return procEntries(pid, "fd") <= descriptors && procEntries(pid, "task") <= threads; }))
        << procEntries(pid, "fd") << " descriptors (" << descriptors << " before), " << procEntries(pid, "task")
        << " threads (" << threads << " before)";
    EXPECT_EQ(request(base + "/stop").status, 200);
    Outcome r = finishedWithin(pid, scratch_->path(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A served instance for the durability tests: started, stopped in order or
// killed.
struct Served {
  pid_t pid = -1;
  std::string base;
};

class Durability : public SubCommands {
 protected:
  static Served serve(const std::string& uri) {
    Served s;
    int port = freePort();
    s.pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"start", uri, "127.0.0.1", std::to_string(port)});
    s.base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(serving(port)) << vimo4_test::slurpFile(scratch_->path() + "/stderr");
    return s;
  }
  static void stop(const Served& s) {
    EXPECT_EQ(request(s.base + "/stop").status, 200);
    vimo4_test::finishProgram(s.pid, scratch_->path());
  }
  static void kill9(const Served& s) {
    kill(s.pid, SIGKILL);
    vimo4_test::finishProgram(s.pid, scratch_->path());
  }
  static long add(const Served& s, const std::string& id, size_t scene) {
    return request(s.base + "/add", {{"id", id}, {"summary", "entry " + id}},
                   vimo4_test::fixtureImagePath(vimo4_test::fixtureScenes()[scene % 5]))
        .status;
  }
  static long del(const Served& s, const std::string& id) { return request(s.base + "/delete", {{"id", id}}).status; }
  static long post(const Served& s, const std::string& path) { return request(s.base + path, {{"go", "1"}}).status; }
  // Whether the entry id is served, with the summary add gave it.
  static bool has(const Served& s, const std::string& id) { return holds(s.base, id, "entry " + id); }
  static std::string serviceLog() { return vimo4_test::slurpFile(scratch_->path() + "/stderr"); }
};

// With a local copy and a stored index, start reads the one the pending
// commit log was written against, so that every acknowledged change is
// replayed, and otherwise the one saved last; the other stays untouched.
TEST_F(Durability, StartReadsTheIndexOfThePendingLogElseTheLatestSave) {
  std::string uri = newInstance("copyupload");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string ivfUri = paramOf(uri, "rsc_ivf_uri");
  const std::string copy = scratch_->path() + "/copyupload/instance/index.bin";

  // Saved locally, then uploaded: no log, the upload is the later save.
  Served s = serve(uri);
  ASSERT_EQ(add(s, "x", 0), 200);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  ASSERT_EQ(add(s, "y", 1), 200);
  ASSERT_EQ(post(s, "/save"), 301);
  stop(s);
  std::string copyBytes = vimo4_test::slurpFile(copy);
  s = serve(uri);
  EXPECT_TRUE(has(s, "x"));
  EXPECT_TRUE(has(s, "y")) << "the later save (the upload) is read";
  EXPECT_THAT(serviceLog(), HasSubstr("reading the stored index " + ivfUri + ": no commit log is pending"));

  // Changes after the upload, then kill -9: replayed onto the upload.
  ASSERT_EQ(add(s, "w", 2), 200);
  ASSERT_EQ(del(s, "x"), 200);
  kill9(s);
  s = serve(uri);
  EXPECT_TRUE(has(s, "y"));
  EXPECT_TRUE(has(s, "w"));
  EXPECT_FALSE(has(s, "x")) << "an acknowledged deletion does not come back";
  EXPECT_THAT(serviceLog(), HasSubstr("reading the stored index " + ivfUri +
                                      ": the pending commit log was written against it"));
  EXPECT_EQ(vimo4_test::slurpFile(copy), copyBytes) << "the local copy is not touched";

  // Saved locally again, changed, killed: replayed onto the local copy,
  // the stored index untouched.
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  ASSERT_EQ(add(s, "v", 3), 200);
  ASSERT_EQ(del(s, "y"), 200);
  kill9(s);
  const std::string storedBytes = stored(ivfUri);
  s = serve(uri);
  EXPECT_TRUE(has(s, "w"));
  EXPECT_TRUE(has(s, "v"));
  EXPECT_FALSE(has(s, "y"));
  EXPECT_THAT(serviceLog(),
              HasSubstr("reading the local copy " + copy + ": the pending commit log was written against it"));
  EXPECT_EQ(stored(ivfUri), storedBytes);
  stop(s);
}

// "/clear" is a change like the others: after a restart the cleared entries
// stay gone, and what was acknowledged after the clear is there.
TEST_F(Durability, AClearSurvivesARestartWithTheChangesAfterIt) {
  std::string uri = newInstance("cleared");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string batchId = " " + image(vimo4_test::fixtureScenes()[0]);
  Served s = serve(uri);
  ASSERT_EQ(add(s, "before", 0), 200);
  ASSERT_EQ(request(s.base + "/clear", {{"go", "1"}}).status, 200);
  kill9(s);  // nothing after the clear
  s = serve(uri);
  EXPECT_EQ(request(s.base + "/list").body.find("/t/images/"), std::string::npos) << "the batch entries stay gone";
  EXPECT_FALSE(has(s, "before"));
  ASSERT_EQ(add(s, "z", 1), 200);
  stop(s);
  s = serve(uri);
  EXPECT_TRUE(has(s, "z"));
  EXPECT_EQ(request(s.base + "/list").body.find("/t/images/"), std::string::npos);
  EXPECT_THAT(serviceLog(), HasSubstr("the pending commit log was written against an empty index"));
  // Saved, the clear is in the stored index; what follows replays onto it.
  ASSERT_EQ(post(s, "/save"), 301);
  ASSERT_EQ(add(s, "aftersave", 2), 200);
  kill9(s);
  s = serve(uri);
  EXPECT_TRUE(has(s, "z"));
  EXPECT_TRUE(has(s, "aftersave"));
  EXPECT_EQ(request(s.base + "/list").body.find("/t/images/"), std::string::npos);
  stop(s);
}

// Eight "/saveLocal" at once: each writes its own temporary file, one after
// the other; all succeed and the copy is whole.
TEST_F(Durability, ConcurrentLocalSavesAllSucceed) {
  std::string uri = newInstance("concurrent");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  Served s = serve(uri);
  ASSERT_EQ(add(s, "c", 0), 200);
  std::vector<long> status(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < status.size(); ++i)
    threads.emplace_back([&, i] { status[i] = post(s, "/saveLocal"); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i], 301) << i;
  EXPECT_THAT(entriesOf(scratch_->path() + "/concurrent/instance", "index.bin."), ::testing::IsEmpty())
      << "no temporary file left";
  kill9(s);
  s = serve(uri);
  EXPECT_TRUE(has(s, "c"));
  stop(s);
}

// A log that belongs to another index, met at a start without any stored
// index, is moved aside with a level-3 line naming where.
TEST_F(Durability, ALogOfAnotherIndexIsKeptAsideWithoutAnyStoredIndex) {
  std::string uri = newInstance("noindex");
  const std::string instance = scratch_->path() + "/noindex/instance";
  Served s = serve(uri);
  ASSERT_EQ(add(s, "a", 0), 200);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  ASSERT_EQ(add(s, "b", 1), 200);
  stop(s);
  ASSERT_EQ(unlink((instance + "/index.bin").c_str()), 0);
  s = serve(uri);
  stop(s);
  std::vector<std::string> aside = entriesOf(instance + "/descs/temp", "aside-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(serviceLog(), HasSubstr("it was kept aside in " + instance + "/descs/temp/" + aside[0] + "\n"));
}

// A build writes nothing into the instance's commit log: a failed build
// leaves the pending changes to be replayed, and a build that replaces the
// index keeps them aside, saying where.
TEST_F(Durability, ABuildLeavesThePendingLogToTheIndexItBelongsTo) {
  std::string uri = newInstance("rebuilt");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string instance = scratch_->path() + "/rebuilt/instance";
  Served s = serve(uri);
  ASSERT_EQ(add(s, "pending", 0), 200);
  kill9(s);
  const std::string log = vimo4_test::slurpFile(instance + "/ivfCommitlog.txt");
  ASSERT_FALSE(log.empty());

  // A build that fails in its upload.
  vimo4::test::DataServerSwitch refuse;
  refuse.method = "PUT";
  refuse.status = 500;
  const std::string ivfUri = paramOf(uri, "rsc_ivf_uri");
  server_->setSwitch(pathOf(ivfUri), refuse);
  Outcome b = run({"build_ivf", uri});
  server_->clearSwitches();
  ASSERT_EQ(b.status, 1);
  EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfCommitlog.txt"), log);
  s = serve(uri);
  EXPECT_TRUE(has(s, "pending"));
  stop(s);

  // A build that succeeds replaces the index: the log goes aside.
  Outcome ok = run({"build_ivf", uri});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(access((instance + "/ivfCommitlog.txt").c_str(), F_OK), 0);
  std::vector<std::string> aside = entriesOf(instance + "/descs/temp", "aside-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(vimo4_test::slurpFile(instance + "/descs/temp/" + aside[0] + "/ivfCommitlog.txt"), log);
}

// The instance directory on a small file system that fills up: an add, a
// replacement, a deletion or a clear whose record cannot be written answers
// 507 and is not made, and so does a local save that has no room (nothing of
// it is left); what was acknowledged before and after survives a kill -9.
TEST_F(Durability, AFullDiskRefusesChangesAndKeepsTheAcknowledgedOnes) {
  std::string uri = newInstance("fulldisk");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string instance = scratch_->path() + "/fulldisk/instance";
  if (mount("tmpfs", instance.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{instance};
  Served s = serve(uri);
  ASSERT_EQ(add(s, "early", 0), 200);

  const std::string filler = instance + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(65536, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "x", 1) > 0) {
  }
  close(fd);
  // The log's last page may still hold small records: summary changes, ever
  // shorter, fill it until the shortest is refused.
  std::string summary = "entry early";
  long status = 200;
  int changes = 0;
  for (size_t length : {1500, 100, 10, 1}) {
    status = 200;
    for (int i = 0; i < 40 && status == 200; ++i, ++changes) {
      const std::string text(length, static_cast<char>('a' + changes % 26));
      status = request(s.base + "/add", {{"id", "early"}, {"summary", text}},
                       vimo4_test::fixtureImagePath(vimo4_test::fixtureScenes()[0]))
                   .status;
      if (status == 200) summary = text;
    }
    EXPECT_EQ(status, 507) << length;
  }
  EXPECT_EQ(add(s, "late", 1), 507);
  EXPECT_EQ(add(s, "early", 2), 507) << "a replacement";
  EXPECT_EQ(del(s, "early"), 507);
  EXPECT_EQ(request(s.base + "/clear", {{"go", "1"}}).status, 507);
  EXPECT_EQ(post(s, "/saveLocal"), 507) << "no room for the local copy";
  EXPECT_THAT(entriesOf(instance, "index.bin"), ::testing::IsEmpty()) << "nothing of it is left";
  EXPECT_TRUE(holds(s.base, "early", summary)) << "the index is as it was";
  EXPECT_FALSE(has(s, "late"));
  const std::string batchId = image(vimo4_test::fixtureScenes()[3]);
  EXPECT_NE(request(s.base + "/list").body.find(batchId), std::string::npos);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  ASSERT_EQ(add(s, "after", 3), 200);
  kill9(s);
  s = serve(uri);
  EXPECT_TRUE(holds(s.base, "early", summary));
  EXPECT_TRUE(has(s, "after"));
  EXPECT_FALSE(has(s, "late"));
  EXPECT_NE(request(s.base + "/list").body.find(batchId), std::string::npos);
  stop(s);
}

// A "/clear" whose commit log cannot be kept aside (no aside directory can
// be made) is refused and leaves the log and the index as they were: after
// a kill -9 every change acknowledged before and after it is served.
TEST_F(Durability, AClearThatCannotKeepTheLogAsideIsRefused) {
  std::string uri = newInstance("unclearable");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string temp = scratch_->path() + "/unclearable/instance/descs/temp";
  const std::string batchId = image(vimo4_test::fixtureScenes()[3]);
  Served s = serve(uri);
  ASSERT_EQ(add(s, "kept", 0), 200);
  {
    vimo4_test::UnwritableDir unwritable(temp);
    if (!unwritable.ok()) {
      stop(s);
      GTEST_SKIP() << "descs/temp cannot be made unwritable here";
    }
    EXPECT_EQ(post(s, "/clear"), 500);
    EXPECT_TRUE(has(s, "kept")) << "the index is as it was";
  }
  ASSERT_EQ(add(s, "after", 1), 200);
  kill9(s);
  s = serve(uri);
  EXPECT_TRUE(has(s, "kept"));
  EXPECT_TRUE(has(s, "after"));
  EXPECT_NE(request(s.base + "/list").body.find(batchId), std::string::npos);
  stop(s);
}

// A local save killed before its rename leaves its temporary file beside the
// copy: the next start removes it, with one level-4 line, and nothing else (a
// name that only resembles it, a link or a directory of that form).
TEST_F(Durability, TheNextStartRemovesTheTemporariesOfAKilledSave) {
  std::string uri = newInstance("killedsave");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string instance = scratch_->path() + "/killedsave/instance";
  Served s = serve(uri);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  kill9(s);
  const std::string copy = vimo4_test::slurpFile(instance + "/index.bin");
  ASSERT_FALSE(copy.empty());
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(instance + "/" + name, std::ios::binary) << text;
  };
  put("index.bin.k9Zq2A", copy.substr(0, copy.size() / 2));  // the killed save's own
  put("ivfUpload.txt.a1B2c3", "http://");
  put("descs/temp/7.tmp.Zz09aB", "descriptors");  // a recovery copy's, killed during an add
  put("descs/temp/7.tmp", "a recovery copy");
  std::vector<std::string> kept = {"index.bin.k9Zq2", "index.bin.k9Zq2A7", "index.bin.k9-q2A", "index.bin.bak",
                                   "index.binXk9Zq2A"};
  for (const std::string& name : kept) put(name, "not a temporary");
  const std::string outside = scratch_->path() + "/outside.bin";
  std::ofstream(outside, std::ios::binary) << "someone else's";
  ASSERT_EQ(symlink(outside.c_str(), (instance + "/index.bin.L1nk2a").c_str()), 0);
  ASSERT_EQ(mkdir((instance + "/index.bin.D1r2c3").c_str(), 0700), 0);
  kept.insert(kept.end(), {"index.bin.L1nk2a", "index.bin.D1r2c3"});

  s = serve(uri);
  stop(s);
  std::vector<std::string> left = entriesOf(instance, "index.bin");
  std::vector<std::string> expected = kept;
  expected.push_back("index.bin");
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_THAT(entriesOf(instance, "ivfUpload.txt."), ::testing::IsEmpty());
  EXPECT_THAT(entriesOf(instance + "/descs/temp", "7.tmp"), ::testing::ElementsAre("7.tmp"));
  EXPECT_EQ(vimo4_test::slurpFile(outside), "someone else's");
  EXPECT_EQ(vimo4_test::slurpFile(instance + "/index.bin"), copy);
  const std::string log = serviceLog();
  const std::string line = "removed 3 temporary file(s) (" + std::to_string(copy.size() / 2 + 7 + 11) +
                           " bytes) that a stopped save left in " + instance;
  EXPECT_THAT(log, HasSubstr(line));
  EXPECT_EQ(log.find("temporary file(s)"), log.rfind("temporary file(s)")) << "one line";
}

// "/reload" while adds go on: every acknowledged add is served after the
// reloads (the log is replayed with the adds kept out) and after a kill -9.
TEST_F(Durability, AddsDuringReloadsAreAllKept) {
  std::string uri = newInstance("reloaded");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  Served s = serve(uri);
  std::atomic<int> adding{3};
  std::vector<std::vector<std::string>> acknowledged(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = "r" + std::to_string(t) + "-" + std::to_string(i);
        if (add(s, id, static_cast<size_t>(t + i)) == 200) acknowledged[t].push_back(id);
      }
      adding--;
    });
  int reloads = 0;
  while (adding > 0) {
    EXPECT_EQ(post(s, "/reload"), 301);
    reloads++;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(reloads, 0);
  for (const auto& ids : acknowledged) {
    EXPECT_EQ(ids.size(), 5u);
    for (const std::string& id : ids) EXPECT_TRUE(has(s, id)) << id;
  }
  kill9(s);
  s = serve(uri);
  for (const auto& ids : acknowledged)
    for (const std::string& id : ids) EXPECT_TRUE(has(s, id)) << id;
  stop(s);
}

// "/stop" or SIGTERM during the upload of build_ivf. Before the index's last
// byte is sent (here the data server does not even take the connection) the
// upload is abandoned: nothing is stored, the document is as it was, and the
// run ends with the line of a stopped run. After it (the data server slow to
// answer the index's PUT, or the document's) the run waits for the answer
// and finishes the save as a completed run would: the index stored, the
// document naming it, the upload recorded, the pending log kept aside; it
// exits 1 with a line saying that the stop came after the index was stored,
// and the next start replays nothing onto that index.
TEST_F(Durability, AStopDuringTheUploadOfBuildIvfReportsWhatIsStored) {
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  server_->seed("/t/feed-two.xml", atomFeed({image(scenes[0]), image(scenes[1])}), "application/atom+xml");
  enum Held { Connection, IndexAnswer, DocumentAnswer };
  struct Case {
    const char* name;
    Held held;
    bool signal;  // else "/stop"
  };
  const Case cases[] = {
      {"/stop before the index is sent", Connection, false},
      {"/stop after the index's last byte", IndexAnswer, false},
      {"SIGTERM after the index's last byte", IndexAnswer, true},
      {"/stop during the document's PUT", DocumentAnswer, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "stopupload" + std::to_string(n++);
    const std::string uri = newInstance(name);
    const std::string instance = scratch_->path() + "/" + name + "/instance";
    std::string ivfUri;
    if (c.held == IndexAnswer) {
      // A stored index, and a change acknowledged against it.
      ASSERT_EQ(run({"build_ivf", uri}).status, 0);
      ivfUri = paramOf(uri, "rsc_ivf_uri");
      Served s = serve(uri);
      ASSERT_EQ(add(s, "pending", 0), 200);
      kill9(s);
      // The index that replaces it: two images.
      ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_image_uri", server_->origin() + "/t/feed-two.xml"}).status,
                0);
    }
    vimo4_test::FullListener full;
    if (c.held == Connection) {
      ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_ivf_uri", full.url("/indexes")}).status, 0);
    }
    const int port = freePort();
    ASSERT_EQ(run({"set_param", uri, "global_network_port", std::to_string(port)}).status, 0);
    const std::string document = stored(uri);
    const std::string before = ivfUri.empty() ? "" : stored(ivfUri);
    const std::string held = c.held == IndexAnswer ? pathOf(ivfUri) : pathOf(uri);
    vimo4::test::DataServerSwitch slow;
    slow.method = "PUT";
    slow.delay = vimo4_test::scaledSeconds(3);
    if (c.held != Connection) server_->setSwitch(held, slow);
    server_->clearJournal();

    pid_t pid = vimo4_test::startProgram(kProgram, scratch_->path(), {"build_ivf", uri});
    // Held where the case says: the data server has the whole body of the
    // held PUT (it notes it then) and takes its time to answer.
    ASSERT_TRUE(vimo4_test::waitUntil(
        [&] {
          return c.held == Connection ? serviceLog().find("PUTting IVF") != std::string::npos
                                      : requests("PUT", held) > 0;
        },
        std::chrono::seconds(120)));
    if (c.signal)
      kill(pid, SIGTERM);
    else
      EXPECT_EQ(request("http://127.0.0.1:" + std::to_string(port) + "/stop").status, 200);
    Outcome r = finishedWithin(pid, scratch_->path(), std::chrono::seconds(30));
    server_->clearSwitches();
    EXPECT_EQ(r.status, 1) << "-2: still running";

    if (c.held == Connection) {
      EXPECT_THAT(r.err, ::testing::EndsWith("build_ivf failed: the run was stopped before it finished\n"));
      EXPECT_EQ(stored(uri), document);
      EXPECT_EQ(requests("PUT", "/"), 0u);
      continue;
    }
    const std::string address = paramOf(uri, "rsc_ivf_uri");
    EXPECT_THAT(r.err, ::testing::EndsWith("build_ivf failed: the run was stopped after its index was stored at " +
                                           address + ": its save was finished\n"));
    std::string identity;
    for (const auto& q : server_->journal()) {
      if (q.method == "PUT" && q.path == pathOf(address)) identity = std::to_string(q.bodyLength) + " " + q.bodySha256;
    }
    ASSERT_FALSE(identity.empty());
    EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfUpload.txt"), address + "\n" + identity + "\n");
    if (c.held == DocumentAnswer) {
      EXPECT_FALSE(address.empty()) << "the document names the new index";
      EXPECT_FALSE(stored(address).empty());
      continue;
    }
    EXPECT_EQ(address, ivfUri);
    EXPECT_TRUE(stored(ivfUri) != before) << "the stored index was replaced";
    EXPECT_NE(access((instance + "/ivfCommitlog.txt").c_str(), F_OK), 0) << "the pending log is kept aside";
    EXPECT_EQ(entriesOf(instance + "/descs/temp", "aside-").size(), 1u);
    Served s = serve(uri);
    EXPECT_FALSE(has(s, "pending")) << "nothing replayed onto the new index";
    const std::string list = request(s.base + "/list").body;
    EXPECT_NE(list.find(image(scenes[1])), std::string::npos);
    EXPECT_EQ(list.find(image(scenes[3])), std::string::npos) << "the new index is served";
    EXPECT_THAT(serviceLog(), ::testing::Not(HasSubstr("did not belong to the index read")));
    stop(s);
  }
}

// "/stop" or SIGTERM while "/save" uploads. Before the index's last byte is
// sent (the data server does not even take the connection) the upload is
// abandoned: the client is answered 503, nothing is stored, the pending log
// stays. Once the last byte is sent (the data server slow to answer) the save
// is finished: the client is answered as for a completed save, the index is
// stored, the upload recorded and the log gone. Either way the answer comes
// before the process ends, and the next start serves every acknowledged change.
TEST_F(Durability, AStopDuringSaveAnswersWhatIsStored) {
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  enum Held { Connection, IndexAnswer };
  struct Case {
    const char* name;
    Held held;
    bool signal;  // else "/stop"
  };
  const Case cases[] = {
      {"/stop before the index is sent", Connection, false},
      {"SIGTERM before the index is sent", Connection, true},
      {"/stop after the index's last byte", IndexAnswer, false},
      {"SIGTERM after the index's last byte", IndexAnswer, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "stopsave" + std::to_string(n++);
    const std::string uri = newInstance(name);
    const std::string instance = scratch_->path() + "/" + name + "/instance";
    vimo4_test::FullListener full;
    std::string ivfUri;
    if (c.held == Connection) {
      // No stored index yet: "/save" uploads to a new address of a
      // collection whose server takes no connection.
      ASSERT_EQ(run({"set_param", uri, "rsc_ressource_name_ivf_uri", full.url("/indexes")}).status, 0);
    } else {
      ASSERT_EQ(run({"build_ivf", uri}).status, 0);
      ivfUri = paramOf(uri, "rsc_ivf_uri");
    }
    const std::string document = stored(uri);
    const std::string before = ivfUri.empty() ? "" : stored(ivfUri);
    const std::string record = vimo4_test::slurpFile(instance + "/ivfUpload.txt");
    Served s = serve(uri);
    ASSERT_EQ(add(s, "pending", 0), 200);
    const std::string log = vimo4_test::slurpFile(instance + "/ivfCommitlog.txt");
    ASSERT_FALSE(log.empty());
    vimo4::test::DataServerSwitch slow;
    slow.method = "PUT";
    slow.delay = vimo4_test::scaledSeconds(3);
    if (c.held == IndexAnswer) server_->setSwitch(pathOf(ivfUri), slow);
    server_->clearJournal();

    Answer answer;
    std::thread saving([&] { answer = request(s.base + "/save", {{"go", "1"}}); });
    ASSERT_TRUE(vimo4_test::waitUntil(
        [&] {
          return c.held == Connection ? serviceLog().find("PUTting IVF") != std::string::npos
                                      : requests("PUT", pathOf(ivfUri)) > 0;
        },
        std::chrono::seconds(60)));
    if (c.signal)
      kill(s.pid, SIGTERM);
    else
      EXPECT_EQ(request(s.base + "/stop").status, 200);
    saving.join();
    Outcome r = finishedWithin(s.pid, scratch_->path(), std::chrono::seconds(60));
    server_->clearSwitches();
    EXPECT_EQ(r.status, 0) << r.err;

    if (c.held == Connection) {
      EXPECT_EQ(answer.status, 503) << "nothing was saved";
      EXPECT_EQ(stored(uri), document);
      EXPECT_EQ(paramOf(uri, "rsc_ivf_uri"), "");
      EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfCommitlog.txt"), log) << "the log stays";
    } else {
      EXPECT_EQ(answer.status, 301) << "the save was finished";
      EXPECT_NE(stored(ivfUri), before);
      std::string identity;
      for (const auto& q : server_->journal())
        if (q.method == "PUT" && q.path == pathOf(ivfUri)) identity = std::to_string(q.bodyLength) + " " + q.bodySha256;
      EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfUpload.txt"), ivfUri + "\n" + identity + "\n");
      EXPECT_NE(access((instance + "/ivfCommitlog.txt").c_str(), F_OK), 0) << "the log went with the save";
    }
    (void)record;
    s = serve(uri);
    EXPECT_TRUE(has(s, "pending"));
    stop(s);
  }
}

// A build whose pending log (of the index it replaces) cannot be kept aside
// (descs/temp takes no new entry) uploads nothing: stored, the next start
// would read the local copy that log was written against rather than the
// build's index, and a later "/save" would overwrite it. The stored index,
// the document and the log stay as they were and the run says why; once the
// log can go aside, the build replaces the index and the next start serves it.
TEST_F(Durability, ABuildWhosePendingLogCannotBeKeptAsideUploadsNothing) {
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  std::string uri = newInstance("unasidable");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string instance = scratch_->path() + "/unasidable/instance";
  const std::string ivfUri = paramOf(uri, "rsc_ivf_uri");
  Served s = serve(uri);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  ASSERT_EQ(add(s, "pending", 0), 200);
  kill9(s);
  const std::string log = vimo4_test::slurpFile(instance + "/ivfCommitlog.txt");
  ASSERT_FALSE(log.empty());
  server_->seed("/t/feed-unasidable.xml", atomFeed({image(scenes[0]), image(scenes[1])}), "application/atom+xml");
  ASSERT_EQ(
      run({"set_param", uri, "rsc_ressource_name_image_uri", server_->origin() + "/t/feed-unasidable.xml"}).status, 0);
  const std::string document = stored(uri);
  const std::string before = stored(ivfUri);
  {
    vimo4_test::UnwritableDir unwritable(instance + "/descs/temp");
    if (!unwritable.ok()) GTEST_SKIP() << "descs/temp cannot be made unwritable here";
    Outcome b = run({"build_ivf", uri});
    EXPECT_EQ(b.status, 1);
    EXPECT_THAT(b.err, ::testing::EndsWith("build_ivf failed: the pending commit log of the index it replaces cannot "
                                           "be kept aside in " + instance + "/descs/temp; nothing was uploaded\n"));
  }
  EXPECT_EQ(stored(ivfUri), before);
  EXPECT_EQ(stored(uri), document);
  EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfCommitlog.txt"), log);
  EXPECT_THAT(entriesOf(instance + "/descs/temp", "aside-"), ::testing::IsEmpty());
  s = serve(uri);
  EXPECT_TRUE(has(s, "pending"));
  EXPECT_NE(request(s.base + "/list").body.find(image(scenes[3])), std::string::npos);
  stop(s);

  Outcome ok = run({"build_ivf", uri});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(access((instance + "/ivfCommitlog.txt").c_str(), F_OK), 0);
  std::vector<std::string> aside = entriesOf(instance + "/descs/temp", "aside-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(vimo4_test::slurpFile(instance + "/descs/temp/" + aside[0] + "/ivfCommitlog.txt"), log);
  s = serve(uri);
  EXPECT_FALSE(has(s, "pending"));
  EXPECT_EQ(request(s.base + "/list").body.find(image(scenes[3])), std::string::npos) << "the build's index is served";
  stop(s);
}

// The upload record damaged or written by hand. A uploaded its index, then
// saved its local copy; then B, which had read the same stored index, saved
// another index of the same length at that address. Whatever A's record
// says (given the time of A's upload, before its local copy), A's start
// reads B's stored index, and its level-4 line says why truly: a record that
// does not read vouches for no index and is never taken for one of an
// earlier version.
TEST_F(Durability, AnUploadRecordThatIsDamagedOrWrongNeverReadsTheOlderLocalCopy) {
  const std::string a = newInstance("recordA");
  ASSERT_EQ(run({"build_ivf", a}).status, 0);
  const std::string ivfUri = paramOf(a, "rsc_ivf_uri");
  const std::string instance = scratch_->path() + "/recordA/instance";
  const std::string b = newInstance("recordB");
  ASSERT_EQ(run({"set_param", b, "rsc_ivf_uri", ivfUri}).status, 0);
  Served sb = serve(b);
  Served s = serve(a);
  ASSERT_EQ(add(s, "a1", 0), 200);
  ASSERT_EQ(post(s, "/save"), 301);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  stop(s);
  const std::string path = instance + "/ivfUpload.txt";
  const std::string intact = vimo4_test::slurpFile(path);
  struct stat uploaded;
  ASSERT_EQ(stat(path.c_str(), &uploaded), 0);
  const std::string mine = stored(ivfUri);
  ASSERT_EQ(add(sb, "b1", 0), 200);
  ASSERT_EQ(post(sb, "/save"), 301);
  stop(sb);
  ASSERT_EQ(stored(ivfUri).size(), mine.size()) << "the same length";
  ASSERT_NE(stored(ivfUri), mine);

  const size_t nl = intact.find('\n');
  const std::string address = intact.substr(0, nl + 1);
  const std::string identity = intact.substr(nl + 1);
  const std::string length = identity.substr(0, identity.find(' '));
  const std::string none = "no upload or read of it is recorded here";
  const std::string damaged = "the upload record " + path + " does not read (damaged)";
  const std::string other = "it is not the index last uploaded or read here: it was saved elsewhere since";
  struct Case {
    const char* name;
    std::string text;  // "-": no record
    std::string why;
  };
  const Case cases[] = {
      {"intact", intact, other},
      {"missing", "-", none},
      {"empty", "", damaged},
      {"the address cut", address.substr(0, address.size() / 2), damaged},
      {"the identity cut", address + identity.substr(0, identity.size() / 2), damaged},
      {"the identity without its newline", address + identity.substr(0, identity.size() - 1), damaged},
      {"a line after the identity", intact + "more\n", damaged},
      {"garbage for the identity", address + "\x01\x02 not an identity\n", damaged},
      {"the length wrong", address + "1" + identity.substr(length.size()), other},
      {"the digest wrong", address + length + " " + std::string(64, '0') + "\n", other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    if (c.text != "-") {
      std::ofstream(path, std::ios::binary) << c.text;
      const struct timespec times[2] = {uploaded.st_mtim, uploaded.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    s = serve(a);
    EXPECT_TRUE(has(s, "b1")) << "the stored index is read";
    EXPECT_FALSE(has(s, "a1"));
    EXPECT_THAT(serviceLog(), HasSubstr("reading the stored index " + ivfUri + ": no commit log is pending, and " + c.why));
    stop(s);
  }
}

// A process killed while it kept the commit log aside ("/clear", a build's
// upload) leaves an aside folder holding second names (hard links) of the
// log and the recovery copies that are still in place. The next start
// removes such folders, with one level-4 line, and nothing else: an aside
// folder that holds a log of its own, or anything besides such second
// names, is a log kept aside and stays. The log in place is replayed.
TEST_F(Durability, TheNextStartRemovesTheAsideFoldersThatAKilledClearLeftUnfinished) {
  std::string uri = newInstance("unfinished");
  ASSERT_EQ(run({"build_ivf", uri}).status, 0);
  const std::string instance = scratch_->path() + "/unfinished/instance";
  const std::string temp = instance + "/descs/temp";
  Served s = serve(uri);
  ASSERT_EQ(add(s, "kept", 0), 200);
  kill9(s);
  const std::string log = instance + "/ivfCommitlog.txt";
  const std::string logText = vimo4_test::slurpFile(log);
  std::vector<std::string> copies = entriesOf(temp, "");
  ASSERT_EQ(copies.size(), 1u) << "the recovery copy of the addition";
  const std::string copy = temp + "/" + copies[0];
  auto folder = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& links,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    ASSERT_EQ(mkdir((temp + "/" + name).c_str(), 0700), 0);
    for (const auto& l : links) ASSERT_EQ(link(l.first.c_str(), (temp + "/" + name + "/" + l.second).c_str()), 0);
    for (const auto& f : files) std::ofstream(temp + "/" + name + "/" + f.first, std::ios::binary) << f.second;
  };
  // Killed before the new log took the place of the old one, during the
  // links, right after the folder was made.
  folder("aside-1-1", {{log, "ivfCommitlog.txt"}, {copy, copies[0]}}, {});
  folder("aside-2-2", {{copy, copies[0]}}, {});
  folder("aside-3-3", {}, {});
  // Logs kept aside.
  folder("aside-4-4", {}, {{"ivfCommitlog.txt", logText}});
  folder("aside-5-5", {{log, "ivfCommitlog.txt"}}, {{"notes", "someone's"}});
  folder("aside-6-6", {{copy, "9.tmp"}}, {});  // a second name under another name

  s = serve(uri);
  EXPECT_TRUE(has(s, "kept"));
  stop(s);
  EXPECT_THAT(entriesOf(temp, "aside-"), ::testing::UnorderedElementsAre("aside-4-4", "aside-5-5", "aside-6-6"));
  EXPECT_EQ(vimo4_test::slurpFile(log), logText);
  EXPECT_EQ(access(copy.c_str(), F_OK), 0);
  const std::string line = "removed 3 unfinished aside folder(s) of the commit log (second names of the log and "
                           "copies still in place) that a stopped clear or build left in " + temp + "\n";
  const std::string service = serviceLog();
  EXPECT_THAT(service, HasSubstr(line));
  EXPECT_EQ(service.find("unfinished aside"), service.rfind("unfinished aside")) << "one line";
}

// A "/save" whose data server refuses or fails a step. The index's PUT
// refused: nothing is stored, the answer is an error, the upload record and
// the log stay as they were. The index stored but the document's PUT
// refused: the answer is an error, and the stored index (the one the
// document names) holds every change of the log, which goes. The index
// stored but its answer lost (the connection closed unanswered): what is
// stored is what was sent, so the save is answered as done, recorded, and
// the log goes. Every change acknowledged before and after the save is
// served after a kill -9.
TEST_F(Durability, ASaveWhoseDataServerFailsAStepKeepsEveryChange) {
  enum Failed { Index, Document, IndexAnswer };
  const struct {
    const char* name;
    Failed failed;
    long answer;
  } cases[] = {{"the index's PUT refused", Index, 500},
               {"the document's PUT refused", Document, 500},
               {"the index stored, its answer lost", IndexAnswer, 301}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "savefails" + std::to_string(n++);
    const std::string uri = newInstance(name);
    ASSERT_EQ(run({"build_ivf", uri}).status, 0);
    const std::string instance = scratch_->path() + "/" + name + "/instance";
    const std::string ivfUri = paramOf(uri, "rsc_ivf_uri");
    const std::string record = vimo4_test::slurpFile(instance + "/ivfUpload.txt");
    const std::string before = stored(ivfUri);
    Served s = serve(uri);
    ASSERT_EQ(add(s, "before", 0), 200);
    vimo4::test::DataServerSwitch fail;
    fail.method = "PUT";
    fail.status = c.failed == IndexAnswer ? 0 : 500;
    fail.drop = c.failed == IndexAnswer;
    server_->setSwitch(c.failed == Document ? pathOf(uri) : pathOf(ivfUri), fail);
    server_->clearJournal();
    EXPECT_EQ(post(s, "/save"), c.answer);
    server_->clearSwitches();
    const bool logLeft = access((instance + "/ivfCommitlog.txt").c_str(), F_OK) == 0;
    if (c.failed == Index) {
      EXPECT_EQ(stored(ivfUri), before);
      EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfUpload.txt"), record);
      EXPECT_TRUE(logLeft);
    } else {
      EXPECT_NE(stored(ivfUri), before) << "the index is stored";
      std::string identity;
      for (const auto& q : server_->journal())
        if (q.method == "PUT" && q.path == pathOf(ivfUri)) identity = std::to_string(q.bodyLength) + " " + q.bodySha256;
      EXPECT_EQ(vimo4_test::slurpFile(instance + "/ivfUpload.txt"), ivfUri + "\n" + identity + "\n");
      EXPECT_FALSE(logLeft) << "the stored index holds the log";
    }
    ASSERT_EQ(add(s, "after", 1), 200);
    kill9(s);
    s = serve(uri);
    EXPECT_TRUE(has(s, "before"));
    EXPECT_TRUE(has(s, "after"));
    stop(s);
  }
}

// Two instance directories share one index address. A saved its index
// locally last; then B built and uploaded another index there. A's next start
// reads B's index (it is not the one A last uploaded or read), says why, and
// records it as read; once A has saved locally again, its local copy is the
// later save.
TEST_F(Durability, StartReadsAStoredIndexSavedFromAnotherDirectory) {
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  const std::string a = newInstance("sharedA");
  ASSERT_EQ(run({"build_ivf", a}).status, 0);
  const std::string ivfUri = paramOf(a, "rsc_ivf_uri");
  const std::string copy = scratch_->path() + "/sharedA/instance/index.bin";
  Served s = serve(a);
  ASSERT_EQ(add(s, "a1", 0), 200);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  stop(s);

  const std::string b = newInstance("sharedB");
  server_->seed("/t/feed-b.xml", atomFeed({image(scenes[0]), image(scenes[1])}), "application/atom+xml");
  ASSERT_EQ(run({"set_param", b, "rsc_ressource_name_image_uri", server_->origin() + "/t/feed-b.xml"}).status, 0);
  ASSERT_EQ(run({"set_param", b, "rsc_ivf_uri", ivfUri}).status, 0);
  ASSERT_EQ(run({"build_ivf", b}).status, 0);

  s = serve(a);
  EXPECT_FALSE(has(s, "a1")) << "the older local copy is not read";
  const std::string list = request(s.base + "/list").body;
  EXPECT_NE(list.find(image(scenes[1])), std::string::npos);
  EXPECT_EQ(list.find(image(scenes[3])), std::string::npos) << "B's index has two images";
  EXPECT_THAT(serviceLog(), HasSubstr("reading the stored index " + ivfUri +
                                      ": no commit log is pending, and it is not the index last uploaded or "
                                      "read here: it was saved elsewhere since"));
  ASSERT_EQ(add(s, "a2", 2), 200);
  ASSERT_EQ(post(s, "/saveLocal"), 301);
  stop(s);
  s = serve(a);
  EXPECT_TRUE(has(s, "a2"));
  EXPECT_THAT(serviceLog(), HasSubstr("reading the local copy " + copy +
                                      ": no commit log is pending, and the local copy was saved after the stored "
                                      "index, which is the index last uploaded or read here"));
  stop(s);
}

}  // namespace
