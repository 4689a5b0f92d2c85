// Image files: JPEG, PGM and TIFF readers and writers, checked against
// ImageMagick (an independent decoder and encoder) and hand-built bytes.
#include "src/images/image_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/images/jpg.h"
#include "src/images/pnm.h"
#include "src/images/tiff.h"
#include "src/tools/quelt_log.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

// Wrapping the raw pointer this way means a fatal ASSERT, which returns from the test early, still
// releases the image through image_delete.
struct ImageDeleter {
  void operator()(image_t* image) const { image_delete(image); }
};
using Image = std::unique_ptr<image_t, ImageDeleter>;

const char kConvert[] = "/usr/bin/convert";

// Rows start at multiples of the stride, not of the width, so in a 3-wide image with stride 4
// pixel (0, 1) is data[4]. Nothing checks the bounds; x may run past the width into the row's
// padding, which the PGM test uses on purpose.
float& At(image_t* img, int x, int y) { return img->data[y * img->stride + x]; }

// Hands back the command's output and drops its exit status, so callers must check the size or
// content of the result, or that the file they expected exists.
std::string Shell(const std::string& cmd) { return vimo4_test::run_command(cmd); }

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream truncates the old file and is closed at the end of the statement, so the
// bytes are flushed before the next reader opens the path.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Follows symbolic links and accepts any kind of file, so it also answers for a device such as
// /dev/full.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class ImageFiles : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a scratch
  // directory. The log must be open before a load, because the tests read the library's messages
  // from standard error.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
  }
  std::string Path(const std::string& name) const { return dir_.file(name); }

  // Loads through the dispatcher and returns what the library log said.
  Image LoadLogged(const std::string& path, std::string* log) {
    ::testing::internal::CaptureStderr();
    // Must run between the two capture calls, so that the log holds this load's messages and
    // nothing earlier. gtest permits one standard error capture at a time, so a caller must not
    // already be capturing.
    Image img(image_load(path.c_str()));
    *log = ::testing::internal::GetCapturedStderr();
    return img;
  }

  // gtest builds a new fixture object for each test, so file names such as a.pgm in one test do
  // not meet those of another.
  vimo4_test::ScratchDir dir_;
};

// A 12 x 9 image with distinct, asymmetric values 0..255.
Image Pattern(int w = 12, int h = 9) {
  // Steps of 17 across and 29 down make swapped axes or a mirrored image visible: (1, 0) is 20,
  // (0, 1) is 32, and (11, 8) is 422 mod 256 = 166. Sizes with more than 256 pixels have to repeat
  // values.
  Image img(image_new(w, h));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) At(img.get(), x, y) = static_cast<float>((17 * x + 29 * y + 3) % 256);
  return img;
}

// ---- PGM ----------------------------------------------------------------

TEST_F(ImageFiles, PgmWriterBytesAndRoundTrip) {
  Image img(image_new(3, 2));
  // Conversion drops the fraction and keeps the low eight bits, without clamping: 255.9 gives 255,
  // 256 gives 0, -1 gives 255, 300 gives 300 - 256 = 44 (0x2c) and 127.5 gives 127 (0x7f).
  const float values[] = {0.0f, 255.9f, 256.0f, -1.0f, 300.0f, 127.5f};
  for (int i = 0; i < 6; i++) At(img.get(), i % 3, i / 3) = values[i];
  const std::string path = Path("a.pgm");
  ASSERT_TRUE(image_save(img.get(), path.c_str()));
  // The pixel bytes need their explicit length of 6, since the first one is zero and would
  // otherwise end the string at once.
  const std::string want = std::string("P5\n# \n3 2\n255\n") + std::string("\x00\xff\x00\xff\x2c\x7f", 6);
  EXPECT_EQ(ReadFile(path), want);
  // ImageMagick reads the same pixels.
  EXPECT_EQ(Shell(std::string(kConvert) + " '" + path + "' -depth 8 gray:-"), want.substr(want.size() - 6));

  std::string log;
  Image back = LoadLogged(path, &log);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  // The width of 3 is rounded up to a multiple of 4, which leaves one padding float per row.
  EXPECT_EQ(back->stride, 4);
  const float expect[] = {0, 255, 0, 255, 44, 127};
  for (int i = 0; i < 6; i++) EXPECT_EQ(At(back.get(), i % 3, i / 3), expect[i]);
  EXPECT_EQ(At(back.get(), 3, 0), 0.0f);  // padding cleared
  EXPECT_EQ(At(back.get(), 3, 1), 0.0f);

  // Values far outside a byte, written without undefined conversions.
  Image odd(image_new(8, 1));
  // NaN, the infinities and values beyond the range of int become 0. The others are truncated and
  // wrapped: -257.5 becomes -257, and adding 512 gives 255; 511.99 becomes 511, whose low byte is
  // 255; 2147483520 is 2^31 - 128, whose low byte is 128.
  const float wild[] = {NAN, INFINITY, -INFINITY, 3e9f, -3e9f, -257.5f, 511.99f, 2147483520.0f};
  const unsigned char bytes[] = {0, 0, 0, 0, 0, 255, 255, 128};
  for (int i = 0; i < 8; i++) At(odd.get(), i, 0) = wild[i];
  ASSERT_TRUE(image_save(odd.get(), path.c_str()));
  const std::string written = ReadFile(path);
  // The size is fixed first because the loop below indexes backwards from the end of the file.
  ASSERT_EQ(written.size(), std::string("P5\n# \n8 1\n255\n").size() + 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(static_cast<unsigned char>(written[written.size() - 8 + i]), bytes[i]) << i;
}

TEST_F(ImageFiles, PnmHeadersAndKinds) {
  const std::string six("\x01\x02\x03\xfa\xfb\xfc", 6);
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
    const char* head;  // level name and section of the line
    const char* log;   // expected in the log, or "" for silence
  };
  const char* const kPgmError = "Error  : (image_load_pgm:";
  const char* const kPgmWarning = "Warning: (image_load_pgm:";
  const char* const kLoadWarning = "Warning: (image_load:";
  // An empty head and log mean that the library must print nothing at all, which holds for the
  // files that load and also for P0, refused in silence. The "lying size" row promises 3.6e9
  // pixels and supplies six bytes, so the size in the header cannot be believed before it is
  // compared with the data.
  const Case cases[] = {
      {"plain", "P5\n3 2\n255\n" + six, true, "", ""},
      {"comment and own lines", "P5\n# made by hand\n3\n2\n255\n" + six, true, "", ""},
      {"tabs and a comment at the size", "P5\n\t3 2 # size\n255\n" + six, true, "", ""},
      {"maximum ignored", "P5\n3 2\n15\n" + six, true, "", ""},
      {"crlf", "P5\r\n# c\r\n3 2\r\n255\r\n" + six, false, kPgmError, "Pixmax not valid !"},
      {"one line", "P5 3 2 255\n" + six, false, kPgmError, "File currupted !"},
      {"no maximum", "P5\n3 2\n", false, kPgmError, "Pixmax not valid !"},
      {"negative width", "P5\n-3 2\n255\n" + six, false, kPgmError, "File currupted !"},
      {"zero height", "P5\n3 0\n255\n", false, kPgmError, "File currupted !"},
      {"size overflow", "P5\n2147483647 2147483647\n255\n" + six, false, kPgmError, "File currupted !"},
      {"lying size", "P5\n60000 60000\n255\n" + six, false, kPgmError, "File currupted !"},
      {"truncated pixels", "P5\n3 2\n255\n" + six.substr(0, 4), false, kPgmError, "File currupted !"},
      {"P1", "P1\n3 2\n0 1 0 1 0 1\n", false, kPgmWarning, "PBM ASCII not supported yet"},
      {"P2", "P2\n3 2\n255\n1 2 3 4 5 6\n", false, kPgmWarning, "PGM ASCII not supported yet"},
      {"P3", "P3\n1 1\n255\n1 2 3\n", false, kPgmWarning, "PNM ASCII not supported yet"},
      {"P4", "P4\n8 1\n\xaa", false, kPgmWarning, "PBM RAW not supported yet"},
      {"P6", "P6\n1 2\n255\n" + six, false, kPgmWarning, "PNM RAW not supported yet"},
      {"P0", "P0\n3 2\n" + six, false, "", ""},
      {"P7", "P7\n3 2\n255\n" + six, false, kLoadWarning, "Image format not recognized"},
      {"big-endian TIFF", std::string("MM\x00\x2a\x00\x00\x00\x08", 8), false, kLoadWarning, "Image format not recognized"},
      {"one byte", "P", false, kLoadWarning, "Image format not recognized"},
      {"empty", "", false, kLoadWarning, "Image format not recognized"},
  };
  for (const auto& c : cases) {
    const std::string path = Path("case.pgm");
    WriteFile(path, c.bytes);
    std::string log;
    Image img = LoadLogged(path, &log);
    EXPECT_EQ(static_cast<bool>(img), c.loads) << c.name;
    if (*c.log) {
      // Finds the message, then the start of its line, and looks for the level and section between
      // the two. A warning on one line therefore cannot vouch for a message on another.
      const size_t at = log.find(c.log);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << log;
      const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
      EXPECT_NE(log.substr(line, at - line).find(c.head), std::string::npos) << c.name << ": " << log;
    } else {
      EXPECT_EQ(log, "") << c.name;
    }
    // Checks the first and last pixel, bytes 0x01 and 0xfc = 252. The row with maximum 15 must
    // give the same numbers, so samples are not rescaled by the header's maximum.
    if (img) {
      EXPECT_EQ(img->width, 3) << c.name;
      EXPECT_EQ(img->height, 2) << c.name;
      EXPECT_EQ(At(img.get(), 0, 0), 1.0f) << c.name;
      EXPECT_EQ(At(img.get(), 2, 1), 252.0f) << c.name;
    }
  }
  std::string log;
  LoadLogged(Path("missing.pgm"), &log);
  EXPECT_NE(log.find("Warning: (image_load:"), std::string::npos) << log;
  // The path is quoted in full and the message ends with an empty line.
  EXPECT_NE(log.find("Can not open file `" + Path("missing.pgm") + "' !\n\n"), std::string::npos) << log;
}

TEST_F(ImageFiles, PnmFromStreams) {
  // A stream that is not a regular file ends early: refused, not padded.
  std::string bytes = "P5\n4 4\n255\nabc";
  // The header asks for 16 pixels and three bytes follow. The stream reads straight from the
  // string's buffer, so the string must outlive it, and the loader leaves closing it to the
  // caller.
  FILE* fp = fmemopen(bytes.data(), bytes.size(), "rb");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(image_load_pnm(fp), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("File currupted !"), std::string::npos);
  fclose(fp);

  std::string header = "P5\n# x\n640 480\n255\n";
  fp = fmemopen(header.data(), header.size(), "rb");
  int w = 0, h = 0;
  // Needs the header alone: no pixel data follows it here, and the comment line is skipped on the
  // way to the size.
  EXPECT_EQ(image_pnm_get_size(&w, &h, fp), 1);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  fclose(fp);

  std::string junk = "JUNK\n1 2\n";
  fp = fmemopen(junk.data(), junk.size(), "rb");
  ::testing::internal::CaptureStderr();
  // Zero reports a header that is not PNM; the capture keeps any message about it out of the test
  // output.
  EXPECT_EQ(image_pnm_get_size(&w, &h, fp), 0);
  ::testing::internal::GetCapturedStderr();
  fclose(fp);
}

// ---- JPEG ---------------------------------------------------------------

TEST_F(ImageFiles, JpegReadMatchesImageMagick) {
  // A grey JPEG decodes to the very samples ImageMagick gets from it.
  const std::string grey = Path("grey.jpg");
  // A fixed seed makes the picture repeatable. Neither 37 nor 23 is a multiple of 8, so the blocks
  // at the right and bottom edges are partly outside the image.
  Shell(std::string(kConvert) + " -size 37x23 -seed 5 plasma:fractal -colorspace gray -type grayscale '" + grey + "'");
  const std::string ref = Shell(std::string(kConvert) + " '" + grey + "' -depth 8 gray:-");
  // A convert that failed would show up here as a wrong size, before the loop indexes into the
  // reference.
  ASSERT_EQ(ref.size(), 37u * 23u);
  std::string log;
  Image img = LoadLogged(grey, &log);
  ASSERT_TRUE(img) << log;
  ASSERT_EQ(img->width, 37);
  ASSERT_EQ(img->height, 23);
  // Mismatches are counted and checked once, so a broken decoder gives one failure instead of up
  // to 851.
  int diff = 0;
  for (int y = 0; y < 23; y++)
    for (int x = 0; x < 37; x++) diff += At(img.get(), x, y) != static_cast<unsigned char>(ref[y * 37 + x]);
  EXPECT_EQ(diff, 0);

  // A colour JPEG becomes grey through libjpeg's own conversion, which keeps
  // the luma it stored: within rounding of the luma of ImageMagick's colours.
  const std::string colour = Path("colour.jpg");
  // The 1x1 sampling factor stores colour at full resolution, so the luma worked out from the RGB
  // pixels is not disturbed by interpolated chroma.
  Shell(std::string(kConvert) + " -size 40x30 -seed 9 plasma:fractal -blur 0x2 -sampling-factor 1x1 -quality 95 '" +
        colour + "'");
  const std::string rgb = Shell(std::string(kConvert) + " '" + colour + "' -depth 8 rgb:-");
  ASSERT_EQ(rgb.size(), 40u * 30u * 3u);
  Image c = LoadLogged(colour, &log);
  ASSERT_TRUE(c) << log;
  double max_err = 0;
  for (int i = 0; i < 40 * 30; i++) {
    const auto u = [&](int k) { return static_cast<double>(static_cast<unsigned char>(rgb[3 * i + k])); };
    // These are the JPEG luma weights, which add up to 1. The RGB samples were already rounded to
    // bytes, hence a tolerance of two grey levels below instead of equality.
    const double luma = 0.299 * u(0) + 0.587 * u(1) + 0.114 * u(2);
    max_err = std::max(max_err, std::fabs(At(c.get(), i % 40, i / 40) - luma));
  }
  EXPECT_LE(max_err, 2.0);
}

TEST_F(ImageFiles, JpegWriteIsGreyQuality80) {
  Image img = Pattern(16, 12);
  At(img.get(), 0, 0) = 300.0f;  // written as 44
  const std::string path = Path("out.jpg");
  ASSERT_TRUE(image_save(img.get(), path.c_str()));
  // Quality is estimated by identify from the file's quantisation tables, so this checks what was
  // really written and not a setting of the writer.
  EXPECT_EQ(Shell("/usr/bin/identify -format '%m %w %h %Q %[colorspace] %[channels]' '" + path + "'"),
            "JPEG 16 12 80 Gray gray");
  // Read back by ImageMagick and by the library: the same samples, near the
  // written ones (lossy).
  const std::string ref = Shell(std::string(kConvert) + " '" + path + "' -depth 8 gray:-");
  std::string log;
  Image back = LoadLogged(path, &log);
  ASSERT_TRUE(back);
  ASSERT_EQ(ref.size(), 16u * 12u);
  // Both decoders start from the same file, so the loss in writing plays no part and the samples
  // can be compared exactly.
  for (int y = 0; y < 12; y++)
    for (int x = 0; x < 16; x++) EXPECT_EQ(At(back.get(), x, y), static_cast<unsigned char>(ref[y * 16 + x]));
  // The range is wide because the pattern is sharp and the coding lossy, yet it still tells
  // wrapping from clamping: a clamped 300 would come back near 255, far outside 4 to 84.
  EXPECT_NEAR(At(back.get(), 0, 0), 44.0f, 40.0f);
}

TEST_F(ImageFiles, DamagedJpegsFail) {
  const std::string good = Path("good.jpg");
  Shell(std::string(kConvert) + " -size 64x48 -seed 2 plasma:fractal '" + good + "'");
  const std::string bytes = ReadFile(good);
  // Guards the cuts made below, such as dropping the last 40 bytes.
  ASSERT_GT(bytes.size(), 500u);
  // The frame header's height and width, to make a lying one.
  const size_t sof = bytes.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  std::string lying = bytes;
  lying[sof + 5] = '\x4e', lying[sof + 6] = '\x20';  // height 20000
  lying[sof + 7] = '\x4e', lying[sof + 8] = '\x20';  // width 20000
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cut at sof + 20 keeps the frame header but no picture data. The last row keeps its data
  // intact and changes the promised size alone.
  const Case cases[] = {
      {"signature only", "\xff\xd8"},
      {"garbage after signature", std::string("\xff\xd8") + std::string(100, 'x')},
      {"header only", bytes.substr(0, sof + 20)},
      {"half the data", bytes.substr(0, bytes.size() / 2)},
      {"all but the end marker and a little", bytes.substr(0, bytes.size() - 40)},
      {"lying size", lying},
  };
  for (const auto& c : cases) {
    const std::string path = Path("bad.jpg");
    WriteFile(path, c.bytes);
    std::string log;
    Image img = LoadLogged(path, &log);
    // libjpeg by itself treats data that ends early as a warning and fills in the rest, so the
    // loader has to turn that into a failure for the shortened files.
    EXPECT_FALSE(img) << c.name;
  }
}

// ---- TIFF ---------------------------------------------------------------

TEST_F(ImageFiles, TiffWriteThenReadIsUpright) {
  Image img = Pattern();
  At(img.get(), 1, 0) = 300.0f;  // 44
  At(img.get(), 2, 0) = -1.0f;   // 255
  const std::string path = Path("out.tif");
  // Called directly because image_save refuses the .tif extension.
  ASSERT_TRUE(image_save_tiff(img.get(), path.c_str()));
  EXPECT_EQ(Shell("/usr/bin/identify -format '%w %h %[tiff:photometric] %[orientation] %z %[channels]' '" + path + "'"),
            "12 9 RGB TopLeft 8 srgb");
  // ImageMagick sees R = G = B = the converted byte, top row first.
  const std::string rgb = Shell(std::string(kConvert) + " '" + path + "' -depth 8 rgb:-");
  ASSERT_EQ(rgb.size(), 12u * 9u * 3u);
  for (int y = 0; y < 9; y++)
    for (int x = 0; x < 12; x++) {
      float v = At(img.get(), x, y);
      // Only the two overwritten pixels need converting; the pattern's other values are whole
      // numbers from 0 to 255 already.
      unsigned char want = v == 300.0f ? 44 : v == -1.0f ? 255 : static_cast<unsigned char>(v);
      for (int k = 0; k < 3; k++) ASSERT_EQ(static_cast<unsigned char>(rgb[(y * 12 + x) * 3 + k]), want);
    }
  Image back(image_load(path.c_str()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 12);
  ASSERT_EQ(back->height, 9);
  for (int y = 0; y < 9; y++)
    for (int x = 0; x < 12; x++)
      EXPECT_EQ(At(back.get(), x, y), static_cast<unsigned char>(rgb[(y * 12 + x) * 3])) << x << "," << y;
}

TEST_F(ImageFiles, TiffReaderOnOtherWriters) {
  // Colour, LZW: grey is (R + G + B) / 3 of ImageMagick's own pixels.
  const std::string colour = Path("colour.tif");
  Shell(std::string(kConvert) + " -size 33x21 -seed 4 plasma:fractal -depth 8 -compress lzw '" + colour + "'");
  const std::string rgb = Shell(std::string(kConvert) + " '" + colour + "' -depth 8 rgb:-");
  ASSERT_EQ(rgb.size(), 33u * 21u * 3u);
  Image img(image_load(colour.c_str()));
  ASSERT_TRUE(img);
  for (int i = 0; i < 33 * 21; i++) {
    const int sum = static_cast<unsigned char>(rgb[3 * i]) + static_cast<unsigned char>(rgb[3 * i + 1]) +
                    static_cast<unsigned char>(rgb[3 * i + 2]);
    // The mean keeps its fraction and is compared exactly: a pixel of 10, 20, 25 must give 55 / 3
    // = 18.333, not 18.
    ASSERT_EQ(At(img.get(), i % 33, i / 33), static_cast<float>(sum) / 3.0f) << i;
  }

  // Files whose rows are stored bottom-up (or right to left) come out
  // upright; tall enough to be read in several pieces.
  const std::string pgm = Path("p.pgm");
  Image pat = Pattern(12, 150);
  ASSERT_TRUE(image_save(pat.get(), pgm.c_str()));
  struct Orient {
    const char* name;
    bool flip_x, flip_y;
  };
  // The -orient option sets the tag and leaves the stored rows alone, so the reader has to do the
  // mirroring. For BottomRight the loaded pixel (0, 0) must be the pattern's (11, 149).
  for (const Orient& o : {Orient{"TopLeft", false, false}, Orient{"BottomLeft", false, true},
                          Orient{"BottomRight", true, true}, Orient{"TopRight", true, false}}) {
    const std::string path = Path(std::string(o.name) + ".tif");
    Shell(std::string(kConvert) + " '" + pgm + "' -orient " + o.name + " '" + path + "'");
    // Confirms that the tag reached the file, as otherwise the reader would be tested on a plain
    // TopLeft image.
    ASSERT_EQ(Shell("/usr/bin/identify -format '%[orientation]' '" + path + "'"), o.name);
    Image up(image_load(path.c_str()));
    ASSERT_TRUE(up);
    int bad = 0;
    for (int y = 0; y < 150; y++)
      for (int x = 0; x < 12; x++)
        bad += At(up.get(), x, y) != At(pat.get(), o.flip_x ? 11 - x : x, o.flip_y ? 149 - y : y);
    EXPECT_EQ(bad, 0) << o.name;
  }

  // A tiled file (16 x 16 tiles: TileWidth and TileOffsets, no strips).
  const std::string tiled = Path("tiled.tif");
  // The tiles are wider than the 12-pixel image, so four columns of each are padding. The 150 rows
  // take ten tiles, and the last one has 150 - 144 = 6 useful rows; reading padding as picture
  // would show as wrong pixels.
  Shell(std::string(kConvert) + " '" + pgm + "' -define tiff:tile-geometry=16x16 '" + tiled + "'");
  Image tiles(image_load(tiled.c_str()));
  ASSERT_TRUE(tiles);
  int bad = 0;
  for (int y = 0; y < 150; y++)
    for (int x = 0; x < 12; x++) bad += At(tiles.get(), x, y) != At(pat.get(), x, y);
  EXPECT_EQ(bad, 0);

  // A big-endian file is for the TIFF reader only, not the dispatcher.
  const std::string msb = Path("msb.tif");
  Shell(std::string(kConvert) + " '" + pgm + "' -define tiff:endian=msb '" + msb + "'");
  ASSERT_EQ(ReadFile(msb).substr(0, 2), "MM");
  std::string log;
  EXPECT_FALSE(LoadLogged(msb, &log));
  EXPECT_NE(log.find("Image format not recognized"), std::string::npos);
  Image direct(image_load_tiff(msb.c_str()));
  ASSERT_TRUE(direct);
  // The expected value is (85 + 4060 + 3) mod 256 = 52, taken far down the image so that a reader
  // stopping early would miss it.
  EXPECT_EQ(At(direct.get(), 5, 140), At(pat.get(), 5, 140));
}

TEST_F(ImageFiles, HandBuiltTiffs) {
  struct Case {
    const char* name;
    const char* args;
    bool loads;
  };
  // The truncated row has 7 bytes for 15 pixels. An overstated strip count must still load, since
  // the picture itself is complete, but the reader cannot rely on that count.
  const Case cases[] = {
      {"valid", "5 3", true},
      {"truncated strip", "5 3 --bytes 7", false},
      {"lying size", "30000 30000 --bytes 64", false},
      {"overstated strip count", "40 40 --count 100000000", true},
      {"no width", "5 3 --no-width", false},
      {"zero height", "5 0 --bytes 0", false},
  };
  for (const auto& c : cases) {
    const std::string path = Path("hand.tif");
    Shell(std::string("/usr/bin/python3 " VIMO_SOURCE_DIR "/tests/oracles/image_tiff_fixture.py '") + path + "' " +
        c.args);
    // Without this check a script that failed to run would leave no file, and the cases that
    // expect a refusal would pass for the wrong reason.
    ASSERT_TRUE(Exists(path)) << c.name;
    ::testing::internal::CaptureStderr();
    Image img(image_load(path.c_str()));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<bool>(img), c.loads) << c.name;
    if (img) {
      // The formula has to match the fixture script's. In the 40 x 40 case it wraps: (39, 39) is
      // 780 mod 256 = 12.
      for (int y = 0; y < img->height; y++)
        for (int x = 0; x < img->width; x++)
          ASSERT_EQ(At(img.get(), x, y), static_cast<float>((7 * x + 13 * y) % 256)) << c.name;
    }
    // Removes the file so that the next round's existence check cannot be satisfied by this one.
    unlink(path.c_str());
  }
}

// ---- saving -------------------------------------------------------------

TEST_F(ImageFiles, SaveChoosesByExtensionAndKeepsOtherFiles) {
  Image img = Pattern();
  struct Case {
    const char* name;
    bool saved;
    const char* warning;
  };
  // Matching is case-sensitive, and a dot in a directory name counts: x.d/noext yields the
  // extension .d/noext. The warnings are compared whole, and these have no newline at the end.
  const Case cases[] = {
      {"a.jpg", true, ""},
      {"b.pgm", true, ""},
      {"c.JPG", false, "Warning: image_save() - unknown format `.JPG'"},
      {"noext", false, "Warning: image_save() - unknown format `'"},
      {"x.d/noext", false, "Warning: image_save() - unknown format `.d/noext'"},
      {"d.png", false, "Warning: image_save() - unknown format `.png'"},
      {"e.tif", false, "Warning: image_save() - unknown format `.tif'"},
  };
  // The directory has to exist, or the file inside it could not be created and read back.
  mkdir(Path("x.d").c_str(), 0755);
  for (const auto& c : cases) {
    const std::string path = Path(c.name);
    // Opening a file for writing empties it, so the old content survives only if the extension is
    // judged before the file is opened.
    WriteFile(path, "precious");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(image_save(img.get(), path.c_str()), c.saved) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.name;
    if (!c.saved) {
      EXPECT_EQ(ReadFile(path), "precious") << c.name;  // left as it was
    }
  }
  EXPECT_EQ(ReadFile(Path("a.jpg")).substr(0, 2), "\xff\xd8");
  EXPECT_EQ(ReadFile(Path("b.pgm")).substr(0, 3), "P5\n");

  const std::string nodir = Path("no/such/dir.pgm");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(image_save(img.get(), nodir.c_str()));
  // Unlike the warnings about an unknown format, this one ends with a newline.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: Can not open file `" + nodir + "'\n");
  EXPECT_FALSE(image_save_tiff(img.get(), nodir.c_str()));
}

TEST_F(ImageFiles, WritesToAFullDiskFail) {
  // On Linux this device can be opened normally, but writes to it fail as if the disk had no space
  // left.
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Image img = Pattern(300, 200);
  for (const char* name : {"full.jpg", "full.pgm", "full.tif"}) {
    const std::string link = Path(name);
    // The link gives the device a name with an extension, which image_save needs to choose a
    // writer.
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    ::testing::internal::CaptureStderr();
    const bool ok = std::string(name).find(".tif") != std::string::npos ? image_save_tiff(img.get(), link.c_str())
                                                                         : image_save(img.get(), link.c_str());
    ::testing::internal::GetCapturedStderr();
    // Buffered output can hide the error until the stream is flushed or closed, so a writer that
    // looks only at its own write calls could still report success.
    EXPECT_FALSE(ok) << name;
  }
}

}  // namespace
