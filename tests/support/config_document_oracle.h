// The configuration document oracle (tests/oracles/config2_document.py) as
// the tests call it: documents it writes and the values it expects of them.
#ifndef VIMO_TESTS_SUPPORT_CONFIG_DOCUMENT_ORACLE_H
#define VIMO_TESTS_SUPPORT_CONFIG_DOCUMENT_ORACLE_H

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/oracle.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"

namespace vimo4_test {

inline const std::string& configDocumentOracle() {
  static const std::string command = oracle("config2_document.py");
  return command;
}

// The document the oracle writes for options (in dir, as config.xhtml).
inline std::string generatedConfigDocument(const ScratchDir& dir, const std::string& options) {
  const std::string path = dir.file("config.xhtml");
  int status = -1;
  run_command(configDocumentOracle() + " gen " + path + " " + options, &status);
  EXPECT_EQ(status, 0);
  return slurpFile(path);
}

// key -> the text form the oracle expects for options.
inline std::map<std::string, std::string> expectedConfigValues(const std::string& options) {
  std::map<std::string, std::string> p;
  std::istringstream lines(run_command(configDocumentOracle() + " expect " + options));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    p[line.substr(0, eq)] = unhex(line.substr(eq + 1));
  }
  return p;
}

}  // namespace vimo4_test

#endif  // VIMO_TESTS_SUPPORT_CONFIG_DOCUMENT_ORACLE_H
