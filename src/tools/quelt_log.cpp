#include "src/tools/quelt_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>

#include "src/tools/log_line.h"

static log_method_t quelt_log_method;
static int quelt_log_level;
static FILE *quelt_log_fp;
static pthread_mutex_t quelt_log_mut = PTHREAD_MUTEX_INITIALIZER;

/* Runs before main: syslog at level 6. */
__attribute__((constructor)) static void log_ctor_fcn(void) {
  quelt_log_method = LOG_METHOD_SYSLOG;
  quelt_log_level = 6;
  quelt_log_fp = NULL;
}

void quelt_log_open(log_method_t method, int level, const char *str, int chanel) {
  quelt_log_method = method;
  quelt_log_level = level;
  switch (method) {
    case LOG_METHOD_SYSLOG:
      openlog(str, LOG_PID | LOG_CONS, chanel);
      break;
    case LOG_METHOD_FILE:
      quelt_log_fp = fopen(str, "a");
      if (quelt_log_fp == NULL) {
        quelt_log_method = LOG_METHOD_STD;
        quelt_log_fp = stderr;
        quelt_log(3, "log", NULL, -1, "Can not open file `%s', logs will be written on std", str);
      }
      break;
    case LOG_METHOD_STD:
      quelt_log_fp = stderr;
      break;
    default:
      break;
  }
}

void quelt_log_close(void) {
  if (quelt_log_method == LOG_METHOD_SYSLOG) {
    closelog();
  } else if (quelt_log_method == LOG_METHOD_FILE && quelt_log_fp != NULL && quelt_log_fp != stderr) {
    fclose(quelt_log_fp);
  }
  quelt_log_method = LOG_METHOD_STD;
  quelt_log_level = 7;
  quelt_log_fp = stderr;
}

void quelt_log(int level, const char *section, const char *file, int line, const char *format, ...) {
  if (level > 7 || level > quelt_log_level) return;
  if (quelt_log_fp == NULL) quelt_log_fp = stderr;

  char text[LOG_LINE_BUFFER];
  va_list ap;
  va_start(ap, format);
  log_line_format(text, level, section, file, line, format, ap);
  va_end(ap);

  pthread_mutex_lock(&quelt_log_mut);
  log_line_write(quelt_log_method, quelt_log_fp, level, text);
  pthread_mutex_unlock(&quelt_log_mut);

  if (level == 2) {
    quelt_log_close();
    exit(-1);
  }
}
