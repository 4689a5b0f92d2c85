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
#endif

#endif
