#include "src/ivf/ivf_add.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "src/ivf/ivf_layer.h"
#include "src/ivf/ivf_opts.h"
#include "tests/src/ivf/ivf_test_util.h"

namespace {

using ivftest::D;

// The angle at the centre of bin b.
float angle_of_bin(int b) { return (float)((b + 0.5) * 2 * M_PI / 64 - M_PI); }

// (slot, scale bin, angle bin 0..63, signature) of every posting of a list.
std::vector<std::tuple<int, int, int, uint64_t>> postings(const ivf_t *ivf, int l) {
  std::vector<std::tuple<int, int, int, uint64_t>> out;
  for (int i = 0; i < ivf->nbelems[l]; i++) {
    const ivf_elem_t *e = &ivf->elems[l][i];
    out.emplace_back(ivf_elem_id(e), ivf_elem_scale(e), ivf_elem_angle_bin(e), e->binsign);
  }
  return out;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class IvfAdd : public ::testing::Test {
 protected:
  ivftest::TempDir dir;
  std::string bin(int s) { return std::string(dir.descpath()) + "/" + std::to_string(s) + ".bin"; }
};

// Three images into eight words: postings, labels, counters, strings and
// digests; then a deletion leaves tombstones and clears the slot.
TEST_F(IvfAdd, AddThenDeleteKeepsTheInvariants) {
  ivf_t *ivf = ivf_new(8, 0, 0, 1, 1, dir.descpath());
  const float s12 = 1.2f, s144 = 1.44f;
  // Descriptors given in increasing cornerness: stored in decreasing order.
  local_desc_list_t *a = ivftest::make_list(
      {{3, 1, angle_of_bin(40), 0xA1, 0, 0, 1}, {3, s12, angle_of_bin(2), 0xA2, 0, 0, 2},
       {5, s144, angle_of_bin(63), 0xA3, 0, 0, 3}},
      320, 200);
  unsigned char *md5 = (unsigned char *)malloc(16);
  for (int i = 0; i < 16; i++) md5[i] = (unsigned char)i;
  char id[] = "first", summary[] = "one";
  EXPECT_EQ(ivf_add(ivf, a, -1, id, summary, md5, 0), 0);
  id[0] = 'X';  // the index keeps its own copies
  EXPECT_EQ(ivftest::add(ivf, {{5, 1, angle_of_bin(33), 0xB1}}, "second", nullptr), 1);
  local_desc_list_t *c = ivftest::make_list({{0, 1, 0, 0xC1}});
  EXPECT_EQ(ivf_add(ivf, c, 42, nullptr, "three", nullptr, 0), 2);

  EXPECT_EQ(a->data[0]->binsign, 0xA3u);  // the caller's list was reordered
  EXPECT_EQ(postings(ivf, 3), (std::vector<std::tuple<int, int, int, uint64_t>>{
                                  {0, 1, 2, 0xA2}, {0, 0, 40, 0xA1}}));
  EXPECT_EQ(postings(ivf, 5), (std::vector<std::tuple<int, int, int, uint64_t>>{
                                  {0, 2, 63, 0xA3}, {1, 0, 33, 0xB1}}));
  EXPECT_EQ(ivf->nbvec, 3);
  EXPECT_EQ(ivf->nbvec_real, 3);
  EXPECT_EQ(ivf->labels[0], 0);
  EXPECT_EQ(ivf->labels[1], 1);
  EXPECT_EQ(ivf->labels[2], 42);
  EXPECT_STREQ(ivf->ids[0], "first");
  EXPECT_STREQ(ivf->summaries[0], "one");
  EXPECT_EQ(ivf->summaries[1], nullptr);
  EXPECT_EQ(ivf->ids[2], nullptr);
  EXPECT_EQ(ivf->md5s[0], md5);
  EXPECT_EQ(ivf->nbdesc[0], 3);
  EXPECT_EQ(ivf->geo_image_w[0], 320);
  EXPECT_EQ(ivf->geo_image_h[0], 200);
  EXPECT_TRUE(exists(bin(0)) && exists(bin(1)) && exists(bin(2)));

  EXPECT_EQ(ivf_del(ivf, 0, 0), 1);
  EXPECT_EQ(postings(ivf, 3), (std::vector<std::tuple<int, int, int, uint64_t>>{
                                  {-1, 1, 2, 0xA2}, {-1, 0, 40, 0xA1}}));
  EXPECT_EQ(postings(ivf, 5), (std::vector<std::tuple<int, int, int, uint64_t>>{
                                  {-1, 2, 63, 0xA3}, {1, 0, 33, 0xB1}}));
  EXPECT_EQ(ivf->labels[0], -1);
  EXPECT_EQ(ivf->nbdesc[0], -1);
  EXPECT_EQ(ivf->geo_image_w[0], -1);
  EXPECT_EQ(ivf->geo_image_h[0], -1);
  EXPECT_EQ(ivf->ids[0], nullptr);
  EXPECT_EQ(ivf->summaries[0], nullptr);
  EXPECT_EQ(ivf->md5s[0], nullptr);
  EXPECT_EQ(ivf->nbvec, 3);
  EXPECT_EQ(ivf->nbvec_real, 2);
  EXPECT_FALSE(exists(bin(0)));

  // Deleting it again, or a slot that never existed, changes nothing.
  EXPECT_EQ(ivf_del(ivf, 0, 0), 0);
  EXPECT_EQ(ivf_del(ivf, 3, 0), 0);
  EXPECT_EQ(ivf_del(ivf, -1, 0), 1);
  EXPECT_EQ(ivf->nbvec_real, 2);
  std::string log = ivftest::run("cat '" + dir.root() + "/ivfCommitlog.txt'");
  size_t dels = 0;
  for (size_t p = log.find("\ndel,"); p != std::string::npos; p = log.find("\ndel,", p + 1)) dels++;
  EXPECT_EQ(dels, 1u);

  // The next image takes the next slot: slots are never reused.
  EXPECT_EQ(ivftest::add(ivf, {{7, 1, 0, 1}}), 3);
  local_desc_list_delete(a);
  local_desc_list_delete(c);
  ivf_delete(ivf);
}

TEST_F(IvfAdd, SummaryUpdateReplacesTheText) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  ivftest::add(ivf, {{0, 1, 0, 1}}, "id", "old");
  std::string text = "new text";
  ivf_update_summary(ivf, 0, text.c_str(), 0);
  text[0] = 'X';
  EXPECT_STREQ(ivf->summaries[0], "new text");
  EXPECT_TRUE(ivf->belongtolayer[0][0]);
  ivf_update_summary(ivf, 0, nullptr, 0);
  EXPECT_EQ(ivf->summaries[0], nullptr);
  ivf_update_summary(ivf, 5, "nowhere", 0);  // no such slot: ignored
  ivf_del(ivf, 0, 0);
  ivf_update_summary(ivf, 0, "ghost", 0);  // deleted: ignored
  EXPECT_EQ(ivf->summaries[0], nullptr);
  ivf_delete(ivf);
}

// Refused additions change nothing and free the digest they were given.
TEST_F(IvfAdd, RefusedAdditionsChangeNothing) {
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  struct {
    const char *what;
    std::vector<D> descs;
    int norm_type;
    int wgc_type;
    int nbvec;
  } cases[] = {
      {"empty list", {}, 2, 0x30305, 0},
      {"word -1", {{1, 1, 0, 1}, {-1, 1, 0, 1}}, 2, 0x30305, 0},
      {"word nbvw", {{4, 1, 0, 1}}, 2, 0x30305, 0},
      {"norm type 4", {{1, 1, 0, 1}}, 4, 0x30305, 0},
      {"self-score of kind 7", {{1, 1, 0, 1}}, 3, 0x30307, 0},
      {"self-score of a window too wide", {{1, 1, 0, 1}}, 3, 0x034006, 0},
      {"no slot left", {{1, 1, 0, 1}}, 2, 0x30305, IVF_MAX_SLOTS},
  };
  for (const auto &c : cases) {
    ivf->norm_type = c.norm_type;
    ivf_set_wgc_type(ivf, c.wgc_type);
    ivf->nbvec = c.nbvec;
    local_desc_list_t *list = ivftest::make_list(c.descs);
    unsigned char *md5 = (unsigned char *)calloc(16, 1);
    EXPECT_EQ(ivf_add(ivf, list, -1, "id", "s", md5, 0), -1) << c.what;
    EXPECT_EQ(ivf->nbvec, c.nbvec) << c.what;
    EXPECT_EQ(ivf->nbvec_real, 0) << c.what;
    EXPECT_EQ(ivf->nbvec_max, 0) << c.what;
    local_desc_list_delete(list);
  }
  ivf->nbvec = 0;
  for (int l = 0; l < 4; l++) EXPECT_EQ(ivf->nbelems[l], 0);
  EXPECT_FALSE(exists(bin(0)));
  EXPECT_EQ(ivf_add(ivf, nullptr, -1, "id", "s", nullptr, 0), -1);
  // Nothing was logged either: a refused record would be replayed at every start.
  EXPECT_FALSE(exists(dir.root() + "/ivfCommitlog.txt"));
  ivf_delete(ivf);
}

// A summary file that cannot be written is reported; the image stays indexed.
TEST_F(IvfAdd, UnwritableSummaryFileKeepsTheImage) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  ASSERT_EQ(mkdir(bin(0).c_str(), 0755), 0);  // a directory where the file should go
  EXPECT_EQ(ivftest::add(ivf, {{0, 1, 0, 1}, {1, 1, 0, 1}}), 0);
  EXPECT_EQ(ivf->nbvec_real, 1);
  EXPECT_EQ(ivf->nbdesc[0], 2);
  EXPECT_EQ(ivf->nbelems[0] + ivf->nbelems[1], 2);
  EXPECT_EQ(ivf_get_local_desc_list(ivf, 0), nullptr);
  ivf_delete(ivf);
}

// Per-slot arrays (layer membership included) and posting lists grow by a
// quarter plus one.
TEST_F(IvfAdd, Growth) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  EXPECT_EQ(ivf_add_layer(ivf, "extra"), 1);
  const int want[] = {1, 2, 3, 4, 6, 6, 8, 8, 11, 11, 11, 14, 14};
  for (int i = 0; i < 13; i++) {
    ivftest::add(ivf, {{0, 1, 0, 1}});
    EXPECT_EQ(ivf->nbvec_max, want[i]) << i;
    EXPECT_TRUE(ivf->belongtolayer[0][i]);
    EXPECT_FALSE(ivf->belongtolayer[1][i]);
  }
  EXPECT_EQ(ivf->nbelems[0], 13);
  EXPECT_EQ(ivf->segsize[0], 17);  // 10, 13 when the 10th posting comes, 17 at the 13th
  ivf_delete(ivf);
  ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  ivftest::add(ivf, std::vector<D>(9, {1, 1, 0, 1}));
  EXPECT_EQ(ivf->segsize[1], 10);  // one slot always stays free
  ivftest::add(ivf, std::vector<D>(1, {1, 1, 0, 1}));
  EXPECT_EQ(ivf->segsize[1], 13);
  ivf_delete(ivf);
}

// List weights and norms are recomputed at slots 0 and 100 but not 99; for
// norm types 0 to 2 the add-time norm equals the recomputed one.
TEST_F(IvfAdd, RecomputationEveryHundredSlots) {
  for (int norm : {0, 1, 2}) {
    ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
    ivf->norm_type = norm;
    ivftest::add(ivf, {{0, 1, 0, 1}, {0, 1, 0, 2}, {1, 1, 0, 3}});
    std::vector<float> after0(ivf->tfidf_weights, ivf->tfidf_weights + 3);
    EXPECT_FLOAT_EQ(after0[0], std::log(3.0f / 2.0f));
    EXPECT_FLOAT_EQ(after0[2], std::log(3.0f));
    for (int s = 1; s < 100; s++) ivftest::add(ivf, {{2, 1, 0, 1}, {2, 1, 0, 2}, {s % 2, 1, 0, 3}});
    EXPECT_EQ(std::vector<float>(ivf->tfidf_weights, ivf->tfidf_weights + 3), after0);
    std::vector<float> norms(ivf->norms, ivf->norms + 100);
    ivf_compute_norms(ivf);
    EXPECT_EQ(std::vector<float>(ivf->norms, ivf->norms + 100), norms) << norm;
    ivftest::add(ivf, {{2, 1, 0, 1}});
    std::vector<float> after100(ivf->tfidf_weights, ivf->tfidf_weights + 3);
    EXPECT_NE(after100, after0);
    ivf_compute_tfidf(ivf);
    EXPECT_EQ(std::vector<float>(ivf->tfidf_weights, ivf->tfidf_weights + 3), after100);
    ivf_delete(ivf);
  }
}

// Geo-cell layout, 2 x 2 cells of 50 x 30 pixels on a 100 x 60 image: points
// on and past the edges land in the nearest cell; an image without size
// uses cell 0.
TEST_F(IvfAdd, GeoCells) {
  ivf_t *ivf = ivf_new(4, 0, 2, 2, 2, dir.descpath());
  ASSERT_EQ(ivf_nb_lists(ivf), 16);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    float x, y;
    int cell;
  } points[] = {{0, 0, 0},      {49.9f, 29.9f, 0}, {50, 0, 1},      {0, 30, 2},
                {99.5f, 59.5f, 3}, {100, 60, 3},   {1e9f, -5, 1},   {nan, 45, 2}};
  for (const auto &p : points) {
    local_desc_list_t *l = ivftest::make_list({{1, 1, 0, 1, p.x, p.y}}, 100, 60);
    int s = ivf_add(ivf, l, -1, "i", "s", nullptr, 0);
    local_desc_list_delete(l);
    int list = p.cell * 4 + 1;
    ASSERT_GT(ivf->nbelems[list], 0) << p.x << "," << p.y;
    EXPECT_EQ(ivf_elem_id(&ivf->elems[list][ivf->nbelems[list] - 1]), s) << p.x << "," << p.y;
  }
  local_desc_list_t *l = ivftest::make_list({{2, 1, 0, 1, 70, 50}}, 0, 0);
  EXPECT_GE(ivf_add(ivf, l, -1, "i", "s", nullptr, 0), 0);
  EXPECT_EQ(ivf->nbelems[2], 1);
  local_desc_list_delete(l);
  // The largest image size a descriptor file can carry: cells of 2^30 pixels.
  l = ivftest::make_list({{3, 1, 0, 1, 2e9f, 2e9f}}, 2147483647, 2147483647);
  EXPECT_GE(ivf_add(ivf, l, -1, "i", "s", nullptr, 0), 0);
  EXPECT_EQ(ivf->nbelems[(1 * 2 + 1) * 4 + 3], 1);
  local_desc_list_delete(l);
  ivf_delete(ivf);
}

}  // namespace
