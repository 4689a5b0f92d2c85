/* The image library's process-wide log.
 *
 * Lines go to syslog, to a file opened for appending, or to standard error.
 * A message is written only when its level (syslog priority 0..7) is at most
 * the log's level. A level-2 message closes the log and ends the process with
 * exit status 255: the library uses it for exhausted memory and other errors
 * it cannot continue from, and such a call never returns.
 */
#ifndef QUELT_LOG_H
#define QUELT_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LOG_METHOD_T_DEFINED
#define LOG_METHOD_T_DEFINED
/* Where a log writes; the service log uses the same values. */
typedef enum log_method_e {
  LOG_METHOD_SYSLOG = 0,
  LOG_METHOD_FILE = 1,
  LOG_METHOD_STD = 2
} log_method_t;
#endif

/* Writes one line "<level name>: (<section>:<file>:<line>) <message>\n", or
 * "<level name>: (<section>) <message>\n" when file is null. Prefix and
 * message are cut to 1023 characters. In a file or on standard error the line
 * is preceded by the local time ("%c") and " : ". A negative level or one
 * above 7 or above the log's level writes nothing. Level 2 never returns:
 * it closes the log and exits with status 255, also when its line is
 * filtered out. */
void quelt_log(int level, const char *section, const char *file, int line,
               const char *format, ...) __attribute__((format(printf, 5, 6)));

/* Sets method and level, then opens syslog (identity str, facility chanel),
 * the file str for appending (falls back to standard error with a level-3
 * line when it cannot), or standard error. */
void quelt_log_open(log_method_t method, int level, const char *str, int chanel);

/* Closes syslog or the file, then returns to standard error at level 7. */
void quelt_log_close(void);

#ifdef __cplusplus
}
#endif

#endif
