/*
 * Checks the two TIFF readers and the TIFF writer on files made by an oracle script, on small
 * files built by hand and on files the writer has just saved. Both readers take a whole file in
 * memory and return an image_t, or null when they refuse it. The library reader is also run with
 * damaged input and from several threads, because its memory files come from one limited table.
 * The minimal reader prints what it parses on standard output, so its tests capture that stream
 * around the call.
 */
#include "tools/tiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/images_test_util.h"

namespace {

using vimo4_test::read_file;
using vimo4_test::run_command;
using vimo4_test::ScratchDir;

// unique_ptr does not call its deleter on null, so a refused file can be held in an ImagePtr like
// any other result.
struct ImageDeleter {
  void operator()(image_t* image) const { image_delete(image); }
};
using ImagePtr = std::unique_ptr<image_t, ImageDeleter>;

ImagePtr read_tiff(std::vector<unsigned char>& bytes) {
  return ImagePtr(vimo4::tiff_read(static_cast<int>(bytes.size()), bytes.data()));
}

ImagePtr read_minimal(std::vector<unsigned char>& bytes) {
  return ImagePtr(vimo4::tiff_read2(static_cast<int>(bytes.size()), bytes.data()));
}

// Rows are stride floats apart, which need not equal the width, whereas the expected arrays in
// these tests are packed at y * width + x.
float pixel(const image_t* image, int x, int y) { return image->data[y * image->stride + x]; }

// TIFF files written by ImageMagick (plain, LZW in strips, tiled, RGB
// deflate, palette) decode to the grey levels of ImageMagick's own decoding,
// the right way up.
TEST(TiffRead, MatchesImageMagickDecoding) {
  ScratchDir dir;
  int status = 0;
  std::istringstream lines(run_command(vimo4_test::oracle("upload_tiff.py") + " library " + dir.path(), &status));
  ASSERT_EQ(status, 0);
  std::string name;
  int width, height, seen = 0;
  while (lines >> name >> width >> height) {
    SCOPED_TRACE(name);
    std::vector<unsigned char> tiff = read_file(dir.file(name + ".tif"));
    std::vector<unsigned char> raw = read_file(dir.file(name + ".f32"));
    // The copy below takes raw.size() bytes into a vector of width * height floats, so a file of
    // another size has to stop the test first.
    ASSERT_EQ(raw.size(), static_cast<size_t>(width * height) * sizeof(float));
    std::vector<float> expected(static_cast<size_t>(width * height));
    memcpy(expected.data(), raw.data(), raw.size());
    ImagePtr image = read_tiff(tiff);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->width, width);
    ASSERT_EQ(image->height, height);
    // A palette's 16-bit entries are brought to 8 bits by a shift here and
    // by rounding in ImageMagick: a channel may differ by one.
    const float tolerance = name.find("palette") != std::string::npos ? 1.0f : 0.0f;
    // Every mismatch is counted, but only the first five are reported one by one, which keeps a
    // wholly wrong image from flooding the log.
    int wrong = 0;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        if (std::fabs(pixel(image.get(), x, y) - expected[y * width + x]) > tolerance && wrong++ < 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << pixel(image.get(), x, y)
                        << " expected " << expected[y * width + x];
    EXPECT_EQ(wrong, 0);
    seen++;
  }
  EXPECT_GT(seen, 0);
}

// A little-endian TIFF of one uncompressed grey strip, built by hand.
std::vector<unsigned char> small_tiff(uint32_t width, uint32_t height, size_t strip_bytes) {
  // The header gives the byte order "II", the number 42 and the directory offset 8, so the
  // directory follows the header directly.
  std::vector<unsigned char> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&out](uint32_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // Each row is tag, type and value, in ascending tag order as TIFF requires. Type 3 is a 16-bit
  // value and type 4 a 32-bit one. The strip offset, tag 273, is only known once the table's
  // length is, so it holds 0 here.
  const uint32_t entries[][3] = {{256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 1},
                                 {262, 3, 1},     {273, 4, 0},      {277, 3, 1}, {278, 4, height},
                                 {279, 4, static_cast<uint32_t>(strip_bytes)}};
  const uint32_t n = sizeof entries / sizeof entries[0];
  // Header, entry count, n entries of 12 bytes and the 4-byte offset of the next directory: with 9
  // entries the strip starts at 8 + 2 + 108 + 4 = 122.
  const uint32_t strip_at = 8 + 2 + 12 * n + 4;
  u16(n);
  for (const auto& e : entries) {
    u16(e[0]);
    u16(e[1]);
    u32(1);
    // A 16-bit value must sit in the first two bytes of the 4-byte field; writing it as a
    // little-endian 32-bit number puts it there.
    u32(e[0] == 273 ? strip_at : e[2]);
  }
  // A next-directory offset of zero ends the chain, so the file has a single image.
  u32(0);
  // Byte i is i * 7 modulo 256. In a 4 by 3 image, pixel (0, 2) is byte 8 and so has the value 56.
  for (size_t i = 0; i < strip_bytes; i++) out.push_back(static_cast<unsigned char>(i * 7));
  return out;
}

TEST(TiffRead, RefusesDamagedAndOversizedFiles) {
  std::vector<unsigned char> good = small_tiff(4, 3, 12);
  ImagePtr image = read_tiff(good);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(pixel(image.get(), 1, 0), 7.0f);   // grey byte 7 in all three channels
  EXPECT_EQ(pixel(image.get(), 0, 2), 56.0f);  // first byte of the last row

  struct Case {
    const char* what;
    std::vector<unsigned char> data;
  };
  // The second case points its directory at 0xFFF0 in a file of 11 bytes. The cut at 40 bytes
  // leaves 30 after the header and entry count, which is two and a half entries. 8001 x 5000 is
  // 40,005,000 pixels, just above the limit.
  std::vector<Case> cases = {
      {"signature only", {'I', 'I', 42, 0}},
      {"directory past the end", {'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0, 1, 2, 3}},
      {"cut in the directory", {good.begin(), good.begin() + 40}},
      {"above 40 million pixels", small_tiff(8001, 5000, 12)},
      {"not a TIFF", std::vector<unsigned char>(64, 0x5A)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_tiff(c.data), nullptr);
  }
  EXPECT_EQ(vimo4::tiff_read(0, good.data()), nullptr);
  EXPECT_EQ(vimo4::tiff_read(10, nullptr), nullptr);

  // 444 bytes (kept in the fuzz corpus) whose directory makes the TIFF
  // library ask for a 12 GB buffer: the request is refused and so is the
  // file.
  std::ifstream in(std::string(VIMO_SOURCE_DIR) + "/fuzz/regressions/tiff/lying_strip_size.tif",
                   std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<unsigned char> lying((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this check a corpus file that cannot be opened would give an empty vector, and its
  // refusal would pass for the right result.
  ASSERT_EQ(lying.size(), 444u);
  EXPECT_EQ(read_tiff(lying), nullptr);

  // Failed opens give their memory file back: far more of them than the 20
  // slots, and a good file still reads.
  std::vector<unsigned char> junk(64, 0x5A);
  for (int i = 0; i < 30; i++) EXPECT_EQ(read_tiff(junk), nullptr);
  EXPECT_NE(read_tiff(good), nullptr);
}

// The memory-file table is shared by the whole process.
TEST(TiffRead, ReadsFromManyThreadsAtOnce) {
  // Each thread writes only its own element, so no lock is needed, and the totals are read after
  // the joins. Elements of a vector<bool> could share a byte and would not allow this.
  std::vector<int> good(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&good, t] {
      std::vector<unsigned char> data = small_tiff(4, 3, 12);
      // Failures are counted and not asserted here: a thread whose 50 rounds did not all succeed
      // shows up as a lower total after the join.
      for (int round = 0; round < 50; round++) {
        ImagePtr image = read_tiff(data);
        if (image != nullptr && pixel(image.get(), 1, 0) == 7.0f) good[t]++;
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(good[t], 50) << t;
}

TEST(TiffMinimal, ReadsTheLayoutAndRefusesWhatDoesNotMatchIt) {
  ScratchDir dir;
  int status = 0;
  std::istringstream lines(run_command(vimo4_test::oracle("upload_tiff.py") + " minimal " + dir.path(), &status));
  ASSERT_EQ(status, 0);
  std::string name, verdict;
  int width, height, seen = 0;
  // All four fields are read for each file, so the script has to print a width and height even
  // where the verdict is "null" and they go unused.
  while (lines >> name >> verdict >> width >> height) {
    SCOPED_TRACE(name);
    std::vector<unsigned char> bytes = read_file(dir.file(name + ".tif"));
    // Captured for each file to keep the trace out of the test log, though its text is checked for
    // one file only.
    testing::internal::CaptureStdout();
    ImagePtr image = read_minimal(bytes);
    const std::string trace = testing::internal::GetCapturedStdout();
    if (name == "plain_unknown_tag") {
      EXPECT_NE(trace.find("\ntag     : 999\ntype    : 3\ncount   : 1\noffset  : 1\nWarning: Unknown tag 999\n"),
                std::string::npos)
          << trace;
    }
    if (verdict == "null") {
      EXPECT_EQ(image, nullptr);
    } else {
      std::vector<unsigned char> expected = read_file(dir.file(name + ".gray"));
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(image->width, width);
      ASSERT_EQ(image->height, height);
      for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
          EXPECT_EQ(pixel(image.get(), x, y), expected[y * width + x]) << x << "," << y;
    }
    seen++;
  }
  EXPECT_GT(seen, 0);
  // Six bytes are fewer than the 8-byte TIFF header, so the directory offset itself is cut short.
  std::vector<unsigned char> tiny = {'I', 'I', 42, 0, 8, 0};
  EXPECT_EQ(read_minimal(tiny), nullptr);
}

// Saves an asymmetric image, checks the file's layout with a struct parser
// and ImageMagick's decoding of its strip, then reads it back.
TEST(TiffMinimal, SaveThenReadBack) {
  const int width = 40, height = 30;
  image_t* source = image_new(width, height);
  std::vector<unsigned char> grey(width * height);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      // The largest value is 39 * 4 + 29 * 2 = 214, so each one fits a byte. The steep slope along
      // x makes a mirrored row differ clearly from the original.
      int v = x * 4 + y * 2;  // smooth, and bright only on the right
      source->data[y * source->stride + x] = static_cast<float>(v);
      grey[y * width + x] = static_cast<unsigned char>(v);
    }
  ScratchDir dir;
  const std::string path = dir.file("saved.tif");
  vimo4_test::write_file(dir.file("source.gray"), grey.data(), grey.size());
  vimo4::tiff_save(source, path.c_str(), 0);
  std::vector<unsigned char> bytes = read_file(path);
  // Also guards the subtraction for jpeg_size below, which would wrap around on a shorter file.
  ASSERT_GT(bytes.size(), 8u + 2 + 14 * 12);

  int status = 0;
  std::string layout = run_command(vimo4_test::oracle("upload_tiff.py") + " layout " + path + " " +
                                       dir.file("source.gray") + " 40 30",
                                   &status);
  ASSERT_EQ(status, 0);
  // What is left after the header, the entry count and the 14 entries is the strip. It starts at
  // byte 8, which puts the directory at 8 + jpeg_size.
  const uint32_t jpeg_size = static_cast<uint32_t>(bytes.size() - 8 - 2 - 14 * 12);
  std::ostringstream expected;
  expected << "header II 42 " << 8 + jpeg_size << " 14\n";
  const uint32_t table[14][4] = {
      {256, 3, 1, 40}, {257, 3, 1, 30}, {258, 3, 1, 8},         {259, 3, 1, 7}, {262, 3, 1, 1},
      {273, 4, 1, 8},  {274, 3, 1, 7},  {277, 3, 1, 1},         {278, 3, 1, 30}, {279, 4, 1, jpeg_size},
      {282, 5, 1, 0},  {283, 5, 1, 0},  {284, 3, 1, 1},         {296, 3, 1, 3}};
  for (const auto& e : table) expected << "entry " << e[0] << " " << e[1] << " " << e[2] << " " << e[3] << "\n";
  expected << "after 0\n";
  ASSERT_EQ(layout.substr(0, expected.str().size()), expected.str());
  // The strip holds the image with every row mirrored.
  std::istringstream rest(layout.substr(expected.str().size()));
  std::string key;
  // If the script prints no numbers, the second value stays at -1 and fails its bound of 50, so
  // empty output cannot pass.
  int mirrored_diff = -1, unmirrored_diff = -1;
  rest >> key >> mirrored_diff >> key >> unmirrored_diff;
  // JPEG is lossy, so a small difference is allowed. The second bound proves that the comparison
  // can tell a mirrored strip from an unmirrored one.
  EXPECT_LE(mirrored_diff, 6);
  EXPECT_GT(unmirrored_diff, 50);

  // The reader traces the header and every entry on standard output.
  std::ostringstream trace;
  // The magic is printed in hexadecimal: 4949 is "II".
  trace << "magic  : 4949\nversion: 42\ndiroff : " << 8 + jpeg_size << "\nde nb :  14\n";
  for (const auto& e : table)
    trace << "\ntag     : " << e[0] << "\ntype    : " << e[1] << "\ncount   : " << e[2] << "\noffset  : " << e[3]
          << "\n";
  testing::internal::CaptureStdout();
  ImagePtr back = read_minimal(bytes);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), trace.str());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->width, width);
  ASSERT_EQ(back->height, height);
  // The comparison is with the unmirrored grey levels, so the reader has to undo the mirroring
  // that the strip was just shown to have.
  int worst = 0;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      worst = std::max(worst, std::abs(static_cast<int>(pixel(back.get(), x, y)) - grey[y * width + x]));
  EXPECT_LE(worst, 6);
  image_delete(source);
}

TEST(TiffMinimal, SaveToAnUnopenablePathWritesNothing) {
  image_t* source = image_new(8, 8);
  for (int i = 0; i < 8 * 8; i++) source->data[i] = 100.0f;
  ScratchDir dir;
  // The scratch directory has no "missing" subdirectory, so the file cannot be created there.
  const std::string path = dir.file("missing/saved.tif");
  vimo4::tiff_save(source, path.c_str(), 0);
  EXPECT_TRUE(read_file(path).empty());
  image_delete(source);
}

}  // namespace
