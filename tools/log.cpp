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

std::string vimo4_log_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() < kLogTextMax ? text.size() : kLogTextMax);
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (out.size() + 4 > kLogTextMax) break;
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (out.size() + 1 > kLogTextMax) break;
      out += static_cast<char>(c);
    }
  }
  if (i == text.size()) return out;
  // Cut short: a UTF-8 character whose last bytes did not fit goes whole.
  size_t keep = out.size();
  size_t lead = keep;
  while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0 && static_cast<unsigned char>(out[lead - 1]) >= 0xC0) {
    unsigned char first = static_cast<unsigned char>(out[lead - 1]);
    size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
    if (keep - (lead - 1) < length) out.resize(lead - 1);
  }
  out += "...";
  return out;
}

std::string vimo4_escape_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
