#include "src/descriptors/cslbp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/descriptors/cslbp_asm.h"
#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/images/image_pyramid.h"
#include "src/tools/cpu_members.h"

namespace {

const float kNan = std::nanf("");
const int kKept[8] = {0, 1, 3, 7, 8, 12, 14, 15};

bool is_kept(int code) {
  for (int k : kKept)
    if (k == code) return true;
  return false;
}

image_t* patch_from(const std::vector<float>& v, int size) {
  image_t* p = image_new(size, size);
  std::memcpy(p->data, v.data(), sizeof(float) * size * size);
  return p;
}

std::vector<float> random_patch(std::mt19937& rng, int size, float hi = 255.0f) {
  std::uniform_real_distribution<float> u(0.0f, hi);
  std::vector<float> v(size * size);
  for (float& x : v) x = u(rng);
  return v;
}

// Aligned scratch of n floats.
struct Floats {
  float* p;
  explicit Floats(const std::vector<float>& v) {
    p = static_cast<float*>(aligned_alloc(16, ((v.size() * sizeof(float) + 15) / 16) * 16));
    std::memcpy(p, v.data(), v.size() * sizeof(float));
  }
  ~Floats() { free(p); }
};

// Codes worked out by hand for a dark 3 x 3 patch with one bright pixel, T 0.
// The corners and edges meet the clamp on every side; equal values set a bit.
TEST(CslbpCodes, HandWorkedDotPatchWithClampedEdges) {
  std::vector<float> p = {0, 0, 0, 0, 9, 0, 0, 0, 0};
  int tab[9];
  operator_cpu(tab, 0.0f, p.data(), 3);
  const int expected[9] = {14, 14, 15, 8, 15, 15, 11, 3, 15};
  for (int i = 0; i < 9; i++) EXPECT_EQ(tab[i], expected[i]) << "pixel " << i % 3 << "," << i / 3;
}

// A NaN pixel: the scalar routine sets every bit whose difference is NaN,
// the vector routine leaves it clear.
TEST(CslbpCodes, NanDifferencesSetScalarBitsAndClearVectorBits) {
  std::vector<float> v(64 * 64, 0.0f);
  v[1 * 64 + 1] = kNan;
  Floats patch(v);
  std::vector<int> cpu(4096), sse(4096);
  operator_cpu(cpu.data(), 0.0f, patch.p, 64);
  operator_asm(sse.data(), patch.p, 0.0f);
  struct {
    int x, y, vector_code;
  } cases[] = {
      {0, 0, 14},  // only SE* meets the NaN
      {1, 0, 2},   // S, and both lower diagonals through S
      {1, 1, 10},  // the pixel itself: every diagonal holds it
      {2, 2, 14},  // only NW* meets it
      {5, 5, 15},  // far away: all differences 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sse[c.y * 64 + c.x], c.vector_code) << c.x << "," << c.y;
    EXPECT_EQ(cpu[c.y * 64 + c.x], 15) << c.x << "," << c.y;
  }
}

// The vector routines against their scalar twins: codes are computed by the
// same operations in the same order, so they must agree exactly (ties with
// T 0 and structure in all four corners included); the contrast sums differ
// only in their order.
TEST(CslbpSse, AgreesWithScalarRoutines) {
  std::mt19937 rng(7);
  for (int round = 0; round < 12; round++) {
    std::vector<float> v = random_patch(rng, 64);
    if (round % 3 == 1)
      for (float& x : v) x = std::floor(x / 64.0f);  // four levels: many ties
    if (round % 3 == 2) {
      std::fill(v.begin(), v.end(), 0.0f);
      for (int k : {0, 1, 62, 63})
        for (int j : {0, 1, 62, 63}) v[j * 64 + k] = (float)(k + 2 * j + round);
    }
    Floats a(v), b(v);
    contrast_asm(a.p);
    contrast_cpu(b.p, 64);
    for (int i = 0; i < 4096; i++) ASSERT_NEAR(a.p[i], b.p[i], 5e-6f) << i;

    const float T = (round % 3 == 1) ? 0.0f : 0.002f;
    for (float* in : {v.data(), a.p}) {
      Floats c(std::vector<float>(in, in + 4096));
      std::vector<int> cpu(4096), sse(4096);
      operator_cpu(cpu.data(), T, c.p, 64);
      operator_asm(sse.data(), c.p, T);
      for (int i = 0; i < 4096; i++)
        ASSERT_EQ(sse[i], cpu[i]) << "round " << round << " pixel " << i;
    }
  }
}

// The filter returns the 3 x 3 mean with clamped borders wherever the patch
// has any variance, in place or not.
TEST(CslbpWiener, IsTheClampedBoxMean) {
  std::mt19937 rng(3);
  const int w = 12;
  std::vector<float> src = random_patch(rng, w, 1.0f), dest(w * w), inplace = src;
  wiener_cpu(dest.data(), src.data(), w);
  wiener_cpu(inplace.data(), inplace.data(), w);
  for (int y = 0; y < w; y++)
    for (int x = 0; x < w; x++) {
      double s = 0;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
          s += src[std::min(std::max(y + dy, 0), w - 1) * w + std::min(std::max(x + dx, 0), w - 1)];
      EXPECT_NEAR(dest[y * w + x], s / 9.0, 1e-5) << x << "," << y;
      EXPECT_EQ(inplace[y * w + x], dest[y * w + x]);
    }
}

// The mean-only form of the filter either gives wiener_cpu's bytes or
// declines: flat patches (every variance 0, where the filter gives NaN),
// values that are not numbers or so large that the squares overflow.
TEST(CslbpWiener, FastFormIsBitIdenticalOrDeclines) {
  std::mt19937 rng(11);
  const int n = 64 * 64;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-1e3f, 1e3f);
  auto fill = [&](auto&& f) {
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) v[i] = f(i);
    return v;
  };
  struct {
    const char* name;
    std::vector<float> v;
    int accepted;
  } cases[] = {
      {"unit", fill([&](int) { return unit(rng); }), 1},
      {"wide, negative too", fill([&](int) { return wide(rng); }), 1},
      {"clipped plateaus",
       fill([&](int) { return std::min(1.0f, std::max(0.0f, 3 * unit(rng) - 1)); }), 1},
      {"one bright pixel at the far corner", fill([&](int i) { return i == n - 1 ? 1.0f : 0.25f; }), 1},
      {"tiny values", fill([&](int) { return 1e-30f * unit(rng); }), 0},
      {"flat", std::vector<float>(n, 0.5f), 0},
      {"flat zero", std::vector<float>(n, 0.0f), 0},
      {"a NaN", fill([&](int i) { return i == 700 ? kNan : unit(rng); }), 0},
      {"huge", fill([&](int) { return 1e30f * unit(rng); }), 0},
  };
  for (const auto& c : cases) {
    Floats src(c.v), fast(c.v);
    std::vector<float> ref(n);
    wiener_cpu(ref.data(), src.p, 64);
    const int accepted = wiener_fast(fast.p, src.p, 64);
    EXPECT_EQ(accepted, c.accepted) << c.name;
    if (accepted) {
      EXPECT_EQ(std::memcmp(fast.p, ref.data(), n * sizeof(float)), 0) << c.name;
    }
  }
  std::vector<float> v = random_patch(rng, 32, 1.0f);
  Floats small(v), out(v);
  EXPECT_EQ(wiener_fast(out.p, small.p, 32), 0) << "only the 64-pixel window";
}

// The AVX2 mean and codes against their SSE twins, bit for bit, on random
// patches, clipped plateaus, NaN and huge values (where the range flag must
// agree too).
TEST(CslbpSse, Avx2FormsMatchTheSseRoutines) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(13);
  for (int k = 0; k < 30; k++) {
    std::vector<float> v = random_patch(rng, 64, k % 3 ? 1.0f : 255.0f);
    if (k % 5 == 1)
      for (int i = 0; i < 4096; i += 7) v[i] = std::min(1.0f, std::max(0.0f, 2 * v[i] - 0.5f));
    if (k == 2) v[64 * 10 + 63] = kNan;
    if (k == 4) v[0] = kNan;
    if (k == 6) v[4095] = 3e30f;
    Floats src(v), a(v), b(v);
    EXPECT_EQ(wiener_mean_asm(a.p, src.p), wiener_mean_avx2(b.p, src.p)) << k;
    EXPECT_EQ(std::memcmp(a.p, b.p, 4096 * sizeof(float)), 0) << k;
    std::vector<int> ca(4096), cb(4096);
    for (float T : {0.0f, 0.002f, -0.01f}) {
      operator_asm(ca.data(), src.p, T);
      operator_avx2(cb.data(), src.p, T);
      EXPECT_EQ(ca, cb) << k << " T " << T;
    }
  }
}

// Whole patches through both member levels: the same values and the same
// filtered patch, for the vector window and two scalar layouts.
TEST(CslbpDescribe, FasterMembersGiveTheSameValues) {
  std::mt19937 rng(5);
  struct {
    int size, index;
  } layouts[] = {{64, 4}, {32, 2}, {36, 3}};
  for (const auto& l : layouts) {
    for (int k = 0; k < 40; k++) {
      std::vector<float> v = random_patch(rng, l.size, k % 2 ? 255.0f : 1.0f);
      if (k % 4 == 2)  // bright blocks that the contrast step clips
        for (int i = 0; i < l.size * l.size; i++)
          if ((i / l.size) % 16 < 5) v[i] = 300.0f;
      if (k == 3) v.assign(v.size(), 9.0f);  // flat
      float got[2][128];
      std::vector<float> filtered[2];
      for (int level = 0; level < 2; level++) {
        const cpu_members_t previous =
            cpu_members_limit(level == 0 ? CPU_MEMBERS_REFERENCE : CPU_MEMBERS_AVX2);
        image_t* p = patch_from(v, l.size);
        EXPECT_EQ(cslbp_describe_patch(got[level], p, l.index, 0.002f, 0), 1);
        filtered[level].assign(p->data, p->data + l.size * l.size);
        image_delete(p);
        cpu_members_limit(previous);
      }
      EXPECT_EQ(std::memcmp(got[0], got[1], sizeof got[0]), 0) << l.size << " case " << k;
      EXPECT_EQ(std::memcmp(filtered[0].data(), filtered[1].data(), v.size() * sizeof(float)), 0)
          << l.size << " case " << k;
    }
  }
}

// A patch of one repeated value: contrast is 0/0. The vector path clips the
// NaN to 0 and every code is 0; the scalar path keeps it and every code is 15.
TEST(CslbpDescribe, FlatPatchOnBothPaths) {
  struct {
    int size, index, kept_slot;
  } cases[] = {{64, 4, 0}, {32, 2, 7}};
  for (const auto& c : cases) {
    image_t* p = patch_from(std::vector<float>(c.size * c.size, 37.0f), c.size);
    float out[128];
    ASSERT_EQ(cslbp_describe_patch(out, p, c.index, 0.002f, 0), 1);
    for (int i = 0; i < 128; i++) {
      const bool full = i < 8 * c.index * c.index && i % 8 == c.kept_slot;
      EXPECT_EQ(out[i], full ? 256.0f : 0.0f) << "window " << c.size << " value " << i;
    }
    image_delete(p);
  }
}

// Every cell carries a ramp in its own direction (or is flat) on top of a
// checkerboard of offsets that keeps the contrast step from clipping; the
// ramp's code must be counted at 8 (4 cx + cy) + k of that cell. Worked by
// hand from the code rule: a ramp growing to the right gives code 8 (k 4),
// downwards 14 (k 6), upwards 3 (k 2), to the lower right 12 (k 5), to the
// upper left 7 (k 3), to the upper right 1 (k 1), along (2, -1) 0 (k 0) and a
// flat cell 15 (k 7).
TEST(CslbpDescribe, CellsAreNumberedDownColumnsOfCells) {
  struct Dir {
    int gx, gy, k;
  } dirs[8] = {{1, 0, 4},   {0, 1, 6},  {0, -1, 2}, {1, 1, 5},
               {-1, -1, 3}, {1, -1, 1}, {0, 0, 7},  {2, -1, 0}};
  std::vector<float> v(4096);
  int pattern[4][4];
  for (int cy = 0; cy < 4; cy++)
    for (int cx = 0; cx < 4; cx++) pattern[cx][cy] = (cx + 3 * cy + cx * cy) % 8;
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) {
      const int cx = x / 16, cy = y / 16;
      const Dir& d = dirs[pattern[cx][cy]];
      const float offset = ((cx + cy) % 2) ? 75.0f : -75.0f;
      v[y * 64 + x] = 500.0f + offset + d.gx * (x % 16 - 7.5f) + d.gy * (y % 16 - 7.5f);
    }
  image_t* p = patch_from(v, 64);
  float out[128];
  ASSERT_EQ(cslbp_describe_patch(out, p, 4, 0.002f, 0), 1);
  for (int cx = 0; cx < 4; cx++)
    for (int cy = 0; cy < 4; cy++) {
      const float* cell = out + 8 * (4 * cx + cy);
      const int want = dirs[pattern[cx][cy]].k;
      // Pixels 2 away from the cell's edges see only their own ramp.
      EXPECT_GE(cell[want], 144.0f) << "cell " << cx << "," << cy;
    }
  image_delete(p);
}

// The values of each cell add up to the cell's pixels whose codes are kept.
TEST(CslbpDescribe, CellValuesCountTheKeptCodes) {
  std::mt19937 rng(11);
  std::vector<float> v = random_patch(rng, 64);
  Floats f(v);
  contrast_asm(f.p);
  wiener_cpu(f.p, f.p, 64);
  std::vector<int> codes(4096);
  operator_asm(codes.data(), f.p, 0.002f);
  int kept_in_cell[16] = {0};
  int total = 0;
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++)
      if (is_kept(codes[y * 64 + x])) {
        kept_in_cell[4 * (x / 16) + y / 16]++;
        total++;
      }
  ASSERT_LT(total, 4096);  // the random patch does drop codes

  image_t* p = patch_from(v, 64);
  float out[128];
  ASSERT_EQ(cslbp_describe_patch(out, p, 4, 0.002f, 0), 1);
  double sum = 0;
  for (int cell = 0; cell < 16; cell++) {
    double s = 0;
    for (int k = 0; k < 8; k++) {
      const float x = out[8 * cell + k];
      EXPECT_EQ(x, std::floor(x));
      s += x;
    }
    EXPECT_EQ(s, kept_in_cell[cell]) << "cell " << cell;
    sum += s;
  }
  EXPECT_EQ(sum, total);
  image_delete(p);
}

TEST(CslbpDescribe, NormalisationsScaleTheCounts) {
  std::mt19937 rng(5);
  std::vector<float> v = random_patch(rng, 64);
  float counts[128], l1[128], l2[128];
  for (auto [norm, out] : {std::pair<int, float*>{0, counts}, {1, l1}, {2, l2}}) {
    image_t* p = patch_from(v, 64);
    ASSERT_EQ(cslbp_describe_patch(out, p, 4, 0.002f, norm), 1);
    image_delete(p);
  }
  double sq = 0;
  for (float c : counts) sq += (double)c * c;
  for (int i = 0; i < 128; i++) {
    EXPECT_EQ(l1[i], counts[i] / 128.0f);
    EXPECT_NEAR(l2[i], counts[i] / std::sqrt(sq), 1e-6);
  }
}

// Layouts the 256-value histogram cannot hold are refused, values untouched.
TEST(CslbpDescribe, RefusesLayoutsBeyondTheHistogram) {
  struct {
    int window, index;
  } cases[] = {{128, 4}, {64, 8}, {64, 0}, {8, 16}, {80, 5}, {30, 2}};
  for (const auto& c : cases) {
    image_t* p = patch_from(std::vector<float>(c.window * c.window, 1.0f), c.window);
    float out[128];
    std::fill(out, out + 128, -1.0f);
    EXPECT_EQ(cslbp_describe_patch(out, p, c.index, 0.002f, 0), 0) << c.window << "/" << c.index;
    EXPECT_EQ(out[0], -1.0f);
    image_delete(p);
  }
}

// Descriptors of random, quantised, smooth and blob patches against an
// independent numpy computation, on the vector path (64) and the scalar one.
TEST(CslbpDescribe, MatchesNumpyReference) {
  FILE* in = popen("/usr/bin/python3 " VIMO_SOURCE_DIR "/tests/oracles/cslbp_oracle.py", "r");
  ASSERT_NE(in, nullptr);
  char name[64];
  int size, index, cases = 0;
  double T;
  while (fscanf(in, " case %63s %d %d %lf", name, &size, &index, &T) == 4) {
    std::vector<float> v(size * size);
    for (float& x : v) ASSERT_EQ(fscanf(in, "%f", &x), 1);
    float expected[128], out[128];
    for (float& x : expected) ASSERT_EQ(fscanf(in, "%f", &x), 1);
    image_t* p = patch_from(v, size);
    ASSERT_EQ(cslbp_describe_patch(out, p, index, (float)T, 0), 1);
    for (int i = 0; i < 128; i++)
      EXPECT_EQ(out[i], expected[i]) << name << " window " << size << " value " << i;
    image_delete(p);
    cases++;
  }
  EXPECT_EQ(pclose(in), 0);
  EXPECT_GT(cases, 0);
}

// Mean and population variance of the pixels, row stride respected: 1..6 on
// 3 x 2 give 3.5 and 17.5 / 6; nothing else of the record changes.
TEST(CslbpMeanVar, PopulationStatisticsOfThePixels) {
  image_t* p = image_new(3, 2);
  for (int i = 0; i < p->stride * 2; i++) p->data[i] = 1e6f;  // padding must not count
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) p->data[y * p->stride + x] = static_cast<float>(1 + x + 3 * y);
  local_desc_t* d = local_desc_new(false);
  get_mean_var(d, p);
  EXPECT_FLOAT_EQ(d->patch_mean, 3.5f);
  EXPECT_FLOAT_EQ(d->patch_var, 17.5f / 6.0f);
  EXPECT_EQ(d->cornerness, 0.0f);
  EXPECT_EQ(d->desc, nullptr);
  local_desc_delete(d);
  image_delete(p);
}

// --- The list entry, with a sampler standing in for the pyramid. ---

struct Recorder {
  std::vector<std::vector<float>> frames;
  std::vector<float> xs;
};

// Fills the patch with a pattern seeded by the point's position; points at
// a negative x cannot be sampled.
int fake_sampler(image_t* patch, void* source, float* mi, float tx, float ty) {
  auto* rec = static_cast<Recorder*>(source);
  rec->frames.push_back({mi[0], mi[1], mi[2], mi[3]});
  rec->xs.push_back(tx);
  if (tx < 0) return 0;
  std::mt19937 rng((unsigned)(tx * 10 + ty));
  std::uniform_real_distribution<float> u(0, 255);
  for (int y = 0; y < patch->height; y++)
    for (int x = 0; x < patch->width; x++) patch->data[y * patch->stride + x] = u(rng);
  return 1;
}

local_desc_t* point(float x, float y, float scale, float angle, bool with_vector) {
  local_desc_t* d = local_desc_new(with_vector);
  d->x = x;
  d->y = y;
  d->scale = scale;
  d->angle = angle;
  return d;
}

TEST(CslbpList, SamplesInTheScaledFrameAndDropsUnsampledPoints) {
  local_desc_list_t* list = local_desc_list_new();
  const float xs[5] = {40, -1, 50, -2, 60};
  for (int i = 0; i < 5; i++) local_desc_list_append(list, point(xs[i], 30, 2.0f, 0.5f, i != 2));
  list->data[0]->mi[1] = 0.25f;
  list->data[0]->mi[2] = 0.25f;
  list->data[0]->mi[3] = 1.0625f;  // det 1
  mat22_t expected;
  local_desc_image_mapping(list->data[0], expected);

  Recorder rec;
  cslbp_sampled(list, fake_sampler, &rec, 64, 16.0f, 4, 0.002f, 0);
  ASSERT_EQ(list->size, 3);
  EXPECT_EQ(list->data[0]->x, 40);
  EXPECT_EQ(list->data[1]->x, 50);
  EXPECT_EQ(list->data[2]->x, 60);
  for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(rec.frames[0][k], expected[k] * 0.25f);
  ASSERT_EQ(rec.xs.size(), 5u);

  // Each survivor holds the descriptor of its own sampled patch; the point
  // that had no vector got one.
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(list->data[i]->desc, nullptr);
    image_t* p = image_new(64, 64);
    fake_sampler(p, &rec, expected, list->data[i]->x, 30);
    float out[128];
    cslbp_describe_patch(out, p, 4, 0.002f, 0);
    for (int k = 0; k < 128; k++) ASSERT_EQ(list->data[i]->desc[k], out[k]) << i << " " << k;
    image_delete(p);
  }
  local_desc_list_delete(list);
}

TEST(CslbpList, EmptyListAndRefusedLayoutSampleNothing) {
  Recorder rec;
  local_desc_list_t* list = local_desc_list_new();
  cslbp_sampled(list, fake_sampler, &rec, 64, 16.0f, 4, 0.002f, 0);
  EXPECT_EQ(list->size, 0);
  local_desc_list_append(list, point(40, 30, 1.0f, 0.0f, true));
  cslbp_sampled(list, fake_sampler, &rec, 128, 16.0f, 4, 0.002f, 0);
  EXPECT_EQ(list->size, 1);
  EXPECT_EQ(list->data[0]->desc[0], 0.0f);
  EXPECT_TRUE(rec.frames.empty());
  local_desc_list_delete(list);
}

// The system's call on a pyramid: each point is described from the patch
// cut at its level in its frame scaled by 16 / 64; the counts are whole and
// add up to at most the 4096 pixels.
TEST(CslbpList, PyramidEntryDescribesEachPointAtItsLevel) {
  std::mt19937 rng(17);
  image_t* img = image_new(200, 160);
  std::vector<float> v = random_patch(rng, 200);
  for (int y = 0; y < 160; y++)
    for (int x = 0; x < 200; x++) img->data[y * img->stride + x] = v[y * 200 + x];
  image_pyramid_t* pyramid = image_pyramid_build(img, 1.2f, 20, 0);
  local_desc_list_t* list = local_desc_list_new();
  const float scales[3] = {1.0f, 1.7f, 3.0f};
  for (int i = 0; i < 3; i++)
    local_desc_list_append(list, point(100 + 7 * i, 80 - 5 * i, scales[i], 0.4f * i, true));

  descriptor_cslbp(list, pyramid, 64, 16.0f, 4, 0.002f, 0);
  ASSERT_EQ(list->size, 3);
  for (int i = 0; i < 3; i++) {
    local_desc_t* d = list->data[i];
    mat22_t m;
    local_desc_image_mapping(d, m);
    mat22_scalar_mul(m, m, 0.25f);
    image_t* p = image_new(64, 64);
    image_pyramid_get_aff_patch(p, pyramid, m, d->x, d->y);
    float out[128];
    ASSERT_EQ(cslbp_describe_patch(out, p, 4, 0.002f, 0), 1);
    double sum = 0;
    for (int k = 0; k < 128; k++) {
      ASSERT_EQ(d->desc[k], out[k]) << i << " " << k;
      EXPECT_EQ(out[k], std::floor(out[k]));
      sum += out[k];
    }
    EXPECT_GT(sum, 0);
    EXPECT_LE(sum, 4096);
    image_delete(p);
  }
  local_desc_list_delete(list);
  image_pyramid_delete(pyramid);
  image_delete(img);
}

}  // namespace
