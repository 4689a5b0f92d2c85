/* 2x2 single-precision matrices.
 *
 * A matrix is four floats in row order, [m0 m1; m2 m3], passed as a pointer
 * to its first float; it maps a column vector (x, y) to
 * (m0 x + m1 y, m2 x + m3 y). R(t) below is the rotation
 * [cos t, -sin t; sin t, cos t]. The mat_sym22_ functions work on symmetric
 * matrices, that is m1 == m2 exactly (a NaN off-diagonal is not symmetric).
 * Every function is pure on caller-owned memory.
 */
#ifndef MAT22_H
#define MAT22_H

#ifdef __cplusplus
extern "C" {
#endif

typedef float mat22_t[4];

/* dest = src (four floats). */
void mat22_cpy(float *dest, float *src);
/* matrix = the four floats of buf. */
void mat22_set(float *matrix, float *buf);
/* matrix = identity. */
void mat22_set_id(float *matrix);
/* dest = src1 . src2; dest may be either input. */
void mat22_mul(float *dest, float *src1, float *src2);
/* dest = src * scalar, element by element. */
void mat22_scalar_mul(float *dest, float *src, float scalar);
/* dest = src / scalar, element by element. */
void mat22_scalar_div(float *dest, float *src, float scalar);
/* dest = src . R(angle); dest may be src. */
void mat22_rot(float *dest, float *src, float angle);
/* m0 m3 - m1 m2. */
float mat22_det(float *matrix);
/* m0 + m3. */
float mat22_trace(float *matrix);
/* dest = src^-1 and 1, or 0 with dest untouched when det(src) is exactly 0. */
int mat22_inv(float *dest, float *src);
/* The two real eigenvalues of src (smaller first) and 1, or 0 with the
 * outputs untouched when they are complex. */
int mat22_eigen_values(float *lambda_min, float *lambda_max, float *src);
/* Prints the matrix on standard output. */
void mat22_print(float *matrix);

/* Replaces a symmetric M by M^-1/2 scaled to determinant 1 and returns
 * det(M)^1/4; returns 0 with M untouched when M is not symmetric. A negative
 * determinant gives NaN elements (the caller checks). */
float mat_sym22_norm_inv_sqrt(float *matrix);
/* Replaces a symmetric M by its square root and returns 1; returns 0 with M
 * untouched when M is not symmetric, det(M) < 0 or tr(M) + 2 sqrt(det) <= 0. */
int mat_sym22_sqrt(float *matrix);
/* Polar decomposition src = mod . R(theta), mod symmetric; src is not
 * changed. */
void mat22_get_polar(float *mod, float *theta, float *src);
/* Eigenvalues of a symmetric src and the direction theta of the larger one's
 * eigenvector; 1, or 0 when src is not symmetric or its eigenvalues are
 * complex. */
int mat_sym22_get_eigen_space(float *evmin, float *evmax, float *theta, float *src);
/* dest = the symmetric matrix with eigenvalue eigen2 along direction theta and
 * eigen1 across it. */
void mat_sym22_set_eigen_space(float *dest, float eigen1, float eigen2, float theta);
/* matrix = matrix^alpha through its eigen-decomposition; 1, or 0 (matrix
 * untouched) when the decomposition fails. */
int mat_sym22_pow(float *matrix, double alpha);

#ifdef __cplusplus
}
#endif

#endif
