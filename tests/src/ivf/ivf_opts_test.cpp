#include "src/ivf/ivf_opts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/tools/cpu_members.h"
#include "tests/src/ivf/ivf_test_util.h"

namespace {

using ivftest::Case;
using ivftest::D;

const float kPi = (float)M_PI;

// The angle at the centre of bin b.
float angle_of_bin(int b) { return (float)((b + 0.5) * 2 * M_PI / 64 - M_PI); }

// Splits the oracle's weight dump into its named blocks.
std::vector<double> block(const std::vector<std::string> &lines, const std::string &name) {
  std::vector<double> out;
  bool in = false;
  for (const std::string &l : lines) {
    if (l == "tfidf" || l == "norms" || l == "he" || l == "prior") {
      in = l == name;
      continue;
    }
    if (in && !l.empty()) out.push_back(std::stod(l));
  }
  return out;
}

TEST(IvfQuantize, ScaleAndAngleBins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    float scale;
    int bin;
  } scales[] = {{1.0f, 0},  {1.2f, 1},  {(float)std::pow(1.2, 40), 31}, {0.5f, 0},
                {0.0f, 0},  {-1.0f, 0}, {nan, 0},                       {1.2f * 1.2f * 1.2f, 3},
                {1e30f, 31}};
  for (const auto &c : scales) {
    local_desc_t d{};
    d.scale = c.scale;
    EXPECT_EQ(quantize_scale(&d), c.bin) << c.scale;
  }
  struct {
    float angle;
    int bin;
  } angles[] = {{-kPi, 0}, {0.0f, 32}, {std::nextafter(kPi, 0.0f), 63}, {kPi, 63},
                {nan, 0},  {-4.0f, 0}, {angle_of_bin(17), 17},          {angle_of_bin(40), 40}};
  for (const auto &c : angles) {
    local_desc_t d{};
    d.angle = c.angle;
    EXPECT_EQ(quantize_angle(&d), c.bin) << c.angle;
  }
}

TEST(IvfQuantize, HammingDistance) {
  EXPECT_EQ(binsign_hamming(0, ~0ull), 64);
  EXPECT_EQ(binsign_hamming(1, 3), 1);
  EXPECT_EQ(binsign_hamming(0xF0F0F0F0F0F0F0F0ull, 0), 32);
  EXPECT_EQ(binsign_hamming(0x8000000000000001ull, 0x8000000000000001ull), 0);
}

class IvfWeights : public ::testing::Test {
 protected:
  ivftest::TempDir dir;
};

// The Hamming weights of every kind against exact integer arithmetic.
TEST_F(IvfWeights, HammingWeightsMatchExactSums) {
  struct {
    int kind, var;
  } kinds[] = {{1, 16}, {2, 16}, {2, 5}, {2, -5}, {2, 0}, {3, 16}, {0, 16}};
  std::vector<Case> cases;
  for (const auto &k : kinds) {
    Case c;
    c.what = "weights";
    c.he_dist_w = k.kind;
    c.he_dist_var = k.var;
    cases.push_back(c);
  }
  std::vector<std::vector<std::string>> lines = ivftest::oracle_batch(cases, dir.root());
  for (size_t i = 0; i < cases.size(); i++) {
    ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
    ivf->he_dist_w = cases[i].he_dist_w;
    ivf->he_dist_var = cases[i].he_dist_var;
    ivf_compute_he_weights(ivf);
    std::vector<double> want = block(lines[i], "he");
    ASSERT_EQ(want.size(), 65u);
    for (int d = 0; d <= 64; d++) {
      EXPECT_TRUE(std::isfinite(ivf->he_dis_weights[d]));
      EXPECT_NEAR(ivf->he_dis_weights[d], want[d], 1e-12) << "kind " << ivf->he_dist_w << " d " << d;
    }
    ivf_delete(ivf);
  }
  // Hand-checked points of kind 1: the sum at d = 64 is 2^64 exactly.
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  ivf->he_dist_w = 1;
  ivf_compute_he_weights(ivf);
  EXPECT_EQ(ivf->he_dis_weights[0], 64.0);
  EXPECT_NEAR(ivf->he_dis_weights[1], 57.97763218697155, 1e-12);
  EXPECT_NEAR(ivf->he_dis_weights[10], 26.577952970642066, 1e-12);
  EXPECT_EQ(ivf->he_dis_weights[64], 0.0);
  ivf_delete(ivf);
}

TEST_F(IvfWeights, ScaleWeights) {
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  for (int q = 0; q < 32; q++) EXPECT_EQ(ivf->scale_weights[q], 1.0);
  ivf->scale_w = 0.06;
  ivf_compute_scale_weights(ivf);
  EXPECT_DOUBLE_EQ(ivf->scale_weights[10], std::exp(0.6));
  EXPECT_DOUBLE_EQ(ivf->scale_weights[31], std::exp(31 * 0.06));
  ivf_delete(ivf);
}

TEST_F(IvfWeights, PriorTablesMatchOracle) {
  const int types[] = {0x50545, 0x50585, 0x30346, 0x303C6};
  std::vector<Case> cases;
  for (int t : types) {
    Case c;
    c.what = "weights";
    c.wgc_type = t;
    cases.push_back(c);
  }
  std::vector<std::vector<std::string>> lines = ivftest::oracle_batch(cases, dir.root());
  for (size_t k = 0; k < cases.size(); k++) {
    int t = cases[k].wgc_type;
    ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
    ivf_set_wgc_type(ivf, t);
    std::vector<double> want = block(lines[k], "prior");
    ASSERT_EQ(want.size(), (t & 0x3F) == 6 ? 4032u : 127u) << std::hex << t;
    ASSERT_NE(ivf->wgc_weights, nullptr);
    for (size_t i = 0; i < want.size(); i++)
      EXPECT_FLOAT_EQ(ivf->wgc_weights[i], (float)want[i]) << std::hex << t << " " << i;
    ivf_delete(ivf);
  }
  // No prior bits, or a kind without histogram layout: no table.
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  ivf_set_wgc_type(ivf, 0x30305);
  EXPECT_EQ(ivf->wgc_weights, nullptr);
  ivf_set_wgc_type(ivf, 0x30347);
  EXPECT_EQ(ivf->wgc_weights, nullptr);
  // Prior 0x40, kind 5: the angle sums peak at 0, 16, 32, 48 and 63.
  ivf_set_wgc_type(ivf, 0x50545);
  std::vector<int> peaks;
  for (int a = 0; a < 64; a++) {
    float l = a > 0 ? ivf->wgc_weights[a - 1] : -1, r = a < 63 ? ivf->wgc_weights[a + 1] : -1;
    if (ivf->wgc_weights[a] > l && ivf->wgc_weights[a] > r) peaks.push_back(a);
  }
  EXPECT_EQ(peaks, (std::vector<int>{0, 16, 32, 48, 63}));
  ivf_delete(ivf);
}

TEST(IvfBoxSums, RunningBoxSums) {
  float v[] = {1, 2, 3, 4};
  float *b = sum_blocks_1D(v, 4, 2);
  EXPECT_EQ(b, v + 1);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[1], 5);
  EXPECT_EQ(b[2], 7);
}

// The synthesis against direct box and window sums on integer histograms
// (exact in float), for both kinds and several box widths.
TEST_F(IvfWeights, SynthesisMatchesDirectSums) {
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> val(0, 9);
  const int widths[][2] = {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {5, 5}, {5, 1}, {0, 4}, {70, 70}};
  for (int kind : {5, 6}) {
    for (const auto &w : widths) {
      int type = kind | (w[0] << 8) | (w[1] << 16);
      ivf_set_wgc_type(ivf, type);
      int bins = kind == 5 ? 127 : 4032;
      std::vector<float> h(bins);
      for (float &x : h) x = (float)(val(rng) < 3 ? val(rng) : 0);
      std::vector<float> copy = h;
      double want;
      if (kind == 5) {
        auto best = [](const float *v, int n, int width) {
          width = std::min(std::max(width, 1), n);
          double m = -1;
          for (int i = 0; i + width <= n; i++) {
            double s = 0;
            for (int j = 0; j < width; j++) s += v[i + j];
            m = std::max(m, s);
          }
          return m;
        };
        want = std::min(best(h.data(), 64, w[0]), best(h.data() + 64, 63, w[1]));
      } else {
        int wa = std::min(std::max(w[0], 1), 64), ws = std::min(std::max(w[1], 1), 63);
        want = -1;
        for (int a = 0; a + wa <= 64; a++)
          for (int t = 0; t + ws <= 63; t++) {
            double s = 0;
            for (int i = 0; i < wa; i++)
              for (int j = 0; j < ws; j++) s += h[(t + j) + (a + i) * 63];
            want = std::max(want, s);
          }
      }
      EXPECT_EQ(ivf_wgc_synthesis(ivf, copy.data()), (float)want)
          << "kind " << kind << " widths " << w[0] << "," << w[1];
    }
    std::vector<float> zero(kind == 5 ? 127 : 4032, 0.0f);
    EXPECT_EQ(ivf_wgc_synthesis(ivf, zero.data()), 0.0f);
  }
  // The prior multiplies each bin: a single bin scores its prior weight.
  ivf_set_wgc_type(ivf, 0x00046);
  std::vector<float> one(4032, 0.0f);
  one[31 + 0 * 63] = 1;
  EXPECT_EQ(ivf_wgc_synthesis(ivf, one.data()), ivf->wgc_weights[31]);
  EXPECT_FLOAT_EQ(ivf->wgc_weights[31], 6.0f);  // a = 0, s = 0: 4 (1 + e^-819.2) + 1 + B(0) + 1
  ivf_set_wgc_type(ivf, 0x30307);
  EXPECT_EQ(ivf_wgc_synthesis(ivf, one.data()), 0.0f);
  ivf_delete(ivf);
}

// The synthesis of eight interleaved histograms gives, for every member,
// ivf_wgc_synthesis of each histogram bit for bit: priors, box widths from
// none to wider than the axis, all-zero histograms, signed zeros, negative
// and non-finite bins, and kinds without a synthesis.
TEST_F(IvfWeights, SynthesisOfEightMatchesOneAtATime) {
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> val(0.0f, 3.0f);
  const int types[] = {5,        0x0305,   0x050545, 0x0101C5,   0x460005, 0x00FF85,
                       0x0A0345, 6,        0x030346, 0x0000C6,   7,        0x0300};
  const float specials[] = {0.0f, -0.0f, -1.5f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 1e-40f};
  for (cpu_members_t cap : {CPU_MEMBERS_REFERENCE, CPU_MEMBERS_AVX2}) {
    const cpu_members_t previous = cpu_members_limit(cap);
    for (int type : types) {
      ivf_set_wgc_type(ivf, type);
      const int bins = IVF_WGC_KIND(type) == 6 ? IVF_WGC_BINS_JOINT : IVF_WGC_BINS_SEPARATE;
      for (int round = 0; round < 6; round++) {
        std::vector<float> g((size_t)bins * 8, 0.0f);
        for (int j = 0; j < 8; j++) {
          if (j == (round % 8)) continue;  // one histogram stays all zero
          for (int b = 0; b < bins; b++) {
            const unsigned pick = rng() % 16;
            float v = pick < 9 ? 0.0f : val(rng);
            if (round >= 3 && pick == 15) v = specials[rng() % 6];
            g[(size_t)b * 8 + j] = v;
          }
        }
        std::vector<float> want(8);
        for (int j = 0; j < 8; j++) {
          std::vector<float> h((size_t)bins);
          for (int b = 0; b < bins; b++) h[(size_t)b] = g[(size_t)b * 8 + j];
          want[(size_t)j] = ivf_wgc_synthesis(ivf, h.data());
        }
        float got[8];
        ivf_wgc_synthesis8(ivf, g.data(), got);
        for (int j = 0; j < 8; j++) {
          uint32_t a, b;
          memcpy(&a, &got[j], 4);
          memcpy(&b, &want[(size_t)j], 4);
          EXPECT_EQ(a, b) << "cap " << cap << " type " << std::hex << type << std::dec << " round "
                          << round << " histogram " << j << ": " << got[j] << " vs " << want[(size_t)j];
        }
      }
    }
    cpu_members_limit(previous);
  }
  ivf_delete(ivf);
}

TEST_F(IvfWeights, SelfScore) {
  ivf_t *ivf = ivf_new(8, 0, 0, 1, 1, dir.descpath());
  // All words distinct: one pair (i, i) per descriptor.
  local_desc_list_t *distinct =
      ivftest::make_list({{0, 1, 0, 1}, {1, 1, 0, 2}, {2, 2, 1, 3}, {5, 1, 0, 4}});
  ivf_set_wgc_type(ivf, 0);
  EXPECT_EQ(ivf_self_wgc_score(ivf, distinct), 4.0);
  // Three descriptors of one word, angle bins 0, 1 and 10, equal scales:
  // 9 pairs; angle differences 0 (x3), 1, 63, 10, 54, 9, 55; scale bin 31 x9.
  local_desc_list_t *same = ivftest::make_list({{3, 1, angle_of_bin(0), 7},
                                                {3, 1, angle_of_bin(1), 7},
                                                {3, 1, angle_of_bin(10), 7}});
  EXPECT_EQ(ivf_self_wgc_score(ivf, same), 9.0);
  ivf_set_wgc_type(ivf, 0x00105);  // no boxes: min(3, 9)
  EXPECT_EQ(ivf_self_wgc_score(ivf, same), 3.0);
  ivf_set_wgc_type(ivf, 0x30305);  // boxes of 3: angle bins 0..2 hold 4
  EXPECT_EQ(ivf_self_wgc_score(ivf, same), 4.0);
  // A signature beyond the threshold leaves only the pairs (i, i) and (0, 1).
  same->data[2]->binsign = ~7ull;
  ivf->he_thres = 10;
  ivf_set_wgc_type(ivf, 0);
  EXPECT_EQ(ivf_self_wgc_score(ivf, same), 5.0);
  local_desc_list_delete(distinct);
  local_desc_list_delete(same);
  ivf_delete(ivf);
}

// List weights and norms of a small index with a deleted image, against the
// oracle: tombstones count in the list weights but not in the norms.
TEST_F(IvfWeights, TfidfAndNormsMatchOracle) {
  Case c;
  c.images = {{{0, 1, 0, 1}, {0, 1, 0, 2}, {1, 1, 0, 3}},
              {{1, 1, 0, 4}, {2, 1, 0, 5}},
              {{0, 1, 0, 6}, {2, 1, 0, 7}, {2, 1.5f, 0, 8}, {2, 2, 0, 9}}};
  c.deleted = {false, true, false};
  c.what = "weights";
  std::vector<Case> cases;
  for (int norm : {0, 1, 2}) {
    c.norm_type = norm;
    cases.push_back(c);
  }
  std::vector<std::vector<std::string>> lines = ivftest::oracle_batch(cases, dir.root());
  for (size_t k = 0; k < cases.size(); k++) {
    ivf_t *ivf = ivftest::build(cases[k], dir.descpath());
    std::vector<double> tfidf = block(lines[k], "tfidf"), norms = block(lines[k], "norms");
    ASSERT_EQ(tfidf.size(), 4u);
    for (int l = 0; l < 4; l++) EXPECT_FLOAT_EQ(ivf->tfidf_weights[l], (float)tfidf[l]) << l;
    EXPECT_FLOAT_EQ(ivf->tfidf_weights[3], std::log(9.0f));  // the empty list: log(total)
    for (int s = 0; s < 3; s++)
      EXPECT_FLOAT_EQ(ivf->norms[s], (float)norms[s]) << cases[k].norm_type << " " << s;
    ivf_delete(ivf);
  }
}

TEST_F(IvfWeights, TfidfOfAnIndexWithoutPostingsStaysFinite) {
  ivf_t *ivf = ivf_new(3, 0, 0, 1, 1, dir.descpath());
  ivf_compute_tfidf(ivf);
  for (int l = 0; l < 3; l++) EXPECT_EQ(ivf->tfidf_weights[l], 1.0f);
  ivf_delete(ivf);
}

// Norm type 3: each image's norm is the square root of its self-score, and a
// recomputation over the whole index keeps it.
TEST_F(IvfWeights, SelfScoreNormsSurviveRecomputation) {
  ivf_t *ivf = ivf_new(4, 0, 0, 1, 1, dir.descpath());
  ivf->norm_type = NORM_TYPE_AS;
  ivf_set_wgc_type(ivf, 0);
  ivftest::add(ivf, {{0, 1, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 2}});  // 4 + 1 pairs
  ivftest::add(ivf, {{2, 1, 0, 1}});
  EXPECT_FLOAT_EQ(ivf->norms[0], std::sqrt(5.0f));
  EXPECT_FLOAT_EQ(ivf->norms[1], 1.0f);
  ivf_compute_norms(ivf);
  EXPECT_FLOAT_EQ(ivf->norms[0], std::sqrt(5.0f));
  EXPECT_FLOAT_EQ(ivf->norms[1], 1.0f);
  ivf_delete(ivf);
}

TEST_F(IvfWeights, GeoWeights) {
  ivf_t *ivf = ivf_new(4, 0, 0, 2, 3, dir.descpath());
  ASSERT_NE(ivf->geo_weights, nullptr);
  for (int i = 0; i < 6; i++) EXPECT_EQ(ivf->geo_weights[i], 1.0);
  // Another geo type is refused and reset, without ending the process.
  ivf->geo_type = 2;
  ivf_compute_geo_weights(ivf);
  EXPECT_EQ(ivf->geo_type, 0);
  ivf->geo_div_x = 0;
  ivf_compute_geo_weights(ivf);
  EXPECT_EQ(ivf->geo_weights, nullptr);
  // Grids set from outside whose table would exhaust memory, or whose byte
  // count wraps, get no table and leave the process running.
  for (int g : {1 << 20, 2147483647}) {
    ivf->geo_div_x = ivf->geo_div_y = g;
    ivf_compute_geo_weights(ivf);
    EXPECT_EQ(ivf->geo_weights, nullptr) << g;
  }
  ivf_delete(ivf);
}

}  // namespace
