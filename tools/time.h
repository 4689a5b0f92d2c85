// The time stamp of configuration documents and the fraction of memory in use.
#ifndef VIMO_TOOLS_TIME_H
#define VIMO_TOOLS_TIME_H

#include <ctime>
#include <string>

namespace vimo4 {

// The current time in UTC as "YYYY-MM-DD:hh-mm-ss". Always true.
bool getCurrentTime(std::string& time);
// The same for the time t.
bool getTimeText(time_t t, std::string& time);

// The fraction of memory in use, 0.0 to 1.0 in steps of 0.01, from
// "/proc/meminfo": 1 - q/100 rounded once to single precision, with
// q = (MemFree + Cached) * 100 / MemTotal truncated. 0.0 when the file cannot
// be read, a number is missing or MemTotal is 0.
float getMemoryUsage();
// The same from the file meminfo.
float getMemoryUsage(const char* meminfo);

}  // namespace vimo4

#endif
