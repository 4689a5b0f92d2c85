// Splitting a text at a separator character.
#ifndef VIMO_TOOLS_STRING_H
#define VIMO_TOOLS_STRING_H

#include <string>
#include <vector>

namespace vimo4 {

// Empties strings, then appends the pieces of str between the separators,
// in order. Empty pieces count: "" gives one empty piece, "a,,b," gives a,
// "", b and "". Returns the number of pieces (at least 1).
int stringSplit(const std::string& str, char sep, std::vector<std::string>& strings);

}  // namespace vimo4

#endif
