#include "tools/log.h"

#include <stdarg.h>

#include "src/tools/log_line.h"

namespace {

// Standard error at level 7 before main (a constant initialiser, so a line
// logged from an earlier constructor finds it too).
log_target_t vimo4_log_target = LOG_TARGET_INIT(LOG_METHOD_STD, 7);

// Runs before main and sets the initial state once more.
__attribute__((constructor)) void log_ctor_fcn() {
  vimo4_log_target.method.store(LOG_METHOD_STD, std::memory_order_relaxed);
  vimo4_log_target.level.store(7, std::memory_order_relaxed);
  vimo4_log_target.fp.store(nullptr, std::memory_order_relaxed);
}

}  // namespace

void vimo4_log_open(log_method_t method, int level, const char* str, int chanel) {
  log_target_open(&vimo4_log_target, method, level, str, chanel);
}

void vimo4_log_close() { log_target_close(&vimo4_log_target); }

void vimo4_log(int level, const char* section, const char* file, int line, const char* format, ...) {
  // A filtered-out line has no effect at all, level 2 included (the service
  // never sets a level below 7).
  if (!log_target_passes(&vimo4_log_target, level)) return;
  va_list ap;
  va_start(ap, format);
  log_target_vwrite(&vimo4_log_target, level, section, file, line, format, ap);
  va_end(ap);
  if (level == 2) log_target_fatal(&vimo4_log_target);
}
