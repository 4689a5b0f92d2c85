// Index file reader: versions 1, 2 and 3 built independently with Python
// struct, geo-cell files, damaged files, the word-probability file, reading
// from a pipe, and queries that agree across a save and a load.
#include "src/ivf/ivf_read.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/ivf/ivf_opts.h"
#include "src/ivf/ivf_query.h"
#include "src/ivf/ivf_save.h"
#include "src/tools/byte_order.h"
#include "src/tools/quelt_log.h"
#include "tests/src/ivf/ivf_read_test_util.h"

using namespace ivfio;

namespace {

class IvfRead : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = inst_.path("fx");
    mkdir(fx_.c_str(), 0755);
    ASSERT_EQ(oracle("ivf_file.py", "fixtures " + fx_), "");
  }
  std::string fixture(const std::string &name) { return fx_ + "/" + name; }
  // Loads a fixture into the instance and writes it back as version 3.
  std::string resave(const std::string &name) {
    ivf_t *ivf = load_file(fixture(name), inst_.descpath());
    if (ivf == nullptr) return "(null)";
    std::string out = inst_.path("out.bin");
    EXPECT_TRUE(save_file(ivf, out));
    ivf_delete(ivf);
    return slurp(out);
  }
  Instance inst_;
  std::string fx_;
};

TEST_F(IvfRead, EveryVersionLoadsAndSavesAsTheIndependentVersion3) {
  struct {
    const char *in, *expected;
  } cases[] = {
      {"v3.bin", "v3.bin"},
      {"v2.bin", "v3.bin"},
      {"v1.bin", "v3_zero_md5.bin"},  // version 1 holds no digests
      {"geo.bin", "geo_folded.bin"},  // geo cells joined per word
      {"empty3.bin", "empty3.bin"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string expected = slurp(fixture(c.expected));
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(resave(c.in) == expected);
  }
}

// The version 3 body reader fills a record prepared by its caller: the
// same index as a whole-file load, or nothing changed for a damaged body.
TEST_F(IvfRead, Version3BodyFillsThePreparedRecord) {
  ivf_t *whole = load_file(fixture("v3.bin"), inst_.descpath());
  ASSERT_NE(whole, nullptr);
  const std::string want = dump(whole);
  ivf_delete(whole);
  for (const char *name : {"v3.bin", "bad_tag.bin"}) {
    SCOPED_TRACE(name);
    ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, inst_.descpath());
    FILE *f = fopen(fixture(name).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int32_t marker = 0;
    ASSERT_EQ(fread(&marker, 4, 1, f), 1u);
    ASSERT_EQ(marker, -3);
    ivf_t *got = ivf_read_from_file_v3(ivf, f);
    fclose(f);
    if (std::string(name) == "v3.bin") {
      EXPECT_EQ(got, ivf);
      EXPECT_EQ(dump(ivf), want);
      EXPECT_EQ(ivf->query_type, 0);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(ivf->nbvw, 2);
      EXPECT_EQ(ivf->nbvec, 0);
    }
    // The record still locks and frees as its own.
    EXPECT_EQ(ivf_lock_ro(ivf), 1);
    ivf_unlock_ro(ivf);
    ivf_delete(ivf);
  }
}

TEST_F(IvfRead, LoadedIndexHoldsTheFileAndResetSettings) {
  ivf_t *ivf = load_file(fixture("v3.bin"), inst_.descpath());
  ASSERT_NE(ivf, nullptr);
  EXPECT_EQ(ivf->nbvec, 4);
  EXPECT_EQ(ivf->nbvec_real, 3);
  EXPECT_EQ(ivf->nbvec_max, 6);  // (5 * 4 + 4) / 4
  EXPECT_STREQ(ivf->ids[0], "img,0");
  EXPECT_STREQ(ivf->summaries[0], "first$ line\nsecond");
  EXPECT_STREQ(ivf->ids[2], "caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(ivf->summaries[2], nullptr);
  EXPECT_EQ(hex(ivf->md5s[0], 16), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(ivf->md5s[1], nullptr);
  EXPECT_EQ(ivf->labels[1], -1);
  EXPECT_EQ(ivf->nbdesc[1], -1);
  EXPECT_EQ(ivf->nbdesc[3], 0);
  EXPECT_FLOAT_EQ(ivf->norms[0], 1.7320508f);
  // Summary files: one per slot holding descriptors.
  EXPECT_TRUE(exists(inst_.path("descs/0.bin")));
  EXPECT_TRUE(exists(inst_.path("descs/2.bin")));
  EXPECT_FALSE(exists(inst_.path("descs/1.bin")));
  EXPECT_FALSE(exists(inst_.path("descs/3.bin")));
  // Capacities (int)(n * 1.2) + 1; angle bins 32..63 come back as such.
  const int counts[6] = {1, 3, 1, 0, 1, 1};
  for (int l = 0; l < 6; l++) {
    EXPECT_EQ(ivf->nbelems[l], counts[l]);
    EXPECT_EQ(ivf->segsize[l], (int)(counts[l] * 1.2) + 1);
    EXPECT_FLOAT_EQ(ivf->tfidf_weights[l], 1.0f);
  }
  EXPECT_EQ(ivf_elem_angle_bin(&ivf->elems[0][0]), 63);
  EXPECT_EQ(ivf_elem_angle_bin(&ivf->elems[1][1]), 32);
  EXPECT_EQ(ivf_elem_scale(&ivf->elems[1][1]), 31);
  EXPECT_EQ(ivf->elems[2][0].binsign, 0x8000000000000000ULL);
  EXPECT_EQ(ivf->query_type, 0);
  EXPECT_EQ(ivf->he_thres, 64);
  EXPECT_EQ(ivf->he_dist_var, 16);
  EXPECT_EQ(ivf->wgc_type, 0x30305);
  EXPECT_EQ(ivf->text_probs, nullptr);
  // Every live slot is in layer 0 (slot 3 has an empty id, slot 2 no summary).
  for (int s : {0, 2, 3}) EXPECT_TRUE(ivf->belongtolayer[0][s]) << s;
  EXPECT_FALSE(ivf->belongtolayer[0][1]);
  ivf_delete(ivf);
}

TEST_F(IvfRead, DamagedFilesGiveNull) {
  std::vector<std::string> names;
  DIR *d = opendir(fx_.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d))
    if (strncmp(e->d_name, "bad_", 4) == 0) names.push_back(e->d_name);
  closedir(d);
  ASSERT_FALSE(names.empty());
  // The summary files of the index in service stay as they are.
  ivf_t *serving = load_file(fixture("geo.bin"), inst_.descpath());
  ASSERT_NE(serving, nullptr);
  std::string before = dump(serving);
  for (const std::string &n : names) {
    ivf_t *ivf = load_file(fixture(n), inst_.descpath());
    EXPECT_EQ(ivf, nullptr) << n;
    ivf_delete(ivf);
  }
  EXPECT_EQ(dump(serving), before);
  DIR *t = opendir(inst_.path("descs/temp").c_str());
  ASSERT_NE(t, nullptr);
  while (struct dirent *e = readdir(t)) EXPECT_NE(strncmp(e->d_name, "load-", 5), 0) << e->d_name;
  closedir(t);
  ivf_delete(serving);
}

TEST_F(IvfRead, EveryTruncationGivesNull) {
  for (const char *name : {"v3.bin", "v2.bin"}) {
    std::string bytes = slurp(fixture(name));
    std::string cut = inst_.path("cut.bin");
    for (size_t n = 0; n < bytes.size(); n++) {
      spit(cut, bytes.substr(0, n));
      ivf_t *ivf = load_file(cut, inst_.descpath());
      EXPECT_EQ(ivf, nullptr) << name << " cut at " << n;
      ivf_delete(ivf);
    }
  }
}

TEST_F(IvfRead, WordProbabilitiesOnlyWithExactlyOneNumberPerWord) {
  struct {
    const char *file, *probs;
    bool loaded;
  } cases[] = {
      {"v3.bin", "0.5 0.25\n1e-3 0.125 0 1", true},
      {"v3.bin", "0.5 0.25 0.125 0 1", false},      // one short
      {"v3.bin", "0.5 0.25 1e-3 0.125 0 1 2", false},  // one more
      {"v3.bin", nullptr, false},
      {"v2.bin", "0.5 0.25 1e-3 0.125 0 1", false},  // read for version 3 only
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.probs ? c.probs : "(no file)"));
    unlink(inst_.path("probs.txt").c_str());
    if (c.probs) spit(inst_.path("probs.txt"), c.probs);
    ivf_t *ivf = load_file(fixture(c.file), inst_.descpath());
    ASSERT_NE(ivf, nullptr);
    ASSERT_EQ(ivf->text_probs != nullptr, c.loaded);
    if (c.loaded) {
      const double want[6] = {0.5, 0.25, 1e-3, 0.125, 0, 1};
      for (int i = 0; i < 6; i++) EXPECT_EQ(ivf->text_probs[i], want[i]);
    }
    ivf_delete(ivf);
  }
}

struct PipeWriter {
  ivf_t *ivf;
  FILE *wr;
  int ok;
};

void *write_to_pipe(void *arg) {
  PipeWriter *w = (PipeWriter *)arg;
  w->ok = ivf_save_to_file(w->ivf, w->wr);
  fclose(w->wr);
  return nullptr;
}

// An index of 40 images, a few deleted, in its own instance.
ivf_t *built_index(const Instance &inst) {
  ivf_t *ivf = ivf_new(50, 4, 0, 1, 1, inst.descpath());
  for (int i = 0; i < 40; i++) {
    std::string id = "image " + std::to_string(i);
    add_image(ivf, i, 20 + i % 7, -1, id.c_str(), "summary");
  }
  for (int s : {3, 17, 39}) ivf_del(ivf, s, 0);
  return ivf;
}

TEST_F(IvfRead, ReadsWhatTheWriterSendsThroughAPipe) {
  Instance src;
  ivf_t *ivf = built_index(src);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeWriter w = {ivf, fdopen(fds[1], "w"), 0};
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, write_to_pipe, &w), 0);
  FILE *rd = fdopen(fds[0], "r");
  read_file_t rf = {rd, inst_.descpath()};
  ivf_t *loaded = (ivf_t *)ivf_read_from_file(&rf);
  pthread_join(t, nullptr);
  fclose(rd);
  EXPECT_EQ(w.ok, 1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(dump(loaded), dump(ivf));
  ivf_delete(loaded);
  ivf_delete(ivf);
}

// Whatever summary an addition accepted, a saved index reads back.
TEST_F(IvfRead, LongSummaryReadsBack) {
  Instance src;
  ivf_t *ivf = ivf_new(8, 1, 0, 1, 1, src.descpath());
  std::string summary((1 << 24) + 100, 's');
  summary[5] = ',';
  summary[7] = '\n';
  ASSERT_EQ(add_image(ivf, 1, 5, -1, "id", summary.c_str()), 0);
  ASSERT_TRUE(save_file(ivf, inst_.path("index.bin")));
  ivf_delete(ivf);
  ivf_t *loaded = load_file(inst_.path("index.bin"), inst_.descpath());
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->summaries[0] != nullptr && loaded->summaries[0] == summary);
  ivf_delete(loaded);
}

std::string results(ivf_t *ivf, int seed) {
  local_desc_list_t *q = make_list(seed, 25, ivf->nbvw);
  ivf_result_list_t *r = ivf_query(ivf, q, 10);
  std::ostringstream o;
  for (int i = 0; r != nullptr && i < r->size; i++)
    o << r->data[i]->vimoid << ":" << r->data[i]->score << " ";
  ivf_result_list_delete(r);
  local_desc_list_delete(q);
  return o.str();
}

TEST_F(IvfRead, QueriesAgreeAcrossSaveAndLoad) {
  Instance src;
  ivf_t *ivf = built_index(src);
  ASSERT_TRUE(save_file(ivf, inst_.path("index.bin")));
  ivf_t *loaded = load_file(inst_.path("index.bin"), inst_.descpath());
  ASSERT_NE(loaded, nullptr);
  for (ivf_t *x : {ivf, loaded}) {  // what the service does on installing an index
    ivf_compute_tfidf(x);
    ivf_compute_norms(x);
  }
  for (int seed : {5, 11, 33, 1000}) {
    std::string before = results(ivf, seed);
    EXPECT_NE(before, "");
    EXPECT_EQ(results(loaded, seed), before) << seed;
  }
  ivf_delete(loaded);
  ivf_delete(ivf);
}

// The headers that once overflowed or ended the process (kept as inputs of
// the reader's fuzz corpus): every one is refused with a log line.
TEST_F(IvfRead, FuzzRegressionHeadersAreRefused) {
  const std::string dir = std::string(VIMO_SOURCE_DIR) + "/fuzz/regressions/ivf_read/";
  struct {
    const char *file, *log;
  } cases[] = {
      // words x geo cells passes 64 bits unless the cells are bounded first
      {"geo_grid_overflow.bin", "too many lists"},
      // -INT32_MIN is not an int
      {"marker_int_min.bin", "Unknown index file version 2147483648"},
      // 2^24 words whose counts end early
      {"words_2p24_cut.bin", "File ends early"},
  };
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(exists(dir + c.file));
    testing::internal::CaptureStderr();
    ivf_t *ivf = load_file(dir + c.file, inst_.descpath());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ivf, nullptr);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    ivf_delete(ivf);
  }
  quelt_log_open(LOG_METHOD_SYSLOG, 6, "ivf_read_test", 0);
}

// A version 3 file of 2^24 words (64 MiB of list counts) with one image of
// one posting, laid out by hand: it loads, and only the list that holds the
// posting is allocated (an allocation per word would be 16 million).
TEST_F(IvfRead, LargestVocabularyAllocatesOnlyTheListsInUse) {
  const int nbvw = IVF_READ_MAX_WORDS, word = 12345678;
  std::string b;
  auto i32 = [&b](int32_t v) {
    unsigned char x[4];
    put_u32(x, (uint32_t)v);
    b.append((const char *)x, 4);
  };
  for (int32_t v : {-3, nbvw, 1, 1, (int)NORM_TYPE_2, 0, 1, 1}) i32(v);  // marker, header
  b.append((size_t)4 * nbvw, '\0');                                 // list counts
  put_u32((unsigned char *)&b[32 + (size_t)4 * word], 1);
  b += std::string("\0\0\x80\x3f", 4);                            // norm 1.0
  i32(7);                                                          // label
  i32(1);                                                          // nbdesc
  i32(2), b += std::string("a\0", 2);                              // id
  i32(0);                                                          // no summary
  b.append(16, '\x11');                                            // digest
  i32(640), i32(480);                                              // image size
  i32(0), b += std::string("\x03\x05", 2), b.append(8, '\x42');     // the posting
  i32(1);                                                          // slots
  i32(1);                                                          // one record
  std::string rec(IVF_FILE_DESC_BYTES, '\0');
  put_u32((unsigned char *)&rec[64], (uint32_t)word);
  b += rec;
  i32(hash_buildparams());
  spit(inst_.path("big.bin"), b);
  b.clear();
  b.shrink_to_fit();

  ivf_t *ivf = load_file(inst_.path("big.bin"), inst_.descpath());
  ASSERT_NE(ivf, nullptr);
  EXPECT_EQ(ivf->nbvw, nbvw);
  int allocated = 0;
  for (int l = 0; l < nbvw; l++) allocated += ivf->elems[l] != nullptr;
  EXPECT_EQ(allocated, 1);
  ASSERT_NE(ivf->elems[word], nullptr);
  EXPECT_EQ(ivf->nbelems[word], 1);
  EXPECT_EQ(ivf->segsize[word], 2);
  EXPECT_EQ(ivf->segsize[0], 1);  // (int)(0 * 1.2) + 1, allocated with its first posting
  EXPECT_EQ(ivf->elems[word][0].binsign, 0x4242424242424242ULL);
  EXPECT_STREQ(ivf->ids[0], "a");
  ivf_delete(ivf);
}

}  // namespace
