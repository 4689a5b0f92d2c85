/*
 * Checks the base64 encoder and decoder in both directions against pairs printed by a Python
 * script, then the decoder alone on malformed and truncated text. The helpers turn a std::string
 * into a library buffer, run one conversion, copy the result out and delete both buffers, so the
 * tests own nothing.
 */
#include "tools/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tests/support/oracle.h"

namespace vimo4 {
namespace {

using vimo4_test::unhex;

base64_t* make(const std::string& bytes) {
  base64_t* b = base64_new(bytes.size());
  memcpy(b->data, bytes.data(), bytes.size());
  return b;
}

std::string text(const base64_t* b) { return std::string(reinterpret_cast<const char*>(b->data), b->size); }

std::string encode(const std::string& bytes) {
  base64_t* in = make(bytes);
  base64_t* out = base64_encode(in);
  std::string s = text(out);
  base64_delete(in);
  base64_delete(out);
  return s;
}

std::string decode(const std::string& chars) {
  base64_t* in = make(chars);
  base64_t* out = base64_decode(in);
  std::string s = text(out);
  base64_delete(in);
  base64_delete(out);
  return s;
}

TEST(Base64Test, AgreesWithPythonBothWays) {
  int status = -1;
  std::string output = vimo4_test::run_command(vimo4_test::oracle("base64_oracle.py"), &status);
  ASSERT_EQ(status, 0);
  std::istringstream oracle(output);
  std::string hex, b64;
  int cases = 0;
  while (oracle >> hex >> b64) {
    // The script writes an empty value as "-", because >> skips whitespace and could not read an
    // empty field.
    std::string bytes = hex == "-" ? "" : unhex(hex);
    std::string chars = b64 == "-" ? "" : b64;
    EXPECT_EQ(encode(bytes), chars) << hex;
    EXPECT_EQ(decode(chars), bytes) << b64;
    cases++;
  }
  // A script that exits with 0 but prints next to nothing would otherwise pass without checking
  // much.
  EXPECT_GT(cases, 50);
}

TEST(Base64Test, DecodingOddInput) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"YWI=", "ab"},
      {"!!!!", std::string(3, '\0')},   // outside the alphabet counts as 0
      {"YWJjZA", "abc"},                // a tail shorter than a group is ignored
      {"YW", ""},
      {"====", std::string(1, '\0')},  // two pads: one byte of three
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
  base64_delete(nullptr);
}

}  // namespace
}  // namespace vimo4
