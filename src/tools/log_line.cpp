#include "src/tools/log_line.h"

#include <string.h>
#include <syslog.h>
#include <time.h>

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
      syslog(level < 0 ? 0 : level, "%s", text);
      break;
    case LOG_METHOD_FILE:
    case LOG_METHOD_STD: {
      char when[512];
      time_t now = time(NULL);
      struct tm local;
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
