// Running the Python oracles (and other commands) from the tests.
//
//   std::string out = vimo4_test::run_command(vimo4_test::oracle("x.py") + " arg", &status);
//
// The oracles live in tests/oracles/ and run with the system's Python, which
// has numpy; their output is read whole from a pipe.
#ifndef VIMO_TESTS_SUPPORT_ORACLE_H
#define VIMO_TESTS_SUPPORT_ORACLE_H

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef VIMO_SOURCE_DIR
#error "VIMO_SOURCE_DIR must name the source tree"
#endif

namespace vimo4_test {

// The command line that runs the oracle script tests/oracles/<script>.
inline std::string oracle(const std::string& script) {
  return std::string("/usr/bin/python3 ") + VIMO_SOURCE_DIR + "/tests/oracles/" + script;
}

// Standard output of a shell command. *status receives its exit status, or
// -1 when it could not be started or did not exit normally.
inline std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int rc = pclose(pipe);
  if (status != nullptr) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The bytes written as pairs of hexadecimal digits ("" for "").
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

}  // namespace vimo4_test

#endif
