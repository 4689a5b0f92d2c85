/*
 * Turns log calls into text lines and delivers them to syslog, a file or standard error, with the
 * state of one log held in a log_target_t. A caller asks log_target_passes first, since
 * log_target_vwrite does no filtering; that function then formats on its own stack and takes the
 * mutex just for the handover to log_line_write. Opening and closing take no lock around their
 * state changes, but log_target_fatal holds the mutex while it closes.
 */
#include "src/tools/log_line.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static const char *const level_names[8] = {"Emerg  ", "Alert  ", "Critic ", "Error  ",
                                           "Warning", "Notice ", "Info   ", "Debug  "};

const char *log_line_level_name(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  return level_names[level];
}

void log_line_format(char *text, int level, const char *section, const char *file, int line,
                     const char *format, va_list ap) {
  const size_t max_chars = LOG_LINE_BUFFER - 2; /* 1023 */
  const char *name = log_line_level_name(level);
  if (section == NULL) section = "";
  int n;
  if (file != NULL)
    n = snprintf(text, max_chars + 1, "%s: (%s:%s:%d) ", name, section, file, line);
  else
    n = snprintf(text, max_chars + 1, "%s: (%s) ", name, section);
  // snprintf returns the length the full text would have had, so a 1100-character prefix gives n =
  // 1100; clamped to 1023, it leaves no room for the message, and the newline lands at index 1023,
  // the terminator at 1024.
  size_t used = n < 0 ? 0 : (size_t)n;
  if (used > max_chars) used = max_chars;
  if (used < max_chars) {
    int m = vsnprintf(text + used, max_chars + 1 - used, format, ap);
    if (m > 0) used += (size_t)m;
    if (used > max_chars) used = max_chars;
  }
  text[used] = '\n';
  text[used + 1] = '\0';
}

void log_line_write(log_method_t method, FILE *fp, int level, const char *text) {
  switch (method) {
    case LOG_METHOD_SYSLOG:
      // The text goes in as an argument, so percent signs in a message are not read as
      // conversions.
      syslog(level < 0 ? 0 : level, "%s", text);
      break;
    case LOG_METHOD_FILE:
    case LOG_METHOD_STD: {
      char when[512];
      time_t now = time(NULL);
      struct tm local;
      // Without a usable time the line is still written, starting with " : ".
      if (localtime_r(&now, &local) == NULL || strftime(when, sizeof when, "%c", &local) == 0)
        when[0] = '\0';
      fprintf(fp, "%s : %s", when, text);
      fflush(fp);
      break;
    }
    default:
      break;
  }
}

static void log_target_write(log_target_t *target, int level, const char *section,
                             const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

static void log_target_write(log_target_t *target, int level, const char *section,
                             const char *file, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_target_vwrite(target, level, section, file, line, format, ap);
  va_end(ap);
}

void log_target_open(log_target_t *target, log_method_t method, int level, const char *str,
                     int chanel) {
  target->method.store(method, std::memory_order_relaxed);
  target->level.store(level, std::memory_order_relaxed);
  switch (method) {
    case LOG_METHOD_SYSLOG:
      if (str != NULL) snprintf(target->ident, sizeof target->ident, "%s", str);
      openlog(str != NULL ? target->ident : NULL, LOG_PID | LOG_CONS, chanel);
      break;
    case LOG_METHOD_FILE: {
      FILE *fp = str != NULL ? fopen(str, "a") : NULL;
      if (fp == NULL) {
        // Method and stream are switched before the error line is logged, because
        // log_target_vwrite reads both from the target. That call locks the mutex, so the caller
        // must not hold it here.
        target->method.store(LOG_METHOD_STD, std::memory_order_relaxed);
        target->fp.store(stderr, std::memory_order_relaxed);
        if (log_target_passes(target, 3))
          log_target_write(target, 3, "log", NULL, -1,
                           "Can not open file `%s', logs will be written on std",
                           str != NULL ? str : "");
      } else {
        target->fp.store(fp, std::memory_order_relaxed);
      }
      break;
    }
    case LOG_METHOD_STD:
      target->fp.store(stderr, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

void log_target_close(log_target_t *target) {
  const log_method_t method = target->method.load(std::memory_order_relaxed);
  FILE *fp = target->fp.load(std::memory_order_relaxed);
  if (method == LOG_METHOD_SYSLOG) {
    closelog();
  } else if (method == LOG_METHOD_FILE && fp != NULL && fp != stderr) {
    fclose(fp);
  }
  target->method.store(LOG_METHOD_STD, std::memory_order_relaxed);
  target->level.store(7, std::memory_order_relaxed);
  target->fp.store(stderr, std::memory_order_relaxed);
}

bool log_target_passes(log_target_t *target, int level) {
  return level >= 0 && level <= 7 && level <= target->level.load(std::memory_order_relaxed);
}

void log_target_vwrite(log_target_t *target, int level, const char *section, const char *file,
                       int line, const char *format, va_list ap) {
  FILE *expected = NULL;
  // The exchange succeeds just while the stream is still null, so one stored meanwhile by
  // log_target_open is kept.
  target->fp.compare_exchange_strong(expected, stderr, std::memory_order_relaxed);

  char text[LOG_LINE_BUFFER];
  log_line_format(text, level, section, file, line, format, ap);

  pthread_mutex_lock(&target->mut);
  log_line_write(target->method.load(std::memory_order_relaxed),
                 target->fp.load(std::memory_order_relaxed), level, text);
  pthread_mutex_unlock(&target->mut);
}

/* Set on the thread that runs the exit of a level-2 line. */
static thread_local bool log_exiting_here = false;

void log_target_fatal(log_target_t *target) {
  // Tested before dying, which this thread has already set: otherwise it would wait in the pause
  // loop for its own exit.
  if (log_exiting_here) _exit(255); /* from an exit handler of that same exit */
  if (target->dying.exchange(true)) {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
  }
  log_exiting_here = true;
  pthread_mutex_lock(&target->mut);
  log_target_close(target);
  // Released before exit, because an exit handler may log and would block on a mutex its own
  // thread holds.
  pthread_mutex_unlock(&target->mut);
  exit(-1);
}
