#include "com/http/multipart.h"

#include <cstdlib>
#include <cstring>

#include "tools/log.h"

namespace vimo4 {

namespace {

// A NUL-terminated copy of n bytes.
char* copyText(const char* p, size_t n) {
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) vimo4_log(2, "vimo4::parseMultipartForm", nullptr, 0, "Not enough memory !");
  if (n > 0) memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

// The text of a header line between the first double quote at or after from
// and the next one; with no opening quote, fallback; with no closing quote,
// the rest of the line.
std::string quoted(const std::string& line, size_t from, const std::string& fallback) {
  size_t open = line.find('"', from);
  if (open == std::string::npos) return fallback;
  size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return line.substr(open + 1);
  return line.substr(open + 1, close - open - 1);
}

// One part: its header lines, then its content. Appends a record, or
// nothing when the part has no blank line after its headers.
void parsePart(const char* part, long length, std::vector<MultipartForm*>& out) {
  std::string name;
  std::string filename;
  long p = 0;
  for (;;) {
    long end = p;
    while (end < length && part[end] != '\r' && part[end] != '\n' && part[end] != '\0') ++end;
    if (end <= p) break;  // empty line (or the part's end): the headers are over
    std::string line(part + p, static_cast<size_t>(end - p));
    static const char disposition[] = "Content-Disposition";
    if (line.compare(0, sizeof(disposition) - 1, disposition) == 0) {
      name = quoted(line, 0, line);
      size_t at = line.find("filename=");
      if (at != std::string::npos) filename = quoted(line, at + 9, std::string());
    }
    p = end + 2;
  }
  long contentStart = p + 2;
  long contentEnd = length - 2;
  if (contentEnd < contentStart) return;
  size_t n = static_cast<size_t>(contentEnd - contentStart);
  const char* content = part + contentStart;

  MultipartForm* form = static_cast<MultipartForm*>(calloc(1, sizeof(MultipartForm)));
  if (form == nullptr) vimo4_log(2, "vimo4::parseMultipartForm", nullptr, 0, "Not enough memory !");
  form->name = copyText(name.data(), name.size());
  if (filename.empty()) {
    form->type = 0;
    form->data.text.str = copyText(content, n);
  } else {
    form->type = 1;
    form->data.file.filename = copyText(filename.data(), filename.size());
    form->data.file.size = static_cast<int32_t>(n);
    form->data.file.ptr = static_cast<char*>(malloc(n > 0 ? n : 1));
    if (form->data.file.ptr == nullptr)
      vimo4_log(2, "vimo4::parseMultipartForm", nullptr, 0, "Not enough memory !");
    if (n > 0) memcpy(form->data.file.ptr, content, n);
  }
  out.push_back(form);
}

}  // namespace

bool parseMultipartForm(const char* buffer, int bufferSize, const char* boundary,
                        std::vector<MultipartForm*>& multipart) {
  if (buffer == nullptr || boundary == nullptr || bufferSize <= 0) return true;
  size_t dlen = strlen(boundary);
  if (dlen == 0) return true;

  // Stage 1: the start of every occurrence of the delimiter. n parts lie
  // between n + 1 occurrences: one more than that is a body of too many.
  const size_t most = static_cast<size_t>(kMaxMultipartParts) + 1;
  std::vector<long> offsets;
  const char* at = buffer;
  const char* end = buffer + bufferSize;
  while (static_cast<size_t>(end - at) >= dlen) {
    const void* hit = memmem(at, static_cast<size_t>(end - at), boundary, dlen);
    if (hit == nullptr) break;
    const char* found = static_cast<const char*>(hit);
    if (offsets.size() == most) {
      vimo4_log(4, "vimo4::parseMultipartForm", nullptr, 0, "a form of more than %d parts is refused",
                kMaxMultipartParts);
      return false;
    }
    offsets.push_back(found - buffer);
    at = found + 1;
  }

  // Stages 2 and 3: the parts between consecutive occurrences.
  for (size_t i = 1; i < offsets.size(); ++i) {
    long start = offsets[i - 1] + static_cast<long>(dlen) + 2;
    long length = offsets[i] - start;
    if (length < 0) continue;
    parsePart(buffer + start, length, multipart);
  }
  return true;
}

void multipartFormDelete(MultipartForm* multipartForm) {
  if (multipartForm == nullptr) return;
  free(multipartForm->name);
  if (multipartForm->type == 0) {
    free(multipartForm->data.text.str);
  } else {
    free(multipartForm->data.file.ptr);
    free(multipartForm->data.file.filename);
  }
  free(multipartForm);
}

char* strdup(char* str) { return copyText(str, ::strlen(str)); }

std::string MultipartList::lastText(const char* name) const {
  std::string value;
  for (const MultipartForm* form : parts) {
    if (form->type == 0 && strcmp(form->name, name) == 0) value = form->data.text.str;
  }
  return value;
}

const MultipartForm* MultipartList::lastFile(const char* const* names) const {
  const MultipartForm* found = nullptr;
  for (const MultipartForm* form : parts) {
    if (form->type != 1) continue;
    for (const char* const* n = names; *n != nullptr; ++n) {
      if (strcmp(form->name, *n) == 0) found = form;
    }
  }
  return found;
}

}  // namespace vimo4
