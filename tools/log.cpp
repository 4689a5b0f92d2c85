#include "tools/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "src/tools/log_line.h"

namespace {

// Method, level and stream are changed by vimo4_log_open/vimo4_log_close
// without the lock and read by every logging thread: relaxed atomics keep
// those accesses well defined without adding any ordering.
std::atomic<log_method_t> vimo4_log_method{LOG_METHOD_STD};
std::atomic<int> vimo4_log_level{7};
std::atomic<FILE*> vimo4_log_fp{nullptr};
pthread_mutex_t vimo4_log_mut = PTHREAD_MUTEX_INITIALIZER;
// Set by the first level-2 line; later ones never return either.
std::atomic<bool> vimo4_log_dying{false};
thread_local bool vimo4_log_dying_here = false;
// openlog keeps the identity pointer, so the log keeps its own copy.
char vimo4_log_ident[256];

// Runs before main: standard error at level 7 (the same values are also the
// static initial state, so a line logged from an earlier constructor is fine).
__attribute__((constructor)) void log_ctor_fcn() {
  vimo4_log_method.store(LOG_METHOD_STD, std::memory_order_relaxed);
  vimo4_log_level.store(7, std::memory_order_relaxed);
  vimo4_log_fp.store(nullptr, std::memory_order_relaxed);
}

// Ends the process after a level-2 line. The first such line closes the log
// under the mutex, so no other thread is writing to the stream it closes,
// then exits with status 255; a concurrent second one waits for that exit
// instead of closing the stream again or racing it in exit().
[[noreturn]] void vimo4_log_fatal() {
  if (vimo4_log_dying_here) _exit(255);  // from an exit handler of that same exit
  if (vimo4_log_dying.exchange(true)) {
    for (;;) pause();
  }
  vimo4_log_dying_here = true;
  pthread_mutex_lock(&vimo4_log_mut);
  vimo4_log_close();
  pthread_mutex_unlock(&vimo4_log_mut);
  exit(-1);
}

}  // namespace

void vimo4_log_open(log_method_t method, int level, const char* str, int chanel) {
  vimo4_log_method.store(method, std::memory_order_relaxed);
  vimo4_log_level.store(level, std::memory_order_relaxed);
  switch (method) {
    case LOG_METHOD_FILE: {
      FILE* fp = str != nullptr ? fopen(str, "a") : nullptr;
      if (fp == nullptr) {
        vimo4_log_method.store(LOG_METHOD_STD, std::memory_order_relaxed);
        vimo4_log_fp.store(stderr, std::memory_order_relaxed);
        vimo4_log(3, "log", nullptr, -1, "Can not open file `%s', logs will be written on std",
                  str != nullptr ? str : "");
      } else {
        vimo4_log_fp.store(fp, std::memory_order_relaxed);
      }
      break;
    }
    case LOG_METHOD_STD:
      vimo4_log_fp.store(stderr, std::memory_order_relaxed);
      break;
    case LOG_METHOD_SYSLOG:
      if (str != nullptr) snprintf(vimo4_log_ident, sizeof vimo4_log_ident, "%s", str);
      openlog(str != nullptr ? vimo4_log_ident : nullptr, LOG_PID | LOG_CONS, chanel);
      break;
    default:
      break;
  }
}

void vimo4_log_close() {
  log_method_t method = vimo4_log_method.load(std::memory_order_relaxed);
  FILE* fp = vimo4_log_fp.load(std::memory_order_relaxed);
  if (method == LOG_METHOD_SYSLOG) {
    closelog();
  } else if (method == LOG_METHOD_FILE && fp != nullptr && fp != stderr) {
    fclose(fp);
  }
  vimo4_log_method.store(LOG_METHOD_STD, std::memory_order_relaxed);
  vimo4_log_level.store(7, std::memory_order_relaxed);
  vimo4_log_fp.store(stderr, std::memory_order_relaxed);
}

void vimo4_log(int level, const char* section, const char* file, int line, const char* format, ...) {
  // A filtered-out line has no effect at all, level 2 included (the service
  // never sets a level below 7).
  if (level < 0 || level > 7 || level > vimo4_log_level.load(std::memory_order_relaxed)) return;
  FILE* expected = nullptr;
  vimo4_log_fp.compare_exchange_strong(expected, stderr, std::memory_order_relaxed);

  char text[LOG_LINE_BUFFER];
  va_list ap;
  va_start(ap, format);
  log_line_format(text, level, section, file, line, format, ap);
  va_end(ap);

  pthread_mutex_lock(&vimo4_log_mut);
  log_line_write(vimo4_log_method.load(std::memory_order_relaxed),
                 vimo4_log_fp.load(std::memory_order_relaxed), level, text);
  pthread_mutex_unlock(&vimo4_log_mut);

  if (level == 2) vimo4_log_fatal();
}
