/* The library's stopwatch and processor clock.
 *
 * A stopwatch holds two raw readings of the processor's time-stamp counter;
 * counts become milliseconds through the process-wide clock rate, which is
 * read from the first "cpu MHz" line of /proc/cpuinfo by every
 * quelt_timer_new and every tic. When that file cannot be read or gives no
 * usable rate, a rate measured once against the monotonic clock is used
 * instead, so times stay finite and the process carries on.
 *
 * Usual sequence: new, start, the timed work, stop, get_time, delete; a timer
 * may be started and stopped again and read each time.
 */
#ifndef QUELT_TIMER_H
#define QUELT_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quelt_timer_s {
  uint64_t time_start; /* counter value at the last start */
  uint64_t time_stop;  /* counter value at the last stop */
} quelt_timer_t;

/* The processor's time-stamp counter. */
int64_t rdtsc(void);

/* The clock rate in hertz: the first "cpu MHz" value of the cpuinfo file
 * (2400.000 gives 2.4e9); the calibrated rate when the file cannot be opened
 * (logged once at level 3) or holds no usable "cpu MHz" line. */
double get_cpu_frequency(void);

/* Reads the first "cpu MHz" line of the file at path into *hz (text after
 * the last colon and one blank, megahertz, converted to hertz). Returns 1 and
 * sets *hz (0 when no such line exists), or 0 when the file cannot be opened. */
int cpu_frequency_read(const char *path, double *hz);

/* The counter's rate in hertz measured against the monotonic clock (about
 * 10 ms of measurement, done once per process and remembered). */
double cpu_frequency_calibrate(void);

/* Sets the file get_cpu_frequency reads (the string must stay valid); null
 * restores "/proc/cpuinfo". For tests and for systems without /proc. */
void cpu_frequency_set_path(const char *path);

/* Re-reads the clock rate, then returns a timer with both values 0. Out of
 * memory ends the process. */
quelt_timer_t *quelt_timer_new(void);
/* time_start = the counter. */
void quelt_timer_start(quelt_timer_t *timer);
/* time_stop = the counter. */
void quelt_timer_stop(quelt_timer_t *timer);
/* Both values 0. */
void quelt_timer_clear(quelt_timer_t *timer);
/* (time_stop - time_start), as an unsigned difference, in milliseconds at the
 * last clock rate read. A timer read before it is stopped reads huge. */
double quelt_timer_get_time(quelt_timer_t *timer);
/* Frees the timer; null does nothing. */
void quelt_timer_delete(quelt_timer_t *timer);

/* The process-wide stopwatch: tic records the counter and re-reads the clock
 * rate; toc returns the milliseconds since the last tic, then calls tic. */
void tic(void);
double toc(void);

#ifdef __cplusplus
}
#endif

#endif
