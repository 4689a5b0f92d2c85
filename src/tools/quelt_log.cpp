#include "src/tools/quelt_log.h"

#include <stdarg.h>

#include "src/tools/log_line.h"

/* Syslog at level 6 before main (a constant initialiser, so a line logged
 * from an earlier constructor finds it too). */
static log_target_t quelt_log_target = LOG_TARGET_INIT(LOG_METHOD_SYSLOG, 6);

/* Runs before main and sets the initial state once more. */
__attribute__((constructor)) static void log_ctor_fcn(void) {
  quelt_log_target.method.store(LOG_METHOD_SYSLOG, std::memory_order_relaxed);
  quelt_log_target.level.store(6, std::memory_order_relaxed);
  quelt_log_target.fp.store(nullptr, std::memory_order_relaxed);
}

void quelt_log_open(log_method_t method, int level, const char *str, int chanel) {
  log_target_open(&quelt_log_target, method, level, str, chanel);
}

void quelt_log_close(void) { log_target_close(&quelt_log_target); }

void quelt_log(int level, const char *section, const char *file, int line, const char *format, ...) {
  /* Callers of level 2 rely on it not returning, so it ends the process even
   * when the configured level filters its line out. */
  if (log_target_passes(&quelt_log_target, level)) {
    va_list ap;
    va_start(ap, format);
    log_target_vwrite(&quelt_log_target, level, section, file, line, format, ap);
    va_end(ap);
  }
  if (level == 2) log_target_fatal(&quelt_log_target);
}
