// The image kernel: tile geometry, areas, and the chains of the pyramid and
// of the detectors run tile by tile against a whole-image numpy reference.
#include "src/filters/kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/filters/tile.h"
#include "src/images/image.h"
#include "src/tools/quelt_log.h"
#include "tests/src/filters/filter_chains.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

using filter_chains::B;

// A chain whose first operand gets border (ew, eh): a copy into buffer 0
// followed by horizontal convolutions summing to ew and vertical ones to eh.
void border_chain(image_kernel_t* k, float* in, float* out, int ew, int eh) {
  // The variable buf names the buffer that holds the latest result. Each convolution reads B(buf)
  // and writes B(buf + 1), so the chain stays linear and no buffer is overwritten while a later
  // step still needs it.
  image_kernel_append(k, OPERAND_COPY, B(0), in);
  int buf = 0;
  // The border is cut into orders of at most 5, the largest order the tests run with success. A
  // border of 7 becomes one convolution of order 5 and one of order 2, and a border of 0 adds
  // none.
  for (int left = ew; left > 0; left -= 5) {
    image_kernel_append(k, OPERAND_CONV_H, B(buf + 1), B(buf), left < 5 ? left : 5, 1.0, 0);
    buf++;
  }
  for (int left = eh; left > 0; left -= 5) {
    image_kernel_append(k, OPERAND_CONV_V, B(buf + 1), B(buf), left < 5 ? left : 5, 1.0, 0);
    buf++;
  }
  // The chain has to end in an image. Borders are worked out backwards from the images written,
  // and a chain that ends in a buffer is planned with borders of 0.
  image_kernel_append(k, OPERAND_COPY, out, B(buf));
}

TEST(ImageKernel, TileGeometry) {
  // The first four numbers are the input: image size and border. The others are expected: for each
  // axis the number of tiles, the size of a full tile and the size of the last one.
  struct Case {
    int w, h, ew, eh;
    int w_nb, tile_w, w_last, h_nb, tile_h, h_last;
  };
  // On each axis (count - 1) * size + last gives back the image size: 111 * 114 + 3 = 12657. The
  // rows fit a limit of 128 pixels for a core plus its border on both sides, so a border of 7
  // leaves cores of at most 114.
  const Case cases[] = {
      {128, 128, 0, 0, 1, 128, 128, 1, 128, 128},
      {129, 7, 0, 0, 2, 65, 64, 1, 7, 7},
      {300, 200, 2, 5, 3, 100, 100, 2, 100, 100},
      {12657, 20, 7, 7, 112, 114, 3, 1, 20, 20},  // a last tile 3 pixels wide
      {1, 1, 7, 7, 1, 1, 1, 1, 1, 1},
      {20, 15007, 0, 2, 1, 20, 20, 122, 124, 3},
  };
  for (const Case& c : cases) {
    image_t* in = image_new(c.w, c.h);
    image_t* out = image_new(c.w, c.h);
    // Only the geometry is checked, but the run still reads the pixels, so they need defined
    // values.
    std::memset(in->data, 0, image_block_bytes(c.w, c.h));
    // The kernel takes one stride for its images, which is why out is created with the same size
    // as in.
    image_kernel_t* k = image_kernel_new(c.w, in->stride, c.h);
    border_chain(k, in->data, out->data, c.ew, c.eh);
    image_kernel_run(k);
    EXPECT_EQ(k->tile_max_extra_width, c.ew);
    EXPECT_EQ(k->tile_max_extra_height, c.eh);
    EXPECT_EQ(k->tile_w_nb, c.w_nb) << c.w;
    EXPECT_EQ(k->tile_width, c.tile_w) << c.w;
    EXPECT_EQ(k->tile_w_last, c.w_last) << c.w;
    EXPECT_EQ(k->tile_h_nb, c.h_nb) << c.h;
    EXPECT_EQ(k->tile_height, c.tile_h) << c.h;
    EXPECT_EQ(k->tile_h_last, c.h_last) << c.h;
    image_kernel_delete(k);
    image_delete(in);
    image_delete(out);
  }
}

TEST(ImageKernel, AreasFollowBordersAndEdges) {
  // W = 300, H = 200 with borders (2, 5): the copy into buffer 0 has border
  // (2, 5), the last operand (0, 0).
  image_t* in = image_new(300, 200);
  image_t* out = image_new(300, 200);
  image_kernel_t* k = image_kernel_new(300, in->stride, 200);
  border_chain(k, in->data, out->data, 2, 5);
  // The run comes first because tile_get_info below relies on the borders and the tile geometry
  // that it sets up.
  image_kernel_run(k);
  // The chain is copy, horizontal 2, vertical 5, copy, so this is index 3, the copy into out.
  const int last = k->operand_list->size - 1;
  // One destination and one source slot are enough, as each operand of this chain has one of both.
  tile_t* tile = tile_new(1, 1);
  // The middle tile of the first row: 104 columns with the border, 100
  // without; the area starts 2 columns left of the core.
  tile->is_top = 1, tile->is_left = 0, tile->is_right = 0, tile->is_bottom = 0;
  // The arguments after the kernel are the operand index, the tile column and the tile row. The
  // edge flags are not derived from them here: the test sets them by hand before the call and must
  // keep them in step.
  tile_get_info(tile, k, 0, 1, 0);
  EXPECT_EQ(tile->width, 104);
  // There is no row above the image, so only the lower border is added: 100 + 5. The width gets
  // both sides: 100 + 2 + 2.
  EXPECT_EQ(tile->height, 105);
  EXPECT_EQ(tile->src[0], in->data + 100 - 2);
  tile_get_info(tile, k, last, 1, 0);
  EXPECT_EQ(tile->width, 100);
  EXPECT_EQ(tile->dest[0], out->data + 100);
  // A middle... here the last tile row: starts 5 rows above its core.
  tile->is_top = 0, tile->is_bottom = 1;
  // Row 1 is the last one, so the 5 extra rows lie above the core and the area starts at row 95.
  // The column is still 1, which gives the offset 98.
  tile_get_info(tile, k, 0, 1, 1);
  EXPECT_EQ(tile->height, 105);
  EXPECT_EQ(tile->src[0], in->data + (100 - 5) * in->stride + 98);
  // The first tile never reaches left of column 0 or above row 0.
  tile->is_top = 1, tile->is_left = 1, tile->is_bottom = 0;
  tile_get_info(tile, k, 0, 0, 0);
  EXPECT_EQ(tile->src[0], in->data);
  // Only the right border is added: 100 + 2.
  EXPECT_EQ(tile->width, 102);
  // Buffer views share the image view's 16-byte phase.
  tile->is_left = 0;
  // Operand 1 is the horizontal convolution that reads buffer 0. Its own border is (0, 5), because
  // the 2 columns it reaches sideways are charged to the copy before it. Its area therefore starts
  // at the core's left column, tx * 100, with no 2 taken off.
  for (int tx = 1; tx < 3; tx++) {
    tile_get_info(tile, k, 1, tx, 0);
    EXPECT_EQ((reinterpret_cast<uintptr_t>(tile->src[0]) & 15),
              (reinterpret_cast<uintptr_t>(in->data + tx * 100) & 15));
  }
  tile_delete(tile);
  image_kernel_delete(k);
  image_delete(in);
  image_delete(out);
}

TEST(ImageKernel, UnsupportedOrderAndHugeBorderComputeNothing) {
  image_t* in = image_new(40, 30);
  image_t* out = image_new(40, 30);
  // The value -7 marks untouched output: smoothing an image of ones cannot produce it. The fill
  // and the checks cover the row padding too, so a stray write beyond column 40 would also show.
  for (int i = 0; i < in->stride * 30; i++) in->data[i] = 1.0f, out->data[i] = -7.0f;
  image_kernel_t* k = image_kernel_new(40, in->stride, 30);
  // Order 6 is one above the largest order that the other tests run. The run is expected to return
  // normally and leave out as it was.
  image_kernel_append(k, OPERAND_CONV_V, out->data, in->data, 6, 1.0, 0);
  image_kernel_run(k);
  for (int i = 0; i < out->stride * 30; i++) ASSERT_EQ(out->data[i], -7.0f);
  image_kernel_delete(k);
  // Borders of 64 leave no room in a buffer.
  k = image_kernel_new(40, in->stride, 30);
  border_chain(k, in->data, out->data, 64, 0);
  image_kernel_run(k);
  for (int i = 0; i < out->stride * 30; i++) ASSERT_EQ(out->data[i], -7.0f);
  image_kernel_delete(k);
  image_delete(in);
  image_delete(out);
}

TEST(ImageKernelDeathTest, UnknownKindAtRunTimeEndsTheProcess) {
  // The death test matches its pattern against the standard error of the child process, so the log
  // has to be opened on the standard streams first.
  quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  image_t* in = image_new(8, 8);
  image_t* out = image_new(8, 8);
  image_kernel_t* k = image_kernel_new(8, in->stride, 8);
  image_kernel_append(k, OPERAND_COPY, out->data, in->data);
  // The kind is changed after a valid append, because appending an unknown kind already ends the
  // process. Only this way does the bad kind reach the run.
  k->operand_list->operands[0]->type = static_cast<operand_type_t>(12);
  EXPECT_EXIT(image_kernel_run(k), testing::ExitedWithCode(255),
              "image_kernel_run.*Operand not supported !");
  // The run above took place in a child process, so here the operand still holds 12. It gets back
  // the kind it was built with before the kernel is deleted.
  k->operand_list->operands[0]->type = OPERAND_COPY;
  image_kernel_delete(k);
  image_delete(in);
  image_delete(out);
}

// A long chain of convolutions (border 55 for its first operand, which reads
// 60 beyond its core: cores of 8 pixels, every tile near an edge) equals the
// same convolutions run one image at a time.
TEST(ImageKernel, LargeBordersEqualOneConvolutionAtATime) {
  for (int vertical = 0; vertical < 2; vertical++) {
    // The image is 300 long in the direction of the convolution, so that it splits into many
    // tiles, and only 9 across.
    const int w = vertical ? 9 : 300, h = vertical ? 300 : 9;
    const operand_type_t kind = vertical ? OPERAND_CONV_V : OPERAND_CONV_H;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    image_t* in = image_new(w, h);
    for (int i = 0; i < in->stride * h; i++) in->data[i] = value(rng);
    image_t* chained = image_new(w, h);
    image_kernel_t* k = image_kernel_new(w, in->stride, h);
    // Of the 12 convolutions of order 5, 11 come after the first one, so its border is 11 * 5 =
    // 55.
    const int steps = 12;
    for (int i = 0; i < steps; i++) {
      // Two buffers take turns: step i reads what step i - 1 wrote and writes the other one. Step
      // 0 reads the image, and step 11 reads buffer 0 and writes the result image.
      float* src = i == 0 ? in->data : B((i - 1) % 2);
      float* dest = i == steps - 1 ? chained->data : B(i % 2);
      image_kernel_append(k, kind, dest, src, 5, 1.0 + 0.1 * i, i % 3);
    }
    image_kernel_run(k);
    EXPECT_EQ(vertical ? k->tile_max_extra_height : k->tile_max_extra_width, 55);
    image_kernel_delete(k);
    // Work on a copy, since the swapping below makes both images targets in turn and would
    // overwrite the input.
    image_t* a = image_cpy(in);
    image_t* b = image_new(w, h);
    for (int i = 0; i < steps; i++) {
      image_kernel_t* one = image_kernel_new(w, a->stride, h);
      image_kernel_append(one, kind, b->data, a->data, 5, 1.0 + 0.1 * i, i % 3);
      image_kernel_run(one);
      image_kernel_delete(one);
      // After the swap a holds the newest result, so it is the input of the next step and, after
      // the loop, the final image.
      std::swap(a, b);
    }
    // The comparison is exact: cutting the image into tiles must not change a single bit of the
    // value a pixel gets.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        ASSERT_EQ(chained->data[y * in->stride + x], a->data[y * in->stride + x])
            << (vertical ? "V" : "H") << " (" << x << ", " << y << ")";
    image_delete(a);
    image_delete(b);
    image_delete(in);
    image_delete(chained);
  }
}

// ---- Tiling invariance against the numpy reference -----------------------

struct Size {
  int w, h;
};
// The sizes include images smaller than the borders of the chains, such as 1x1 and 7x3, and long
// thin ones in both directions. The width 12657 is the one that leaves a last tile of 3 pixels at
// border 7 in TileGeometry. The position in this list is the image number used in file names and
// in images_.
const Size kSizes[] = {{1, 1}, {7, 3}, {21, 37}, {129, 131}, {300, 2}, {3, 200}, {12657, 20}, {17, 12657}, {14044, 3}, {16513, 3}};

image_t* random_image(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grey(0, 255);
  image_t* img = image_new(w, h);
  // The grey levels are whole numbers, which a float holds exactly. Only the w pixels of each row
  // are set, not the padding up to the stride.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img->data[y * img->stride + x] = static_cast<float>(grey(rng));
  return img;
}

std::vector<float> read_floats(const std::string& path) {
  // A file that cannot be opened gives an empty vector and no error here. The size check in
  // expect_matches then reports it.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops trailing bytes that do not fill a float: 10 bytes give 2 values.
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// The images and their references are made once for the whole suite, since running the script for
// every test would be slow. The tests share them through the static members and must use the
// images as input only.
class ChainReference : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new vimo4_test::ScratchDir();
    // This points into scratch_, so it is valid only as long as that object lives.
    dir_ = &scratch_->path();
    ASSERT_FALSE(dir_->empty());
    std::ofstream manifest(*dir_ + "/manifest");
    for (size_t i = 0; i < std::size(kSizes); i++) {
      const Size s = kSizes[i];
      image_t* img = random_image(s.w, s.h, 11 + static_cast<unsigned>(i));
      const std::string name = "img" + std::to_string(i);
      std::ofstream out(*dir_ + "/" + name + ".f32", std::ios::binary);
      // Rows are written one at a time to leave out the padding, so the script gets exactly w * h
      // floats.
      for (int y = 0; y < s.h; y++)
        out.write(reinterpret_cast<const char*>(img->data + y * img->stride),
                  static_cast<std::streamsize>(sizeof(float)) * s.w);
      manifest << name << " " << s.w << " " << s.h << "\n";
      images_.push_back(img);
    }
    // The manifest is still in scope when the script starts, so it must be closed by hand or its
    // last lines could remain in the stream's buffer. The image files are closed at the end of
    // each loop pass.
    manifest.close();
    // Starting at -1 makes the check below fail if the status is not filled in.
    int status = -1;
    vimo4_test::run_command(vimo4_test::oracle("filter_chains.py ") + *dir_, &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() {
    for (image_t* img : images_) image_delete(img);
    images_.clear();
    delete scratch_;
    scratch_ = nullptr;
    dir_ = nullptr;
  }

  // The reference output `key` of image i, one row per image row.
  static std::vector<float> reference(size_t i, const char* key) {
    return read_floats(*dir_ + "/img" + std::to_string(i) + "." + key + ".f32");
  }

  // Compares out with the reference: exactly, or within 2 ulp of the scale.
  static void expect_matches(const image_t* out, size_t i, const char* key,
                             const char* scale_key, const char* what) {
    const auto ref = reference(i, key);
    // Without a scale key the vector stays empty and only exact equality passes.
    const auto scale = scale_key ? reference(i, scale_key) : std::vector<float>();
    const int w = out->width, h = out->height;
    // The size must match before indexing. This also catches a missing reference file, which reads
    // as empty.
    ASSERT_EQ(ref.size(), static_cast<size_t>(w) * h);
    int bad = 0;
    for (int y = 0; y < h && bad < 5; y++) {
      for (int x = 0; x < w && bad < 5; x++) {
        // The output is indexed by its stride, the reference by its width, because its rows have
        // no padding.
        const float got = out->data[y * out->stride + x], want = ref[y * w + x];
        bool ok = got == want;
        if (!ok && scale_key) {
          const float s = scale[y * w + x];
          // The spacing of floats is taken at the scale value, not at the result, so a result near
          // zero can be allowed more than its own tiny spacing. At a scale of 1000 the spacing is
          // about 0.00006, so about 0.00012 is accepted. A NaN fails both comparisons and counts
          // as bad.
          ok = std::fabs(got - want) <= 2.0f * (std::nextafter(s, INFINITY) - s);
        }
        if (!ok) {
          ADD_FAILURE() << what << " " << key << " " << w << "x" << h << " at (" << x << ", "
                        << y << "): " << got << " vs " << want;
          bad++;
        }
      }
    }
  }

  static vimo4_test::ScratchDir* scratch_;
  static const std::string* dir_;
  // Owned by the suite. Entry i belongs to kSizes[i] and to the files that start with "img" and i.
  static std::vector<image_t*> images_;
};
vimo4_test::ScratchDir* ChainReference::scratch_ = nullptr;
const std::string* ChainReference::dir_ = nullptr;
std::vector<image_t*> ChainReference::images_;

struct Members {
  const char* name;
  const kernel_members_t* members;
};
// On a processor without AVX2 the last entry runs the vector members again, so a failure labelled
// "avx2" can come from them there.
const Members kMembers[] = {{"default", &kernel_members_default},
                            {"scalar", &kernel_members_scalar},
                            {"vector", &kernel_members_vector},
                            {"avx2", __builtin_cpu_supports("avx2") ? &kernel_members_avx2
                                                                    : &kernel_members_vector}};

TEST_F(ChainReference, PyramidSmoothingIsExact) {
  for (const Members& m : kMembers) {
    for (size_t i = 0; i < images_.size(); i++) {
      image_t* img = images_[i];
      image_t* out = image_new(img->width, img->height);
      image_kernel_t* k = image_kernel_new(img->width, img->stride, img->height);
      filter_chains::smooth(k, img->data, out->data);
      // The same chain runs once with each set of members, and all of them must reproduce one
      // reference bit for bit.
      image_kernel_run_members(k, m.members);
      expect_matches(out, i, "level0", nullptr, m.name);
      image_kernel_delete(k);
      image_delete(out);
    }
  }
}

TEST_F(ChainReference, HarrisResponse) {
  for (const Members& m : kMembers) {
    for (size_t i = 0; i < images_.size(); i++) {
      image_t* img = images_[i];
      image_t* out = image_new(img->width, img->height);
      image_kernel_t* k = image_kernel_new(img->width, img->stride, img->height);
      filter_chains::harris(k, img->data, out->data);
      image_kernel_run_members(k, m.members);
      expect_matches(out, i, "harris", "harris_scale", m.name);
      image_kernel_delete(k);
      image_delete(out);
    }
  }
}

TEST_F(ChainReference, HessianTraceAndDeterminant) {
  for (const Members& m : kMembers) {
    for (size_t i = 0; i < images_.size(); i++) {
      image_t* img = images_[i];
      image_t* trace = image_new(img->width, img->height);
      image_t* det = image_new(img->width, img->height);
      image_kernel_t* k = image_kernel_new(img->width, img->stride, img->height);
      filter_chains::hessian(k, img->data, trace->data, det->data);
      image_kernel_run_members(k, m.members);
      // The two outputs of the chain are held to different standards: the trace must be exact,
      // while the determinant may differ by the tolerance.
      expect_matches(trace, i, "trace", nullptr, m.name);
      expect_matches(det, i, "det", "det_scale", m.name);
      image_kernel_delete(k);
      image_delete(trace);
      image_delete(det);
    }
  }
}

TEST_F(ChainReference, HarrisLaplaceScaleAndSpace) {
  for (const Members& m : kMembers) {
    for (size_t i = 0; i < images_.size(); i++) {
      image_t* img = images_[i];
      image_t* scale = image_new(img->width, img->height);
      image_t* space = image_new(img->width, img->height);
      image_kernel_t* k = image_kernel_new(img->width, img->stride, img->height);
      filter_chains::harris_laplace(k, img->data, scale->data, space->data);
      image_kernel_run_members(k, m.members);
      expect_matches(scale, i, "hl_scale", nullptr, m.name);
      expect_matches(space, i, "hl_space", "hl_space_scale", m.name);
      image_kernel_delete(k);
      image_delete(scale);
      image_delete(space);
    }
  }
}

TEST_F(ChainReference, RunningTwiceGivesTheSameResult) {
  // Image 3 is 129x131, just over 128 on both axes, so it needs more than one tile each way.
  image_t* img = images_[3];
  image_t* out = image_new(img->width, img->height);
  image_kernel_t* k = image_kernel_new(img->width, img->stride, img->height);
  filter_chains::harris(k, img->data, out->data);
  image_kernel_run(k);
  // The second run meets a kernel that already carries borders and geometry. It must not add to
  // them, and its output replaces the first, so only the second result is compared.
  image_kernel_run(k);
  expect_matches(out, 3, "harris", "harris_scale", "twice");
  image_kernel_delete(k);
  image_delete(out);
}

}  // namespace
