/*
 * Computes with 2x2 float matrices in closed form, without iterative solvers or allocation.
 * Determinant, trace and eigenvalues are the base for the symmetric roots and powers:
 * mat_sym22_pow decomposes a matrix into two eigenvalues and an angle, raises the eigenvalues and
 * rebuilds it in place. mat22_get_polar takes its symmetric factor from mat_sym22_sqrt.
 */
#include "src/tools/mat22.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

void mat22_cpy(float *dest, float *src) { memmove(dest, src, 4 * sizeof(float)); }

void mat22_set(float *matrix, float *buf) { memmove(matrix, buf, 4 * sizeof(float)); }

void mat22_set_id(float *matrix) {
  matrix[0] = 1.0f;
  matrix[1] = 0.0f;
  matrix[2] = 0.0f;
  matrix[3] = 1.0f;
}

void mat22_mul(float *dest, float *src1, float *src2) {
  // Both inputs are read in full before the first write, which is what lets dest be src1 or src2.
  const float a0 = src1[0], a1 = src1[1], a2 = src1[2], a3 = src1[3];
  const float b0 = src2[0], b1 = src2[1], b2 = src2[2], b3 = src2[3];
  dest[0] = a0 * b0 + a1 * b2;
  dest[1] = a0 * b1 + a1 * b3;
  dest[2] = a2 * b0 + a3 * b2;
  dest[3] = a2 * b1 + a3 * b3;
}

void mat22_scalar_mul(float *dest, float *src, float scalar) {
  for (int i = 0; i < 4; i++) dest[i] = src[i] * scalar;
}

void mat22_scalar_div(float *dest, float *src, float scalar) {
  for (int i = 0; i < 4; i++) dest[i] = src[i] / scalar;
}

void mat22_rot(float *dest, float *src, float angle) {
  float si, co;
  sincosf(angle, &si, &co);
  const float s0 = src[0], s1 = src[1], s2 = src[2], s3 = src[3];
  dest[0] = s0 * co + s1 * si;
  dest[1] = -s0 * si + s1 * co;
  dest[2] = s2 * co + s3 * si;
  dest[3] = -s2 * si + s3 * co;
}

float mat22_det(float *matrix) { return matrix[0] * matrix[3] - matrix[1] * matrix[2]; }

float mat22_trace(float *matrix) { return matrix[0] + matrix[3]; }

int mat22_inv(float *dest, float *src) {
  const float det = mat22_det(src);
  if (det == 0.0f) return 0;
  const float s0 = src[0], s1 = src[1], s2 = src[2], s3 = src[3];
  dest[0] = s3 / det;
  dest[1] = -s1 / det;
  dest[2] = -s2 / det;
  dest[3] = s0 / det;
  return 1;
}

int mat22_eigen_values(float *lambda_min, float *lambda_max, float *src) {
  const double h = (double)(src[0] - src[3]) / 2.0;
  // The eigenvalues are the half trace plus and minus sqrt(delta): [2 1; 1 2] has h = 0, delta = 1
  // and half trace 2, giving 1 and 3.
  const double delta = h * h + (double)(src[1] * src[2]);
  if (delta < 0.0) return 0;
  /* Only the difference and the product above are single precision. */
  const double a = ((double)src[3] + (double)src[0]) / 2.0;
  const double root = sqrt(delta);
  *lambda_min = (float)(a - root);
  *lambda_max = (float)(a + root);
  return 1;
}

void mat22_print(float *matrix) {
  printf("\n\t%4f\t%4f\n\t%4f\t%4f\n\n", matrix[0], matrix[1], matrix[2], matrix[3]);
}

static int is_symmetric(const float *matrix) { return matrix[1] == matrix[2]; }

float mat_sym22_norm_inv_sqrt(float *matrix) {
  if (!is_symmetric(matrix)) return 0.0f;
  const float a = matrix[0], b = matrix[1], c = matrix[3];
  const float d = mat22_det(matrix);
  const float t = mat22_trace(matrix);
  const float s = sqrtf(d);
  const float q = sqrtf(s);
  const double r = sqrt((double)t + 2.0 * (double)s);
  // For diag(16, 1), s = 4, q = 2, r = sqrt(17 + 8) = 5 and f = 0.1, so the diagonal becomes (1 +
  // 4) * 0.1 = 0.5 and (16 + 4) * 0.1 = 2, with determinant 1.
  const float f = (float)(1.0 / ((double)q * r));
  matrix[0] = (c + s) * f;
  matrix[1] = -b * f;
  matrix[2] = -b * f;
  matrix[3] = (a + s) * f;
  return q;
}

int mat_sym22_sqrt(float *matrix) {
  if (!is_symmetric(matrix)) return 0;
  const float d = mat22_det(matrix);
  if (d < 0.0f) return 0;
  const float s = sqrtf(d);
  const double x = (double)mat22_trace(matrix) + 2.0 * (double)s;
  // Written as a negation so that NaN is refused too; the zero matrix also ends here, before a
  // division by r = 0.
  if (!(x > 0.0)) return 0;
  const double r = sqrt(x);
  const double a = matrix[0], b = matrix[1], c = matrix[3];
  matrix[0] = (float)((a + s) / r);
  matrix[1] = (float)(b / r);
  matrix[2] = (float)(b / r);
  matrix[3] = (float)((c + s) / r);
  return 1;
}

void mat22_get_polar(float *mod, float *theta, float *src) {
  const float s0 = src[0], s1 = src[1], s2 = src[2], s3 = src[3];
  mod[0] = s0 * s0 + s1 * s1;
  mod[1] = s0 * s2 + s1 * s3;
  mod[2] = mod[1];
  mod[3] = s2 * s2 + s3 * s3;
  // Until here mod holds src times its transpose, whose root is the symmetric factor. The angle
  // then comes from mod^-1 . src, without the positive factor 1/det, which atan2 does not need.
  mat_sym22_sqrt(mod);
  *theta = (float)atan2((double)(mod[0] * s2 - mod[1] * s0), (double)(mod[3] * s0 - mod[1] * s2));
}

int mat_sym22_get_eigen_space(float *evmin, float *evmax, float *theta, float *src) {
  if (!is_symmetric(src)) return 0;
  // An eigenvector of evmax is (m1, evmax - m0); for diag(1, 4) that is (0, 3), so theta is pi/2.
  if (!mat22_eigen_values(evmin, evmax, src)) return 0;
  *theta = atan2f(*evmax - src[0], src[1]);
  return 1;
}

void mat_sym22_set_eigen_space(float *dest, float eigen1, float eigen2, float theta) {
  const float co = cosf(theta), si = sinf(theta);
  dest[0] = eigen2 * co * co + eigen1 * si * si;
  dest[3] = eigen2 * si * si + eigen1 * co * co;
  dest[1] = dest[2] = (eigen2 - eigen1) * co * si;
}

int mat_sym22_pow(float *matrix, double alpha) {
  float evmin, evmax, theta;
  if (!mat_sym22_get_eigen_space(&evmin, &evmax, &theta, matrix)) return 0;
  // The power of evmin stays in the eigen1 place even when a negative alpha makes it the larger
  // one, because theta belongs to evmax.
  mat_sym22_set_eigen_space(matrix, (float)pow((double)evmin, alpha), (float)pow((double)evmax, alpha),
                            theta);
  return 1;
}
