/*
 * Checks the 2x2 float matrix routines in three ways: small cases worked by hand, inputs that must
 * be refused, and bulk cases printed by oracle scripts. A matrix is four floats in row order. Both
 * bulk tests read the script's output line by line as an operation name, four matrix elements and
 * the expected results, and count the lines per operation so that too few cases of a counted one
 * fail. The first bulk test allows tolerances, while the second compares floats exactly, so even a
 * change of rounding inside a routine can break it.
 */
#include "src/tools/mat22.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle.h"
namespace {

const float kPi = 3.14159265358979f;

// The tolerance is absolute for expected values up to 1 in magnitude and relative above that; a
// tol of 0 demands equality. Only the first four entries of want are read, so callers may pass a
// row that carries a fifth value, such as a factor or an angle.
void ExpectMat(const float* got, std::vector<double> want, double tol, const std::string& what) {
  for (int i = 0; i < 4; i++) {
    const double scale = std::max(1.0, std::fabs(want[i]));
    EXPECT_NEAR(got[i], want[i], tol * scale) << what << " element " << i;
  }
}

TEST(Mat22, HandWorkedValues) {
  float id[4] = {1, 0, 0, 1}, r[4];
  // A quarter turn of the identity fixes both the sign of the angle and the row order of the
  // elements.
  mat22_rot(r, id, kPi / 2);
  ExpectMat(r, {0, -1, 1, 0}, 1e-6, "rot(I, pi/2)");

  float a[4] = {1, 2, 3, 4}, b[4] = {0, 1, 1, 0};
  // The product must be complete before dest is written: storing 2 in a[0] first would turn the
  // second element, 1*1 + 2*0 = 1, into 2.
  mat22_mul(a, a, b);  // dest aliases the first input
  ExpectMat(a, {2, 1, 4, 3}, 0, "a = a.b");
  float c[4] = {1, 2, 3, 4}, d[4] = {5, 6, 7, 8};
  mat22_mul(d, c, d);  // dest aliases the second input
  ExpectMat(d, {19, 22, 43, 50}, 0, "b = a.b");

  // The inverse square root of diag(4, 1) is diag(0.5, 1) with determinant 0.5. Scaling by sqrt(2)
  // brings the determinant to 1, and that factor is the return value.
  float n[4] = {4, 0, 0, 1};
  EXPECT_FLOAT_EQ(mat_sym22_norm_inv_sqrt(n), std::sqrt(2.0f));
  ExpectMat(n, {0.5 * std::sqrt(2.0), 0, 0, std::sqrt(2.0)}, 1e-6, "norm_inv_sqrt");
  EXPECT_NEAR(mat22_det(n), 1.0f, 1e-6);

  float s[4] = {4, 0, 0, 9};
  EXPECT_EQ(mat_sym22_sqrt(s), 1);
  ExpectMat(s, {2, 0, 0, 3}, 0, "sqrt");

  // Twice the identity turned by 0.3 must split back into the modulus 2I and the angle 0.3.
  float rot[4] = {2, 0, 0, 2}, mod[4], theta = 0;
  mat22_rot(rot, rot, 0.3f);
  mat22_get_polar(mod, &theta, rot);
  ExpectMat(mod, {2, 0, 0, 2}, 1e-6, "polar mod");
  EXPECT_NEAR(theta, 0.3f, 1e-6);

  // Eigenvalues: the difference m0 - m3 is rounded to float (2^-30 - 1 -> -1),
  // the mean (m0 + m3) / 2 is taken in double, so the smaller eigenvalue of
  // diag(2^-30, 1) comes out 2^-31 (a float mean would give 0).
  float diag[4] = {std::ldexp(1.0f, -30), 0, 0, 1}, lo = -1, hi = -1;
  ASSERT_EQ(mat22_eigen_values(&lo, &hi, diag), 1);
  EXPECT_EQ(lo, std::ldexp(1.0f, -31));
  EXPECT_EQ(hi, 1.0f);

  float e[4] = {5, 1, 1, 5}, sc[4];
  mat22_scalar_mul(sc, e, 2);
  ExpectMat(sc, {10, 2, 2, 10}, 0, "scalar_mul");
  mat22_scalar_div(sc, sc, 4);
  ExpectMat(sc, {2.5, 0.5, 0.5, 2.5}, 0, "scalar_div");
  EXPECT_EQ(mat22_det(e), 24.0f);
  EXPECT_EQ(mat22_trace(e), 10.0f);
}

TEST(Mat22, FailuresLeaveOutputsAlone) {
  // Elements 1 and 2 differ (2 and 3), so the symmetric routines must return 0 without touching
  // the matrix.
  float ns[4] = {1, 2, 3, 4};
  EXPECT_EQ(mat_sym22_norm_inv_sqrt(ns), 0.0f);
  ExpectMat(ns, {1, 2, 3, 4}, 0, "non-symmetric norm_inv_sqrt");
  EXPECT_EQ(mat_sym22_sqrt(ns), 0);
  ExpectMat(ns, {1, 2, 3, 4}, 0, "non-symmetric sqrt");

  float nan_off[4] = {1, NAN, NAN, 1};
  EXPECT_EQ(mat_sym22_sqrt(nan_off), 0);  // NaN != NaN: not symmetric

  // Symmetric, but the determinant is 1*1 - 2*2 = -3.
  float neg_det[4] = {1, 2, 2, 1};
  EXPECT_EQ(mat_sym22_sqrt(neg_det), 0);
  ExpectMat(neg_det, {1, 2, 2, 1}, 0, "sqrt of det < 0");
  float neg_trace[4] = {-2, 0, 0, -2};  // det 4 but tr + 2 sqrt(det) = 0
  EXPECT_EQ(mat_sym22_sqrt(neg_trace), 0);

  float lo = 7, hi = 8;
  // A quarter turn has the eigenvalues +i and -i, so there is no real pair to store and the marker
  // values 7 and 8 must survive.
  float turn[4] = {0, -1, 1, 0};
  EXPECT_EQ(mat22_eigen_values(&lo, &hi, turn), 0);
  EXPECT_EQ(lo, 7);
  EXPECT_EQ(hi, 8);
  float th = 9;
  EXPECT_EQ(mat_sym22_get_eigen_space(&lo, &hi, &th, ns), 0);
  EXPECT_EQ(mat_sym22_pow(ns, 0.5), 0);
  ExpectMat(ns, {1, 2, 3, 4}, 0, "pow of non-symmetric");

  // The determinant is 1*4 - 2*2 = 0; the nines show whether dest was written before the refusal.
  float sing[4] = {1, 2, 2, 4}, dest[4] = {9, 9, 9, 9};
  EXPECT_EQ(mat22_inv(dest, sing), 0);
  ExpectMat(dest, {9, 9, 9, 9}, 0, "inv of singular");
}

// Every function against numpy on random matrices (tests/oracles/mat22_oracle.py).
TEST(Mat22, AgreesWithNumpy) {
  int status = -1;
  const std::string text = vimo4_test::run_command(vimo4_test::oracle("mat22_oracle.py"), &status);
  ASSERT_EQ(status, 0);

  std::map<std::string, int> seen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    float m[4];
    for (float& v : m) in >> v;
    // The number of expected values depends on the operation, so the rest of the line is read
    // until extraction fails.
    std::vector<double> want;
    for (double v; in >> v;) want.push_back(v);
    seen[op]++;
    // Built before the calls because several routines overwrite m in place.
    const std::string what = op + ": " + line;
    if (op == "sqrt") {
      ASSERT_EQ(mat_sym22_sqrt(m), 1) << what;
      ExpectMat(m, want, 1e-4, what);
    } else if (op == "norm_inv_sqrt") {
      const float q = mat_sym22_norm_inv_sqrt(m);
      // The fifth expected value is the returned factor, checked with a purely relative tolerance.
      EXPECT_NEAR(q, want[4], 1e-4 * want[4]) << what;
      ExpectMat(m, want, 1e-3, what);
    } else if (op == "pow") {
      // The exponent is not on the oracle line; it has to agree with the one the script used.
      ASSERT_EQ(mat_sym22_pow(m, 0.7), 1) << what;
      ExpectMat(m, want, 1e-3, what);
    } else if (op == "eigen_space") {
      float lo, hi, th;
      ASSERT_EQ(mat_sym22_get_eigen_space(&lo, &hi, &th, m), 1) << what;
      EXPECT_NEAR(lo, want[0], 1e-4 * std::max(1.0, std::fabs(want[0]))) << what;
      EXPECT_NEAR(hi, want[1], 1e-4 * std::max(1.0, std::fabs(want[1]))) << what;
      // An eigenvector's direction is defined modulo pi.
      double diff = std::fmod(th - want[2] + 10 * M_PI, M_PI);
      // Adding 10 pi before fmod keeps the remainder from going negative. Taking the nearer end of
      // the range lets angles on either side of the wrap match: a diff of 3.141 counts as about
      // 0.0006.
      EXPECT_LT(std::min(diff, M_PI - diff), 2e-3) << what;
      // Rebuilding from the eigen space gives the matrix back.
      float back[4];
      mat_sym22_set_eigen_space(back, lo, hi, th);
      ExpectMat(back, {m[0], m[1], m[2], m[3]}, 1e-3, what + " rebuilt");
    } else if (op == "inv") {
      float inv[4];
      ASSERT_EQ(mat22_inv(inv, m), 1) << what;
      ExpectMat(inv, want, 1e-4, what);
    } else if (op == "eigen") {
      float lo, hi;
      ASSERT_EQ(mat22_eigen_values(&lo, &hi, m), 1) << what;
      EXPECT_NEAR(lo, want[0], 1e-3 * std::max(1.0, std::fabs(want[0]))) << what;
      EXPECT_NEAR(hi, want[1], 1e-3 * std::max(1.0, std::fabs(want[1]))) << what;
    } else if (op == "eigen_complex") {
      float lo, hi;
      // Only the refusal is checked; lo and hi have no value to read here.
      EXPECT_EQ(mat22_eigen_values(&lo, &hi, m), 0) << what;
    } else if (op == "polar") {
      float mod[4], th;
      // Copied first, since comparing m with itself afterwards could not reveal a change to the
      // source.
      const float src[4] = {m[0], m[1], m[2], m[3]};
      mat22_get_polar(mod, &th, m);
      ExpectMat(m, {src[0], src[1], src[2], src[3]}, 0, what + " src kept");
      ExpectMat(mod, want, 1e-4, what);
      EXPECT_NEAR(th, want[4], 1e-4) << what;
    } else {
      ADD_FAILURE() << "unknown oracle line: " << line;
    }
  }
  // Without minimum counts, empty script output would skip the loop and pass.
  EXPECT_GE(seen["polar"], 20);
  EXPECT_GE(seen["eigen_complex"], 5);
}

// The functions whose single/double steps are fixed, against a numpy model
// of every step (tests/oracles/mat22_steps.py): bit for bit.
TEST(Mat22, PrecisionStepsMatchTheStepModel) {
  int status = -1;
  const std::string text = vimo4_test::run_command(vimo4_test::oracle("mat22_steps.py"), &status);
  ASSERT_EQ(status, 0);

  std::map<std::string, int> seen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    float m[4];
    for (float& v : m) {
      double d;
      in >> d;
      // Inputs and expected values both go through double to float, so the comparison below is
      // float against float.
      v = static_cast<float>(d);
    }
    std::vector<float> want;
    for (double v; in >> v;) want.push_back(static_cast<float>(v));
    seen[op]++;
    const std::string what = op + ": " + line;
    // Each branch lists its outputs in the order of the oracle line: matrix elements first, then
    // the factor or angle.
    std::vector<float> got;
    if (op == "eigen") {
      float lo, hi;
      ASSERT_EQ(mat22_eigen_values(&lo, &hi, m), 1) << what;
      got = {lo, hi};
    } else if (op == "norm_inv_sqrt") {
      const float q = mat_sym22_norm_inv_sqrt(m);
      got = {m[0], m[1], m[2], m[3], q};
    } else if (op == "sqrt") {
      ASSERT_EQ(mat_sym22_sqrt(m), 1) << what;
      got = {m[0], m[1], m[2], m[3]};
    } else if (op == "polar") {
      float mod[4], theta;
      mat22_get_polar(mod, &theta, m);
      got = {mod[0], mod[1], mod[2], mod[3], theta};
    } else {
      ADD_FAILURE() << "unknown oracle line: " << line;
      // Skips the size check, which would otherwise abort the test on the empty got.
      continue;
    }
    // Must stop the test on a mismatch, because the loop indexes want by the size of got.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << what << " output " << i;
  }
  EXPECT_GE(seen["eigen"], 100);
  EXPECT_GE(seen["norm_inv_sqrt"], 100);
  EXPECT_GE(seen["sqrt"], 100);
  EXPECT_GE(seen["polar"], 50);
}

}  // namespace
