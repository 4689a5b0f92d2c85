/*
 * Checks that assignClusters gives a point of 128 floats to the centroid whose product with it has
 * the largest magnitude, adds to the caller's counts, and returns the same assignment however many
 * threads share the work. Reference arrays come from a numpy script; small hand-made vectors cover
 * signs, ties and refused arguments. The last tests install a hook that starts the workers,
 * records how many points each is given and can refuse one start. The hook's state is global, so
 * these tests rely on their fixture to reset it.
 */
#include "tools/cluster.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace {

using vimo4::assign_clusters_t;
using vimo4::assignClusters;

constexpr int kDim = 128;

// Reads a raw binary file as an array of T in the machine's own byte order. Bytes after the last
// whole element are dropped, and a file that cannot be opened gives an empty vector, so callers
// have to check the sizes.
template <typename T>
std::vector<T> readArray(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The numpy reference: points, unit centroids, the expected assignment and
// where it is clear of near-ties, the expected counts.
class ClusterOracle : public ::testing::Test {
 protected:
  // Runs the script once for the whole suite. The arrays are copied into static members, so the
  // scratch directory can be removed as soon as this function returns.
  static void SetUpTestSuite() {
    vimo4_test::ScratchDir dir;
    int status = -1;
    vimo4_test::run_command(vimo4_test::oracle("cluster_assign.py") + " " + dir.path(), &status);
    ASSERT_EQ(status, 0);
    points_ = readArray<float>(dir.file("points.f32"));
    centroids_ = readArray<float>(dir.file("centroids.f32"));
    expect_ = readArray<int32_t>(dir.file("expect.i32"));
    ok_ = readArray<uint8_t>(dir.file("ok.u8"));
    counts_ = readArray<int32_t>(dir.file("counts.i32"));
  }
  static std::vector<float> points_, centroids_;
  static std::vector<int32_t> expect_, counts_;
  static std::vector<uint8_t> ok_;
};
std::vector<float> ClusterOracle::points_, ClusterOracle::centroids_;
std::vector<int32_t> ClusterOracle::expect_, ClusterOracle::counts_;
std::vector<uint8_t> ClusterOracle::ok_;

TEST_F(ClusterOracle, MatchesNumpyForEveryThreadCount) {
  const int32_t n = static_cast<int32_t>(expect_.size());
  const int32_t nc = static_cast<int32_t>(counts_.size());
  ASSERT_EQ(points_.size(), static_cast<size_t>(n) * kDim);
  ASSERT_EQ(centroids_.size(), static_cast<size_t>(nc) * kDim);
  size_t clear = 0;
  // Summing the flags counts the clear points as long as each flag is 0 or 1. For 2600 points the
  // check below asks for more than 2574 clear ones.
  for (uint8_t ok : ok_) clear += ok;
  ASSERT_GT(clear, expect_.size() * 99 / 100);  // near-ties are rare

  std::vector<int32_t> first;
  // One thread spans several 1024-point blocks; 7 leaves a remainder; 2600
  // gives one point per worker.
  for (int32_t threads : {1, 2, 3, 7, 2600}) {
    SCOPED_TRACE(threads);
    std::vector<int32_t> assign(n, -1);
    std::vector<int32_t> sizes(nc, 0);
    ASSERT_TRUE(assignClusters(threads, n, points_.data(), nc, centroids_.data(), assign.data(), sizes.data()));
    // Recounting from the assignment checks the sizes even when near-ties keep them from being
    // compared with numpy's.
    std::vector<int32_t> histogram(nc, 0);
    for (int32_t i = 0; i < n; i++) {
      ASSERT_GE(assign[i], 0);
      ASSERT_LT(assign[i], nc);
      histogram[assign[i]]++;
      if (ok_[i]) {
        EXPECT_EQ(assign[i], expect_[i]) << "point " << i;
      }
    }
    EXPECT_EQ(sizes, histogram);
    // A near-tie settled the other way moves one point between two counts, so numpy's counts must
    // match only when no point is in doubt.
    if (clear == expect_.size()) {
      EXPECT_EQ(sizes, counts_);
    }
    // The first thread count's assignment becomes the reference for the others, so near-tie
    // points, which are not compared with numpy, must still come out the same under every split.
    if (first.empty()) first = assign;
    EXPECT_EQ(assign, first);
  }
}

// Counts are added to, not reset.
TEST_F(ClusterOracle, CountsAccumulate) {
  const int32_t n = 100;
  const int32_t nc = static_cast<int32_t>(counts_.size());
  // The counts start at 5 so that a reset would show: the total is 5 * nc + 100 only if the old
  // values are kept.
  std::vector<int32_t> assign(n), sizes(nc, 5);
  ASSERT_TRUE(assignClusters(4, n, points_.data(), nc, centroids_.data(), assign.data(), sizes.data()));
  int64_t total = 0;
  for (int32_t s : sizes) total += s;
  EXPECT_EQ(total, 5 * nc + n);
}

// Sign matters only through the magnitude: a point whose most negative
// product dominates goes to that centroid.
TEST(Cluster, LargestMagnitudeWinsEvenWhenNegative) {
  std::vector<float> centroids(3 * kDim, 0.0f);
  centroids[0 * kDim + 0] = 1.0f;  // e0
  centroids[1 * kDim + 1] = 1.0f;  // e1
  centroids[2 * kDim + 2] = 1.0f;  // e2
  std::vector<float> points(2 * kDim, 0.0f);
  points[0 * kDim + 0] = 0.3f;  // products 0.3, -0.9, 0.1
  points[0 * kDim + 1] = -0.9f;
  points[0 * kDim + 2] = 0.1f;
  points[1 * kDim + 0] = 0.5f;  // a tie of magnitudes: the first wins
  points[1 * kDim + 2] = -0.5f;
  std::vector<int32_t> assign(2, -1), sizes(3, 0);
  ASSERT_TRUE(assignClusters(1, 2, points.data(), 3, centroids.data(), assign.data(), sizes.data()));
  // Point 0 goes to centroid 1 by 0.9; a signed maximum would pick centroid 0 with 0.3. Point 1
  // has 0.5 against both centroid 0 and centroid 2 and takes the lower index, which leaves
  // centroid 2 empty.
  EXPECT_EQ(assign, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(sizes, (std::vector<int32_t>{1, 1, 0}));
}

// Each refused case spoils one argument of a valid call, while zero points is accepted and returns
// true. The cases share the output arrays, so the checks after each call also show that nothing
// was written to them.
TEST(Cluster, RefusedArgumentsAndNoPoints) {
  float p[kDim] = {1.0f};
  float c[kDim] = {1.0f};
  int32_t a[1] = {-1};
  int32_t s[1] = {0};
  struct Case {
    const char* what;
    int32_t threads, n;
    const float* points;
    int32_t nc;
    const float* centroids;
    int32_t* assign;
    int32_t* sizes;
    bool expect;
  };
  const Case cases[] = {
      {"null points", 1, 1, nullptr, 1, c, a, s, false},
      {"null centroids", 1, 1, p, 1, nullptr, a, s, false},
      {"null assignment", 1, 1, p, 1, c, nullptr, s, false},
      {"null counts", 1, 1, p, 1, c, a, nullptr, false},
      {"no thread", 0, 1, p, 1, c, a, s, false},
      {"negative threads", -2, 1, p, 1, c, a, s, false},
      {"no centroid", 1, 1, p, 0, c, a, s, false},
      {"negative count", 1, -1, p, 1, c, a, s, false},
      {"no points", 3, 0, p, 1, c, a, s, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(assignClusters(k.threads, k.n, k.points, k.nc, k.centroids, k.assign, k.sizes), k.expect) << k.what;
    EXPECT_EQ(a[0], -1) << k.what;
    EXPECT_EQ(s[0], 0) << k.what;
  }
}

// What the workers are given, seen through the thread-start hook.
std::mutex seenMutex;
std::vector<int32_t> seenRuns;
int failAt = -1;  // the worker (in start order) whose start fails; -1: none
int startCount = 0;

// Has the signature of pthread_create and, like it, returns the error number instead of setting
// errno. The run length is recorded before the failure check, so a refused worker is listed too.
// startCount is compared before it grows: failAt = 1 refuses the second start, and -1 matches
// none.
int recordingStart(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    seenRuns.push_back(static_cast<assign_clusters_t*>(arg)->n);
    if (startCount++ == failAt) return EAGAIN;
  }
  return pthread_create(thread, attr, fn, arg);
}

class ClusterStart : public ::testing::Test {
 protected:
  void SetUp() override {
    seenRuns.clear();
    failAt = -1;
    startCount = 0;
    vimo4::setClusterThreadStart(recordingStart);
  }
  void TearDown() override { vimo4::setClusterThreadStart(nullptr); }
};

// Point i is e_(i mod 4); centroid j is e_j.
void axisPoints(int32_t n, std::vector<float>& points, std::vector<float>& centroids) {
  // Each point has product 1 with one centroid and 0 with the other three, so the expected
  // assignment is i % 4 with no ties.
  points.assign(static_cast<size_t>(n) * kDim, 0.0f);
  for (int32_t i = 0; i < n; i++) points[static_cast<size_t>(i) * kDim + i % 4] = 1.0f;
  centroids.assign(4 * kDim, 0.0f);
  for (int32_t j = 0; j < 4; j++) centroids[static_cast<size_t>(j) * kDim + j] = 1.0f;
}

TEST_F(ClusterStart, RunsSplitEvenlyWithTheRestToTheLast) {
  struct Case {
    int32_t n, threads;
    std::vector<int32_t> runs;
  };
  // Each worker gets n / threads points and the last one also the remainder: 10 over 3 gives 3, 3
  // and 4. For 2 points over 4 threads the quotient is 0, so three workers start with empty runs
  // and the last takes both points.
  const Case cases[] = {{10, 3, {3, 3, 4}}, {2, 4, {0, 0, 0, 2}}, {8, 1, {8}}, {9, 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& k : cases) {
    // SetUp runs once per test, not per case, so the record has to be emptied here.
    seenRuns.clear();
    std::vector<float> points, centroids;
    axisPoints(k.n, points, centroids);
    std::vector<int32_t> assign(k.n, -1), sizes(4, 0);
    ASSERT_TRUE(assignClusters(k.threads, k.n, points.data(), 4, centroids.data(), assign.data(), sizes.data()));
    EXPECT_EQ(seenRuns, k.runs) << k.n << " points, " << k.threads << " threads";
    for (int32_t i = 0; i < k.n; i++) EXPECT_EQ(assign[i], i % 4);
  }
}

TEST_F(ClusterStart, AWorkerThatCannotStartLeavesItsRunAndTheCallReturns) {
  failAt = 1;
  std::vector<float> points, centroids;
  axisPoints(10, points, centroids);
  // -7 is no valid index, so it marks the entries that no worker wrote.
  std::vector<int32_t> assign(10, -7), sizes(4, 0);
  testing::internal::CaptureStdout();
  const bool ok = assignClusters(3, 10, points.data(), 4, centroids.data(), assign.data(), sizes.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "pthread_create error " + std::to_string(EAGAIN) + "\n");
  // Runs 0-2 and 6-9 assigned; 3-5 (the second worker's) untouched.
  EXPECT_EQ(assign, (std::vector<int32_t>{0, 1, 2, -7, -7, -7, 2, 3, 0, 1}));
  // Only the seven assigned points are counted: 0, 1, 2, 6, 7, 8 and 9 fall to centroids 0, 1, 2,
  // 2, 3, 0 and 1.
  EXPECT_EQ(sizes, (std::vector<int32_t>{2, 2, 2, 1}));
}

}  // namespace
