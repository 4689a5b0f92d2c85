#include "src/images/image_draw.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/oracle.h"

namespace {

using Pixels = std::set<std::pair<int, int>>;

const float kInk = 7.0f;

// A width x height image whose every float, stride padding and the margins
// before and after the block included, starts at 0.
class Canvas {
 public:
  Canvas(int width, int height) : image_(image_new(width, height)) {
    for (float* p = begin(); p != end(); ++p) *p = 0.0f;
  }
  ~Canvas() { image_delete(image_); }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  image_t* get() { return image_; }
  float at(int x, int y) const { return image_->data[y * image_->stride + x]; }

  // The pixels that are no longer 0.
  Pixels drawn() const {
    Pixels p;
    for (int y = 0; y < image_->height; y++)
      for (int x = 0; x < image_->width; x++)
        if (at(x, y) != 0.0f) p.insert({x, y});
    return p;
  }
  // Whether any float outside the image's pixels (padding, margins) changed.
  bool outside_touched() {
    for (float* p = begin(); p != end(); ++p) {
      const long i = p - image_->data;
      const bool pixel = i >= 0 && i < long(image_->height) * image_->stride && i % image_->stride < image_->width;
      if (!pixel && *p != 0.0f) return true;
    }
    return false;
  }

 private:
  float* begin() { return image_->data - IMAGE_MARGIN; }
  float* end() { return image_->data + size_t(image_->stride) * image_->height + IMAGE_MARGIN; }
  image_t* image_;
};

TEST(ImageDraw, PixelIsWrittenOnlyInsideAndBelow256) {
  const float nan = std::nanf("");
  const struct {
    int x, y;
    float v;
    bool written;
  } cases[] = {
      {0, 0, 1.0f, true},      {4, 2, 1.0f, true},      {5, 0, 1.0f, false},  // x = width
      {0, 3, 1.0f, false},     {-1, 0, 1.0f, false},    {0, -1, 1.0f, false},
      {INT_MIN, 0, 1.0f, false}, {0, INT_MAX, 1.0f, false},
      {1, 1, 255.9f, true},    {1, 1, 256.0f, false},   {1, 1, 1e30f, false},
      {1, 1, INFINITY, false}, {1, 1, -5.0f, true},     {1, 1, -INFINITY, true},
      {1, 1, nan, true},  // NaN is not 256 or more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.v);
    Canvas img(5, 3);
    image_draw_pixel(img.get(), c.x, c.y, c.v);
    EXPECT_FALSE(img.outside_touched());
    if (!c.written) {
      EXPECT_TRUE(img.drawn().empty());
      continue;
    }
    ASSERT_EQ(img.drawn(), (Pixels{{c.x, c.y}}));
    const float got = img.at(c.x, c.y);
    EXPECT_TRUE(got == c.v || (std::isnan(got) && std::isnan(c.v)));
  }
}

Pixels Parse(std::istringstream& in) {
  Pixels p;
  int x, y;
  while (in >> x >> y) p.insert({x, y});
  return p;
}

// Lines, rectangles and an ellipse's corners joined, against a literal
// transcription of the Bresenham they are defined by
// (tests/oracles/draw_shapes.py): the same pixels inside a 24 x 16 image
// and nothing written outside it, wherever the end points lie.
TEST(ImageDraw, LinesAndRectanglesMatchTheBresenhamTranscription) {
  int status = -1;
  const std::string out = vimo4_test::run_command(vimo4_test::oracle("draw_shapes.py"), &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos);
    std::istringstream head(line.substr(0, bar)), tail(line.substr(bar + 1));
    std::string kind;
    head >> kind;
    std::vector<int> args;
    for (int v; head >> v;) args.push_back(v);
    Canvas img(24, 16);
    if (kind == "line") {
      image_draw_line(img.get(), args[0], args[1], args[2], args[3], kInk);
    } else if (kind == "rec") {
      image_draw_rec(img.get(), args[0], args[1], args[2], args[3], kInk);
    } else {
      ASSERT_EQ(kind, "poly");
      // The ellipse whose corners the oracle joined.
      ASSERT_EQ(args, (std::vector<int>{15, 10, 10, 13, 5, 10, 10, 7, 15, 10}));
      image_draw_ellipse(img.get(), 10, 10, 5.0f, 3.0f, 0.0f, 4, kInk);
    }
    EXPECT_EQ(img.drawn(), Parse(tail));
    EXPECT_FALSE(img.outside_touched());
    count++;
  }
  EXPECT_GT(count, 400);
}

// End points anywhere in the int range: only the part inside is drawn, in
// as many steps as the image is wide or high.
TEST(ImageDraw, FarOffEndPointsDrawTheVisiblePart) {
  const int big = 1 << 30;
  Pixels row3, column5, diagonal, corner = {{0, 0}};
  for (int i = 0; i < 16; i++) {
    row3.insert({i, 3});
    column5.insert({5, i});
    diagonal.insert({i, i});
  }
  const struct {
    int x1, y1, x2, y2;
    const Pixels& want;
  } cases[] = {
      {INT_MIN, 3, INT_MAX, 3, row3},
      {5, INT_MAX, 5, INT_MIN, column5},
      {-big, -big, big, big, diagonal},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, diagonal},
      {big, -big, -big, big, corner},  // x + y = 0: only (0, 0) is inside
      {INT_MAX, INT_MIN, INT_MAX, INT_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2);
    Canvas img(16, 16);
    image_draw_line(img.get(), c.x1, c.y1, c.x2, c.y2, kInk);
    EXPECT_EQ(img.drawn(), c.want);
    EXPECT_FALSE(img.outside_touched());
  }
  Canvas img(8, 8);
  image_draw_rec(img.get(), INT_MAX, INT_MAX, INT_MAX, INT_MAX, kInk);  // no overflow, nothing inside
  image_draw_rec(img.get(), -big, 2, INT_MAX, INT_MAX, kInk);           // only the top edge's row 2
  Pixels row2;
  for (int x = 0; x < 8; x++) row2.insert({x, 2});
  EXPECT_EQ(img.drawn(), row2);
}

TEST(ImageDraw, EllipseSteps) {
  Canvas none(32, 32);
  image_draw_ellipse(none.get(), 16, 16, 10.0f, 6.0f, 0.4f, -1, kInk);
  EXPECT_TRUE(none.drawn().empty());

  // 0 steps means 36.
  Canvas zero(32, 32), thirty_six(32, 32);
  image_draw_ellipse(zero.get(), 16, 16, 10.0f, 6.0f, 0.4f, 0, kInk);
  image_draw_ellipse(thirty_six.get(), 16, 16, 10.0f, 6.0f, 0.4f, 36, kInk);
  EXPECT_FALSE(zero.drawn().empty());
  EXPECT_EQ(zero.drawn(), thirty_six.drawn());

  // The outline stays within the turned ellipse's bounding box (one pixel
  // for the truncation) and is a closed loop: every pixel has at least two
  // drawn neighbours.
  const struct {
    float a, b, theta;
  } shapes[] = {{10, 6, 0.4f}, {12, 3, 1.2f}, {5, 5, 0}, {14, 9, -2.5f}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.a << " " << s.b << " " << s.theta);
    Canvas img(40, 40);
    image_draw_ellipse(img.get(), 20, 20, s.a, s.b, s.theta, 0, kInk);
    const double c = std::cos(s.theta), sn = std::sin(s.theta);
    const double hx = std::sqrt(s.a * s.a * c * c + s.b * s.b * sn * sn);
    const double hy = std::sqrt(s.a * s.a * sn * sn + s.b * s.b * c * c);
    const Pixels p = img.drawn();
    ASSERT_FALSE(p.empty());
    for (const auto& [x, y] : p) {
      EXPECT_LE(std::fabs(x - 20.0), hx + 1) << x << "," << y;
      EXPECT_LE(std::fabs(y - 20.0), hy + 1) << x << "," << y;
      int neighbours = 0;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
          if ((dx || dy) && p.count({x + dx, y + dy})) neighbours++;
      EXPECT_GE(neighbours, 2) << x << "," << y;
    }
  }
}

TEST(ImageDraw, EllipseWithUnusableParametersStaysInside) {
  const float nan = std::nanf("");
  const struct {
    float a, b, theta;
    bool nothing;  // else: whatever falls inside, as long as the call returns
  } cases[] = {
      {nan, 3, 0, true}, {3, 3, nan, true}, {INFINITY, 3, 0.3f, false}, {1e30f, 1e30f, 0.7f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.theta);
    Canvas img(16, 16);
    image_draw_ellipse(img.get(), 8, 8, c.a, c.b, c.theta, 12, kInk);
    if (c.nothing) {
      EXPECT_TRUE(img.drawn().empty());
    }
    EXPECT_FALSE(img.outside_touched());
  }
}

}  // namespace
