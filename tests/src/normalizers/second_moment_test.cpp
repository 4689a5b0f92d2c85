#include "src/normalizers/second_moment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "src/images/image_opts.h"
#include "src/images/image_pyramid.h"

namespace {

struct Mat {
  double a, b, c, d;  // [a b; c d]
};

// 50 + 150 exp(-|A^-1 q|^2 / (2 s^2)): an isotropic Gaussian blob of scale s
// stretched by A, q the offset from its centre.
struct Blob {
  Mat A;
  double s;
  double value(double qx, double qy) const {
    const double det = A.a * A.d - A.b * A.c;
    const double u = (A.d * qx - A.b * qy) / det, v = (-A.c * qx + A.a * qy) / det;
    return 50.0 + 150.0 * std::exp(-(u * u + v * v) / (2 * s * s));
  }
};

// Samples the blob centred on the point exactly: patch pixel (i, j) shows
// the offset F (i - 9, j - 9), so the window centre sits on the blob centre.
struct BlobSampler {
  Blob blob;
  int calls;
};

int sample_blob(image_t* patch, void* source, float* f, float, float) {
  auto* b = static_cast<BlobSampler*>(source);
  b->calls++;
  const int c = patch->width / 2;
  for (int j = 0; j < patch->height; j++)
    for (int i = 0; i < patch->width; i++)
      patch->data[j * patch->stride + i] =
          (float)b->blob.value(f[0] * (i - c) + f[1] * (j - c), f[2] * (i - c) + f[3] * (j - c));
  return 1;
}

// The symmetric factor of A (the square root of A A^T), scaled to
// determinant 1: the shape under which the stretched blob looks round.
Mat expected_shape(Mat A) {
  const Mat m{A.a * A.a + A.b * A.b, A.a * A.c + A.b * A.d, A.a * A.c + A.b * A.d,
              A.c * A.c + A.d * A.d};
  const double s = std::sqrt(m.a * m.d - m.b * m.c), t = std::sqrt(m.a + m.d + 2 * s);
  const Mat r{(m.a + s) / t, m.b / t, m.c / t, (m.d + s) / t};
  const double n = std::sqrt(r.a * r.d - r.b * r.c);
  return {r.a / n, r.b / n, r.c / n, r.d / n};
}

local_desc_t* point(float x, float y, float scale) {
  local_desc_t* d = local_desc_new(true);
  d->x = x;
  d->y = y;
  d->scale = scale;
  d->angle = 0.7f;
  d->cornerness = 3.0f;
  return d;
}

// A round blob is already isotropic: one step, converged, the identity kept.
TEST(SecondMoment, RoundBlobKeepsTheIdentityAtOnce) {
  BlobSampler b{{{1, 0, 0, 1}, 4.0}, 0};
  local_desc_list_t* list = local_desc_list_new();
  local_desc_list_append(list, point(60, 60, 2.0f));
  normalizer_second_moment_sampled(list, sample_blob, &b);
  EXPECT_EQ(b.calls, 1);
  ASSERT_EQ(list->size, 1);
  const float* mi = list->data[0]->mi;
  EXPECT_NEAR(mi[0], 1.0f, 1e-5);
  EXPECT_NEAR(mi[1], 0.0f, 1e-5);
  EXPECT_NEAR(mi[2], 0.0f, 1e-5);
  EXPECT_NEAR(mi[3], 1.0f, 1e-5);
  EXPECT_EQ(list->data[0]->angle, 0.7f);
  EXPECT_EQ(list->data[0]->scale, 2.0f);
  local_desc_list_delete(list);
}

// A blob stretched by A: the adapted shape is A's symmetric factor at
// determinant 1, up to the convergence threshold (the loop stops once the
// last correction is within r < 0.05 of the identity: about 3 % here).
TEST(SecondMoment, StretchedBlobGivesTheStretch) {
  const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
  struct {
    const char* name;
    Mat A;
  } cases[] = {
      {"twice as wide", {2, 0, 0, 1}},
      {"taller", {1, 0, 0, 1.6}},
      // R(30 deg) diag(2, 1) R(-30 deg)
      {"wide along 30 degrees",
       {2 * c30 * c30 + s30 * s30, c30 * s30, c30 * s30, 2 * s30 * s30 + c30 * c30}},
      {"sheared", {1.5, 0.5, 0, 1}},
  };
  for (const auto& k : cases) {
    BlobSampler b{{k.A, 3.0}, 0};
    local_desc_list_t* list = local_desc_list_new();
    local_desc_list_append(list, point(80, 80, 2.0f));
    normalizer_second_moment_sampled(list, sample_blob, &b);
    ASSERT_EQ(list->size, 1) << k.name;
    const float* mi = list->data[0]->mi;
    const Mat e = expected_shape(k.A);
    EXPECT_NEAR(mi[0], e.a, 0.05) << k.name;
    EXPECT_NEAR(mi[1], e.b, 0.05) << k.name;
    EXPECT_NEAR(mi[2], e.c, 0.05) << k.name;
    EXPECT_NEAR(mi[3], e.d, 0.05) << k.name;
    EXPECT_EQ(mi[1], mi[2]) << k.name;
    EXPECT_NEAR(mi[0] * mi[3] - mi[1] * mi[2], 1.0, 1e-4) << k.name;
    EXPECT_GT(b.calls, 1) << k.name;
    local_desc_list_delete(list);
  }
}

// Scripted patches, whatever the frame: call n shows blobs[n] (the last one
// from then on), or blobs[n % size] when cycling.
struct Script {
  std::vector<Blob> blobs;
  bool cycle;
  int calls;
};

int sample_script(image_t* patch, void* source, float*, float, float) {
  auto* s = static_cast<Script*>(source);
  const int n = (int)s->blobs.size();
  const Blob& b = s->blobs[s->cycle ? s->calls % n : std::min(s->calls, n - 1)];
  s->calls++;
  const int c = patch->width / 2;
  for (int j = 0; j < patch->height; j++)
    for (int i = 0; i < patch->width; i++)
      patch->data[j * patch->stride + i] = (float)b.value(i - c, j - c);
  return 1;
}

const Blob kRound{{1, 0, 0, 1}, 2.0};
const Blob kWide{{1.8, 0, 0, 1}, 2.0};
const Blob kTall{{1, 0, 0, 1.8}, 2.0};

double anisotropy(const float* m) {
  const double h = (m[0] - m[3]) / 2.0, r = std::sqrt(h * h + (double)m[1] * m[2]);
  const double a = (m[0] + m[3]) / 2.0;
  return (a + r) / (a - r);
}

// Decision order of the loop, with patches scripted per step:
// - two wide steps then round ones: converged at the third step, kept while
//   the two pushes leave an anisotropy of at most 6, removed beyond it;
// - wide and tall in turn: never converged nor diverged, kept after all 16
//   steps with the 16th shape (back to round after an even count);
// - always wide: the anisotropy grows past 6 and the point is removed after
//   the second step.
TEST(SecondMoment, StopsAndKeepsAsTheLoopDecides) {
  const Blob kWider{{3.5, 0, 0, 1}, 2.0};
  struct {
    const char* name;
    Script script;
    bool kept;
    int calls;
  } cases[] = {
      {"pushed then converged", {{kWide, kWide, kRound}, false, 0}, true, 3},
      {"pushed too far then converged", {{kWider, kWider, kRound}, false, 0}, false, 3},
      {"alternating for 16 steps", {{kWide, kTall}, true, 0}, true, 16},
      {"always wide", {{kWide}, false, 0}, false, -1},
  };
  for (auto& k : cases) {
    local_desc_list_t* list = local_desc_list_new();
    local_desc_list_append(list, point(50, 50, 1.5f));
    normalizer_second_moment_sampled(list, sample_script, &k.script);
    ASSERT_EQ(list->size, k.kept ? 1 : 0) << k.name;
    if (k.calls > 0) {
      EXPECT_EQ(k.script.calls, k.calls) << k.name;
    } else {
      EXPECT_LT(k.script.calls, 16) << k.name;
    }
    if (list->size == 1) {
      const float* mi = list->data[0]->mi;
      EXPECT_EQ(mi[1], mi[2]) << k.name;
      EXPECT_NEAR(mi[0] * mi[3] - mi[1] * mi[2], 1.0, 1e-4) << k.name;
      if (k.calls == 16) {
        EXPECT_NEAR(anisotropy(mi), 1.0, 1e-4) << k.name;
      } else {
        EXPECT_GT(anisotropy(mi), 1.5) << k.name;
        EXPECT_GT(mi[0], mi[3]) << k.name;  // the shape widened along x
      }
    }
    local_desc_list_delete(list);
  }
}

// A straight edge has no second direction: its point is removed, the others
// keep their order; an empty list stays empty.
TEST(SecondMoment, RemovesEdgePointsAndKeepsTheOrder) {
  struct Edge {
    static int sample(image_t* patch, void* source, float* f, float tx, float ty) {
      if (tx == 1.0f) {  // the edge point
        for (int j = 0; j < patch->height; j++)
          for (int i = 0; i < patch->width; i++)
            patch->data[j * patch->stride + i] =
                (float)(100 + 80 * std::tanh((f[0] * (i - 9) + f[1] * (j - 9)) / 2.0));
        return 1;
      }
      return sample_blob(patch, source, f, tx, ty);
    }
  };
  BlobSampler b{kRound, 0};
  local_desc_list_t* list = local_desc_list_new();
  normalizer_second_moment_sampled(list, Edge::sample, &b);
  EXPECT_EQ(list->size, 0);
  EXPECT_EQ(b.calls, 0);
  for (int i = 0; i < 4; i++)
    local_desc_list_append(list, point((float)(i % 2 ? 1 : 10 * i), 0, 1.0f));
  normalizer_second_moment_sampled(list, Edge::sample, &b);
  ASSERT_EQ(list->size, 2);
  EXPECT_EQ(list->data[0]->x, 0.0f);
  EXPECT_EQ(list->data[1]->x, 20.0f);
  local_desc_list_delete(list);
}

// Through the pyramid entry: a round blob keeps close to the identity, a
// wide one gets a wide shape. (The level's sampling truncates the centre to
// whole level pixels and the window centre is half a patch pixel off it, so
// the blobs are seen slightly off-centre: loose bounds.)
TEST(SecondMoment, PyramidEntryAdaptsShapes) {
  image_t* img = image_new(200, 120);
  const Blob round{{1, 0, 0, 1}, 4.0}, wide{{2, 0, 0, 1}, 3.0};
  for (int y = 0; y < 120; y++)
    for (int x = 0; x < 200; x++)
      img->data[y * img->stride + x] =
          (float)(round.value(x - 50, y - 60) + wide.value(x - 140, y - 60) - 50.0);
  image_pyramid_t* pyramid = image_pyramid_build(img, 1.2f, 20, 0);
  local_desc_list_t* list = local_desc_list_new();
  local_desc_list_append(list, point(50, 60, 2.0f));
  local_desc_list_append(list, point(140, 60, 2.0f));
  normalizer_second_moment(list, pyramid);
  ASSERT_EQ(list->size, 2);
  EXPECT_LT(anisotropy(list->data[0]->mi), 1.25);
  EXPECT_NEAR(anisotropy(list->data[1]->mi), 2.0, 0.4);
  EXPECT_GT(list->data[1]->mi[0], list->data[1]->mi[3]);
  local_desc_list_delete(list);
  image_pyramid_delete(pyramid);
  image_delete(img);
}

}  // namespace
