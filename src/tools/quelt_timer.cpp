#include "src/tools/quelt_timer.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <x86intrin.h>

#include <atomic>

#include "src/tools/quelt_log.h"

/* Rewritten from any thread by every new timer and every tic; relaxed
 * atomics keep those unlocked accesses well defined. */
static std::atomic<double> cpu_frequency{0.0};
static std::atomic<int64_t> xtime{0};
static std::atomic<const char *> cpuinfo_path{nullptr};
static std::atomic<bool> cpuinfo_missing_logged{false};

int64_t rdtsc(void) { return (int64_t)__rdtsc(); }

int cpu_frequency_read(const char *path, double *hz) {
  FILE *fp = fopen(path, "r");
  if (fp == NULL) return 0;
  char line[301];
  double value = 0.0;
  while (fgets(line, sizeof line, fp) != NULL) {
    if (strncmp(line, "cpu MHz", 7) != 0) continue;
    const char *colon = strrchr(line, ':');
    if (colon == NULL || colon[1] == '\0') continue; /* no value on this line */
    char text[sizeof line + 2];
    snprintf(text, sizeof text, "%s", colon + 2); /* skip the blank behind the colon */
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
    memcpy(text + len, "e6", 3);
    value = strtod(text, NULL);
    break;
  }
  fclose(fp);
  *hz = value;
  return 1;
}

static double monotonic_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double measure_rate(void) {
  double t0 = monotonic_seconds();
  uint64_t c0 = (uint64_t)rdtsc();
  struct timespec pause = {0, 10 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  uint64_t c1 = (uint64_t)rdtsc();
  double t1 = monotonic_seconds();
  return t1 > t0 ? (double)(c1 - c0) / (t1 - t0) : 0.0;
}

double cpu_frequency_calibrate(void) {
  /* Thread-safe one-time measurement. */
  static const double rate = measure_rate();
  return rate;
}

void cpu_frequency_set_path(const char *path) {
  cpuinfo_path.store(path, std::memory_order_relaxed);
}

double get_cpu_frequency(void) {
  const char *path = cpuinfo_path.load(std::memory_order_relaxed);
  if (path == NULL) path = "/proc/cpuinfo";
  double hz = 0.0;
  if (!cpu_frequency_read(path, &hz)) {
    if (!cpuinfo_missing_logged.exchange(true, std::memory_order_relaxed))
      quelt_log(3, "get_cpu_frequency", __FILE__, __LINE__,
                "Can not open file `%s', the clock rate is measured instead", path);
    return cpu_frequency_calibrate();
  }
  /* No "cpu MHz" line, or a value that is no rate: every time would read
   * infinite or not a number. */
  if (!(hz > 0.0) || isinf(hz)) return cpu_frequency_calibrate();
  return hz;
}

quelt_timer_t *quelt_timer_new(void) {
  cpu_frequency.store(get_cpu_frequency(), std::memory_order_relaxed);
  quelt_timer_t *timer = (quelt_timer_t *)calloc(1, sizeof(quelt_timer_t));
  if (timer == NULL) quelt_log(2, "quelt_timer_new", __FILE__, __LINE__, "Not enough memory !");
  return timer;
}

void quelt_timer_start(quelt_timer_t *timer) { timer->time_start = (uint64_t)rdtsc(); }

void quelt_timer_stop(quelt_timer_t *timer) { timer->time_stop = (uint64_t)rdtsc(); }

void quelt_timer_clear(quelt_timer_t *timer) {
  timer->time_start = 0;
  timer->time_stop = 0;
}

double quelt_timer_get_time(quelt_timer_t *timer) {
  uint64_t counts = timer->time_stop - timer->time_start;
  return (double)counts / (cpu_frequency.load(std::memory_order_relaxed) / 1000.0);
}

void quelt_timer_delete(quelt_timer_t *timer) { free(timer); }

void tic(void) {
  /* The rate first, so that reading it (or measuring it, the first time)
   * is not counted in the next toc. */
  cpu_frequency.store(get_cpu_frequency(), std::memory_order_relaxed);
  xtime.store(rdtsc(), std::memory_order_relaxed);
}

double toc(void) {
  uint64_t counts = (uint64_t)rdtsc() - (uint64_t)xtime.load(std::memory_order_relaxed);
  double ms = (double)counts / (cpu_frequency.load(std::memory_order_relaxed) / 1000.0);
  tic();
  return ms;
}
