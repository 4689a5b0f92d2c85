// Form bodies from any client: the multipart parser on a body and a boundary.
// The input is the boundary (without its leading "--"), a newline, then the
// body.
#include <stdint.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "com/http/multipart.h"
#include "tools/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vimo4_log_open(LOG_METHOD_STD, 2, nullptr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  const char *text = reinterpret_cast<const char *>(data);
  const char *newline = static_cast<const char *>(memchr(text, '\n', size));
  if (newline == nullptr) return 0;
  std::string boundary = "--" + std::string(text, newline - text);
  if (boundary.find('\0') != std::string::npos) return 0;
  // The body in a buffer of its own size, so that a read past it is seen.
  size_t bodySize = size - (newline + 1 - text);
  std::vector<char> body(newline + 1, text + size);
  vimo4::MultipartList list;
  vimo4::parseMultipartForm(body.data(), static_cast<int>(bodySize), boundary.c_str(), list.parts);
  for (vimo4::MultipartForm *form : list.parts) {
    if (form->name == nullptr) abort();
    if (form->type == 1 && (form->data.file.size < 0 || form->data.file.size > (int32_t)bodySize)) abort();
  }
  return 0;
}
