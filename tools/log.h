// The service's process-wide log: syslog, a file opened for appending, or
// standard error. A line at level 2 closes the log and ends the process with
// exit status 255.
#ifndef VIMO_TOOLS_LOG_H
#define VIMO_TOOLS_LOG_H

#include <cstddef>
#include <string>

#include "src/tools/quelt_log.h"  // log_method_t, shared with the library log

// Stores method and level, then opens the target: syslog (identity str,
// facility chanel), the file str for appending (standard error and a
// level-3 line when it cannot be opened), or standard error.
void vimo4_log_open(log_method_t method, int level, const char* str, int chanel);

// Writes one line unless level is negative, above 7 or above the log's level;
// file may be null (line is then not printed). A written level-2 line then
// closes the log and exits with status 255.
void vimo4_log(int level, const char* section, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Closes syslog or the file, then returns to standard error at level 7.
void vimo4_log_close();

// Longest client text a log line carries, in bytes, before the "...".
constexpr size_t kLogTextMax = 512;

// Text that came from outside (an id, a summary, an address, a query value)
// as it may stand in a log line: every control character (below 0x20, and
// 0x7F) written "\xNN" with two lower-case hex digits, the whole cut to at
// most kLogTextMax bytes, then "..." when anything was left out. An escape
// or a UTF-8 character is never cut in two.
std::string vimo4_log_text(const std::string& text);

// The same escapes without the cut: for a one-line message that must stay
// whole (the error line a sub-command prints on standard error).
std::string vimo4_escape_controls(const std::string& text);

#endif
