#include "core/prepare.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/core.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "src/ivf/ivf_query.h"
#include "tests/dataserver/data_server_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/repository_fixture.h"
#include "tests/support/oracle.h"
#include "tools/jpeg.h"
#include "tests/support/scratch_dir.h"

namespace vimo4 {
namespace {

using vimo4_test::ScratchDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An image feed whose entries link to the addresses, in order.
std::string atomFeed(const std::vector<std::string>& uris) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
                    "  <title>reference images</title>\n";
  for (const std::string& uri : uris) out += "  <entry><link rel=\"alternate\" href=\"" + uri + "\"/></entry>\n";
  return out + "</feed>\n";
}

// The id of a batch-built entry: resource address (none here), a space, the
// image address.
std::string batchId(const std::string& uri) { return " " + uri; }

class PrepareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
    test::DataServer::Options open;
    open.auth = false;
    server_ = new test::DataServer(open);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->clearJournal();
    server_->clearSwitches();
  }

  // Puts the images on the data server under /img/<name> and a feed linking
  // to them at /feeds/<feedName>; returns the image addresses in feed order.
  std::vector<std::string> publish(const std::string& feedName,
                                   const std::vector<std::pair<std::string, std::string>>& images) {
    std::vector<std::string> uris;
    for (const auto& image : images) {
      server_->seed("/img/" + image.first, image.second, "image/jpeg");
      uris.push_back(server_->url("/img/" + image.first));
    }
    server_->seed("/feeds/" + feedName, atomFeed(uris), "application/atom+xml");
    return uris;
  }

  // The instance as the index build loads it: the test configuration (nb
  // kernels, working store in dir) written as a document naming the feed,
  // loaded with its image list.
  std::unique_ptr<Config2> loadInstance(const ScratchDir& dir, int threads, const std::string& feedName) {
    std::unique_ptr<Config2> base = vimo4_test::makeEngineConfig(dir, threads);
    EXPECT_TRUE(base != nullptr);
    EXPECT_TRUE(base->setParam("rsc_ressource_name_image_uri", server_->url("/feeds/" + feedName)));
    std::string document;
    base->dump(document);
    auto config = std::make_unique<Config2>(&client_);
    EXPECT_TRUE(config->load(document, true));
    return config;
  }

  // Empties the working store, downloads every image of the list into it and
  // installs the synthetic codebook.
  void fillStore(Config2& config, Repository2& repository) {
    ASSERT_TRUE(repository.create());
    std::vector<std::string> uris;
    ASSERT_TRUE(config.getImageUriList(uris));
    for (const std::string& uri : uris) {
      RawData image;
      ASSERT_TRUE(client_.getRaw(uri, image, 0)) << uri;
      int32_t n = -1;
      ASSERT_TRUE(repository.addImage(&image, uri, n));
    }
    RawData codebook = vimo4_test::codebookRawData();
    repository.setCodebook(&codebook);
    ASSERT_NE(repository.getCodebook(), nullptr);
  }

  static test::DataServer* server_;
  VimoDataClient client_;
};

test::DataServer* PrepareTest::server_ = nullptr;

// The first result of a search with the image's bytes, through the engine of
// the pipeline; "" when there is none.
std::string bestMatch(Prepare& prepare, const std::string& bytes) {
  RawData image(-1, const_cast<std::string&>(bytes));
  Task task{};
  task.type = SEARCH;
  task.useGeom = 2;
  task.data.img = &image;
  TaskResult* result = submitAndWait(prepare.getCore(), &task);
  if (result == nullptr) return "";
  std::string best;
  ivf_result_list_t* list = result->data.res_list;
  if (list != nullptr && list->size > 0 && list->data[0]->id != nullptr) best = list->data[0]->id;
  deleteTaskResult(result);
  return best;
}

struct StoreLine {
  int desc = -2, vws = -2, same = 0, words = 0, checked = 0, signed_ = 0;
};

// What the oracle reads from the working store's descriptor and visual-word
// files, image by image, against the codebook of these bytes.
std::vector<StoreLine> readStore(const ScratchDir& dir, int count,
                                 const std::string& codebook = vimo4_test::codebookBytes()) {
  std::ofstream(dir.file("codebook.bin"), std::ios::binary) << codebook;
  int status = -1;
  std::string out = vimo4_test::run_command(vimo4_test::oracle("prepare_store.py") + " " + dir.file("store") + " " +
                                                dir.file("codebook.bin") + " " + std::to_string(count),
                                            &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<StoreLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    StoreLine s;
    int n;
    if (sscanf(line.c_str(), "%d desc=%d vws=%d same=%d words=%d checked=%d signed=%d", &n, &s.desc, &s.vws,
               &s.same, &s.words, &s.checked, &s.signed_) != 7) {
      ADD_FAILURE() << "oracle line: " << line;
    }
    lines.push_back(s);
  }
  return lines;
}

// Five fixture scenes and one file that is no image, downloaded from the
// data server through the feed, then the three phases: the store's files,
// the index's entries and a search that finds its own image.
TEST_F(PrepareTest, BuildsTheIndexOfTheFeedImages) {
  std::vector<std::pair<std::string, std::string>> images;
  for (const std::string& name : vimo4_test::fixtureScenes())
    images.push_back({name, vimo4_test::readFixtureBytes(name)});
  images.push_back({"broken.jpg", "this is not an image"});
  images.push_back({"flat.jpg", vimo4_test::plainJpegBytes()});
  const std::vector<std::string> uris = publish("refs.xml", images);
  const size_t kBroken = 5, kFlat = 6;

  ScratchDir dir;
  std::unique_ptr<Config2> config = loadInstance(dir, 2, "refs.xml");
  Repository2 repository(config.get());
  fillStore(*config, repository);
  Prepare prepare(config.get(), &repository);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(prepare.img2desc());
  const std::string log1 = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(prepare.desc2vws());
  const std::string log2 = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(prepare.buildIvf());

  // The store: the downloaded bytes as they came, one descriptor file and one
  // visual-word file per image that decodes (none for the one that does
  // not, which is named), under the three-level number paths.
  const std::string store = dir.file("store");
  for (size_t n = 0; n < images.size(); n++) {
    SCOPED_TRACE(n);
    char name[32];
    snprintf(name, sizeof name, "/000/000/%03zu", n);
    EXPECT_EQ(readFile(store + "/img" + name + ".img"), images[n].second);
    if (n == kBroken) {
      EXPECT_FALSE(fileExists(store + "/dsc" + name + ".desc"));
      EXPECT_FALSE(fileExists(store + "/vws" + name + ".vws"));
      EXPECT_NE(log1.find("(img2desc_thread) Can not decode image `"), std::string::npos) << log1;
      continue;
    }
    EXPECT_TRUE(fileExists(store + "/dsc" + name + ".desc"));
    EXPECT_TRUE(fileExists(store + "/vws" + name + ".vws"));
    // One line per image and phase, with the descriptor file's name.
    const std::string quoted = "`" + store + "/dsc" + name + ".desc' converted to ";
    EXPECT_NE(log1.find("(img2desc_thread) " + quoted), std::string::npos) << log1;
    EXPECT_NE(log2.find("(desc2vws_thread) " + quoted), std::string::npos) << log2;
  }
  EXPECT_NE(log1.find(" descriptors in "), std::string::npos);
  EXPECT_NE(log1.find(" ms (dec: "), std::string::npos);
  EXPECT_NE(log2.find(" ms (ccg: "), std::string::npos);

  // Both files are descriptor list files of the same records; the
  // visual-word file's words are the nearest centroids of the codebook and
  // most signatures are set. The flat image gives empty files.
  const std::vector<StoreLine> lines = readStore(dir, (int)images.size());
  ASSERT_EQ(lines.size(), images.size());
  for (size_t n = 0; n < images.size(); n++) {
    SCOPED_TRACE(n);
    const StoreLine& s = lines[n];
    if (n == kBroken) {
      EXPECT_EQ(s.desc, -1);
      continue;
    }
    EXPECT_EQ(s.desc, s.vws);
    EXPECT_EQ(s.same, 1);
    EXPECT_EQ(s.words, s.checked);
    if (n < 5) {
      EXPECT_GT(s.desc, 20);
      EXPECT_GT(s.checked, s.desc * 9 / 10);
      EXPECT_GT(s.signed_, s.desc / 2);
    } else {
      EXPECT_EQ(s.desc, 0);
    }
  }

  // The index: one entry per scene, id "<resource> <image address>" with
  // no resource recorded, summary "test"; the image that is no image has
  // nothing to index.
  std::map<std::string, std::string> entries;
  ASSERT_TRUE(repository.getIvf()->getIdDisplay(entries));
  std::map<std::string, std::string> want;
  for (size_t n = 0; n < 5; n++) want[batchId(uris[n])] = "test";
  EXPECT_EQ(entries, want);
  // The images without an entry: the one not decoded failed, the flat one
  // has no features.
  std::vector<std::string> failed, featureless;
  prepare.unindexed(failed, featureless);
  EXPECT_EQ(failed, std::vector<std::string>{uris[kBroken]});
  EXPECT_EQ(featureless, std::vector<std::string>{uris[kFlat]});

  // Its own image comes first in a search.
  EXPECT_EQ(bestMatch(prepare, images[2].second), batchId(uris[2]));
  EXPECT_EQ(bestMatch(prepare, images[4].second), batchId(uris[4]));
}

// An empty store: nothing to do in any phase, and the index is emptied (the
// batch build refuses a feed without images before it gets here).
TEST_F(PrepareTest, EmptyFeedGivesAnEmptyIndex) {
  ScratchDir dir;
  std::unique_ptr<Config2> config = vimo4_test::makeEngineConfig(dir, 1);
  Repository2 repository(config.get());
  fillStore(*config, repository);
  Prepare prepare(config.get(), &repository);

  // An entry indexed before the build goes.
  RawData image = vimo4_test::fixtureRawData("scene1.jpg");
  Task add{};
  add.type = ADD;
  add.data.add.img = &image;
  add.data.add.id = "earlier";
  add.data.add.summary = "earlier";
  TaskResult* result = submitAndWait(prepare.getCore(), &add);
  ASSERT_NE(result, nullptr);
  deleteTaskResult(result);
  ASSERT_EQ(repository.getIvf()->size(), 1);

  EXPECT_TRUE(prepare.img2desc());
  EXPECT_TRUE(prepare.desc2vws());
  EXPECT_TRUE(prepare.buildIvf());
  EXPECT_EQ(repository.getIvf()->size(), 0);
  std::vector<std::string> listed;
  repository.listDir(dir.file("store/dsc"), listed);
  EXPECT_TRUE(listed.empty());
}

// With two workers and five images, the descriptor files are named pipes
// that the test opens for writing only when a worker waits in them: each
// open pipe is a running worker, held until the test closes it. At most two
// run at once, two do run together, and the phase returns only after the
// last one ended, having written an empty visual-word file for each empty
// descriptor file.
TEST_F(PrepareTest, AtMostThreadNbWorkersRunAtOnce) {
  constexpr int kImages = 5;
  ScratchDir dir;
  std::unique_ptr<Config2> config = vimo4_test::makeEngineConfig(dir, 2);
  Repository2 repository(config.get());
  ASSERT_TRUE(repository.create());
  RawData codebook = vimo4_test::codebookRawData();
  repository.setCodebook(&codebook);
  std::vector<std::string> pipes;
  for (int i = 0; i < kImages; i++) {
    int32_t n = -1;
    ASSERT_TRUE(repository.addImage(nullptr, "http://ds/img/" + std::to_string(i) + ".jpg", n));
    std::string descDir, desc;
    repository.getDescDirNameFromVimoId(n, descDir);
    repository.getDescNameFromVimoId(n, desc);
    repository.makeDir(descDir);
    ASSERT_EQ(mkfifo(desc.c_str(), 0600), 0) << desc;
    pipes.push_back(desc);
  }
  Prepare prepare(config.get(), &repository);

  std::atomic<bool> returned{false};
  std::thread phase([&] {
    testing::internal::CaptureStderr();
    prepare.desc2vws();
    testing::internal::GetCapturedStderr();
    returned = true;
  });

  std::map<int, int> held;  // pipe -> write end, while its worker runs
  std::set<int> done;
  size_t most = 0, most_recent = 0;
  auto settled = std::chrono::steady_clock::now();
  bool returnedEarly = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((int)done.size() < kImages && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30)) {
    for (int i = 0; i < kImages; i++) {
      if (held.count(i) || done.count(i)) continue;
      // Succeeds only while a reader (a worker) has the pipe open.
      int fd = open(pipes[i].c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) held[i] = fd;
    }
    const auto now = std::chrono::steady_clock::now();
    if (held.size() != most_recent) settled = now;  // a third one gets 20 ms to show up
    most_recent = held.size();
    most = std::max(most, held.size());
    if ((int)done.size() < kImages && returned) returnedEarly = true;
    // Let one worker go when two run, or when every remaining one runs;
    // past the deadline (a fault), let every worker go.
    const bool two = held.size() >= 2 && now - settled > std::chrono::milliseconds(20);
    if (!held.empty() && (now > deadline || two || held.size() == kImages - done.size())) {
      close(held.begin()->second);
      done.insert(held.begin()->first);
      held.erase(held.begin());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  phase.join();

  EXPECT_EQ((int)done.size(), kImages);
  EXPECT_EQ(most, 2u);
  EXPECT_FALSE(returnedEarly);
  for (int32_t n = 0; n < kImages; n++) {
    std::string vws;
    repository.getVwsNameFromVimoId(n, vws);
    struct stat st;
    ASSERT_EQ(stat(vws.c_str(), &st), 0) << vws;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
}

// An image file that cannot be read and a descriptor file that went missing
// between the phases: each phase goes on with the other images, and the
// index holds the one image that has its visual-word file.
TEST_F(PrepareTest, MissingFilesSkipTheirImage) {
  ScratchDir dir;
  std::unique_ptr<Config2> config = vimo4_test::makeEngineConfig(dir, 2);
  Repository2 repository(config.get());
  ASSERT_TRUE(repository.create());
  const std::vector<std::string> uris = vimo4_test::addFixtureScenes(repository, 3);
  ASSERT_EQ(uris.size(), 3u);
  auto name = [&](bool (Repository2::*get)(int32_t, std::string&), int32_t n) {
    std::string out;
    (repository.*get)(n, out);
    return out;
  };
  ASSERT_EQ(remove(name(&Repository2::getImageNameFromVimoId, 0).c_str()), 0);
  Prepare prepare(config.get(), &repository);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(prepare.img2desc());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(img2desc_thread) Can not read image file `" + name(&Repository2::getImageNameFromVimoId, 0) +
                     "' !"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fileExists(name(&Repository2::getDescNameFromVimoId, 0)));
  EXPECT_TRUE(fileExists(name(&Repository2::getDescNameFromVimoId, 1)));
  ASSERT_EQ(remove(name(&Repository2::getDescNameFromVimoId, 1).c_str()), 0);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(prepare.desc2vws());
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(desc2vws_thread) Can not read descriptor file `" + name(&Repository2::getDescNameFromVimoId, 1) +
                     "' !"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fileExists(name(&Repository2::getVwsNameFromVimoId, 0)));
  EXPECT_FALSE(fileExists(name(&Repository2::getVwsNameFromVimoId, 1)));
  EXPECT_TRUE(fileExists(name(&Repository2::getVwsNameFromVimoId, 2)));

  testing::internal::CaptureStderr();
  EXPECT_TRUE(prepare.buildIvf());
  testing::internal::GetCapturedStderr();
  std::map<std::string, std::string> entries;
  repository.getIvf()->getIdDisplay(entries);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{batchId(uris[2]), "test"}}));
}

// A loaded document is not range-checked: a thread count of 0 still lets
// one worker run at a time instead of none.
TEST_F(PrepareTest, ThreadCountBelowOneRunsOneWorker) {
  ScratchDir dir;
  std::string document;
  vimo4_test::makeEngineConfig(dir, 1)->dump(document);
  const std::string tag = "class=\"nb_threads\">";
  const size_t at = document.find(tag);
  ASSERT_NE(at, std::string::npos) << document;
  document.replace(at + tag.size(), document.find('<', at) - at - tag.size(), "0");
  Config2 config(nullptr);
  ASSERT_TRUE(config.load(document, false));
  int32_t threads = -1;
  ASSERT_TRUE(config.getParam("global_nb_threads", threads));
  ASSERT_EQ(threads, 0);

  Repository2 repository(&config);
  ASSERT_TRUE(repository.create());
  ASSERT_EQ(vimo4_test::addFixtureScenes(repository, 2).size(), 2u);
  testing::internal::CaptureStderr();
  Prepare prepare(&config, &repository);
  EXPECT_TRUE(prepare.img2desc());
  testing::internal::GetCapturedStderr();
  for (int32_t n = 0; n < 2; n++) {
    std::string desc;
    repository.getDescNameFromVimoId(n, desc);
    EXPECT_TRUE(fileExists(desc)) << desc;
  }
}

// A codebook trained on the stored descriptors replaces the store's, and the
// next phase assigns the words of the new one (the engine's kernels do not
// keep the one it replaced).
TEST_F(PrepareTest, TrainedCodebookServesTheNextPhase) {
  constexpr int kWords = 16;
  ScratchDir dir;
  std::unique_ptr<Config2> config = vimo4_test::makeEngineConfig(dir, 2, kWords);
  ASSERT_TRUE(config->setParam("kernel_cluster_nb_iter", (int32_t)5));
  Repository2 repository(config.get());
  ASSERT_TRUE(repository.create());
  ASSERT_EQ(vimo4_test::addFixtureScenes(repository, 3, kWords).size(), 3u);
  Prepare prepare(config.get(), &repository);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(prepare.img2desc());
  const codebook_t* synthetic = repository.getCodebook();
  const std::vector<float> before(synthetic->centroids1, synthetic->centroids1 + kWords * 128);
  EXPECT_TRUE(prepare.buildCluster());
  EXPECT_TRUE(prepare.desc2vws());
  testing::internal::GetCapturedStderr();

  const codebook_t* trained = repository.getCodebook();
  ASSERT_NE(trained, nullptr);
  ASSERT_EQ(trained->size1, kWords);
  ASSERT_NE(std::vector<float>(trained->centroids1, trained->centroids1 + kWords * 128), before);
  // The oracle reads only a flat codebook's header and centroids.
  std::string bytes;
  for (int32_t v : {0, kWords, 0}) bytes.append(reinterpret_cast<const char*>(&v), 4);
  bytes.append(reinterpret_cast<const char*>(trained->centroids1), kWords * 128 * sizeof(float));
  const std::vector<StoreLine> lines = readStore(dir, 3, bytes);
  ASSERT_EQ(lines.size(), 3u);
  for (const StoreLine& s : lines) {
    EXPECT_GT(s.checked, s.desc / 2);
    EXPECT_EQ(s.words, s.checked);
  }
}

}  // namespace
}  // namespace vimo4
