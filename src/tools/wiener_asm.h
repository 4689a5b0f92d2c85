/* The 3 x 3 adaptive filter of one 64 x 64 block, in SSE.
 *
 * The vector twin of wiener_cpu (descriptors/cslbp.h) for the one block size
 * 64 x 64: 3 x 3 means and variances with clamp-to-edge borders, a noise
 * level equal to the sum (not the mean) of all 4096 variances, and
 * dest = g * (src - mean) + mean with g = max(m - noise, 0) / m,
 * m = max(variance, noise). Since the noise is never below a single variance,
 * g is 0 wherever the block has any variance and the result is the 3 x 3
 * mean; a block without variance gives 0 / 0, not a number, everywhere.
 *
 * Sums are taken separably, three terms at a time in the order
 * (left + centre) + right, then (above + centre) + below; a border pixel
 * counts twice in place of its missing neighbour, as 2 v(0) + v(1) at the
 * start and v(62) + 2 v(63) at the end of a row or column. The means may so
 * differ from wiener_cpu's in the last bits.
 */
#ifndef WIENER_ASM_H
#define WIENER_ASM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Pixels per side of the block wiener_asm filters. */
#define WIENER_ASM_SIZE 64

/* Filters the 64 x 64 block src (rows of 64 floats, one after another) into
 * dest; dest may be src. sums and squares are scratch blocks of the same
 * size; on return they hold the local means and the local variances. All
 * four blocks are 16-byte aligned and 4096 floats long; nothing is
 * allocated. */
void wiener_asm(float *dest, float *src, float *sums, float *squares);

#ifdef __cplusplus
}
#endif

#endif
