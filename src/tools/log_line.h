/* The line layout shared by the library log and the service log. */
#ifndef LOG_LINE_H
#define LOG_LINE_H

#include <stdarg.h>
#include <stdio.h>

#include "src/tools/quelt_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a line of 1023 characters, its newline and the terminator. */
#define LOG_LINE_BUFFER 1025

/* The seven-character name of a level 0..7 ("Emerg  " .. "Debug  "). */
const char *log_line_level_name(int level);

/* Formats "<name>: (<section>:<file>:<line>) " (or "<name>: (<section>) "
 * when file is null) and the message into text, cut to 1023 characters,
 * then appends "\n". text holds LOG_LINE_BUFFER bytes. */
void log_line_format(char *text, int level, const char *section, const char *file, int line,
                     const char *format, va_list ap);

/* Hands one formatted line to its target: syslog at the level as priority,
 * or the stream preceded by the local time and " : ", then flushed. Any
 * other method writes nothing. The caller holds its log's mutex. */
void log_line_write(log_method_t method, FILE *fp, int level, const char *text);

#ifdef __cplusplus
}

#include <pthread.h>

#include <atomic>

/* One log's process-wide state, shared by the library log and the service
 * log, which each keep their own. Method, level and stream are changed by
 * open and close without the lock and read by every logging thread: relaxed
 * atomics keep those accesses well defined without adding any ordering. The
 * mutex is held only while one line is handed to the target. */
struct log_target_t {
  std::atomic<log_method_t> method;
  std::atomic<int> level;
  std::atomic<FILE *> fp; /* null: standard error at first use */
  pthread_mutex_t mut;
  std::atomic<bool> dying; /* set by the first level-2 line */
  char ident[256];         /* openlog keeps the identity pointer */
};

/* A target's initial state, as a constant initialiser (so that a line
 * logged from a static constructor before main finds it in place). */
#define LOG_TARGET_INIT(method, level) \
  { {method}, {level}, {nullptr}, PTHREAD_MUTEX_INITIALIZER, {false}, {0} }

/* Stores method and level, then opens syslog (identity str, facility
 * chanel), the file str for appending (standard error and a level-3 line
 * "Can not open file `<str>', logs will be written on std" in section "log"
 * when it cannot be opened), or standard error. */
void log_target_open(log_target_t *target, log_method_t method, int level, const char *str,
                     int chanel);

/* Closes syslog or the file, then returns to standard error at level 7. */
void log_target_close(log_target_t *target);

/* True when a line of this level is written: 0 to 7 and at most the
 * target's level. */
bool log_target_passes(log_target_t *target, int level);

/* Formats one line (outside the lock) and hands it to the target. */
void log_target_vwrite(log_target_t *target, int level, const char *section, const char *file,
                       int line, const char *format, va_list ap);

/* Ends the process after a level-2 line. The first such line closes the log
 * under its mutex, so no other thread is writing to the stream it closes,
 * then exits with status 255; a concurrent second one waits for that exit
 * instead of closing the stream again or racing it in exit(), and one from
 * an exit handler of that exit leaves at once with 255. */
[[noreturn]] void log_target_fatal(log_target_t *target);

#endif

#endif
