#include "src/tools/kmeans.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/src/codebook/codebook_test_util.h"

// The test is linked with --wrap=pthread_create: the k-means threads are
// started through this wrapper, which fails the start numbered fail_at.
static std::atomic<int> thread_starts{0};
static std::atomic<int> fail_at{-1};
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*),
                                     void* arg) {
  if (thread_starts.fetch_add(1) == fail_at.load()) return EAGAIN;
  return __real_pthread_create(t, a, f, arg);
}

namespace {

struct Result {
  std::vector<int> assign, sizes;
  std::vector<float> centroids;
};

Result run(const float* pts, int n, int k, int iters, int threads) {
  Result r;
  r.centroids.assign((size_t)k * 128, 0.0f);
  int *assign = nullptr, *sizes = nullptr;
  EXPECT_TRUE(clustering_kmeans_assign(n, pts, k, r.centroids.data(), iters, &assign, &sizes,
                                       threads));
  if (assign != nullptr) r.assign.assign(assign, assign + n);
  if (sizes != nullptr) r.sizes.assign(sizes, sizes + k);
  free(assign);
  free(sizes);
  return r;
}

class KmeansOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);  // no progress lines
    scratch_ = new vimo4_test::ScratchDir;
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(cbtest::run_oracle("kmeans_reference.py", dir_));
    points_ = cbtest::read_array<float>(dir_ + "/points.f32");
    labels_ = cbtest::read_array<int32_t>(dir_ + "/labels.i32");
    ASSERT_EQ(labels_.size(), 1200u);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
    cbtest::log_to_stderr();
  }
  static vimo4_test::ScratchDir* scratch_;
  static std::string dir_;
  static std::vector<float> points_;
  static std::vector<int32_t> labels_;
};
vimo4_test::ScratchDir* KmeansOracle::scratch_ = nullptr;
std::string KmeansOracle::dir_;
std::vector<float> KmeansOracle::points_;
std::vector<int32_t> KmeansOracle::labels_;

TEST_F(KmeansOracle, RecoversWellSeparatedClustersAsNumpyDoes) {
  for (int iters : {1, 3}) {
    SCOPED_TRACE(iters);
    Result r = run(points_.data(), 1200, 6, iters, 3);
    std::vector<float> cent = cbtest::read_array<float>(dir_ + "/cent" + std::to_string(iters) + ".f32");
    std::vector<int32_t> assign =
        cbtest::read_array<int32_t>(dir_ + "/assign" + std::to_string(iters) + ".i32");
    ASSERT_EQ(r.assign.size(), 1200u);
    for (int i = 0; i < 1200; i++) ASSERT_EQ(r.assign[i], assign[i]) << i;
    for (int i = 0; i < 6 * 128; i++) ASSERT_NEAR(r.centroids[i], cent[i], 1e-5f) << i;
    // The clusters found are the true ones: seed j sits in true cluster labels[j].
    for (int i = 0; i < 1200; i++) ASSERT_EQ(labels_[r.assign[i]], labels_[i]) << i;
    for (int j = 0; j < 6; j++) EXPECT_EQ(r.sizes[j], 200);
  }
}

// The progress lines: the error of each iteration is measured against the
// centroids (not their unit copies) before that iteration's update.
TEST_F(KmeansOracle, LogsTheErrorAgainstTheCentroidsBeforeTheUpdate) {
  std::vector<double> want;
  {
    std::ifstream in(dir_ + "/errors3.txt");
    for (double e; in >> e;) want.push_back(e);
  }
  ASSERT_EQ(want.size(), 3u);
  quelt_log_open(LOG_METHOD_STD, 5, nullptr, 0);
  testing::internal::CaptureStderr();
  run(points_.data(), 1200, 6, 3, 2);
  std::string log = testing::internal::GetCapturedStderr();
  quelt_log_open(LOG_METHOD_STD, 4, nullptr, 0);
  std::vector<double> got;
  for (size_t at = log.find("  Error = "); at != std::string::npos;
       at = log.find("  Error = ", at + 1))
    got.push_back(std::strtod(log.c_str() + at + 10, nullptr));
  ASSERT_EQ(got.size(), 3u) << log;
  for (int it = 0; it < 3; it++) EXPECT_NEAR(got[it], want[it], 2e-6) << "iteration " << it + 1;
  EXPECT_NE(log.find("  Delta = 1200 points"), std::string::npos) << log;
  EXPECT_NE(log.find("  Delta = 0 points"), std::string::npos) << log;
  EXPECT_NE(log.find("  Clusters by size: [128,256[:6"), std::string::npos) << log;
}

// Slices of n / t points with the rest on the last thread, empty slices, and a
// slice whose thread cannot start (assigned by the caller instead) all give
// the same bits.
TEST_F(KmeansOracle, ResultDoesNotDependOnThreadsOrAFailedThreadStart) {
  const int n = 120;
  Result one = run(points_.data(), n, 6, 3, 1);
  for (int threads : {0, 2, 7, n + 3}) {
    SCOPED_TRACE(threads);
    Result r = run(points_.data(), n, 6, 3, threads);
    EXPECT_EQ(r.assign, one.assign);
    EXPECT_EQ(r.sizes, one.sizes);
    EXPECT_EQ(memcmp(r.centroids.data(), one.centroids.data(), 6 * 128 * sizeof(float)), 0);
  }
  thread_starts = 0;
  fail_at = 1;  // the second slice of the first iteration
  testing::internal::CaptureStdout();
  Result failed = run(points_.data(), n, 6, 3, 3);
  std::string out = testing::internal::GetCapturedStdout();
  fail_at = -1;
  EXPECT_EQ(out, "pthread_create error 40\n");
  EXPECT_EQ(failed.assign, one.assign);
  EXPECT_EQ(memcmp(failed.centroids.data(), one.centroids.data(), 6 * 128 * sizeof(float)), 0);
}

TEST(Kmeans, AnEmptyClusterIsReseededNextToTheLargest) {
  // Three tight groups of 100 (along axis 0, between axes 0 and 1, along
  // axis 2); points 0 and 1 are identical, so seed 1 gets no point (the tie
  // goes to seed 0) and is re-seeded in iteration 1.
  std::vector<float> pts(300 * 128, 0.0f);
  for (int i = 0; i < 300; i++) {
    int g = i == 1 ? 0 : i == 2 ? 2 : i % 3;
    if (g == 0) pts[i * 128] = 1.0f;
    if (g == 1) pts[i * 128] = 0.8f, pts[i * 128 + 1] = 0.6f;
    if (g == 2) pts[i * 128 + 2] = 1.0f;
    pts[i * 128 + 3 + i % 7] = 0.01f * (i % 5);
  }
  memcpy(&pts[128], &pts[0], 512);
  srand(1);
  quelt_log_open(LOG_METHOD_STD, 5, nullptr, 0);
  testing::internal::CaptureStderr();
  Result r = run(pts.data(), 300, 3, 1, 2);
  std::string log = testing::internal::GetCapturedStderr();
  cbtest::log_to_stderr();
  EXPECT_EQ(r.sizes[1], 0);
  EXPECT_NE(log.find("  1 pairs of clusters where re-assigned"), std::string::npos) << log;
  EXPECT_NE(log.find("Iteration 1:"), std::string::npos);
  EXPECT_NE(log.find("  Delta = 300 points"), std::string::npos) << log;
  // The largest cluster is cluster 0 (groups 0 and 1 together); centroid 1
  // is a noisy copy of its mean: different, but within the noise amplitude.
  ASSERT_EQ(r.sizes[0], 200);
  bool differs = false;
  for (int d = 0; d < 128; d++) {
    EXPECT_NEAR(r.centroids[128 + d], r.centroids[d], 0.002f) << d;
    differs |= r.centroids[128 + d] != r.centroids[d];
  }
  EXPECT_TRUE(differs);
}

TEST(Kmeans, ClusterOrderAndSizeClasses) {
  const cluster_info_t a{0, 3}, b{1, 3}, c{2, 1};
  const struct {
    cluster_info_t x, y;
    int want;
  } cmp[] = {{a, b, -1}, {b, a, 1}, {a, a, 0}, {c, a, -1}, {a, c, 1}};
  for (const auto& t : cmp) EXPECT_EQ(cluster_info_compare(&t.x, &t.y), t.want);

  cluster_info_t sorted[4] = {{3, 0}, {2, 1}, {0, 3}, {1, 3}};
  char line[256];
  kmeans_size_classes(sorted, 4, line, sizeof line);
  EXPECT_STREQ(line, " [0,1[:1 [1,2[:1 [2,4[:2");
  cluster_info_t big[2] = {{0, 4}, {1, 1000}};
  kmeans_size_classes(big, 2, line, sizeof line);
  EXPECT_STREQ(line, " [4,8[:1 [512,1024[:1");
}

TEST(Kmeans, NormalizeAndRefusals) {
  float x[128] = {3.0f, 4.0f};
  EXPECT_TRUE(normalize_128(x));
  EXPECT_FLOAT_EQ(x[0], 0.6f);
  EXPECT_FLOAT_EQ(x[1], 0.8f);
  // Squared lengths below 1e-5 leave the vector alone: 1e-6, and the float
  // nearest 1e-5 (9.99999975e-6, squared exactly from sqrtf of it); the next
  // float up is scaled.
  const float at_float_1e5 = sqrtf(1e-5f);
  ASSERT_EQ(at_float_1e5 * at_float_1e5, 1e-5f);
  ASSERT_LT(static_cast<double>(1e-5f), 1e-5);
  for (float v : {0.001f, at_float_1e5}) {
    float tiny[128] = {v};
    EXPECT_FALSE(normalize_128(tiny)) << v;
    EXPECT_EQ(tiny[0], v);
  }
  float above[128] = {nextafterf(at_float_1e5, 1.0f)};
  EXPECT_TRUE(normalize_128(above));
  EXPECT_EQ(above[0], 1.0f);

  cbtest::log_to_stderr();
  testing::internal::CaptureStderr();
  std::vector<float> pts(4 * 128, 1.0f), cent(5 * 128);
  int *assign = reinterpret_cast<int*>(1), *sizes = reinterpret_cast<int*>(1);
  EXPECT_FALSE(clustering_kmeans_assign(4, pts.data(), 5, cent.data(), 2, &assign, &sizes, 1));
  EXPECT_EQ(assign, nullptr);
  EXPECT_EQ(sizes, nullptr);
  EXPECT_FALSE(clustering_kmeans(4, pts.data(), 0, cent.data(), 2, 1));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("k-means of 4 points into 5 centroids refused"), std::string::npos) << log;
}

}  // namespace
