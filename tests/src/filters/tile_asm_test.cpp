// The response operators: the worked values, the alignment split of the SSE
// kernels, and agreement of the SSE and scalar twins on every pixel of areas
// of many widths and phases.
#include "src/filters/tile_asm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "src/filters/tile.h"

namespace {

typedef void (*op_fn)(tile_t*);

// The scalar slot holds a second implementation of the same operator. Where both slots name one
// function, the twin test compares it with itself, which still checks coverage and writes outside
// the area.
struct Kind {
  const char* name;
  int src_nb, dest_nb;
  op_fn vector, scalar;
};

// WorkedValues picks rows by index, so a new operator belongs at the end.
const Kind kKinds[] = {
    {"HARRIS_1", 2, 3, tile_harris_1_asm, tile_harris_1_c},
    {"HARRIS_2", 3, 1, tile_harris_2_asm, tile_harris_2_c},
    {"HESSIAN", 3, 2, tile_hessian_asm, tile_hessian_c},
    {"HARRIS_LAPLACE_1", 2, 1, tile_harris_laplace_1, tile_harris_laplace_1},
    {"HARRIS_LAPLACE_2", 2, 3, tile_harris_laplace_2, tile_harris_laplace_2},
    {"HARRIS_LAPLACE_3", 3, 1, tile_harris_laplace_3, tile_harris_laplace_3},
    {"LOG", 2, 1, tile_log, tile_log},
};

// Memories of one operand: `count` planes of `rows` x 64 floats, each 16-byte
// aligned, the area starting `phase` floats in.
struct Planes {
  // 64 floats are 256 bytes, a multiple of 16, so each row of an area has the alignment of its
  // first. The widest area, 21 pixels at phase 3, ends at column 24.
  static constexpr int kPitch = 64;
  std::vector<float*> plane;
  int rows;
  // The two extra rows are guards, one above and one below the area, where stray writes can be
  // seen.
  Planes(int count, int rows_, float fill) : rows(rows_) {
    for (int i = 0; i < count; i++) {
      void* p = nullptr;
      if (posix_memalign(&p, 16, sizeof(float) * kPitch * (rows + 2)) != 0) std::abort();
      float* f = static_cast<float*>(p);
      for (int k = 0; k < kPitch * (rows + 2); k++) f[k] = fill;
      plane.push_back(f);
    }
  }
  // The planes are raw owned pointers, so copying this struct would free them twice.
  ~Planes() {
    for (float* p : plane) free(p);
  }
  // Skipping one pitch steps over the upper guard row.
  float* at(int i, int phase) { return plane[i] + kPitch + phase; }
};

// The tile only borrows the planes: they must outlive its use, and the caller passes the tile to
// tile_delete.
tile_t* make_tile(Planes& dest, Planes& src, int dest_nb, int src_nb, int width, int height,
                  int phase) {
  tile_t* tile = tile_new(dest_nb, src_nb);
  for (int i = 0; i < dest_nb; i++) {
    tile->dest[i] = dest.at(i, phase);
    tile->dest_width[i] = Planes::kPitch;
  }
  for (int i = 0; i < src_nb; i++) {
    tile->src[i] = src.at(i, phase);
    tile->src_width[i] = Planes::kPitch;
  }
  tile->width = width;
  tile->height = height;
  return tile;
}

// Units in the last place between two floats of the same sign.
int64_t ulps(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  // Negative floats are stored as sign and magnitude. This maps them below zero in numeric order,
  // so -0.0 becomes 0, like +0.0, and the smallest negative denormal becomes -1.
  if (ia < 0) ia = INT32_MIN - ia;
  if (ib < 0) ib = INT32_MIN - ib;
  // Widened before subtracting, since the distance between values of opposite sign can exceed 32
  // bits.
  return std::llabs(static_cast<int64_t>(ia) - ib);
}

TEST(TileResponse, WorkedValues) {
  struct Case {
    const Kind* kind;
    float src[3];
    float dest[3];
  };
  // In the rows for products, 3 and -2 give 3 x 3 = 9, 3 x -2 = -6 and -2 x -2 = 4.
  const Case cases[] = {
      {&kKinds[1], {2, 1, 3}, {3.75f}},          // 6 - 1 - 0.05 x 25
      {&kKinds[5], {2, 1, 3}, {3.75f}},
      {&kKinds[2], {2, 0.1f, 3}, {5, 4.9f}},     // 6 - 110 x 0.01
      {&kKinds[6], {-3, 1}, {2}},                // |-3 + 1|
      {&kKinds[3], {-3, 1}, {2}},
      {&kKinds[0], {3, -2}, {9, -6, 4}},
      {&kKinds[4], {3, -2}, {9, -6, 4}},
  };
  for (const Case& c : cases) {
    for (op_fn fn : {c.kind->vector, c.kind->scalar}) {
      // Two floats past a boundary, width 1 ends before the first aligned pixel, 11 leaves 9
      // pixels after it and 16 leaves 14, so neither is a whole number of groups of four.
      for (int width : {1, 11, 16}) {
        // A pixel left unwritten stays NaN, which fails EXPECT_NEAR.
        Planes src(c.kind->src_nb, 2, 0.0f), dest(c.kind->dest_nb, 2, NAN);
        for (int i = 0; i < c.kind->src_nb; i++)
          for (int x = 0; x < width; x++) src.at(i, 2)[x] = c.src[i];
        tile_t* tile = make_tile(dest, src, c.kind->dest_nb, c.kind->src_nb, width, 1, 2);
        fn(tile);
        for (int i = 0; i < c.kind->dest_nb; i++)
          for (int x = 0; x < width; x++)
            EXPECT_NEAR(dest.at(i, 2)[x], c.dest[i], 2e-6f) << c.kind->name << " x " << x;
        tile_delete(tile);
      }
    }
  }
}

// Width 11, 8 bytes past a boundary: beg 2, an aligned run of 8 and one tail
// pixel, which gets the same formula (110 included) as the others.
TEST(TileResponse, TailPixelOfHessianUsesTheSameWeight) {
  Planes src(3, 1, 0.0f), dest(2, 1, NAN);
  for (int x = 0; x < 11; x++) {
    src.at(0, 2)[x] = 2.0f;
    src.at(1, 2)[x] = 0.5f;
    src.at(2, 2)[x] = 3.0f;
  }
  tile_t* tile = make_tile(dest, src, 2, 3, 11, 1, 2);
  tile_hessian_asm(tile);
  // 110 x 0.5 x 0.5 = 27.5 and both terms are exact in float, so equality can be demanded.
  for (int x = 0; x < 11; x++) EXPECT_EQ(dest.at(1, 2)[x], 6.0f - 27.5f) << x;
  EXPECT_TRUE(std::isnan(dest.at(1, 2)[11]));
  tile_delete(tile);
}

TEST(TileResponse, VectorAndScalarTwinsAgreeOnEveryPixel) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  for (const Kind& kind : kKinds) {
    for (int width = 1; width <= 21; width++) {
      // Four floats make 16 bytes, so phases 0 to 3 cover each alignment a float can have.
      for (int phase = 0; phase < 4; phase++) {
        const int height = 3;
        Planes src(kind.src_nb, height, 0.0f);
        for (float* p : src.plane)
          for (int k = 0; k < Planes::kPitch * (height + 2); k++) p[k] = value(rng);
        Planes a(kind.dest_nb, height, NAN), b(kind.dest_nb, height, NAN);
        tile_t* ta = make_tile(a, src, kind.dest_nb, kind.src_nb, width, height, phase);
        tile_t* tb = make_tile(b, src, kind.dest_nb, kind.src_nb, width, height, phase);
        kind.vector(ta);
        kind.scalar(tb);
        for (int i = 0; i < kind.dest_nb; i++) {
          for (int k = 0; k < Planes::kPitch * (height + 2); k++) {
            // Inverts Planes::at. At phase 2, k = 66 is row 0, column 0, while k = 65 is column -1
            // and k below 64 is the upper guard row.
            const int y = k / Planes::kPitch - 1, x = k % Planes::kPitch - phase;
            const bool inside = y >= 0 && y < height && x >= 0 && x < width;
            const float va = a.plane[i][k], vb = b.plane[i][k];
            if (!inside) {
              ASSERT_TRUE(std::isnan(va) && std::isnan(vb)) << kind.name << " wrote outside";
              continue;
            }
            ASSERT_FALSE(std::isnan(va)) << kind.name << " width " << width << " x " << x;
            // The two twins order the weighted square differently: a last-bit
            // difference in that term, measured against its own size.
            const float* s0 = src.at(0, phase) + y * Planes::kPitch;
            const float* s1 = src.at(1, phase) + y * Planes::kPitch;
            // With three sources the result is a difference that may nearly cancel, so its own
            // size would be too strict a yardstick. The largest term is used instead.
            float scale = std::fabs(vb);
            if (kind.src_nb == 3) {
              const float* s2 = src.at(2, phase) + y * Planes::kPitch;
              const float tr = s0[x] + s2[x];
              scale = std::fmax(scale, std::fmax(std::fabs(0.05f * tr * tr),
                                                 std::fabs(110.0f * s1[x] * s1[x])));
            }
            // Two units in the last place of scale. With s1 = 50 the weighted square is 275000,
            // whose unit is 0.03125, so 0.0625 is allowed.
            EXPECT_LE(std::fabs(va - vb), 2.0f * (std::nextafter(scale, INFINITY) - scale))
                << kind.name << " width " << width << " phase " << phase;
            // Two-source operators have no such reordered term and must match exactly.
            if (kind.src_nb == 2) {
              EXPECT_EQ(ulps(va, vb), 0);
            }
          }
        }
        tile_delete(ta);
        tile_delete(tb);
      }
    }
  }
}

}  // namespace
