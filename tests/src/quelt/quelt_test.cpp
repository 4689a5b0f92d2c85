#include "src/quelt/quelt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/codebook/codebook.h"
#include "src/codebook/codebook_assign.h"
#include "src/codebook/codebook_build.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image_io.h"
#include "src/images/image_opts.h"
#include "src/tools/quelt_log.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

// A textured grey photograph made at test time: the sample photograph when
// the sample set is there, else a posterised ImageMagick fractal; halved
// for speed. Null when neither works.
image_t* MakePhoto() {
  const std::string sample = std::string(VIMO_SOURCE_DIR) + "/data/sample/camera.jpg";
  struct stat st;
  image_t* full = nullptr;
  if (stat(sample.c_str(), &st) == 0) {
    full = image_load(sample.c_str());
  } else {
    vimo4_test::ScratchDir dir;
    if (dir.path().empty()) return nullptr;
    const std::string file = dir.file("plasma.pgm");
    int status = -1;
    vimo4_test::run_command("convert -size 512x512 -seed 7 plasma:fractal -colorspace gray "
                            "-normalize -posterize 4 -depth 8 " + file + " 2>/dev/null",
                            &status);
    if (status == 0) full = image_load(file.c_str());
  }
  if (full == nullptr) return nullptr;
  image_t* half = image_new(1, 1);
  image_resize(half, full, 2.0f);
  image_delete(full);
  return half;
}

// What identifies one output descriptor.
using Key = std::tuple<float, float, float, float, int, uint64_t>;

std::vector<Key> Keys(const local_desc_list_t* list) {
  std::vector<Key> keys;
  for (int i = 0; i < list->size; i++) {
    const local_desc_t* d = list->data[i];
    keys.emplace_back(d->x, d->y, d->scale, d->angle, d->vw, d->binsign);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

double Dot(const float* a, const float* b) {
  double s = 0;
  for (int k = 0; k < 128; k++) s += (double)a[k] * b[k];
  return s;
}

// Whether projection p of d lies so close to its word's median that the
// rounding of a batched product may put it on either side.
bool NearMedian(const local_desc_t* d, const codebook_t* cb, int p) {
  const double proj = Dot(d->desc, cb->he_p + (size_t)p * 128);
  const double median = cb->he_medians[(size_t)d->vw * cb->he_proj_nb + p];
  return std::fabs(proj - median) <= 1e-5 * std::sqrt(Dot(d->desc, d->desc));
}

// The two lists hold the same descriptors with the same words, as sets; the
// signatures agree but for bits whose projection is at its median (the
// product's rounding depends on where a row sits in its batch).
void ExpectSameWords(const local_desc_list_t* a, const local_desc_list_t* b, const codebook_t* cb) {
  ASSERT_EQ(a->size, b->size);
  auto sorted = [](const local_desc_list_t* l) {
    std::vector<const local_desc_t*> v(l->data, l->data + l->size);
    std::sort(v.begin(), v.end(), [](const local_desc_t* x, const local_desc_t* y) {
      return std::tie(x->x, x->y, x->scale, x->angle, x->vw) <
             std::tie(y->x, y->y, y->scale, y->angle, y->vw);
    });
    return v;
  };
  const std::vector<const local_desc_t*> sa = sorted(a), sb = sorted(b);
  for (size_t i = 0; i < sa.size(); i++) {
    const local_desc_t *x = sa[i], *y = sb[i];
    ASSERT_EQ(std::tie(x->x, x->y, x->scale, x->angle, x->vw),
              std::tie(y->x, y->y, y->scale, y->angle, y->vw)) << i;
    ASSERT_EQ(memcmp(x->desc, y->desc, 128 * sizeof(float)), 0) << i;
    for (int p = 0; p < cb->he_proj_nb; p++)
      if (((x->binsign ^ y->binsign) >> p) & 1) {
        EXPECT_TRUE(NearMedian(x, cb, p)) << i << " bit " << p;
      }
  }
}

// Largest |dot| of v over n rows; ties go to the first row.
int Nearest(const float* v, const float* rows, int n) {
  int best = 0;
  double best_dot = -1;
  for (int i = 0; i < n; i++) {
    const double d = std::fabs(Dot(v, rows + (size_t)i * 128));
    if (d > best_dot) best = i, best_dot = d;
  }
  return best;
}

class QueltOnPhoto : public testing::Test {
 protected:
  static constexpr int kWords = 16;

  // The photograph, its descriptors with the library's defaults, and a flat
  // codebook of 16 words with Hamming embedding trained on them.
  static void SetUpTestSuite() {
    photo_ = MakePhoto();
    if (photo_ == nullptr) return;
    quelt_config_t* config = quelt_config_new();
    quelt_t* q = quelt_new(config, nullptr);
    quelt_timing_t* t = quelt_timing_new();
    local_desc_list_t* list = quelt_img2dsc(q, photo_, t);
    if (list->size >= 4 * kWords) {
      codebook_ = codebook_new(0, kWords, 0);
      codebook_and_he_build(codebook_, list, 5, 1);
    }
    local_desc_list_delete(list);
    quelt_timing_delete(t);
    quelt_delete(q);
    quelt_config_delete(config);
  }
  static void TearDownTestSuite() {
    codebook_delete(codebook_);
    image_delete(photo_);
    codebook_ = nullptr;
    photo_ = nullptr;
  }
  void SetUp() override {
    if (photo_ == nullptr) GTEST_SKIP() << "no test photograph (no sample and no ImageMagick)";
    ASSERT_NE(codebook_, nullptr) << "too few descriptors on the photograph to train a codebook";
    config_ = quelt_config_new();
    timing_ = quelt_timing_new();
  }
  void TearDown() override {
    quelt_timing_delete(timing_);
    quelt_config_delete(config_);
  }

  static image_t* photo_;
  static codebook_t* codebook_;
  quelt_config_t* config_ = nullptr;
  quelt_timing_t* timing_ = nullptr;
};

image_t* QueltOnPhoto::photo_ = nullptr;
codebook_t* QueltOnPhoto::codebook_ = nullptr;

// Image to visual words with the library's defaults (Hessian 500, no affine
// shape, multiple orientations, CS-LBP T 0.0002 scale 15): every descriptor
// carries the word a brute-force search finds and the signature its word's
// medians give; the result is image-to-descriptors followed by
// descriptors-to-words; the library's phases are timed, the service's left.
TEST_F(QueltOnPhoto, ImageToWordsMatchesIndependentAssignment) {
  quelt_t* q = quelt_new(config_, codebook_);
  const float kSentinel = 1e9f;
  timing_->pyramid = timing_->detector = timing_->selector = kSentinel;
  timing_->aff_norm = timing_->ori_norm = timing_->descriptor = timing_->assign = kSentinel;

  local_desc_list_t* vws = quelt_img2vws(q, photo_, timing_);
  ASSERT_NE(vws, nullptr);
  ASSERT_GT(vws->size, 4 * kWords);

  int mismatched_bits = 0, near_median = 0, bits = 0;
  std::vector<int> used(kWords, 0);
  for (int i = 0; i < vws->size; i++) {
    const local_desc_t* d = vws->data[i];
    ASSERT_NE(d->desc, nullptr);
    ASSERT_GE(d->vw, 0);
    ASSERT_LT(d->vw, kWords);
    used[d->vw]++;
    const int best = Nearest(d->desc, codebook_->centroids1, kWords);
    const double gap = std::fabs(Dot(d->desc, codebook_->centroids1 + (size_t)best * 128)) -
                       std::fabs(Dot(d->desc, codebook_->centroids1 + (size_t)d->vw * 128));
    EXPECT_LE(gap, 1e-4 * std::sqrt(Dot(d->desc, d->desc))) << "descriptor " << i;
    for (int p = 0; p < codebook_->he_proj_nb; p++, bits++) {
      if (NearMedian(d, codebook_, p)) {
        near_median++;
        continue;
      }
      const double proj = Dot(d->desc, codebook_->he_p + (size_t)p * 128);
      const double median = codebook_->he_medians[(size_t)d->vw * codebook_->he_proj_nb + p];
      if (((d->binsign >> p) & 1) != (proj >= median ? 1u : 0u)) mismatched_bits++;
    }
  }
  EXPECT_EQ(mismatched_bits, 0);
  // The check above means something: only the training points that give a
  // median (about one per word and projection) sit exactly on it.
  EXPECT_LT(near_median, bits / 4);
  EXPECT_GT(std::count_if(used.begin(), used.end(), [](int n) { return n > 0; }), kWords / 2);

  // The library's seven phases are overwritten, never added to.
  for (float f : {timing_->pyramid, timing_->detector, timing_->selector, timing_->aff_norm,
                  timing_->ori_norm, timing_->descriptor, timing_->assign}) {
    EXPECT_GE(f, 0.0f);
    EXPECT_LT(f, 1e6f);
  }
  for (float f : {timing_->decompress, timing_->resize, timing_->copy_cpu_to_gpu,
                  timing_->copy_gpu_to_cpu, timing_->ivf})
    EXPECT_EQ(f, 0.0f);

  // The same words as descriptors first, words second.
  quelt_timing_t* t2 = quelt_timing_new();
  local_desc_list_t* dsc = quelt_img2dsc(q, photo_, t2);
  EXPECT_EQ(t2->assign, 0.0f);
  quelt_desc2vws(q, dsc, t2);
  ExpectSameWords(dsc, vws, codebook_);
  EXPECT_GT(t2->assign, 0.0f);
  for (int i = 1; i < dsc->size; i++)  // sorted by the selector, to within 1
    EXPECT_GT(dsc->data[i - 1]->cornerness - dsc->data[i]->cornerness, -1.0f) << i;

  local_desc_list_delete(dsc);
  local_desc_list_delete(vws);
  quelt_timing_delete(t2);
  quelt_delete(q);
}

// A two-level codebook whose second coarse cell links no word: descriptors
// that fall into that cell get no word and are dropped, the others keep the
// word of the first cell's search.
TEST_F(QueltOnPhoto, DescriptorsOfAnUnlinkedCellAreDropped) {
  const int p = codebook_->he_proj_nb;
  codebook_t* two = codebook_new(1, kWords, 2);
  memcpy(two->centroids1, codebook_->centroids1, sizeof(float) * kWords * 128);
  memcpy(two->centroids2, codebook_->centroids1, sizeof(float) * 128);             // cell 0: word 0
  memcpy(two->centroids2 + 128, codebook_->centroids1 + 128, sizeof(float) * 128);  // cell 1: word 1
  for (int w = 0; w < kWords; w++) two->edges[w * 2] = 1.0f;  // every word in cell 0, none in 1
  two->he_proj_nb = p;
  two->he_p = (float*)codebook_aligned_alloc(sizeof(float) * p * 128, "test");
  two->he_medians = (float*)codebook_aligned_alloc(sizeof(float) * kWords * p, "test");
  memcpy(two->he_p, codebook_->he_p, sizeof(float) * p * 128);
  memcpy(two->he_medians, codebook_->he_medians, sizeof(float) * kWords * p);
  codebook_fill_centroid_tab(two);

  quelt_t* q = quelt_new(config_, two);
  EXPECT_EQ(config_->codebook_type, 1);
  local_desc_list_t* dsc = quelt_img2dsc(q, photo_, timing_);
  int in_cell0 = 0;
  for (int i = 0; i < dsc->size; i++)
    if (Nearest(dsc->data[i]->desc, two->centroids2, 2) == 0) in_cell0++;
  ASSERT_GT(in_cell0, 0);
  ASSERT_LT(in_cell0, dsc->size) << "no descriptor falls into the unlinked cell";

  local_desc_list_t* vws = quelt_img2vws(q, photo_, timing_);
  EXPECT_EQ(vws->size, in_cell0);
  for (int i = 0; i < vws->size; i++) EXPECT_GE(vws->data[i]->vw, 0);

  quelt_desc2vws(q, dsc, timing_);
  ExpectSameWords(dsc, vws, two);

  local_desc_list_delete(vws);
  local_desc_list_delete(dsc);
  quelt_delete(q);
  codebook_delete(two);
}

// The configuration's switches, one row each, on the photograph.
TEST_F(QueltOnPhoto, ConfigurationSwitches) {
  quelt_t* q = quelt_new(config_, nullptr);
  local_desc_list_t* all = quelt_img2dsc(q, photo_, timing_);
  ASSERT_GT(all->size, 10);

  {  // a cap holds after the orientation copies too
    config_->max_desc = 5;
    local_desc_list_t* l = quelt_img2dsc(q, photo_, timing_);
    EXPECT_EQ(l->size, 5);
    local_desc_list_delete(l);
    config_->max_desc = 0;  // 0 keeps every point, like -1
    l = quelt_img2dsc(q, photo_, timing_);
    EXPECT_EQ(l->size, all->size);
    local_desc_list_delete(l);
    config_->max_desc = -1;
  }
  {  // no orientation: every angle stays 0, and no copies are made
    config_->norm_ori = NORM_ORI_NONE;
    local_desc_list_t* l = quelt_img2dsc(q, photo_, timing_);
    EXPECT_GT(l->size, 0);
    EXPECT_LE(l->size, all->size);
    for (int i = 0; i < l->size; i++) EXPECT_EQ(l->data[i]->angle, 0.0f);
    local_desc_list_delete(l);
    config_->norm_ori = NORM_ORI_SINGLE;  // one angle each: no copies either
    l = quelt_img2dsc(q, photo_, timing_);
    EXPECT_GT(l->size, 0);
    EXPECT_LE(l->size, all->size);
    local_desc_list_delete(l);
    config_->norm_ori = NORM_ORI_MULTIPLE;
  }
  {  // affine shapes: a subset of the points, each with a symmetric shape of
     // determinant 1 (the detector's identity adapted), not all the identity
    config_->norm_ori = NORM_ORI_NONE;
    local_desc_list_t* plain = quelt_img2dsc(q, photo_, timing_);
    config_->norm_aff = NORM_AFF_SECOND_MOMENT;
    local_desc_list_t* l = quelt_img2dsc(q, photo_, timing_);
    EXPECT_GT(l->size, 0);
    EXPECT_LE(l->size, plain->size);
    int adapted = 0;
    for (int i = 0; i < l->size; i++) {
      const float* m = l->data[i]->mi;
      EXPECT_NEAR(m[0] * m[3] - m[1] * m[2], 1.0f, 1e-3f) << i;
      EXPECT_NEAR(m[1], m[2], 1e-5f) << i;
      if (std::fabs(m[0] - 1.0f) > 1e-3f || std::fabs(m[1]) > 1e-3f) adapted++;
    }
    EXPECT_GT(adapted, 0);
    local_desc_list_delete(l);
    local_desc_list_delete(plain);
    config_->norm_aff = NORM_AFF_NONE;
    config_->norm_ori = NORM_ORI_MULTIPLE;
  }
  {  // an unknown detector finds nothing, and says so
    config_->det_type = (det_type_t)7;
    local_desc_list_t* l = quelt_img2dsc(q, photo_, timing_);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->size, 0);
    local_desc_list_delete(l);
    config_->det_type = DET_TYPE_HESSIAN;
  }
  {  // the other two detectors run
    for (det_type_t type : {DET_TYPE_HARRIS, DET_TYPE_HARRIS_LAPLACE}) {
      config_->det_type = type;
      config_->det_threshold = 1000.0f;
      local_desc_list_t* l = quelt_img2dsc(q, photo_, timing_);
      EXPECT_GT(l->size, 0) << type;
      local_desc_list_delete(l);
    }
    config_->det_type = DET_TYPE_HESSIAN;
    config_->det_threshold = 500.0f;
  }
  {  // no image: no list
    EXPECT_EQ(quelt_img2dsc(q, nullptr, timing_), nullptr);
  }
  // Descriptors to words without a codebook, then in GPU mode (set after
  // the context exists, with a codebook): only the sort happens.
  for (bool gpu : {false, true}) {
    if (gpu) {
      config_->use_gpu = true;
      EXPECT_EQ(quelt_img2dsc(q, photo_, timing_), nullptr);
      q->codebook = codebook_;
      EXPECT_EQ(quelt_img2vws(q, photo_, timing_), nullptr);
    }
    local_desc_list_t* copy = local_desc_list_copy(all, true);
    std::reverse(copy->data, copy->data + copy->size);
    for (int i = 0; i < copy->size; i++) copy->data[i]->vw = 12345;
    quelt_desc2vws(q, copy, timing_);
    EXPECT_EQ(copy->size, all->size);
    for (int i = 0; i < copy->size; i++) EXPECT_EQ(copy->data[i]->vw, 12345);
    for (int i = 1; i < copy->size; i++)
      EXPECT_GT(copy->data[i - 1]->cornerness - copy->data[i]->cornerness, -1.0f);
    local_desc_list_delete(copy);
    config_->use_gpu = false;
  }
  local_desc_list_delete(all);
  quelt_delete(q);
}

// Pyramid settings that are not numbers, and minimum sizes below 1, are
// bounded where the pipeline reads them: each row must give exactly the
// result of the value it is bounded to.
TEST_F(QueltOnPhoto, HazardousPyramidSettingsAreBounded) {
  struct Row {
    float factor;
    int min_size;
    float same_factor;
    int same_min_size;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {nan, 16, 1.2f, 16},  {inf, 16, 1.2f, 16},  {-inf, 16, 1.2f, 16},
      {1.2f, 0, 1.2f, 1},   {1.2f, -5, 1.2f, 1},
  };
  quelt_config_t* other = quelt_config_new();
  quelt_t* q = quelt_new(config_, nullptr);
  quelt_t* ref = quelt_new(other, nullptr);
  for (const Row& r : rows) {
    config_->pyr_scale_factor = r.factor;
    config_->pyr_min_size = r.min_size;
    other->pyr_scale_factor = r.same_factor;
    other->pyr_min_size = r.same_min_size;
    local_desc_list_t* got = quelt_img2dsc(q, photo_, timing_);
    local_desc_list_t* want = quelt_img2dsc(ref, photo_, timing_);
    EXPECT_EQ(Keys(got), Keys(want)) << r.factor << " " << r.min_size;
    local_desc_list_delete(got);
    local_desc_list_delete(want);
  }
  quelt_delete(ref);
  quelt_delete(q);
  quelt_config_delete(other);
}

// A factor close to 1 is used as given, not raised to another value: the
// points' scales are powers of that factor (the Harris search gives level l
// the scale factor^l), and one level-4 line per run tells of the cost; 1.05
// itself and the usual factors say nothing.
TEST_F(QueltOnPhoto, SmallPyramidFactorIsUsedAsGivenAndLogged) {
  config_->det_type = DET_TYPE_HARRIS;
  config_->pyr_min_size = 16;
  quelt_t* q = quelt_new(config_, nullptr);
  quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);
  struct Row {
    float factor;
    bool logged;
  } rows[] = {{1.02f, true}, {1.0499f, true}, {1.05f, false}, {1.2f, false}, {1.0005f, false}};
  for (const Row& r : rows) {
    config_->pyr_scale_factor = r.factor;
    testing::internal::CaptureStderr();
    local_desc_list_t* got = quelt_img2dsc(q, photo_, timing_);
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find("pyramid scale factor");
    EXPECT_EQ(at != std::string::npos, r.logged) << r.factor << ": " << log;
    if (r.logged) {
      EXPECT_EQ(log.find("pyramid scale factor", at + 1), std::string::npos) << log;
      EXPECT_NE(log.find("Warning"), std::string::npos) << log;
    }
    ASSERT_GT(got->size, 0) << r.factor;
    int above_one = 0;
    for (int i = 0; i < got->size; i++) {
      const float s = got->data[i]->scale;
      if (s == 1.0f) continue;
      above_one++;
      const int l = (int)std::lround(std::log((double)s) / std::log((double)r.factor));
      EXPECT_EQ(s, (float)std::pow((double)r.factor, (double)l)) << r.factor << " point " << i;
    }
    if (r.factor > 1.001f) {
      EXPECT_GT(above_one, 0) << r.factor;
    }
    local_desc_list_delete(got);
  }
  quelt_log_open(LOG_METHOD_STD, 3, nullptr, 0);
  quelt_delete(q);
}

// Settings an operator may set to anything still give a list, whatever the
// detector, descriptor or cap they feed.
TEST_F(QueltOnPhoto, HostileSettingsStillGiveAList) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float det_threshold, desc_T, desc_scale_one;
    int max_desc;
  };
  const Row rows[] = {
      {nan, 0.0002f, 15.0f, -1},   {-inf, 0.0002f, 15.0f, 50}, {0.0f, 0.0002f, 15.0f, 1},
      {500.0f, nan, 15.0f, -1},    {500.0f, -inf, 15.0f, -1},  {500.0f, inf, 15.0f, -1},
      {500.0f, 0.0002f, 0.0f, -1}, {500.0f, 0.0002f, nan, -1}, {500.0f, 0.0002f, inf, -1},
      {500.0f, 0.0002f, -15.0f, -1}, {500.0f, 0.0002f, 1e30f, -1}, {500.0f, 0.0002f, 1e-30f, -1},
      {500.0f, 0.0002f, 15.0f, 2147483647}, {500.0f, 0.0002f, 15.0f, -2147483647 - 1},
  };
  quelt_t* q = quelt_new(config_, codebook_);
  for (const Row& r : rows) {
    config_->det_threshold = r.det_threshold;
    config_->desc_T = r.desc_T;
    config_->desc_scale_one = r.desc_scale_one;
    config_->max_desc = r.max_desc;
    local_desc_list_t* l = quelt_img2vws(q, photo_, timing_);
    ASSERT_NE(l, nullptr);
    if (r.max_desc > 0) {
      EXPECT_LE(l->size, r.max_desc);
    }
    for (int i = 0; i < l->size; i++) {
      ASSERT_GE(l->data[i]->vw, 0);
      ASSERT_LT(l->data[i]->vw, kWords);
    }
    local_desc_list_delete(l);
  }
  quelt_delete(q);
}

// One shared codebook, one context per thread, all at once: every thread
// gets the single-thread result.
TEST_F(QueltOnPhoto, ContextsShareOneCodebookAcrossThreads) {
  quelt_t* q = quelt_new(config_, codebook_);
  local_desc_list_t* one = quelt_img2vws(q, photo_, timing_);
  const std::vector<Key> want = Keys(one);
  local_desc_list_delete(one);
  quelt_delete(q);

  const int kThreads = 3;
  std::vector<std::vector<Key>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&got, i] {
      quelt_config_t* c = quelt_config_new();
      quelt_t* qq = quelt_new(c, codebook_);
      quelt_timing_t* t = quelt_timing_new();
      local_desc_list_t* l = quelt_img2vws(qq, photo_, t);
      got[i] = Keys(l);
      local_desc_list_delete(l);
      quelt_timing_delete(t);
      quelt_delete(qq);
      quelt_config_delete(c);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(got[i], want) << "thread " << i;
}

// Descriptors of a hand-made two-level codebook whose cell 1 links no word:
// the one that falls there is dropped before the signatures, the others are
// returned by decreasing cornerness with their words.
TEST(QueltDesc2Vws, UnlinkedCellWordNeverLeaves) {
  codebook_t* cb = codebook_new(1, 2, 2);
  cb->centroids1[0] = 1.0f;        // word 0: e0
  cb->centroids1[128 + 2] = 1.0f;  // word 1: e2
  cb->centroids2[0] = 1.0f;        // cell 0: e0
  cb->centroids2[128 + 1] = 1.0f;  // cell 1: e1, no word
  cb->edges[0 * 2 + 0] = 1.0f;
  cb->edges[1 * 2 + 0] = 1.0f;
  cb->he_proj_nb = 1;
  cb->he_p = (float*)codebook_aligned_alloc(128 * sizeof(float), "test");
  cb->he_medians = (float*)codebook_aligned_alloc(2 * sizeof(float), "test");
  memset(cb->he_p, 0, 128 * sizeof(float));
  cb->he_p[0] = 1.0f;
  cb->he_medians[0] = cb->he_medians[1] = 0.0f;
  codebook_fill_centroid_tab(cb);

  // (vector direction weights e0, e1, e2; cornerness)
  struct Point {
    float e0, e1, e2, cornerness;
  };
  const Point points[] = {
      {1.0f, 0.2f, 0.0f, 10.0f},  // cell 0, word 0
      {0.1f, 1.0f, 0.0f, 50.0f},  // cell 1: no word
      {0.6f, 0.0f, 0.9f, 30.0f},  // cell 0, word 1
  };
  local_desc_list_t* list = local_desc_list_new();
  for (const Point& p : points) {
    local_desc_t* d = local_desc_new(true);
    d->desc[0] = p.e0;
    d->desc[1] = p.e1;
    d->desc[2] = p.e2;
    d->cornerness = p.cornerness;
    local_desc_list_append(list, d);
  }
  quelt_config_t* config = quelt_config_new();
  quelt_t* q = quelt_new(config, cb);
  quelt_timing_t* t = quelt_timing_new();
  quelt_desc2vws(q, list, t);
  ASSERT_EQ(list->size, 2);
  EXPECT_EQ(list->data[0]->cornerness, 30.0f);
  EXPECT_EQ(list->data[0]->vw, 1);
  EXPECT_EQ(list->data[0]->binsign, 1u);  // projection 0.6 >= median 0
  EXPECT_EQ(list->data[1]->cornerness, 10.0f);
  EXPECT_EQ(list->data[1]->vw, 0);
  quelt_timing_delete(t);
  quelt_delete(q);
  quelt_config_delete(config);
  local_desc_list_delete(list);
  codebook_delete(cb);
}

TEST(QueltConfig, DefaultsAndContext) {
  quelt_config_t* c = quelt_config_new();
  EXPECT_FALSE(c->use_gpu);
  EXPECT_EQ(c->cuda_device_id, -1);
  EXPECT_EQ(c->pyr_scale_factor, 1.2f);
  EXPECT_EQ(c->pyr_min_size, 16);
  EXPECT_EQ(c->det_type, DET_TYPE_HESSIAN);
  EXPECT_EQ(c->det_threshold, 500.0f);
  EXPECT_EQ(c->max_desc, -1);
  EXPECT_EQ(c->norm_aff, NORM_AFF_NONE);
  EXPECT_EQ(c->norm_ori, NORM_ORI_MULTIPLE);
  EXPECT_EQ(c->desc_T, 0.0002f);
  EXPECT_EQ(c->desc_scale_one, 15.0f);
  EXPECT_EQ(c->codebook_type, 0);
  EXPECT_EQ(c->codebook_size1, 1000);
  EXPECT_EQ(c->codebook_size2, 0);
  EXPECT_EQ(c->codebook_iter_nb, 10);
  EXPECT_EQ(c->he_proj_nb, 64);
  EXPECT_EQ((int)NORM_ORI_SINGLE, 1);
  EXPECT_EQ((int)NORM_ORI_MULTIPLE, 2);

  // Without a codebook the configuration keeps its codebook settings.
  c->codebook_type = 1;
  c->codebook_size1 = 77;
  c->codebook_size2 = 5;
  c->use_gpu = true;
  c->cuda_device_id = 3;
  quelt_t* q = quelt_new(c, nullptr);
  EXPECT_EQ(q->config, c);
  EXPECT_EQ(q->quelt_cuda, nullptr);
  EXPECT_EQ(q->codebook, nullptr);
  EXPECT_EQ(c->codebook_type, 1);
  EXPECT_EQ(c->codebook_size1, 77);
  EXPECT_EQ(c->codebook_size2, 5);
  EXPECT_FALSE(c->use_gpu);
  EXPECT_EQ(c->cuda_device_id, -1);
  quelt_delete(q);

  // With one they become the codebook's; deleting the context leaves it.
  codebook_t* cb = codebook_new(0, 3, 9);
  q = quelt_new(c, cb);
  EXPECT_EQ(q->codebook, cb);
  EXPECT_EQ(c->codebook_type, 0);
  EXPECT_EQ(c->codebook_size1, 3);
  EXPECT_EQ(c->codebook_size2, 0);
  quelt_delete(q);
  EXPECT_EQ(cb->size1, 3);
  EXPECT_EQ(quelt_cuda_new(0, cb), nullptr);
  codebook_delete(cb);
  quelt_delete(nullptr);
  quelt_config_delete(c);
  quelt_config_delete(nullptr);
}

TEST(QueltTiming, AddScaleAndTotal) {
  quelt_timing_t* a = quelt_timing_new();
  EXPECT_EQ(quelt_timing_get_global_time(a), 0.0f);
  quelt_timing_t* b = quelt_timing_new();
  float* fa[] = {&a->decompress, &a->resize,   &a->copy_cpu_to_gpu, &a->pyramid,
                 &a->detector,   &a->copy_gpu_to_cpu, &a->selector, &a->aff_norm,
                 &a->ori_norm,   &a->descriptor, &a->assign,  &a->ivf};
  float* fb[] = {&b->decompress, &b->resize,   &b->copy_cpu_to_gpu, &b->pyramid,
                 &b->detector,   &b->copy_gpu_to_cpu, &b->selector, &b->aff_norm,
                 &b->ori_norm,   &b->descriptor, &b->assign,  &b->ivf};
  for (int i = 0; i < 12; i++) {
    *fa[i] = (float)(i + 1);            // 1 .. 12
    *fb[i] = (float)(100 * (i + 1));    // 100 .. 1200
  }
  quelt_timing_add(a, b);
  for (int i = 0; i < 12; i++) EXPECT_EQ(*fa[i], 101.0f * (i + 1)) << i;
  EXPECT_EQ(*fb[11], 1200.0f);
  quelt_timing_scal_mul(a, 0.5f);
  for (int i = 0; i < 12; i++) EXPECT_EQ(*fa[i], 50.5f * (i + 1)) << i;
  EXPECT_EQ(quelt_timing_get_global_time(a), 50.5f * 78);

  // Summed in field order from 0, in single precision: 1e8 then eleven 4s
  // is 1e8 (each 4 is lost), not 1e8 + 44.
  quelt_timing_t* c = quelt_timing_new();
  c->decompress = 1e8f;
  for (float* f : {&c->resize, &c->copy_cpu_to_gpu, &c->pyramid, &c->detector, &c->copy_gpu_to_cpu,
                   &c->selector, &c->aff_norm, &c->ori_norm, &c->descriptor, &c->assign, &c->ivf})
    *f = 4.0f;
  EXPECT_EQ(quelt_timing_get_global_time(c), 1e8f);
  c->decompress = 0.0f;
  c->ivf = 1e8f;
  EXPECT_EQ(quelt_timing_get_global_time(c), 1e8f + 40.0f);
  quelt_timing_delete(c);
  quelt_timing_delete(a);
  quelt_timing_delete(b);
  quelt_timing_delete(nullptr);
}

TEST(QueltDeathTest, ImageToWordsWithoutCodebookEndsTheProcess) {
  image_t* img = image_new(32, 32);
  memset(img->data, 0, sizeof(float) * img->stride * img->height);
  quelt_config_t* c = quelt_config_new();
  quelt_t* q = quelt_new(c, nullptr);
  quelt_timing_t* t = quelt_timing_new();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quelt_img2vws(q, img, t), testing::ExitedWithCode(255), "");
  quelt_timing_delete(t);
  quelt_delete(q);
  quelt_config_delete(c);
  image_delete(img);
}

}  // namespace
