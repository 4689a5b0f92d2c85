/* SSE routines of the CS-LBP descriptor for 64 x 64 patches.
 *
 * The patch is 64 rows of 64 floats back to back (stride 64), 16-byte
 * aligned. Each routine matches its scalar twin in cslbp.h (contrast_cpu,
 * operator_cpu) operation for operation, except where noted.
 */
#ifndef CSLBP_ASM_H
#define CSLBP_ASM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Side of the only patch size the vector routines handle. */
#define CSLBP_ASM_SIZE 64

/* Contrast standardisation of a 64 x 64 patch in place:
 * p -> (p - mean) / (2.57 sigma) + 0.5, clipped to [0, 1]. The sums run in
 * four interleaved partial sums added together at the end; a value that is
 * not a number is clipped to 0. */
void contrast_asm(float *patch);

/* Writes into tab (4096 ints, row by row) the 4-bit CS-LBP code of every
 * pixel of a 64 x 64 patch, four pixels per step, by the three strip
 * routines below. A bit whose difference is not a number stays clear. */
void operator_asm(int *tab, float *patch, float T);

/* The 3 x 3 mean of a 64 x 64 patch with clamp-to-edge borders into dest
 * (not src), four pixels per step: per pixel 0 plus the nine neighbours,
 * row above first, left to right, then times 0.11111111f, the very additions
 * and product of wiener_cpu's means. Returns 1 when every value of src is a
 * number below 2^60 in magnitude (then no square or sum of wiener_cpu
 * overflows), else 0 (dest is written either way). */
int wiener_mean_asm(float *dest, const float *src);

/* AVX2 forms of wiener_mean_asm and operator_asm, eight pixels per step
 * with the same operations on each pixel (so the same results); only for
 * processors with AVX2. */
int wiener_mean_avx2(float *dest, const float *src);
void operator_avx2(int *tab, float *patch, float T);

/* The strips of operator_asm: columns 0 to 3, 4 to 59 and 60 to 63. */
void cs_lbp_left(int *tab, float *patch, float T);
void cs_lbp_center(int *tab, float *patch, float T);
void cs_lbp_right(int *tab, float *patch, float T);

#ifdef __cplusplus
}
#endif

#endif
