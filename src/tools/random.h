/* The library's random numbers: one process-wide Mersenne Twister (MT19937,
 * reference seeding and tempering) and standard normal variates drawn from it
 * with a 256-layer ziggurat.
 *
 * Unless mt19937_srand is called, the generator starts from the seed 5489, so
 * every run of a process draws the same sequence. The state is global and
 * unguarded: call these functions from one thread at a time.
 */
#ifndef RANDOM_H
#define RANDOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reference seeding of the 624-word state; the next draw regenerates it. */
void mt19937_srand(unsigned int seed);

/* Regenerates the 624 words (seeding with 5489 first if never seeded). */
void mt19937_next_state(void);

/* The next tempered 32-bit output. */
uint32_t mt19937_rand_int32(void);

/* (next output + 0.5) / 2^32: a double in the open interval (0, 1). */
double mt19937_rand_real3(void);

/* A standard normal variate (ziggurat). */
double randn(void);

/* The ziggurat's constant tables, indexed by layer (0: the base layer with
 * the tail, 1: the narrow top layer, 255: the widest): fast-acceptance
 * limits, widths divided by 2^32, and heights. */
extern const uint32_t zkn[256];
extern const double zwn[256];
extern const double zfn[256];

#ifdef __cplusplus
}
#endif

#endif
