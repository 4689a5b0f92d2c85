#include "src/ivf/ivf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "src/ivf/ivf_query.h"
#include "tests/src/ivf/ivf_test_util.h"
#include "tests/support/timing.h"

namespace {

using namespace std::chrono_literals;

TEST(IvfRecord, PostingLayout) {
  EXPECT_EQ(sizeof(ivf_elem_t), 12u);
  EXPECT_EQ(offsetof(ivf_elem_t, binsign), 4u);
  ivf_elem_t e;
  e.word = ivf_elem_pack(2, 5, 40);
  EXPECT_EQ(e.word, 2u | (5u << 21) | (40u << 26));
  EXPECT_EQ(ivf_elem_id(&e), 2);
  EXPECT_EQ(ivf_elem_scale(&e), 5);
  EXPECT_EQ(ivf_elem_angle(&e), 40 - 64);  // the signed 6-bit field
  EXPECT_EQ(ivf_elem_angle_bin(&e), 40);
  EXPECT_TRUE(ivf_elem_live(&e));
  ivf_elem_kill(&e);
  EXPECT_EQ(ivf_elem_id(&e), -1);
  EXPECT_FALSE(ivf_elem_live(&e));
  EXPECT_EQ(ivf_elem_scale(&e), 5);
  EXPECT_EQ(ivf_elem_angle_bin(&e), 40);
  e.word = ivf_elem_pack(IVF_MAX_SLOTS - 1, 31, 63);
  EXPECT_EQ(ivf_elem_id(&e), IVF_MAX_SLOTS - 1);
  EXPECT_TRUE(ivf_elem_live(&e));
}

class IvfStore : public ::testing::Test {
 protected:
  ivftest::TempDir dir;
};

TEST_F(IvfStore, NewIndexDefaults) {
  mode_t old = umask(0);
  ivf_t *ivf = ivf_new(5, 3, 2, 2, 3, dir.descpath());
  umask(old);
  EXPECT_EQ(ivf_nb_lists(ivf), 30);
  EXPECT_EQ(std::string(ivf->commitlogpath), std::string(dir.descpath()) + "/../");
  struct stat st;
  ASSERT_EQ(stat((std::string(dir.descpath()) + "/temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ivf->nbvec_max, 3);
  EXPECT_EQ(ivf->norm_type, 2);
  EXPECT_EQ(ivf->he_dist_w, 0);
  EXPECT_EQ(ivf->he_thres, 64);
  EXPECT_EQ(ivf->he_dist_var, 16);
  EXPECT_EQ(ivf->wgc_type, 0x30305);
  EXPECT_EQ(ivf->wgc_weights, nullptr);
  EXPECT_FALSE(ivf->gf_enable);
  EXPECT_EQ(ivf->nblayers, 1);
  EXPECT_STREQ(ivf->layers[0], "primary");
  for (int l = 0; l < 30; l++) {
    EXPECT_EQ(ivf->segsize[l], 10);
    EXPECT_EQ(ivf->nbelems[l], 0);
    EXPECT_EQ(ivf->tfidf_weights[l], 1.0f);
  }
  ivf_delete(ivf);
  ivf_delete(nullptr);
  // A grid that cannot be laid out, or holds more cells than an index file
  // may, becomes one cell.
  const int grids[][2] = {{-2, 3}, {100000, 100000}, {300, 300}, {INT32_MAX, INT32_MAX}};
  for (const auto &g : grids) {
    ivf = ivf_new(5, 0, 2, g[0], g[1], dir.descpath());
    EXPECT_EQ(ivf_nb_lists(ivf), 5);
    EXPECT_EQ(ivf->geo_div_x, 1);
    ivf_delete(ivf);
  }
}

// A list gets its memory with its first posting: an index of 2^24 words
// costs no allocation per word, and a list first filled past its initial
// room grows as usual.
TEST_F(IvfStore, ListsAreAllocatedWithTheirFirstPosting) {
  const int nbvw = 1 << 24;
  ivf_t *ivf = ivf_new(nbvw, 0, 0, 1, 1, dir.descpath());
  ASSERT_EQ(ivf_nb_lists(ivf), nbvw);
  for (int l = 0; l < nbvw; l += 4099) {
    ASSERT_EQ(ivf->elems[l], nullptr) << l;
    ASSERT_EQ(ivf->segsize[l], 10) << l;
  }
  std::vector<ivftest::D> ds(12, ivftest::D{77, 1, 0, 5});
  ds[0].vw = 9;
  ivftest::add(ivf, ds);
  ASSERT_NE(ivf->elems[77], nullptr);
  EXPECT_EQ(ivf->nbelems[77], 11);
  EXPECT_EQ(ivf->segsize[77], 13);  // 10, then 13 at the 10th posting
  ASSERT_NE(ivf->elems[9], nullptr);
  EXPECT_EQ(ivf->segsize[9], 10);
  EXPECT_EQ(ivf->elems[8], nullptr);
  EXPECT_EQ(ivf_elem_id(&ivf->elems[77][10]), 0);
  ivf_delete(ivf);
}

// A writer waits while a reader is in; readers that arrive during a write
// wait until it ends.
TEST_F(IvfStore, ReadersAndWriterExclude) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  ASSERT_EQ(ivf_lock_ro(ivf), 1);
  ASSERT_EQ(ivf_lock_ro(ivf), 1);  // readers share
  std::atomic<bool> writing{false}, leave{false};
  std::thread writer([&] {
    EXPECT_EQ(ivf_lock_rw(ivf), 1);
    writing = true;
    while (!leave) std::this_thread::sleep_for(1ms);
    writing = false;
    ivf_unlock_rw(ivf);
  });
  std::this_thread::sleep_for(100ms);  // time enough for a writer that would not wait
  EXPECT_FALSE(writing);
  ivf_unlock_ro(ivf);
  ivf_unlock_ro(ivf);
  EXPECT_TRUE(vimo4_test::waitUntil([&] { return writing.load(); }));
  std::atomic<bool> reading{false}, read_during_write{false};
  std::thread reader([&] {
    EXPECT_EQ(ivf_lock_ro(ivf), 1);
    read_during_write = writing.load();
    reading = true;
    ivf_unlock_ro(ivf);
  });
  std::this_thread::sleep_for(100ms);  // time enough for a reader that would not wait
  EXPECT_FALSE(reading);
  leave = true;
  reader.join();
  writer.join();
  EXPECT_FALSE(read_during_write);
  EXPECT_EQ(ivf->nb_ro_threads, 0);
  ivf_delete(ivf);
}

// Once marked deleted, every entry point refuses the index.
TEST_F(IvfStore, DeletedStateRefusesEveryone) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  ASSERT_EQ(ivf_lock_rw(ivf), 1);
  ivf->nb_ro_threads = -2;
  ivf_unlock_rw(ivf);
  EXPECT_EQ(ivf->nb_ro_threads, -1);
  EXPECT_EQ(ivf_lock_ro(ivf), 0);
  EXPECT_EQ(ivf_lock_rw(ivf), 0);
  local_desc_list_t *list = ivftest::make_list({{0, 1, 0, 1}});
  unsigned char *md5 = (unsigned char *)calloc(16, 1);  // freed by the refusal
  EXPECT_EQ(ivf_add(ivf, list, -1, "a", "b", md5, 0), -1);
  EXPECT_EQ(ivf_del(ivf, 0, 0), 0);
  ivf_result_list_t *r = ivf_query(ivf, list, 5);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size, 0);
  ivf_result_list_delete(r);
  r = ivf_query_wgc(ivf, list, 5, 0, nullptr);
  EXPECT_EQ(r->size, 0);
  ivf_result_list_delete(r);
  local_desc_list_delete(list);
  ivf->nb_ro_threads = 0;
  ivf_delete(ivf);
}

TEST_F(IvfStore, ImageDescListGrowth) {
  image_desc_list_t *l = image_desc_list_new();
  const int want[] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 15, 15, 15, 15, 15, 23};
  for (int i = 0; i < 16; i++) {
    image_desc_list_append(l, i % 3 == 0 ? nullptr : ivftest::make_list({{0, 1, 0, 1}}));
    EXPECT_EQ(l->alloc_size, want[i]) << i;
  }
  EXPECT_EQ(l->size, 16);
  EXPECT_EQ(l->data[3], nullptr);
  image_desc_list_delete(l);
  image_desc_list_delete(nullptr);
}

// Summary files: 4 + 48 n bytes, mode 0600 whatever the umask; read back
// only for slots that hold descriptors; a differing count is reported and
// the list still used.
TEST_F(IvfStore, SummaryFiles) {
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  mode_t old = umask(0);
  int s = ivftest::add(ivf, {{1, 1, 0, 11, 5, 6, 3}, {2, 1.5f, 1, 12, 7, 8, 9}});
  umask(old);
  std::string path = std::string(dir.descpath()) + "/0.bin";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 + 48 * 2);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  local_desc_list_t *back = ivf_get_local_desc_list(ivf, s);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->size, 2);
  EXPECT_EQ(back->data[0]->vw, 2);  // stored by decreasing cornerness
  EXPECT_EQ(back->data[0]->binsign, 12u);
  EXPECT_EQ(back->data[1]->x, 5.0f);
  local_desc_list_delete(back);
  ivf->nbdesc[s] = 3;  // disagrees with the file: reported, list still given
  back = ivf_get_local_desc_list(ivf, s);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->size, 2);
  local_desc_list_delete(back);
  ivf->nbdesc[s] = 0;
  EXPECT_EQ(ivf_get_local_desc_list(ivf, s), nullptr);
  EXPECT_EQ(ivf_get_local_desc_list(ivf, 7), nullptr);
  ivf_delete_local_desc_list(ivf, s);
  EXPECT_NE(stat(path.c_str(), &st), 0);
  ivf_delete(ivf);
}

// The one-block reader gives the list reader's records field for field,
// bits included: whole files, files cut inside a record, counts above and
// below what the file holds, a missing file and slots without descriptors.
TEST_F(IvfStore, SummaryRecordsInOneBlockMatchTheList) {
  ivf_t *ivf = ivf_new(300, 0, 0, 1, 1, dir.descpath());
  std::vector<ivftest::D> ds;
  for (int i = 0; i < 300; i++)
    ds.push_back({(i * 37) % 300, 1.0f + i * 0.01f, -3.0f + i * 0.02f,
                  0x9E3779B97F4A7C15ull * (uint64_t)(i + 1), 0.5f * i, 640.0f - i, (float)(i % 17)});
  const int s = ivftest::add(ivf, ds);
  ASSERT_EQ(s, 0);
  const std::string path = std::string(dir.descpath()) + "/0.bin";
  auto same = [&](const char *what) {
    int n = -1;
    local_desc_t *recs = ivf_get_summary_records(ivf, s, &n);
    local_desc_list_t *list = ivf_get_local_desc_list(ivf, s);
    if (list == nullptr) {
      EXPECT_EQ(recs, nullptr) << what;
      EXPECT_EQ(n, 0) << what;
    } else {
      ASSERT_EQ(n, list->size) << what;
      for (int i = 0; i < n; i++) {
        const local_desc_t *a = &recs[i], *b = list->data[i];
        EXPECT_EQ(memcmp(&a->x, &b->x, 4 * sizeof(float)), 0) << what << " " << i;
        EXPECT_EQ(memcmp(a->mi, b->mi, sizeof a->mi), 0) << what << " " << i;
        EXPECT_EQ(memcmp(&a->cornerness, &b->cornerness, sizeof(float)), 0) << what << " " << i;
        EXPECT_EQ(a->vw, b->vw) << what << " " << i;
        EXPECT_EQ(a->binsign, b->binsign) << what << " " << i;
        EXPECT_EQ(a->desc, nullptr) << what;
        EXPECT_EQ(a->image_w, b->image_w) << what;
      }
      local_desc_list_delete(list);
    }
    free(recs);
  };
  same("whole");
  ivf->nbdesc[s] = 400;  // disagrees with the file
  same("count differs");
  ivf->nbdesc[s] = 300;
  ASSERT_EQ(truncate(path.c_str(), 4 + 48 * 130 + 20), 0);
  same("cut inside a record");
  FILE *f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const unsigned char big[4] = {0x10, 0x27, 0, 0};  // 10,000 records announced
  fwrite(big, 1, 4, f);
  fclose(f);
  same("count above the file");
  f = fopen(path.c_str(), "r+b");
  const unsigned char negative[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  fwrite(negative, 1, 4, f);
  fclose(f);
  same("negative count");
  ASSERT_EQ(truncate(path.c_str(), 2), 0);
  same("no count");
  unlink(path.c_str());
  same("missing");
  ivf->nbdesc[s] = 0;
  same("no descriptors");
  ivf_delete(ivf);
}

TEST_F(IvfStore, Dumps) {
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
  ivftest::add(ivf, {{1, 1.2f, 0, 5, 0, 0, 1}});
  testing::internal::CaptureStdout();
  ivf_display(ivf);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Nb visual words   3\nNb vectors        1\nNorms 1.000 \n\nLabels 0 \n\n"
            "[ Visual word 1 ] 1 elements (segsize: 10)\n"
            "     0   1  32 1010000000000000000000000000000000000000000000000000000000000000\n\n");
  testing::internal::CaptureStdout();
  ivf_print(ivf);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 35), "ivf status\n    nb: 3\n    nbvw: 3\n  ");
  EXPECT_NE(out.find("    wgc_type: 197381\n    scale_w: 0.000000\n"), std::string::npos);
  ivf_delete(ivf);
}

}  // namespace
