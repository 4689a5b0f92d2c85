// The service's index wrapper: its lock, the add/replace/update/delete state
// table, lookups, the settings it copies into the index (and their bounds),
// the descriptor directory, queries, and the commit log across a clear.
#include "core/ivf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config2.h"
#include "src/descriptors/local_desc_list.h"
#include "src/ivf/ivf_query.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_recover.h"
#include "src/ivf/ivf_save.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/random_descriptors.h"
#include "tests/support/timing.h"

namespace vimo4 {
namespace {

using vimo4_test::randomList;
using Clock = std::chrono::steady_clock;
using vimo4_test::ScratchDir;

// A malloc'd digest whose 16 bytes are all b (the wrapper takes it over).
unsigned char* digest(unsigned char b) {
  unsigned char* md5 = (unsigned char*)malloc(16);
  memset(md5, b, 16);
  return md5;
}

struct Engine {
  ScratchDir dir;
  std::unique_ptr<Config2> config;
  std::unique_ptr<Ivf> ivf;
  explicit Engine(const std::vector<std::string>& document = {}, bool useDocument = false) {
    config = useDocument ? vimo4_test::makeEngineConfigFromDocument(dir, document)
                         : vimo4_test::makeEngineConfig(dir);
    if (config) ivf = std::make_unique<Ivf>(config.get(), nullptr);
  }
  ivf_t* index() {
    ivf_t* p = nullptr;
    ivf->get(&p);
    return p;
  }
  // Adds a random list under id; the list is freed.
  bool add(const std::string& id, const std::string& summary, uint64_t seed,
           unsigned char* md5 = nullptr) {
    local_desc_list_t* list = randomList(seed);
    bool ok = ivf->add(list, id, summary, md5, true);
    local_desc_list_delete(list);
    return ok;
  }
  int32_t labelOf(const std::string& id) {
    int32_t slot = ivf->getVimoid(id);
    return slot < 0 ? -2 : index()->labels[slot];
  }
};

// ---------------------------------------------------------------- the lock

TEST(IvfLock, NestedReadLocksCountOneReader) {
  Engine e;
  ASSERT_TRUE(e.ivf);
  EXPECT_EQ(e.ivf->lockRO(), 1);
  EXPECT_EQ(e.ivf->lockRO(), 1);
  EXPECT_EQ(e.ivf->getNbRO(), 1);
  e.ivf->unlockRO();
  EXPECT_EQ(e.ivf->getNbRO(), 1);
  e.ivf->unlockRO();
  EXPECT_EQ(e.ivf->getNbRO(), 0);
  e.ivf->unlockRO();  // holds none: nothing happens
  EXPECT_EQ(e.ivf->getNbRO(), 0);
}

TEST(IvfLock, SoleReaderUpgradesAtOnce) {
  Engine e;
  e.ivf->lockRO();
  auto start = Clock::now();
  EXPECT_EQ(e.ivf->lockRW(), 1);
  EXPECT_LT(Clock::now() - start, vimo4_test::scaled(std::chrono::milliseconds(500)));
  EXPECT_EQ(e.ivf->getNbRW(), 1);
  EXPECT_EQ(e.ivf->size(), 0);  // reads inside the write lock
  e.ivf->unlockRW();
  e.ivf->unlockRO();
  EXPECT_EQ(e.ivf->getNbRW(), 0);
  EXPECT_EQ(e.ivf->getNbRO(), 0);
}

// A writer waits while another thread reads; that reader can still nest
// read locks meanwhile (it never waits for the writer), and the writer gets
// in once the reader has left. Readers wait while the writer holds the lock.
TEST(IvfLock, WriterWaitsForOtherReadersAndExcludesThem) {
  Engine e;
  std::atomic<int> stage{0};
  std::atomic<bool> written{false}, leave{false};
  std::thread reader([&] {
    e.ivf->lockRO();
    stage = 1;
    while (stage < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e.ivf->lockRO();  // nested while the writer waits: must not block
    e.ivf->unlockRO();
    stage = 3;
    e.ivf->unlockRO();
  });
  ASSERT_TRUE(vimo4_test::waitUntil([&] { return stage >= 1; }));
  std::thread writer([&] {
    e.ivf->lockRW();
    written = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e.ivf->unlockRW();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time enough for a writer that would not wait
  EXPECT_FALSE(written);
  stage = 2;
  EXPECT_TRUE(vimo4_test::waitUntil([&] { return stage >= 3; })) << "the nested read lock blocked";
  EXPECT_TRUE(vimo4_test::waitUntil([&] { return written.load(); })) << "the writer never got in";
  // The writer holds the lock until told: a new reader waits for it.
  std::atomic<bool> reading{false};
  std::thread late([&] {
    e.ivf->lockRO();
    reading = true;
    e.ivf->unlockRO();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time enough for a reader that would not wait
  EXPECT_FALSE(reading);
  leave = true;
  late.join();
  reader.join();
  writer.join();
}

// Readers and writers from many threads; the count at the end is adds minus
// deletes, and every search in between saw a whole index.
TEST(IvfLock, ManyReadersAndWriters) {
  Engine e;
  constexpr int kWriters = 2, kPerWriter = 60;
  std::atomic<bool> done{false};
  std::atomic<long> searches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      while (!done) {
        local_desc_list_t* q = randomList(1000 + r);
        ivf_result_list_t* res = e.ivf->query(q, 0, nullptr);
        local_desc_list_delete(q);
        if (res != nullptr) {
          for (int i = 0; i < res->size; i++)
            if (res->data[i]->id != nullptr) (void)strlen(res->data[i]->id);
        }
        ivf_result_list_delete(res);
        e.ivf->exists("w0-0", nullptr);
        (void)e.ivf->getDisplay("w1-1");
        std::list<std::string> found;
        e.ivf->searchid("w0", found);
        searches++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; i++) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(e.add(id, "s", (uint64_t)(w * 1000 + i)));
        if (i % 3 == 0) {
          EXPECT_TRUE(e.ivf->del(id, false));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(e.ivf->size(), kWriters * (kPerWriter - kPerWriter / 3));
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(e.ivf->getNbRO(), 0);
  EXPECT_EQ(e.ivf->getNbRW(), 0);
}

// ---------------------------------------------------------------- entries

TEST(IvfEntries, SetNullKeepsTheIndex) {
  Engine e;
  ASSERT_TRUE(e.add("a", "first", 1));
  ivf_t* before = e.index();
  EXPECT_FALSE(e.ivf->set(nullptr));
  EXPECT_EQ(e.index(), before);
  EXPECT_EQ(e.ivf->size(), 1);
  EXPECT_EQ(e.ivf->getDisplay("a"), "first");
}

// One index, a sequence of operations; after each, the result, the number of
// entries, the summary and label of "a", and what was logged.
TEST(IvfEntries, AddReplaceUpdateDeleteTable) {
  Engine e;
  local_desc_list_t* empty = local_desc_list_new();
  local_desc_list_t* outside = randomList(9, 10, 1 << 20);  // words beyond the vocabulary
  struct Step {
    const char* what;
    std::function<bool()> run;
    bool result;
    int size;
    const char* summaryOfA;
    int32_t labelOfA;  // -2: "a" unknown
    const char* logged;
  };
  const Step steps[] = {
      {"new id with a list", [&] { return e.add("a", "first", 1, digest(1)); }, true, 1, "first", 0,
       "Add entry end: a"},
      {"new id, no list", [&] { return e.ivf->add(nullptr, "b", "x", digest(2), true); }, false, 1,
       "first", 0, "Trying to update not existing data: b"},
      {"new id, empty list", [&] { return e.ivf->add(empty, "b", "x", digest(2), true); }, false, 1,
       "first", 0, ""},
      {"known id, same summary", [&] { return e.ivf->add(nullptr, "a", "first", nullptr, true); },
       true, 1, "first", 0, "Nothing to do: a"},
      {"known id, new summary", [&] { return e.ivf->add(nullptr, "a", "second", digest(3), true); },
       true, 1, "second", 0, "Update summary end: a"},
      {"second id", [&] { return e.add("c", "third", 2); }, true, 2, "second", 0, "Add entry end: c"},
      {"known id, new list", [&] { return e.add("a", "fourth", 3, digest(4)); }, true, 2, "fourth", 3,
       "Update image end: a"},
      {"known id, empty list", [&] { return e.ivf->add(empty, "a", "fifth", digest(5), true); },
       false, 2, "fourth", 3, "Nothing indexed, the entry stays: a"},
      {"known id, words outside", [&] { return e.ivf->add(outside, "a", "sixth", nullptr, true); },
       false, 2, "fourth", 3, "the entry stays: a"},
      {"delete unknown id", [&] { return e.ivf->del("zz", true); }, true, 2, "fourth", 3,
       "id not in ivf: zz"},
      {"delete c", [&] { return e.ivf->del("c", true); }, true, 1, "fourth", 3,
       "delete entry end: c"},
  };
  for (const Step& s : steps) {
    testing::internal::CaptureStderr();
    const bool got = s.run();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, s.result) << s.what;
    EXPECT_EQ(e.ivf->size(), s.size) << s.what;
    EXPECT_EQ(e.ivf->getDisplay("a"), s.summaryOfA) << s.what;
    EXPECT_EQ(e.labelOf("a"), s.labelOfA) << s.what;
    EXPECT_NE(log.find(s.logged), std::string::npos) << s.what << "\n" << log;
  }
  // The replacement kept the digest it came with; the refused ones left it.
  std::unique_ptr<unsigned char, decltype(&free)> four(digest(4), free), one(digest(1), free);
  EXPECT_TRUE(e.ivf->exists("a", four.get()));
  EXPECT_FALSE(e.ivf->exists("a", one.get()));
  EXPECT_TRUE(e.ivf->exists("a", nullptr));
  EXPECT_FALSE(e.ivf->exists("c", nullptr));
  EXPECT_FALSE(e.ivf->exists("b", nullptr));
  EXPECT_EQ(e.ivf->getDisplay("c"), "");
  // Every add with a list takes a label, refused or not: 0 a, 1 (refused b),
  // 2 c, 3 a again, 4 and 5 refused.
  EXPECT_EQ(e.ivf->getNextLabel(), 6);
  EXPECT_TRUE(e.ivf->clear());
  EXPECT_EQ(e.ivf->size(), 0);
  EXPECT_EQ(e.ivf->getNextLabel(), 0);
  EXPECT_TRUE(e.add("after", "x", 7));
  EXPECT_EQ(e.labelOf("after"), 0);
  local_desc_list_delete(empty);
  local_desc_list_delete(outside);
}

TEST(IvfEntries, SearchIdAndIdDisplay) {
  Engine e;
  const char* const ids[] = {"cab", "acb", "abc"};
  for (int i = 0; i < 3; i++) ASSERT_TRUE(e.add(ids[i], std::string("s") + ids[i], (uint64_t)i + 1));
  const struct {
    const char* text;
    std::list<std::string> expected;
  } cases[] = {
      {"ab", {"cab", "abc"}},
      {"", {"cab", "acb", "abc"}},
      {"zz", {}},
  };
  for (const auto& c : cases) {
    std::list<std::string> out{"kept"};
    e.ivf->searchid(c.text, out);
    std::list<std::string> expected = c.expected;
    expected.push_front("kept");
    EXPECT_EQ(out, expected) << c.text;
  }
  std::map<std::string, std::string> all{{"stale", "x"}};
  EXPECT_TRUE(e.ivf->getIdDisplay(all));
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"cab", "scab"}, {"acb", "sacb"}, {"abc", "sabc"}}));
}

TEST(IvfEntries, DescriptorDirectory) {
  Engine e;
  const struct {
    const char* copy;
    const char* descs;
  } cases[] = {
      {"/data/inst/index.bin", "/data/inst/descs"},
      {"", "./descs"},
      {"index.bin", "./descs"},
      {"/data/inst/", "/data/descs"},
      {"rel/dir/index.bin", "rel/dir/descs"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(e.config->setParam("global_local_ivf_copy", c.copy));
    EXPECT_EQ(e.ivf->getdescpath(), c.descs) << c.copy;
  }
}

// ---------------------------------------------------------------- settings

// Every setting from a document whose values differ from the defaults and
// from each other, read back from the index.
TEST(IvfSettings, CopiedIntoTheIndex) {
  Engine e({"ivf_he_var=8.75"}, true);
  ASSERT_TRUE(e.ivf);
  ivf_t* p = e.index();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->nbvw, vimo4_test::kFixtureWords);
  EXPECT_EQ(p->query_type, 1);
  EXPECT_EQ(p->wgc_type, 197893);
  EXPECT_EQ(p->he_thres, 24);
  EXPECT_EQ(p->norm_type, 0);
  EXPECT_EQ(p->scale_w, (double)0.1f);
  EXPECT_EQ(p->he_dist_w, 2);
  EXPECT_EQ(p->he_dist_var, 8);  // truncated
  EXPECT_EQ(p->geo_type, 0);
  EXPECT_EQ(p->geo_div_x, 3);
  EXPECT_EQ(p->geo_div_y, 4);
  EXPECT_FALSE(p->gf_enable);
  EXPECT_EQ(p->gf_pos_thresh_hamming, 31);
  // The angle key fills the log-scale cell (slot 0), the scale key the angle
  // cell (slot 1).
  EXPECT_EQ(p->gf_params.bin_sizes[0], 0.5);
  EXPECT_EQ(p->gf_params.bin_sizes[1], 0.25);
  EXPECT_EQ(p->gf_params.bin_sizes[2], 64.0);
  EXPECT_EQ(p->gf_params.bin_sizes[3], 48.0);
  EXPECT_EQ(p->gf_params.pos_error_in_affine, 12.5);
  EXPECT_EQ(p->gf_params.distinct_tolerance, 7.0);
  EXPECT_EQ(p->gf_params.min_match_before_affine, 5);
  EXPECT_EQ(p->gf_params.min_match_after_affine, 6);
  // The weights were recomputed for these settings.
  EXPECT_NEAR(p->scale_weights[10], std::exp(10 * (double)0.1f), 1e-9);
  EXPECT_NEAR(p->he_dis_weights[4], 64.0 * std::exp(-16.0 / 64.0), 1e-9);
}

// Values a document may hold that would stop or mislead the index are
// bounded where the wrapper reads them.
TEST(IvfSettings, OutOfRangeValuesAreBounded) {
  const struct {
    std::vector<std::string> sets;
    std::function<void(ivf_t*)> check;
  } cases[] = {
      {{"ivf_geo_type=1"}, [](ivf_t* p) { EXPECT_EQ(p->geo_type, 0); }},
      {{"ivf_geo_type=2"}, [](ivf_t* p) { EXPECT_EQ(p->geo_type, 0); }},
      {{"geom_bin_size_angle=0", "geom_bin_size_scale=-1", "geom_bin_size_trans_x=nan",
        "geom_bin_size_trans_y=0"},
       [](ivf_t* p) {
         EXPECT_EQ(p->gf_params.bin_sizes[0], (double)1.7917595f);
         EXPECT_EQ(p->gf_params.bin_sizes[1], (double)0.17453292f);
         EXPECT_EQ(p->gf_params.bin_sizes[2], 80.0);
         EXPECT_EQ(p->gf_params.bin_sizes[3], 80.0);
       }},
      {{"ivf_he_var=inf"}, [](ivf_t* p) { EXPECT_EQ(p->he_dist_var, 16); }},
      {{"cluster_size_1=0"}, [](ivf_t* p) { EXPECT_EQ(p->nbvw, 1); }},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    Engine e(c.sets, true);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.ivf) << c.sets[0];
    c.check(e.index());
    EXPECT_NE(log.find("is used"), std::string::npos) << c.sets[0] << "\n" << log;
    EXPECT_TRUE(e.add("x", "y", 1) || c.sets[0] == "cluster_size_1=0") << c.sets[0];
  }
}

// ---------------------------------------------------------------- queries

TEST(IvfQuery, TypesAndShortlist) {
  const struct {
    std::vector<std::string> sets;
    bool list;   // a list comes back
    int size;    // its size
  } cases[] = {
      {{"ivf_query_type=0", "ivf_he_t=64"}, true, 3},
      {{"ivf_query_type=1", "ivf_he_t=64"}, true, 3},
      {{"ivf_query_type=2", "ivf_geo_div_x=1", "ivf_geo_div_y=1"}, false, 0},
      {{"shortlist_size=0", "ivf_he_t=64"}, true, 0},
      {{"shortlist_size=2", "ivf_he_t=64"}, true, 2},
  };
  for (const auto& c : cases) {
    Engine e(c.sets, true);
    ASSERT_TRUE(e.ivf);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(e.add("id" + std::to_string(i), "s", (uint64_t)i + 10));
    local_desc_list_t* q = randomList(11);
    ivf_result_list_t* res = e.ivf->query(q, 0, nullptr);
    local_desc_list_delete(q);
    EXPECT_EQ(res != nullptr, c.list) << c.sets[0];
    if (res != nullptr) {
      EXPECT_EQ(res->size, c.size) << c.sets[0];
      if (res->size > 0) {
        EXPECT_STREQ(res->data[0]->id, "id1") << c.sets[0];
      }
    }
    ivf_result_list_delete(res);
  }
}

// Result ids and summaries stay readable after the entry is deleted and the
// index cleared (run under AddressSanitizer).
TEST(IvfQuery, ResultsOutliveTheIndex) {
  Engine e;
  ASSERT_TRUE(e.add("first", "one", 1));
  ASSERT_TRUE(e.add("second", "two", 2));
  local_desc_list_t* q = randomList(2);
  ivf_result_list_t* res = e.ivf->query(q, 0, nullptr);
  local_desc_list_delete(q);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->size, 1);
  std::thread([&] {
    e.ivf->del("second", false);
    e.ivf->clear();
  }).join();
  EXPECT_STREQ(res->data[0]->id, "second");
  EXPECT_STREQ(res->data[0]->summary, "two");
  ivf_result_list_delete(res);
}

// ---------------------------------------------------------------- commit log

// Changes made after a clear never replay onto the index saved before it:
// after a restart from the saved file the saved entries are intact; a
// restart from an empty index replays them.
TEST(IvfCommitLog, ClearThenAddThenRestart) {
  ScratchDir dir;
  auto config = vimo4_test::makeEngineConfig(dir);
  ASSERT_TRUE(config);
  const std::string saved = dir.path() + "/instance/index.bin";
  std::string descpath;
  {
    Ivf ivf(config.get(), nullptr);
    descpath = ivf.getdescpath();
    ASSERT_EQ(descpath, dir.path() + "/instance/descs");
    local_desc_list_t* l1 = randomList(1);
    local_desc_list_t* l2 = randomList(2);
    ASSERT_TRUE(ivf.add(l1, "A", "a", nullptr, false));
    ASSERT_TRUE(ivf.add(l2, "B", "b", nullptr, false));
    {
      Ivf::ReadLock lock(ivf);
      ivf_t* p = nullptr;
      ivf.get(&p);
      FILE* f = fopen(saved.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ivf_save_to_file(p, f), 1);
      fclose(f);
      ivf_recover_clean(p->descpath, p->commitlogpath);  // the save is confirmed
    }
    local_desc_list_t* l3 = randomList(3);
    local_desc_list_t* l4 = randomList(4);
    local_desc_list_t* l5 = randomList(5);
    ASSERT_TRUE(ivf.add(l3, "C", "c", nullptr, false));
    ASSERT_TRUE(ivf.clear());
    ASSERT_TRUE(ivf.add(l4, "D", "d", nullptr, false));      // slot 0 of the new index
    ASSERT_TRUE(ivf.add(nullptr, "D", "d2", nullptr, false));  // "upd" of slot 0
    ASSERT_TRUE(ivf.add(l5, "E", "e", nullptr, false));
    ASSERT_TRUE(ivf.del("E", false));                          // "del" of slot 1
    for (auto* l : {l1, l2, l3, l4, l5}) local_desc_list_delete(l);
  }
  std::map<std::string, std::string> entries;

  // Without a saved index: the log replays onto an empty one.
  ivf_t* fresh = ivf_new(vimo4_test::kFixtureWords, 100, 1, 1, 1, descpath.c_str());
  ivf_recover_recover_ivf(fresh);
  {
    Ivf ivf(config.get(), nullptr);
    ASSERT_TRUE(ivf.set(fresh));
    ivf.getIdDisplay(entries);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"D", "d2"}}));
  }

  // From the file saved before the clear: the log is not applied to it.
  FILE* f = fopen(saved.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  read_file_t rf{f, descpath.c_str()};
  ivf_t* loaded = (ivf_t*)ivf_read_from_file(&rf);
  fclose(f);
  ASSERT_NE(loaded, nullptr);
  Ivf ivf(config.get(), nullptr);
  ASSERT_TRUE(ivf.set(loaded));
  ivf.getIdDisplay(entries);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"A", "a"}, {"B", "b"}}));
  EXPECT_EQ(ivf.getVimoid("A"), 0);
  EXPECT_EQ(ivf.getVimoid("B"), 1);
  // Labels go on from the number of entries.
  EXPECT_EQ(ivf.getNextLabel(), 2);
}

}  // namespace
}  // namespace vimo4
