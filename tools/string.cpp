/*
 * Cuts a text at each separator with repeated find calls; the rest after the last separator is
 * added even when empty.
 */
#include "tools/string.h"

namespace vimo4 {

int stringSplit(const std::string& str, char sep, std::vector<std::string>& strings) {
  strings.clear();
  size_t start = 0;
  for (size_t at = str.find(sep); at != std::string::npos; at = str.find(sep, start)) {
    strings.push_back(str.substr(start, at - start));
    start = at + 1;
  }
  strings.push_back(str.substr(start));
  return static_cast<int>(strings.size());
}

}  // namespace vimo4
