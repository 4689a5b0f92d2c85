#include "tools/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include "src/tools/log_line.h"

namespace {

log_method_t vimo4_log_method;
int vimo4_log_level;
FILE* vimo4_log_fp;
pthread_mutex_t vimo4_log_mut = PTHREAD_MUTEX_INITIALIZER;

// Runs before main: standard error at level 7.
__attribute__((constructor)) void log_ctor_fcn() {
  vimo4_log_method = LOG_METHOD_STD;
  vimo4_log_level = 7;
  vimo4_log_fp = nullptr;
}

}  // namespace

void vimo4_log_open(log_method_t method, int level, const char* str, int chanel) {
  vimo4_log_method = method;
  vimo4_log_level = level;
  switch (method) {
    case LOG_METHOD_FILE:
      vimo4_log_fp = fopen(str, "a");
      if (vimo4_log_fp == nullptr) {
        vimo4_log_method = LOG_METHOD_STD;
        vimo4_log_fp = stderr;
        vimo4_log(3, "log", nullptr, -1, "Can not open file `%s', logs will be written on std", str);
      }
      break;
    case LOG_METHOD_STD:
      vimo4_log_fp = stderr;
      break;
    case LOG_METHOD_SYSLOG:
      openlog(str, LOG_PID | LOG_CONS, chanel);
      break;
    default:
      break;
  }
}

void vimo4_log_close() {
  if (vimo4_log_method == LOG_METHOD_SYSLOG) {
    closelog();
  } else if (vimo4_log_method == LOG_METHOD_FILE && vimo4_log_fp != nullptr && vimo4_log_fp != stderr) {
    fclose(vimo4_log_fp);
  }
  vimo4_log_method = LOG_METHOD_STD;
  vimo4_log_level = 7;
  vimo4_log_fp = stderr;
}

void vimo4_log(int level, const char* section, const char* file, int line, const char* format, ...) {
  if (level > 7 || level > vimo4_log_level) return;
  if (vimo4_log_fp == nullptr) vimo4_log_fp = stderr;

  char text[LOG_LINE_BUFFER];
  va_list ap;
  va_start(ap, format);
  log_line_format(text, level, section, file, line, format, ap);
  va_end(ap);

  pthread_mutex_lock(&vimo4_log_mut);
  log_line_write(vimo4_log_method, vimo4_log_fp, level, text);
  pthread_mutex_unlock(&vimo4_log_mut);

  if (level == 2) {
    vimo4_log_close();
    exit(-1);
  }
}
