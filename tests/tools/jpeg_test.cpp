#include "tools/jpeg.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/images_test_util.h"

namespace {

using vimo4::JpegCheck;
using vimo4_test::read_file;
using vimo4_test::run_command;
using vimo4_test::ScratchDir;

struct ImageDeleter {
  void operator()(image_t* image) const { image_delete(image); }
};
using ImagePtr = std::unique_ptr<image_t, ImageDeleter>;

ImagePtr decode(std::vector<unsigned char>& bytes) {
  return ImagePtr(vimo4::jpeg_read(static_cast<int>(bytes.size()), bytes.data()));
}

// Largest difference between an image and grey bytes of the same size.
int max_difference(const image_t* image, const std::vector<unsigned char>& grey) {
  int worst = 0;
  for (int y = 0; y < image->height; y++)
    for (int x = 0; x < image->width; x++) {
      int d = std::abs(static_cast<int>(image->data[y * image->stride + x]) - grey[y * image->width + x]);
      if (d > worst) worst = d;
    }
  return worst;
}

// The stream without its APP1 (EXIF) segments.
std::vector<unsigned char> without_app1(const std::vector<unsigned char>& jpeg) {
  std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
  size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA) {
    size_t length = static_cast<size_t>((jpeg[pos + 2] << 8) | jpeg[pos + 3]);
    if (jpeg[pos + 1] != 0xE1) out.insert(out.end(), jpeg.begin() + static_cast<long>(pos),
                                          jpeg.begin() + static_cast<long>(pos + 2 + length));
    pos += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<long>(pos), jpeg.end());
  return out;
}

// Offset of the frame header's height field (after FF Cn, length, precision).
size_t frame_size_offset(const std::vector<unsigned char>& jpeg) {
  for (size_t i = 2; i + 9 < jpeg.size(); i++)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i + 5;
  return 0;
}

std::vector<unsigned char> with_frame_size(std::vector<unsigned char> jpeg, int width, int height) {
  size_t at = frame_size_offset(jpeg);
  jpeg[at] = static_cast<unsigned char>(height >> 8);
  jpeg[at + 1] = static_cast<unsigned char>(height);
  jpeg[at + 2] = static_cast<unsigned char>(width >> 8);
  jpeg[at + 3] = static_cast<unsigned char>(width);
  return jpeg;
}

TEST(JpegGrey, WeightsMatchNumpy) {
  int status = 0;
  std::istringstream lines(run_command(vimo4_test::oracle("upload_grey.py"), &status));
  ASSERT_EQ(status, 0);
  int r, g, b, expected, seen = 0;
  while (lines >> r >> g >> b >> expected) {
    EXPECT_EQ(vimo4::rgb_to_grey(r, g, b), static_cast<float>(expected)) << r << " " << g << " " << b;
    seen++;
  }
  ASSERT_GT(seen, 0) << "the oracle printed nothing";
  // Worked by hand: 100 * 0.3f is a little above 30, so 30 + 88.5 + 22 gives
  // 140; 9 * 0.11 = 0.99 truncates to 0, 10 * 0.11 = 1.1 to 1.
  const int hand[][4] = {{255, 255, 255, 255}, {100, 150, 200, 140}, {200, 100, 50, 124},
                         {0, 0, 9, 0},         {0, 0, 10, 1}};
  for (const auto& h : hand) EXPECT_EQ(vimo4::rgb_to_grey(h[0], h[1], h[2]), static_cast<float>(h[3]));
}

// JPEG fixtures built once by the oracle script with ImageMagick.
class JpegFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    int status = 0;
    manifest_ = new std::string(
        run_command(vimo4_test::oracle("upload_fixtures.py") + " " + dir_->path(), &status));
    ASSERT_EQ(status, 0) << "fixture script failed";
  }
  static void TearDownTestSuite() {
    delete manifest_;
    delete dir_;
  }
  static std::vector<unsigned char> bytes(const std::string& name) { return read_file(dir_->file(name)); }

  static ScratchDir* dir_;
  static std::string* manifest_;
};
ScratchDir* JpegFixtures::dir_ = nullptr;
std::string* JpegFixtures::manifest_ = nullptr;

// Every EXIF orientation, in both byte orders, comes out as ImageMagick's
// upright decoding of the same file; so do a JPEG without EXIF data and a
// progressive one. Colour blocks check the channel weights. Bytes after the
// end marker change nothing.
TEST_F(JpegFixtures, DecodesUprightLikeImageMagick) {
  std::istringstream lines(*manifest_);
  std::string name;
  int width, height, seen = 0;
  while (lines >> name >> width >> height) {
    SCOPED_TRACE(name);
    std::vector<unsigned char> jpeg = bytes(name + ".jpg");
    std::vector<unsigned char> expected = bytes(name + ".gray");
    ASSERT_EQ(expected.size(), static_cast<size_t>(width * height));
    // The orientations 5 to 8 store the picture on its side.
    const bool on_side = name.compare(0, 6, "orient") == 0 && name[6] >= '5';
    size_t at = frame_size_offset(jpeg);
    EXPECT_EQ((jpeg[at] << 8) | jpeg[at + 1], on_side ? width : height);
    EXPECT_EQ((jpeg[at + 2] << 8) | jpeg[at + 3], on_side ? height : width);
    std::vector<unsigned char> with_tail = jpeg;
    with_tail.insert(with_tail.end(), {0x00, 0xFF, 0xD8, 0x12, 0xFF});
    for (std::vector<unsigned char>* data : {&jpeg, &with_tail}) {
      ImagePtr image = decode(*data);
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(image->width, width);
      ASSERT_EQ(image->height, height);
      EXPECT_EQ(image->stride, (width + 3) & ~3);
      // Flat grey blocks decode exactly; colour may differ by the two
      // decoders' rounding of the colour conversion.
      EXPECT_LE(max_difference(image.get(), expected), name == "colour" ? 3 : 1);
      for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
          float v = image->data[y * image->stride + x];
          ASSERT_EQ(v, std::floor(v));
        }
    }
    seen++;
  }
  EXPECT_GT(seen, 0);
}

TEST_F(JpegFixtures, RefusesWhatIsNotAWholeJpeg) {
  std::vector<unsigned char> jpeg = bytes("plain.jpg");
  std::vector<unsigned char> progressive = bytes("progressive.jpg");
  std::vector<unsigned char> two_starts = jpeg;
  two_starts.insert(two_starts.begin() + 2, {0xFF, 0xD8});
  std::vector<unsigned char> no_scan = {0xFF, 0xD8, 0xFF, 0xD9};
  struct Case {
    const char* what;
    std::vector<unsigned char> data;
    JpegCheck status;
  };
  const size_t n = jpeg.size();
  std::vector<Case> cases = {
      {"png", bytes("picture.png"), JpegCheck::not_jpeg},
      {"tiff", bytes("picture.tif"), JpegCheck::not_jpeg},
      {"start marker only", {0xFF, 0xD8}, JpegCheck::truncated},
      {"cut in a marker length", {jpeg.begin(), jpeg.begin() + 5}, JpegCheck::truncated},
      {"cut in the headers", {jpeg.begin(), jpeg.begin() + n / 4}, JpegCheck::truncated},
      {"cut in the scan", {jpeg.begin(), jpeg.end() - 40}, JpegCheck::truncated},
      {"cut before the end marker", {jpeg.begin(), jpeg.end() - 2}, JpegCheck::truncated},
      {"cut in the end marker", {jpeg.begin(), jpeg.end() - 1}, JpegCheck::truncated},
      {"progressive cut between scans",
       {progressive.begin(), progressive.begin() + progressive.size() * 2 / 3},
       JpegCheck::truncated},
      {"two start markers", two_starts, JpegCheck::damaged},
      {"no frame, no scan", no_scan, JpegCheck::damaged},
      {"zero-width frame", with_frame_size(jpeg, 0, 24), JpegCheck::damaged},
      {"frame above the pixel limit", with_frame_size(jpeg, 8001, 5000), JpegCheck::too_many_pixels},
      {"largest frame", with_frame_size(jpeg, 65535, 65535), JpegCheck::too_many_pixels},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vimo4::jpeg_check(static_cast<int>(c.data.size()), c.data.data()), c.status);
    EXPECT_EQ(decode(c.data), nullptr);
  }
  // Past 4 million pixels, a frame must come with at least a byte of data
  // for every 1000 pixels (padding after the end marker counts: the body's
  // size is what is weighed).
  const struct {
    int width, height;
    size_t size;
    JpegCheck status;
  } sparse[] = {
      {8000, 5000, 40000, JpegCheck::ok},  // the pixel limit, 1000 per byte
      {8000, 5000, 39999, JpegCheck::too_sparse},
      {2000, 2000, 3000, JpegCheck::ok},  // 4 million pixels: not weighed
      {2000, 2001, 4002, JpegCheck::ok},
      {2000, 2001, 4001, JpegCheck::too_sparse},
  };
  for (const auto& c : sparse) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " in " + std::to_string(c.size));
    std::vector<unsigned char> data = with_frame_size(jpeg, c.width, c.height);
    ASSERT_LE(data.size(), c.size);
    data.resize(c.size, 0);
    EXPECT_EQ(vimo4::jpeg_check(static_cast<int>(data.size()), data.data()), c.status);
  }
  // Empty bodies, and one byte too many, before any decoding.
  EXPECT_EQ(vimo4::jpeg_read(0, jpeg.data()), nullptr);
  EXPECT_EQ(vimo4::jpeg_check(0, jpeg.data()), JpegCheck::empty);
  EXPECT_EQ(vimo4::jpeg_check(-5, jpeg.data()), JpegCheck::empty);
  EXPECT_EQ(vimo4::jpeg_read(10, nullptr), nullptr);
  std::vector<unsigned char> huge(static_cast<size_t>(vimo4::kMaxImageBytes) + 1, 0);
  std::copy(jpeg.begin(), jpeg.end(), huge.begin());
  EXPECT_EQ(vimo4::jpeg_check(static_cast<int>(huge.size()), huge.data()), JpegCheck::too_large);
  EXPECT_EQ(vimo4::jpeg_read(static_cast<int>(huge.size()), huge.data()), nullptr);
  EXPECT_STREQ(vimo4::jpeg_check_message(JpegCheck::too_many_pixels),
               "JPEG image larger than 40 million pixels refused");
  EXPECT_STREQ(vimo4::jpeg_check_message(JpegCheck::too_sparse),
               "JPEG image of more than 4 million pixels and more than 1000 pixels per byte of data refused");
}

// Streams built byte by byte (tests/oracles/hostile_jpegs.py) that would
// cost a decoder far more than their size: refused, each with its reason,
// and quickly. A stream of the scan limit still decodes.
TEST(JpegHostile, CostlyStreamsAreRefused) {
  ScratchDir dir;
  int status = 0;
  run_command(vimo4_test::oracle("hostile_jpegs.py") + " " + dir.path(), &status);
  ASSERT_EQ(status, 0) << "fixture script failed";
  auto load = [&dir](const char* name) { return read_file(dir.file(std::string(name) + ".jpg")); };
  struct Case {
    const char* name;
    JpegCheck check;  // of the marker walk
    JpegCheck read;   // of the whole decoding
  };
  const Case cases[] = {
      {"baseline_ok", JpegCheck::ok, JpegCheck::ok},
      {"scans_100", JpegCheck::ok, JpegCheck::ok},
      {"scans_101", JpegCheck::too_many_scans, JpegCheck::too_many_scans},
      {"scans_300", JpegCheck::too_many_scans, JpegCheck::too_many_scans},
      // Millions of pixels declared in a few hundred bytes: refused by the
      // walk, before any decoding (the arithmetic-coded one took 8 s).
      {"tiny_huge", JpegCheck::too_sparse, JpegCheck::too_sparse},
      {"arith_huge", JpegCheck::too_sparse, JpegCheck::too_sparse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> data = load(c.name);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(vimo4::jpeg_check(static_cast<int>(data.size()), data.data()), c.check);
    JpegCheck why = JpegCheck::empty;
    auto start = std::chrono::steady_clock::now();
    ImagePtr image(vimo4::jpeg_read(static_cast<int>(data.size()), data.data(), &why));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(why, c.read);
    EXPECT_EQ(image != nullptr, c.read == JpegCheck::ok);
    if (image != nullptr) {
      ASSERT_EQ(image->width, 64);
      ASSERT_EQ(image->height, 64);
      // Every DC difference is 0: the level shift alone, 128 in every channel.
      for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) ASSERT_EQ(image->data[y * image->stride + x], vimo4::rgb_to_grey(128, 128, 128));
    }
    // Generous: decoding what the frame claims took seconds.
    EXPECT_LT(seconds, 2.0);
  }
}

// Data cut inside the entropy-coded segment, with the end marker put back so
// that the marker walk passes: the decoder would make up the rest.
TEST_F(JpegFixtures, DataEndingBeforeTheImageIsRefused) {
  for (const char* name : {"plain", "progressive"}) {
    SCOPED_TRACE(name);
    std::vector<unsigned char> jpeg = bytes(std::string(name) + ".jpg");
    // Two bytes into the first scan's data.
    size_t sos = 0;
    for (size_t i = 2; i + 3 < jpeg.size() && sos == 0; i++)
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos = i;
    ASSERT_GT(sos, 0u);
    size_t data = sos + 2 + ((jpeg[sos + 2] << 8) | jpeg[sos + 3]);
    ASSERT_LT(data + 8, jpeg.size());
    std::vector<unsigned char> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(data + 2));
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    ASSERT_EQ(vimo4::jpeg_check(static_cast<int>(cut.size()), cut.data()), JpegCheck::ok);
    JpegCheck why = JpegCheck::ok;
    EXPECT_EQ(vimo4::jpeg_read(static_cast<int>(cut.size()), cut.data(), &why), nullptr);
    EXPECT_EQ(why, JpegCheck::damaged);
  }
}

// The decoder gives, pixel for pixel, what the graphics library's JPEG
// reader gives (RGB, or CMYK made RGB, then the same grey weights), so that
// indexes built before keep matching.
TEST_F(JpegFixtures, DecodesLikeTheGraphicsLibrary) {
  std::vector<std::string> names;
  std::istringstream lines(*manifest_);
  std::string name;
  int width, height;
  while (lines >> name >> width >> height) names.push_back(name + ".jpg");
  int status = 0;
  // A CMYK stream (the encoder marks it with the Adobe segment: inverted).
  run_command("convert " + dir_->file("colour.jpg") + " -colorspace CMYK " + dir_->file("cmyk.jpg"), &status);
  ASSERT_EQ(status, 0);
  names.push_back("cmyk.jpg");
  ASSERT_GT(names.size(), 3u);
  for (const std::string& file : names) {
    SCOPED_TRACE(file);
    std::vector<unsigned char> jpeg = read_file(dir_->file(file));
    ASSERT_FALSE(jpeg.empty());
    // Without an EXIF orientation the decoder's image is the decoded one.
    std::vector<unsigned char> plain = without_app1(jpeg);
    ImagePtr ours = decode(plain);
    ASSERT_NE(ours, nullptr);
    gdImagePtr theirs = gdImageCreateFromJpegPtr(static_cast<int>(plain.size()), plain.data());
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(gdImageSX(theirs), ours->width);
    ASSERT_EQ(gdImageSY(theirs), ours->height);
    int differing = 0;
    for (int y = 0; y < ours->height; y++)
      for (int x = 0; x < ours->width; x++) {
        int p = gdImageTrueColorPixel(theirs, x, y);
        float grey = vimo4::rgb_to_grey((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        if (ours->data[y * ours->stride + x] != grey) differing++;
      }
    gdImageDestroy(theirs);
    EXPECT_EQ(differing, 0);
  }
}

// The engine's kernels decode at the same time: no call may see another's
// state.
TEST_F(JpegFixtures, DecodesFromManyThreadsAtOnce) {
  const char* names[] = {"orient6_le", "orient7_be", "colour", "progressive"};
  std::vector<std::vector<unsigned char>> files, expected;
  for (const char* name : names) {
    files.push_back(bytes(std::string(name) + ".jpg"));
    expected.push_back(bytes(std::string(name) + ".gray"));
  }
  std::vector<int> worst(8, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      std::vector<unsigned char> data = files[t % 4];
      int w = 0;
      for (int round = 0; round < 20; round++) {
        ImagePtr image = decode(data);
        if (image == nullptr) return;
        w = std::max(w, max_difference(image.get(), expected[t % 4]));
      }
      worst[t] = w;
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; t++) {
    EXPECT_GE(worst[t], 0) << names[t % 4];
    EXPECT_LE(worst[t], 3) << names[t % 4];
  }
}

// Encodes, then has ImageMagick decode the stream.
struct EncodeCase {
  const char* what;
  int width, height;
  float (*pixel)(int x, int y);
  int tolerance;
};

float gradient(int x, int y) { return static_cast<float>(x * 3 + y); }
float noise(int x, int y) { return static_cast<float>((x * 7919 + y * 104729 + x * y * 31) % 256); }
float above_range(int, int) { return 300.0f; }  // low eight bits: 44
float negative(int, int) { return -1.0f; }      // low eight bits: 255
float not_a_number(int, int) { return std::numeric_limits<float>::quiet_NaN(); }

unsigned char expected_byte(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<unsigned char>(static_cast<int>(v) & 0xFF);
}

TEST(JpegEncode, ImageMagickDecodesWhatIsWritten) {
  const EncodeCase cases[] = {
      {"gradient", 64, 48, gradient, 4},
      {"one pixel", 1, 1, gradient, 1},
      {"odd size", 7, 3, gradient, 4},
      {"noise outgrows the first buffer", 256, 256, noise, 255},
      {"above 255", 9, 9, above_range, 1},
      {"negative", 9, 9, negative, 1},
      {"not a number", 9, 9, not_a_number, 1},
  };
  ScratchDir dir;
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    image_t* image = image_new(c.width, c.height);
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) image->data[y * image->stride + x] = c.pixel(x, y);
    int size = -1;
    unsigned char* data = nullptr;
    vimo4::image_save_jpg(image, &size, &data);
    ASSERT_NE(data, nullptr);
    ASSERT_GT(size, 0);
    vimo4_test::write_file(dir.file("out.jpg"), data, static_cast<size_t>(size));

    int status = 0;
    std::string info =
        run_command("identify -format '%w %h %[colorspace]' " + dir.file("out.jpg"), &status);
    EXPECT_EQ(info, std::to_string(c.width) + " " + std::to_string(c.height) + " Gray");
    std::string grey = run_command("convert " + dir.file("out.jpg") + " -depth 8 gray:-", &status);
    ASSERT_EQ(grey.size(), static_cast<size_t>(c.width * c.height));
    double total_error = 0;
    int worst = 0;
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) {
        int d = std::abs(static_cast<unsigned char>(grey[y * c.width + x]) - expected_byte(c.pixel(x, y)));
        total_error += d;
        if (d > worst) worst = d;
      }
    EXPECT_LE(worst, c.tolerance);
    EXPECT_LT(total_error / (c.width * c.height), 40.0);

    // The decoder reads the stream back at the same size.
    ImagePtr back(vimo4::jpeg_read(size, data));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, c.width);
    EXPECT_EQ(back->height, c.height);
    free(data);
    image_delete(image);
  }
}

TEST(JpegEncode, EmptyImageGivesNoStream) {
  image_t* image = image_new(0, 4);
  int size = -1;
  unsigned char* data = reinterpret_cast<unsigned char*>(&size);
  vimo4::image_save_jpg(image, &size, &data);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);
  image_delete(image);
}

TEST(JpegMirror, ReversesEveryRow) {
  image_t* image = image_new(3, 2);
  const float values[] = {1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 6; i++) image->data[(i / 3) * image->stride + i % 3] = values[i];
  ImagePtr mirrored(vimo4::image_mirror(image));
  const float expected[] = {3, 2, 1, 6, 5, 4};
  for (int i = 0; i < 6; i++) EXPECT_EQ(mirrored->data[(i / 3) * mirrored->stride + i % 3], expected[i]);
  image_delete(image);
}

}  // namespace
