// Index file writer: byte layouts against files built independently with
// Python struct, compaction, and write failures that must be reported.
#include "src/ivf/ivf_save.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "src/ivf/ivf_opts.h"
#include "tests/src/ivf/ivf_read_test_util.h"

using namespace ivfio;

namespace {

TEST(IvfSave, TagIsTheHashOfTheBuildParameter) {
  EXPECT_EQ((uint32_t)hash_buildparams(), 0xFDD0EC40u);
}

TEST(IvfSave, EmptyIndexIsMarkerHeaderCountsSlotCountAndTag) {
  Instance inst;
  ASSERT_EQ(oracle("ivf_file.py", "fixtures " + inst.root()), "");
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, inst.descpath());
  ASSERT_TRUE(save_file(ivf, inst.path("out.bin")));
  std::string out = slurp(inst.path("out.bin"));
  EXPECT_EQ(out.size(), 40u + 4 * 3);
  EXPECT_TRUE(out == slurp(inst.path("empty3.bin")));
  ivf_delete(ivf);
}

TEST(IvfSave, Version2MatchesTheIndependentLayout) {
  Instance inst;
  ASSERT_EQ(oracle("ivf_file.py", "fixtures " + inst.root()), "");
  ivf_t *ivf = load_file(inst.path("v3.bin"), inst.descpath());
  ASSERT_NE(ivf, nullptr);
  ASSERT_TRUE(save_file(ivf, inst.path("out2.bin"), false));
  EXPECT_TRUE(slurp(inst.path("out2.bin")) == slurp(inst.path("v2_expected.bin")));
  ivf_delete(ivf);
}

// An index built through additions and deletions: the file has no
// tombstone, no entry for deleted slots, every descriptor of the live ones,
// and passes the independent parser.
TEST(IvfSave, SaveCompactsAndWritesOnlyLiveEntries) {
  Instance inst;
  ivf_t *ivf = ivf_new(16, 2, 0, 1, 1, inst.descpath());
  int total = 0;
  for (int i = 0; i < 6; i++) {
    add_image(ivf, i, 10 + i, -1, ("id" + std::to_string(i)).c_str(), "s", i != 4);
    total += 10 + i;
  }
  ivf_del(ivf, 1, 0);
  ivf_del(ivf, 5, 0);
  int live_postings = total - 11 - 15;
  ASSERT_TRUE(save_file(ivf, inst.path("out.bin")));
  int in_lists = 0;
  for (int l = 0; l < ivf->nbvw; l++) {
    for (int i = 0; i < ivf->nbelems[l]; i++) EXPECT_TRUE(ivf_elem_live(&ivf->elems[l][i]));
    in_lists += ivf->nbelems[l];
  }
  EXPECT_EQ(in_lists, live_postings);
  std::string md5s;
  for (int s : {0, 2, 3, 4}) {
    if (!md5s.empty()) md5s += ":";
    md5s += ivf->md5s[s] ? hex(ivf->md5s[s], 16) : std::string(32, '0');
  }
  std::string got = oracle("ivf_file.py", "check " + inst.path("out.bin") + " 16");
  std::string want = "ok slots=6 live=4 postings=" + std::to_string(live_postings) +
                     " descs=" + std::to_string(live_postings) + " tombstones=0 digests=" + md5s;
  EXPECT_EQ(got.substr(0, want.size()), want) << got;
  // Angles of both halves are written (the signed field keeps 32..63).
  EXPECT_NE(got.find(",40,"), std::string::npos) << got;
  ivf_delete(ivf);
}

// The service sets query_type and the geo grid on an index that already
// holds images. The lists stay as they were laid out: additions, deletions,
// weights and the file keep to them, and the file passes the independent
// parser with every live posting.
TEST(IvfSave, LayoutFieldsChangedOnALiveIndex) {
  struct {
    int qt, gx, gy;      // at creation
    int qt2, gx2, gy2;   // set afterwards
    int lists;           // allocated
  } cases[] = {
      {1, 1, 1, 2, 2, 2, 16},  // by word, then a 2 x 2 grid
      {2, 2, 2, 1, 2, 2, 64},  // 2 x 2 cells, then another query type
      {2, 2, 2, 2, 3, 1, 64},  // 2 x 2 cells, then a 3 x 1 grid
      {2, 2, 2, 2, 0, 5, 64},  // 2 x 2 cells, then no grid
      {1, 1, 1, 1, 300, 300, 16},  // by word, then a grid too large to lay out
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.qt2) + " " + std::to_string(c.gx2) + "x" + std::to_string(c.gy2));
    Instance inst;
    ivf_t *ivf = ivf_new(16, 2, c.qt, c.gx, c.gy, inst.descpath());
    int live = 0;
    for (int i = 0; i < 3; i++) {
      live += 20 + i;
      add_image(ivf, i, 20 + i, -1, "id", "s");
    }
    ivf->query_type = c.qt2;
    ivf->geo_div_x = c.gx2;
    ivf->geo_div_y = c.gy2;
    EXPECT_EQ(ivf_nb_lists(ivf), c.lists);
    for (int i = 3; i < 6; i++) {
      live += 20 + i;
      add_image(ivf, i, 20 + i, -1, "id", "s");
    }
    ivf_del(ivf, 1, 0);
    live -= 21;
    ivf_compute_tfidf(ivf);
    ivf_compute_norms(ivf);
    int in_lists = 0;
    for (int l = 0; l < ivf_nb_lists(ivf); l++)
      for (int i = 0; i < ivf->nbelems[l]; i++) in_lists += ivf_elem_live(&ivf->elems[l][i]);
    EXPECT_EQ(in_lists, live);
    ASSERT_TRUE(save_file(ivf, inst.path("out.bin")));
    ivf_delete(ivf);
    std::string got = oracle("ivf_file.py", "check " + inst.path("out.bin") + " 16");
    std::string want = "ok slots=6 live=5 postings=" + std::to_string(live);
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
    ivf = load_file(inst.path("out.bin"), inst.descpath());
    ASSERT_NE(ivf, nullptr);
    int loaded = 0;
    for (int l = 0; l < ivf_nb_lists(ivf); l++) loaded += ivf->nbelems[l];
    EXPECT_EQ(loaded, live);
    ivf_delete(ivf);
  }
}

TEST(IvfSave, WriteFailuresAreReported) {
  Instance inst;
  ivf_t *ivf = ivf_new(16, 2, 0, 1, 1, inst.descpath());
  for (int i = 0; i < 3; i++) add_image(ivf, i, 50, -1, "id", "s");
  signal(SIGPIPE, SIG_IGN);
  {  // a pipe whose reader has gone: no hang, failure
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FILE *wr = fdopen(fds[1], "w");
    EXPECT_EQ(ivf_save_to_file(ivf, wr), 0);
    fclose(wr);
  }
  {  // a full device
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(ivf_save_to_file(ivf, full), 0);
    EXPECT_EQ(ivf_save_to_file_v1_v2(ivf, full), 0);
    fclose(full);
  }
  ivf_delete(ivf);
}

}  // namespace
