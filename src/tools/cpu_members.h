/* Which members the library's hot loops run: the reference computation, or
 * faster members that give the same values bit for bit (vector forms, loop
 * orders that touch memory in sequence, cheaper forms of the same sums).
 *
 * The faster members are used wherever the processor runs them; tests and
 * benchmarks lower the choice to compare them with the reference members
 * over whole pipelines. The choice is process-wide and may be read from any
 * thread.
 */
#ifndef CPU_MEMBERS_H
#define CPU_MEMBERS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cpu_members_e {
  CPU_MEMBERS_REFERENCE = 0, /* the reference computation only */
  CPU_MEMBERS_SSE2 = 1,      /* faster members needing SSE2 (every x86-64) */
  CPU_MEMBERS_AVX2 = 2       /* and those needing AVX2, when the processor has it */
} cpu_members_t;

/* The members in force: the best level the processor runs, capped by the
 * last cpu_members_limit. */
cpu_members_t cpu_members(void);

/* The best level the processor runs. */
cpu_members_t cpu_members_available(void);

/* Caps the members used from now on (CPU_MEMBERS_AVX2 lifts the cap) and
 * returns the previous cap. */
cpu_members_t cpu_members_limit(cpu_members_t cap);

#ifdef __cplusplus
}
#endif

#endif
