#include "src/tools/quelt_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "src/tools/log_line.h"

/* Method, level and stream are changed by quelt_log_open/quelt_log_close
 * without the lock and read by every logging thread: relaxed atomics keep
 * those accesses well defined without adding any ordering. */
static std::atomic<log_method_t> quelt_log_method{LOG_METHOD_SYSLOG};
static std::atomic<int> quelt_log_level{6};
static std::atomic<FILE *> quelt_log_fp{nullptr};
static pthread_mutex_t quelt_log_mut = PTHREAD_MUTEX_INITIALIZER;
/* Set by the first level-2 message; later ones never return either. */
static std::atomic<bool> quelt_log_dying{false};
static thread_local bool quelt_log_dying_here = false;
/* openlog keeps the identity pointer, so the log keeps its own copy. */
static char quelt_log_ident[256];

/* Runs before main: syslog at level 6 (the same values are also the static
 * initial state, so a line logged from an earlier constructor is fine). */
__attribute__((constructor)) static void log_ctor_fcn(void) {
  quelt_log_method.store(LOG_METHOD_SYSLOG, std::memory_order_relaxed);
  quelt_log_level.store(6, std::memory_order_relaxed);
  quelt_log_fp.store(nullptr, std::memory_order_relaxed);
}

void quelt_log_open(log_method_t method, int level, const char *str, int chanel) {
  quelt_log_method.store(method, std::memory_order_relaxed);
  quelt_log_level.store(level, std::memory_order_relaxed);
  switch (method) {
    case LOG_METHOD_SYSLOG:
      if (str != NULL) snprintf(quelt_log_ident, sizeof quelt_log_ident, "%s", str);
      openlog(str != NULL ? quelt_log_ident : NULL, LOG_PID | LOG_CONS, chanel);
      break;
    case LOG_METHOD_FILE: {
      FILE *fp = str != NULL ? fopen(str, "a") : NULL;
      if (fp == NULL) {
        quelt_log_method.store(LOG_METHOD_STD, std::memory_order_relaxed);
        quelt_log_fp.store(stderr, std::memory_order_relaxed);
        quelt_log(3, "log", NULL, -1, "Can not open file `%s', logs will be written on std",
                  str != NULL ? str : "");
      } else {
        quelt_log_fp.store(fp, std::memory_order_relaxed);
      }
      break;
    }
    case LOG_METHOD_STD:
      quelt_log_fp.store(stderr, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

void quelt_log_close(void) {
  log_method_t method = quelt_log_method.load(std::memory_order_relaxed);
  FILE *fp = quelt_log_fp.load(std::memory_order_relaxed);
  if (method == LOG_METHOD_SYSLOG) {
    closelog();
  } else if (method == LOG_METHOD_FILE && fp != NULL && fp != stderr) {
    fclose(fp);
  }
  quelt_log_method.store(LOG_METHOD_STD, std::memory_order_relaxed);
  quelt_log_level.store(7, std::memory_order_relaxed);
  quelt_log_fp.store(stderr, std::memory_order_relaxed);
}

/* Ends the process after a level-2 message. The first such message closes
 * the log under the mutex, so no other thread is writing to the stream it
 * closes, then exits with status 255; a concurrent second one waits for
 * that exit instead of closing the stream again or racing it in exit(). */
[[noreturn]] static void quelt_log_fatal(void) {
  if (quelt_log_dying_here) _exit(255);  /* from an exit handler of that same exit */
  if (quelt_log_dying.exchange(true)) {
    for (;;) pause();
  }
  quelt_log_dying_here = true;
  pthread_mutex_lock(&quelt_log_mut);
  quelt_log_close();
  pthread_mutex_unlock(&quelt_log_mut);
  exit(-1);
}

void quelt_log(int level, const char *section, const char *file, int line, const char *format, ...) {
  /* Callers of level 2 rely on it not returning, so it ends the process even
   * when the configured level filters its line out. */
  if (level < 0 || level > 7 || level > quelt_log_level.load(std::memory_order_relaxed)) {
    if (level == 2) quelt_log_fatal();
    return;
  }
  FILE *expected = nullptr;
  quelt_log_fp.compare_exchange_strong(expected, stderr, std::memory_order_relaxed);

  char text[LOG_LINE_BUFFER];
  va_list ap;
  va_start(ap, format);
  log_line_format(text, level, section, file, line, format, ap);
  va_end(ap);

  pthread_mutex_lock(&quelt_log_mut);
  log_line_write(quelt_log_method.load(std::memory_order_relaxed),
                 quelt_log_fp.load(std::memory_order_relaxed), level, text);
  pthread_mutex_unlock(&quelt_log_mut);

  if (level == 2) quelt_log_fatal();
}
