// Helpers shared by the codebook tests: files, the library log and the
// python oracles. Scratch directories come from tests/support/scratch_dir.h.
#ifndef CODEBOOK_TEST_UTIL_H
#define CODEBOOK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/tools/quelt_log.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace cbtest {

// The library log defaults to syslog; the tests read its lines on stderr.
inline void log_to_stderr() { quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0); }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
std::vector<T> read_array(const std::string& path) {
  std::string bytes = slurp(path);
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

template <typename T>
void write_array(const std::string& path, const T* data, size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), (std::streamsize)(count * sizeof(T)));
}

// Runs tests/oracles/<script> with the arguments; true on exit status 0.
inline bool run_oracle(const std::string& script, const std::string& args) {
  int status = -1;
  vimo4_test::run_command(vimo4_test::oracle(script) + " " + args, &status);
  return status == 0;
}

}  // namespace cbtest

#endif
