// The engine end to end: tasks submitted to a Core run on real kernels
// against the working store's index, built from the fixture scenes and a
// synthetic codebook.
#include "core/core.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "tests/support/engine_fixture.h"
#include "tools/jpeg.h"

namespace vimo4 {
namespace {

using vimo4_test::ScratchDir;
using ResultPtr = std::unique_ptr<TaskResult, void (*)(TaskResult*)>;

// A working store with the fixture codebook (unless told otherwise) and a
// Core of `threads` kernels on it; the Core goes first.
struct Engine {
  explicit Engine(int threads, bool withCodebook = true) {
    config = vimo4_test::makeEngineConfig(dir, threads);
    repository = std::make_unique<Repository2>(config.get());
    EXPECT_TRUE(repository->create());
    if (withCodebook) {
      RawData cb = vimo4_test::codebookRawData();
      repository->setCodebook(&cb);
    }
    core = std::make_unique<Core>(config.get(), repository.get(), false);
  }
  Ivf* ivf() { return repository->getIvf(); }

  ScratchDir dir;
  std::unique_ptr<Config2> config;
  std::unique_ptr<Repository2> repository;
  std::unique_ptr<Core> core;
};

ResultPtr submit(Core* core, Task& task) { return ResultPtr(submitAndWait(core, &task), deleteTaskResult); }

ResultPtr addTask(Core* core, RawData* image, const char* id, const char* summary) {
  Task task{};
  task.type = ADD;
  task.data.add.img = image;
  task.data.add.id = id;
  task.data.add.summary = summary;
  return submit(core, task);
}

bool add(Core* core, RawData* image, const char* id, const char* summary) {
  ResultPtr r = addTask(core, image, id, summary);
  return r && r->data.status;
}

ResultPtr search(Core* core, RawData* image) {
  Task task{};
  task.type = SEARCH;
  task.useGeom = 2;
  task.additional_params.text_filter_var = 0.8f;
  task.data.img = image;
  return submit(core, task);
}

ResultPtr lookup(Core* core, TaskType type, const char* id) {
  Task task{};
  task.type = type;
  if (type == DELETE) {
    task.data.del.id = id;
  } else {
    task.data.search.id = id;
  }
  return submit(core, task);
}

std::string summaryOf(const std::string& name) { return "summary " + name; }

// A JPEG of a w x h image tiled with the scene's pixels.
RawData tiledJpeg(const std::string& scene, int w, int h) {
  image_t* tile = vimo4_test::loadFixtureImage(scene);
  image_t* image = image_new(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      image->data[y * image->stride + x] = tile->data[(y % tile->height) * tile->stride + x % tile->width];
  int size = 0;
  unsigned char* bytes = nullptr;
  image_save_jpg(image, &size, &bytes);
  RawData out(-1, (size_t)size, bytes);
  free(bytes);
  image_delete(image);
  image_delete(tile);
  return out;
}

// The scene's JPEG with a frame header that declares width x height.
RawData resizedHeader(const std::string& scene, int width, int height) {
  std::string bytes = vimo4_test::readFixtureBytes(scene);
  for (size_t i = 2; i + 9 < bytes.size(); i++) {
    const unsigned char m = (unsigned char)bytes[i + 1];
    if ((unsigned char)bytes[i] == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      bytes[i + 5] = (char)(height >> 8);
      bytes[i + 6] = (char)(height & 0xFF);
      bytes[i + 7] = (char)(width >> 8);
      bytes[i + 8] = (char)(width & 0xFF);
      break;
    }
  }
  return RawData(-1, bytes);
}

// A JPEG of one flat grey: it decodes, but has no interest point.
RawData flatJpeg() {
  std::string bytes = vimo4_test::plainJpegBytes();
  return RawData(-1, bytes);
}

TEST(EngineCore, AddSearchLookupDelete) {
  Engine e(2);
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  std::vector<RawData> bytes;
  for (const std::string& name : scenes) bytes.push_back(vimo4_test::fixtureRawData(name));
  for (size_t i = 0; i < scenes.size(); i++)
    ASSERT_TRUE(add(e.core.get(), &bytes[i], scenes[i].c_str(), summaryOf(scenes[i]).c_str())) << scenes[i];
  EXPECT_EQ(e.ivf()->size(), 5);
  // The stored digest is the MD5 of the uploaded bytes.
  std::vector<unsigned char> md5 =
      vimo4_test::md5Bytes(vimo4_test::md5OfFile(vimo4_test::fixtureImagePath("scene1.jpg")));
  ASSERT_EQ(md5.size(), 16u);
  EXPECT_TRUE(e.ivf()->exists("scene1.jpg", md5.data()));

  for (size_t i = 0; i < scenes.size(); i++) {
    ResultPtr r = search(e.core.get(), &bytes[i]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, SEARCH);
    ASSERT_NE(r->data.res_list, nullptr);
    ASSERT_GE(r->data.res_list->size, 1);
    EXPECT_STREQ(r->data.res_list->data[0]->id, scenes[i].c_str());
    EXPECT_STREQ(r->data.res_list->data[0]->summary, summaryOf(scenes[i]).c_str());
    EXPECT_GT(r->timing->decompress, 0.0f);
    EXPECT_GT(r->timing->assign, 0.0f);
  }

  EXPECT_EQ(lookup(e.core.get(), SEARCH_BY_ID, "scene2.jpg")->res_id, summaryOf("scene2.jpg"));
  EXPECT_EQ(lookup(e.core.get(), SEARCH_BY_ID, "scene")->res_id, "");
  EXPECT_EQ(lookup(e.core.get(), SEARCH_BY_SUBID, "scene")->res_subid_list,
            std::list<std::string>(scenes.begin(), scenes.end()));
  EXPECT_EQ(lookup(e.core.get(), SEARCH_BY_SUBID, "3")->res_subid_list, std::list<std::string>{"scene3.jpg"});
  EXPECT_TRUE(lookup(e.core.get(), SEARCH_BY_SUBID, "nothing like it")->res_subid_list.empty());

  ResultPtr gone = lookup(e.core.get(), DELETE, "scene4.jpg");
  EXPECT_TRUE(gone->data.status);
  EXPECT_TRUE(gone->removed);
  EXPECT_EQ(gone->res_id, summaryOf("scene4.jpg"));
  EXPECT_EQ(e.ivf()->size(), 4);
  EXPECT_EQ(lookup(e.core.get(), SEARCH_BY_ID, "scene4.jpg")->res_id, "");
  ResultPtr unknown = lookup(e.core.get(), DELETE, "scene4.jpg");
  EXPECT_TRUE(unknown->data.status);
  EXPECT_FALSE(unknown->removed);
  EXPECT_EQ(unknown->res_id, "");
}

// IMG2DESC gives a new list, DESC2VWS fills the very list it was given; an
// empty id is answered empty even when the index holds an entry of that id.
TEST(EngineCore, DescriptorTasksAndEmptyIdLookup) {
  Engine e(1);
  RawData bytes = vimo4_test::fixtureRawData("scene3.jpg");
  Task toDesc{};
  toDesc.type = IMG2DESC;
  toDesc.data.img = &bytes;
  ResultPtr descs = submit(e.core.get(), toDesc);
  ASSERT_TRUE(descs);
  local_desc_list_t* list = descs->data.desc_list;
  ASSERT_NE(list, nullptr);
  ASSERT_GT(list->size, 0);
  EXPECT_EQ(list->data[0]->image_w, 320);

  Task toWords{};
  toWords.type = DESC2VWS;
  toWords.data.desc_list = list;
  ResultPtr words = submit(e.core.get(), toWords);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->data.desc_list, list);
  bool signed_ = false;
  for (int i = 0; i < list->size; i++) signed_ = signed_ || list->data[i]->binsign != 0;
  EXPECT_TRUE(signed_);

  ASSERT_TRUE(e.ivf()->add(list, "", "hidden", nullptr, false));
  ASSERT_EQ(e.ivf()->getDisplay(""), "hidden");
  EXPECT_EQ(lookup(e.core.get(), SEARCH_BY_ID, "")->res_id, "");

  Task odd{};
  odd.type = static_cast<TaskType>(99);
  ResultPtr r = submit(e.core.get(), odd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 99);
  EXPECT_TRUE(r->res_id.empty());
}

// An ADD that indexes nothing answers false and leaves an existing entry of
// that id as it was; a SEARCH of bytes that do not decode answers no list.
TEST(EngineCore, AddThatIndexesNothingKeepsTheEntry) {
  Engine e(1);
  RawData original = vimo4_test::fixtureRawData("scene1.jpg");
  ASSERT_TRUE(add(e.core.get(), &original, "kept", "original"));
  const int32_t slot = e.ivf()->getVimoid("kept");
  const int32_t nextLabel = e.ivf()->getNextLabel();

  const struct {
    const char* name;
    RawData bytes;
    bool decodes;
    const char* log;  // a line the refusal logs, or null
  } cases[] = {
      {"truncated JPEG", vimo4_test::fixtureRawData("truncated.jpg"), false, "truncated"},
      {"TIFF", vimo4_test::fixtureRawData("scene3.tif"), false, "TIFF image not decoded"},
      {"PNG", vimo4_test::fixtureRawData("scene4.png"), false, "not a JPEG"},
      {"no bytes", RawData(), false, nullptr},
      {"text", RawData(-1, "not an image at all"), false, "not a JPEG"},
      {"50 million pixels", resizedHeader("scene1.jpg", 10000, 5000), false, "40 million pixels"},
      {"flat grey JPEG", flatJpeg(), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawData bytes = c.bytes;
    testing::internal::CaptureStderr();
    ResultPtr r = addTask(e.core.get(), &bytes, "kept", "changed");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->data.status);
    // Decoded without features is told apart from not decoded.
    EXPECT_EQ(r->changeRefusal, c.decodes ? ChangeRefusal::no_features : ChangeRefusal::none);
    EXPECT_EQ(r->imageRefusal == ImageRefusal::none, c.decodes);
    if (c.log != nullptr) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    EXPECT_FALSE(add(e.core.get(), &bytes, "fresh", "fresh"));
    EXPECT_EQ(e.ivf()->size(), 1);
    EXPECT_EQ(e.ivf()->getVimoid("kept"), slot);
    EXPECT_EQ(e.ivf()->getDisplay("kept"), "original");
    EXPECT_EQ(e.ivf()->getVimoid("fresh"), -1);
    if (!c.decodes) {
      ResultPtr s = search(e.core.get(), &bytes);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->data.res_list, nullptr);
    }
  }
  // None reached the index: the flat image is refused before it, for want
  // of features.
  EXPECT_EQ(e.ivf()->getNextLabel(), nextLabel);
  ResultPtr s = search(e.core.get(), &original);
  ASSERT_NE(s->data.res_list, nullptr);
  ASSERT_GE(s->data.res_list->size, 1);
  EXPECT_STREQ(s->data.res_list->data[0]->id, "kept");
}

TEST(EngineCore, AddWithoutCodebookIndexesNothing) {
  Engine e(1, false);
  RawData bytes = vimo4_test::fixtureRawData("scene1.jpg");
  EXPECT_FALSE(add(e.core.get(), &bytes, "a", "a"));
  EXPECT_EQ(e.ivf()->size(), 0);
}

TEST(EngineCore, SameBytesTwiceComputeDescriptorsOnce) {
  Engine e(1);
  RawData first = vimo4_test::fixtureRawData("scene1.jpg");
  RawData second = vimo4_test::fixtureRawData("scene2.jpg");
  ResultPtr r1 = addTask(e.core.get(), &first, "a", "one");
  ASSERT_TRUE(r1->data.status);
  EXPECT_GT(r1->timing->detector, 0.0f);
  const int32_t slot = e.ivf()->getVimoid("a");
  const int32_t nextLabel = e.ivf()->getNextLabel();

  RawData again = vimo4_test::fixtureRawData("scene1.jpg");
  ResultPtr r2 = addTask(e.core.get(), &again, "a", "two");
  ASSERT_TRUE(r2->data.status);
  // Nothing was decoded or described, and no new label was used.
  EXPECT_EQ(r2->timing->decompress, 0.0f);
  EXPECT_EQ(r2->timing->pyramid, 0.0f);
  EXPECT_EQ(r2->timing->detector, 0.0f);
  EXPECT_EQ(r2->timing->assign, 0.0f);
  EXPECT_EQ(e.ivf()->getNextLabel(), nextLabel);
  EXPECT_EQ(e.ivf()->getVimoid("a"), slot);
  EXPECT_EQ(e.ivf()->getDisplay("a"), "two");

  // Other bytes under the same id replace the entry.
  ASSERT_TRUE(add(e.core.get(), &second, "a", "three"));
  EXPECT_EQ(e.ivf()->size(), 1);
  EXPECT_NE(e.ivf()->getVimoid("a"), slot);
  EXPECT_EQ(e.ivf()->getNextLabel(), nextLabel + 1);
  ResultPtr s = search(e.core.get(), &second);
  ASSERT_GE(s->data.res_list->size, 1);
  EXPECT_STREQ(s->data.res_list->data[0]->id, "a");
  EXPECT_STREQ(s->data.res_list->data[0]->summary, "three");

  // Without an image only a known entry's summary changes.
  EXPECT_TRUE(add(e.core.get(), nullptr, "a", "four"));
  EXPECT_EQ(e.ivf()->getDisplay("a"), "four");
  EXPECT_FALSE(add(e.core.get(), nullptr, "b", "four"));
  EXPECT_EQ(e.ivf()->size(), 1);
}

// The input settings are read for every task: changing them between two
// tasks of one Core changes the size of the image the detector sees.
TEST(EngineCore, InputScalingReadForEveryTask) {
  Engine e(1);
  RawData large = tiledJpeg("scene2.jpg", 1600, 1200);
  RawData odd = tiledJpeg("scene2.jpg", 1001, 999);
  RawData mid = tiledJpeg("scene2.jpg", 480, 360);
  const struct {
    int scale, maxWidth;
    RawData* bytes;
    int w, h;
  } cases[] = {
      {1, 640, &large, 640, 480},
      {4, 0, &odd, 250, 249},
      {2, 640, &odd, 500, 499},  // decimation ignores the width limit
      {1, 0, &mid, 480, 360},
      {1, 480, &mid, 480, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + " / " + std::to_string(c.maxWidth) + " -> " +
                 std::to_string(c.w) + "x" + std::to_string(c.h));
    ASSERT_TRUE(e.config->setParam("kernel_image_in_scale", (int32_t)c.scale));
    ASSERT_TRUE(e.config->setParam("kernel_image_in_max_width", (int32_t)c.maxWidth));
    Task task{};
    task.type = IMG2DESC;
    task.data.img = c.bytes;
    ResultPtr r = submit(e.core.get(), task);
    local_desc_list_t* list = r->data.desc_list;
    ASSERT_GT(list->size, 0);
    for (int i = 0; i < list->size; i++) {
      ASSERT_EQ(list->data[i]->image_w, c.w);
      ASSERT_EQ(list->data[i]->image_h, c.h);
    }
    if (c.scale > 1) {
      EXPECT_GT(r->timing->resize, 0.0f);
    } else {
      EXPECT_EQ(r->timing->resize, 0.0f);
    }
  }
}

// Search results own their texts: they stay readable while another thread
// deletes, replaces and renames the entries they came from.
TEST(EngineCore, ResultsOutliveChangesToTheirEntries) {
  Engine e(3);
  const std::vector<std::string> scenes = vimo4_test::fixtureScenes();
  std::vector<RawData> bytes;
  for (const std::string& name : scenes) bytes.push_back(vimo4_test::fixtureRawData(name));
  for (size_t i = 0; i < scenes.size(); i++)
    ASSERT_TRUE(add(e.core.get(), &bytes[i], scenes[i].c_str(), "v"));

  constexpr int kRounds = 6;
  std::vector<ResultPtr> kept;
  std::thread searcher([&] {
    for (int i = 0; i < kRounds * 2; i++) kept.push_back(search(e.core.get(), &bytes[i % bytes.size()]));
  });
  std::thread writer([&] {
    for (int round = 0; round < kRounds; round++) {
      const std::string summary = "v" + std::to_string(round) + std::string(40, 'x');
      lookup(e.core.get(), DELETE, "scene2.jpg");
      add(e.core.get(), &bytes[1], "scene2.jpg", summary.c_str());
      add(e.core.get(), &bytes[0], "scene1.jpg", summary.c_str());       // summary only
      add(e.core.get(), &bytes[(round % 2) ? 3 : 2], "scene3.jpg", summary.c_str());  // replaced
    }
  });
  searcher.join();
  writer.join();
  const std::set<std::string> names(scenes.begin(), scenes.end());
  for (const ResultPtr& r : kept) {
    ASSERT_TRUE(r);
    ASSERT_NE(r->data.res_list, nullptr);
    for (int i = 0; i < r->data.res_list->size; i++) {
      EXPECT_EQ(names.count(r->data.res_list->data[i]->id), 1u);
      EXPECT_EQ(r->data.res_list->data[i]->summary[0], 'v');
    }
  }
}

// A task sent without a reply mailbox is the engine's: the kernel frees it
// with its payload and its result (the leak checker of the sanitizer build
// watches this).
TEST(EngineCore, TaskWithoutReplyIsFreedWithAllItOwns) {
  Engine e(1);
  const std::string scene = vimo4_test::readFixtureBytes("scene1.jpg");
  auto orphan = [&](TaskType type) {
    Task* task = new Task();
    task->type = type;
    return task;
  };
  Task* t = orphan(IMG2DESC);
  t->data.img = new RawData(-1, scene.size(), (unsigned char*)scene.data());
  e.core->appendTask(t);
  t = orphan(SEARCH);
  t->data.img = new RawData(-1, scene.size(), (unsigned char*)scene.data());
  t->additional_params.layers = strdup("one|two");
  e.core->appendTask(t);
  t = orphan(ADD);
  t->data.add.img = new RawData(-1, scene.size(), (unsigned char*)scene.data());
  t->data.add.id = strdup("orphan");
  t->data.add.summary = strdup("from an orphan");
  e.core->appendTask(t);
  t = orphan(DESC2VWS);
  t->data.desc_list = local_desc_list_new();
  e.core->appendTask(t);
  t = orphan(SEARCH_BY_SUBID);
  t->data.search.id = strdup("orph");
  e.core->appendTask(t);
  t = orphan(POSTLOG);
  t->data.postlog.img = new RawData(-1, scene.size(), (unsigned char*)scene.data());
  t->data.postlog.requestContent = new std::vector<std::string>{"<before>", "<after>"};
  e.core->appendTask(t);
  t = orphan(DELETE);
  t->data.del.id = strdup("nothing");
  e.core->appendTask(t);
  // One kernel runs tasks in order: once this one is answered the others ran.
  EXPECT_EQ(lookup(e.core.get(), SEARCH_BY_ID, "orphan")->res_id, "from an orphan");
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Destroying a Core answers every task sent before it and leaves no thread
// behind; a document asking for no kernel still gets one.
TEST(EngineCore, DestructionAnswersTasksSentBeforeItAndJoinsItsThreads) {
  const int before = threadCount();
  for (int round = 0; round < 4; round++) {
    Engine e(3);
    constexpr int kTasks = 40;
    std::vector<Message> replies(kTasks);
    std::vector<Task> tasks(kTasks);
    for (int i = 0; i < kTasks; i++) {
      replies[i].init();
      tasks[i] = Task{};
      tasks[i].msg = &replies[i];
      tasks[i].type = SEARCH_BY_SUBID;
      tasks[i].data.search.id = "x";
      e.core->appendTask(&tasks[i]);
    }
    e.core.reset();
    for (int i = 0; i < kTasks; i++) {
      int32_t type = -1;
      const void* ptr = nullptr;
      replies[i].recvRetry(type, ptr);
      ResultPtr r(const_cast<TaskResult*>(static_cast<const TaskResult*>(ptr)), deleteTaskResult);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->type, SEARCH_BY_SUBID);
      replies[i].release();
    }
  }
  EXPECT_EQ(threadCount(), before);

  ScratchDir dir;
  auto config = vimo4_test::makeEngineConfigFromDocument(dir, {"nb_threads=0"});
  ASSERT_TRUE(config);
  Repository2 repository(config.get());
  ASSERT_TRUE(repository.create());
  Core core(config.get(), &repository, true);
  Task task{};
  task.type = SEARCH_BY_ID;
  task.data.search.id = "none";
  ResultPtr r = submit(&core, task);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->res_id, "");
}

// The front end is built last through the installed factory and stopped
// first: while it stops, the engine still answers.
TEST(EngineCore, FrontEndBuiltLastAndStoppedFirst) {
  struct FakeFrontEnd : FrontEnd {
    FakeFrontEnd(Core* core, std::atomic<int>* answered) : core(core), answered(answered) {
      Task task{};
      task.type = SEARCH_BY_ID;
      task.data.search.id = "x";
      if (submit(core, task)) (*answered)++;
    }
    ~FakeFrontEnd() override {
      Task task{};
      task.type = SEARCH_BY_SUBID;
      task.data.search.id = "x";
      if (submit(core, task)) (*answered)++;
    }
    Core* core;
    std::atomic<int>* answered;
  };
  std::atomic<int> answered{0};
  Core* seen = nullptr;
  Core::setFrontEndFactory([&](Core* core, Config2*, Repository2*) -> std::unique_ptr<FrontEnd> {
    seen = core;
    return std::make_unique<FakeFrontEnd>(core, &answered);
  });
  {
    Engine e(2);
    EXPECT_EQ(seen, e.core.get());
    EXPECT_EQ(answered.load(), 1);
  }
  EXPECT_EQ(answered.load(), 2);
  Core::setFrontEndFactory(nullptr);
  seen = nullptr;
  Engine plain(1);
  EXPECT_EQ(seen, nullptr);
}

// The main thread waits in run() until a stop is asked from another thread,
// then ends the process in order itself.
TEST(EngineCore, RunReturnsOnceAStopIsRequested) {
  Engine e(1);
  EXPECT_EQ(e.core->ping(), 0.5f);
  std::atomic<bool> returned{false};
  std::thread main([&] {
    e.core->run();
    returned = true;
  });
  e.core->requestStop();
  main.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace vimo4
