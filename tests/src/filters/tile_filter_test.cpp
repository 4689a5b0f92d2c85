// The convolution members on hand-made tile areas: scalar, vector and (on
// processors that have it) AVX2 members of each order and direction agree
// bit for bit on a grid of sizes, phases and
// edge flags, write every pixel of the area and nothing else, and give the
// worked edge values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "src/filters/filter.h"
#include "src/filters/tile.h"
#include "src/filters/tile_filter.h"
#include "src/filters/tile_filter_asm.h"

namespace {

typedef void (*conv_fn)(tile_t*, filter_t*);
const conv_fn kScalarH[5] = {tile_conv_1h_c, tile_conv_2h_c, tile_conv_3h_c, tile_conv_4h_c,
                             tile_conv_5h_c};
const conv_fn kScalarV[5] = {tile_conv_1v_c, tile_conv_2v_c, tile_conv_3v_c, tile_conv_4v_c,
                             tile_conv_5v_c};
const conv_fn kVectorH[5] = {tile_conv_1h_asm, tile_conv_2h_asm, tile_conv_3h_asm,
                             tile_conv_4h_asm, tile_conv_5h_asm};
const conv_fn kVectorV[5] = {tile_conv_1v_asm, tile_conv_2v_asm, tile_conv_3v_asm,
                             tile_conv_4v_asm, tile_conv_5v_asm};
const conv_fn kAvx2H[5] = {tile_conv_1h_avx2, tile_conv_2h_avx2, tile_conv_3h_avx2,
                           tile_conv_4h_avx2, tile_conv_5h_avx2};
const conv_fn kAvx2V[5] = {tile_conv_1v_avx2, tile_conv_2v_avx2, tile_conv_3v_avx2,
                           tile_conv_4v_avx2, tile_conv_5v_avx2};

// A 16-byte aligned block of `rows` x `pitch` floats with 16 rows and 16
// columns of slack around the area, whose top-left corner is `phase` floats
// past an aligned address.
struct Plane {
  static constexpr int kPad = 16;
  int pitch, rows, phase;
  float* base = nullptr;
  size_t count;
  Plane(int width, int height, int phase_) : phase(phase_) {
    pitch = ((width + 2 * kPad + phase + 3) / 4) * 4;
    rows = height + 2 * kPad;
    count = static_cast<size_t>(pitch) * rows;
    void* p = nullptr;
    if (posix_memalign(&p, 16, count * sizeof(float)) != 0) std::abort();
    base = static_cast<float*>(p);
  }
  ~Plane() { free(base); }
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;
  float* area() { return base + static_cast<size_t>(kPad) * pitch + kPad + phase; }
  float& at(int x, int y) { return area()[static_cast<ptrdiff_t>(y) * pitch + x]; }
};

struct Area {
  tile_t* tile;
  Area(float* dest, int dest_pitch, float* src, int src_pitch, int w, int h, int flags) {
    tile = tile_new(1, 1);
    tile->dest[0] = dest;
    tile->src[0] = src;
    tile->dest_width[0] = dest_pitch;
    tile->src_width[0] = src_pitch;
    tile->width = w;
    tile->height = h;
    tile->is_left = flags & 1;
    tile->is_right = (flags >> 1) & 1;
    tile->is_top = (flags >> 2) & 1;
    tile->is_bottom = (flags >> 3) & 1;
  }
  ~Area() { tile_delete(tile); }
};

// Runs one member into a NaN-filled destination; returns the destination.
std::vector<float> run(conv_fn fn, filter_t* filter, Plane& src, int w, int h, int flags,
                       int dest_phase, bool* untouched_outside) {
  Plane dest(w, h, dest_phase);
  for (size_t i = 0; i < dest.count; i++) dest.base[i] = NAN;
  Area area(dest.area(), dest.pitch, src.area(), src.pitch, w, h, flags);
  fn(area.tile, filter);
  std::vector<float> out;
  *untouched_outside = true;
  for (int y = -Plane::kPad; y < h + Plane::kPad; y++)
    for (int x = -Plane::kPad; x < w + Plane::kPad - 4; x++) {
      const bool inside = x >= 0 && x < w && y >= 0 && y < h;
      if (inside)
        out.push_back(dest.at(x, y));
      else if (!std::isnan(dest.at(x, y)))
        *untouched_outside = false;
    }
  return out;
}

TEST(TileConv, ScalarAndVectorMembersAgreeOnEveryPixel) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  const bool avx2 = __builtin_cpu_supports("avx2");
  const int widths[] = {1, 2, 3, 4, 5, 7, 8, 11, 12, 17, 33, 64, 128};
  const int heights[] = {1, 2, 3, 5, 11, 12, 40};
  int compared = 0;
  for (int n = 1; n <= 5; n++) {
    filter_t* filter = filter_new(n, 1.3f, n % 3);
    for (int dir = 0; dir < 2; dir++) {
      for (int w : widths) {
        for (int h : heights) {
          if (dir == 0 && h > 5 && w < 100) continue;  // rows are independent: keep it lean
          for (int phase = 0; phase < 4; phase++) {
            Plane src(w, h, phase);
            for (size_t i = 0; i < src.count; i++) src.base[i] = value(rng);
            for (int flags = 0; flags < 16; flags++) {
              bool outside_a = false, outside_b = false;
              const conv_fn scalar = dir == 0 ? kScalarH[n - 1] : kScalarV[n - 1];
              const conv_fn vector = dir == 0 ? kVectorH[n - 1] : kVectorV[n - 1];
              // Same phase as the source (what tiling gives), and a
              // different one, which the vector member must also survive.
              const int dest_phase = flags == 5 ? (phase + 1) % 4 : phase;
              const auto a = run(scalar, filter, src, w, h, flags, dest_phase, &outside_a);
              const auto b = run(vector, filter, src, w, h, flags, dest_phase, &outside_b);
              ASSERT_TRUE(outside_a && outside_b) << "wrote outside the area: n " << n;
              bool outside_c = true;
              const auto c = avx2 ? run(dir == 0 ? kAvx2H[n - 1] : kAvx2V[n - 1], filter, src, w,
                                        h, flags, dest_phase, &outside_c)
                                  : b;
              ASSERT_TRUE(outside_c) << "AVX2 member wrote outside the area: n " << n;
              for (size_t i = 0; i < a.size(); i++) {
                ASSERT_FALSE(std::isnan(a[i])) << "pixel not computed";
                ASSERT_EQ(a[i], b[i]) << "n " << n << " dir " << dir << " w " << w << " h " << h
                                      << " phase " << phase << " flags " << flags << " px " << i;
                ASSERT_EQ(a[i], c[i]) << "AVX2: n " << n << " dir " << dir << " w " << w << " h "
                                      << h << " phase " << phase << " flags " << flags << " px "
                                      << i;
              }
              compared++;
            }
          }
        }
      }
    }
    filter_delete(filter);
  }
  EXPECT_GT(compared, 0);
}

// Distinct powers of two make every sum exact, so the expected values are
// exact too.
TEST(TileConv, ReplicatedEdgeValues) {
  filter_t* f5 = filter_new(5, 1.0f, 0);
  for (int k = 0; k < 11; k++) f5->data[k] = f5->data_128[4 * k] = f5->data_128[4 * k + 1] =
      f5->data_128[4 * k + 2] = f5->data_128[4 * k + 3] = std::ldexp(1.0f, -k);
  Plane src(16, 16, 0);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) src.at(x, y) = std::ldexp(1.0f, 12 + x);
  // Horizontal order 5 at the left edge of a 16 x 16 area, column 0:
  // (t0 + ... + t5) s0 + t6 s1 + ... + t10 s5.
  float expected0 = 0.0f;
  for (int k = 0; k <= 5; k++) expected0 += f5->data[k];
  expected0 *= src.at(0, 0);
  for (int k = 6; k <= 10; k++) expected0 += f5->data[k] * src.at(k - 5, 0);
  for (conv_fn fn : {tile_conv_5h_c, tile_conv_5h_asm}) {
    bool outside = false;
    const auto out = run(fn, f5, src, 16, 16, 15, 0, &outside);
    EXPECT_EQ(out[0], expected0);
    // The last column: t0 s10 + ... + t4 s14 + (t5 + ... + t10) s15.
    float last = 0.0f;
    for (int k = 0; k <= 4; k++) last += f5->data[k] * src.at(10 + k, 0);
    float edge = 0.0f;
    for (int k = 5; k <= 10; k++) edge += f5->data[k];
    last += edge * src.at(15, 0);
    EXPECT_EQ(out[15], last);
  }
  filter_delete(f5);

  // Vertical order 4, row 3 of an area at the top edge:
  // (t0 + t1) s0 + t2 s1 + ... + t8 s7.
  filter_t* f4 = filter_new(4, 1.0f, 0);
  for (int k = 0; k < 9; k++)
    for (int j = 0; j < 4; j++) f4->data[k] = f4->data_128[4 * k + j] = std::ldexp(1.0f, -k);
  Plane col(12, 20, 0);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 12; x++) col.at(x, y) = std::ldexp(1.0f, 3 + y);
  const float row3 = (f4->data[0] + f4->data[1]) * col.at(0, 0) + f4->data[2] * col.at(0, 1) +
                     f4->data[3] * col.at(0, 2) + f4->data[4] * col.at(0, 3) +
                     f4->data[5] * col.at(0, 4) + f4->data[6] * col.at(0, 5) +
                     f4->data[7] * col.at(0, 6) + f4->data[8] * col.at(0, 7);
  for (conv_fn fn : {tile_conv_4v_c, tile_conv_4v_asm}) {
    bool outside = false;
    const auto out = run(fn, f4, col, 12, 20, 4, 0, &outside);
    for (int x = 0; x < 12; x++) EXPECT_EQ(out[3 * 12 + x], row3) << x;
  }
  filter_delete(f4);
}

TEST(TileConv, ConstantSourceGivesConstantTimesTapSum) {
  for (int n = 1; n <= 5; n++) {
    filter_t* f = filter_new(n, 1.0f, 0);
    float sum = 0.0f;
    for (int k = 0; k <= 2 * n; k++) sum += f->data[k];
    Plane src(20, 20, 0);
    for (size_t i = 0; i < src.count; i++) src.base[i] = 64.0f;
    for (conv_fn fn : {kScalarH[n - 1], kVectorH[n - 1], kScalarV[n - 1], kVectorV[n - 1]}) {
      bool outside = false;
      for (float v : run(fn, f, src, 20, 20, 15, 0, &outside)) EXPECT_NEAR(v, 64.0f * sum, 1e-4f);
    }
    filter_delete(f);
  }
}

TEST(TileConv, AlignTileGeometry) {
  // An area 2 floats past a boundary: beg 2, then multiples of 4.
  Plane p(40, 10, 2);
  Area area(p.area(), p.pitch, p.area(), p.pitch, 11, 10, 4 | 8);
  float *dest, *src;
  int width, beg, height;
  ASSERT_TRUE(align_tile(area.tile, &dest, &src, &width, &beg, &height, 3));
  EXPECT_EQ(beg, 2);
  EXPECT_EQ(width, 8);
  EXPECT_EQ(height, 4);
  EXPECT_EQ(dest, p.area() + 3 * p.pitch + 2);
  // Horizontal at the left edge: 4 columns skipped for N <= 4, 8 for N = 5.
  Plane q(40, 2, 0);
  Area left(q.area(), q.pitch, q.area(), q.pitch, 30, 2, 1);
  ASSERT_TRUE(align_tile(left.tile, &dest, &src, &width, &beg, nullptr, 4));
  EXPECT_EQ(dest, q.area() + 4);
  EXPECT_EQ(width, 24);
  ASSERT_TRUE(align_tile(left.tile, &dest, &src, &width, &beg, nullptr, 5));
  EXPECT_EQ(dest, q.area() + 8);
  EXPECT_EQ(width, 20);
  // Too narrow for a group: nothing aligned (the wrappers then go pixel by pixel).
  Area narrow(q.area(), q.pitch, q.area(), q.pitch, 3, 2, 1);
  EXPECT_FALSE(align_tile(narrow.tile, &dest, &src, &width, &beg, nullptr, 4));
}

}  // namespace
