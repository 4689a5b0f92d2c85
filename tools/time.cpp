/*
 * Formats UTC times as text and works out the share of memory in use from a file laid out like
 * /proc/meminfo. getCurrentTime and the getMemoryUsage without an argument only supply the current
 * time and that path.
 */
#include "tools/time.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

namespace vimo4 {

bool getTimeText(time_t t, std::string& time) {
  struct tm tm;
  char buf[64];
  if (gmtime_r(&t, &tm) == nullptr) {
    time = "0000-00-00:00-00-00";
    return true;
  }
  snprintf(buf, sizeof buf, "%04d-%02d-%02d:%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  time = buf;
  return true;
}

bool getCurrentTime(std::string& time) { return getTimeText(::time(nullptr), time); }

float getMemoryUsage() { return getMemoryUsage("/proc/meminfo"); }

float getMemoryUsage(const char* meminfo) {
  std::ifstream in(meminfo);
  uint64_t total = 0, free = 0, cached = 0;
  std::string word;
  // Labels are compared as whole words, so SwapCached: does not count as Cached:.
  while (in >> word) {
    uint64_t* counter = nullptr;
    if (word == "MemTotal:") counter = &total;
    else if (word == "MemFree:") counter = &free;
    else if (word == "Cached:") counter = &cached;
    if (counter != nullptr && !(in >> *counter)) return 0.0f;
  }
  if (total == 0) return 0.0f;
  // Integer division drops the fraction: 605 of 1000 gives q = 60 and a result of 0.4.
  uint64_t q = (free + cached) * 100 / total;
  // One rounding to single precision: 60 % free or cached gives exactly the
  // float nearest 0.4, which the memory bars show as 40.
  return static_cast<float>(1.0 - static_cast<double>(q) / 100.0);
}

}  // namespace vimo4
