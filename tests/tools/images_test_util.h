// Helpers shared by the tests of the upload decoders: whole-file reads and
// writes, with the scratch directory and the oracle runner of tests/support.
#ifndef VIMO_TESTS_TOOLS_IMAGES_TEST_UTIL_H
#define VIMO_TESTS_TOOLS_IMAGES_TEST_UTIL_H

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace vimo4_test {

inline std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const unsigned char* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace vimo4_test

#endif
