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

// A piece of the body: where it starts and how many bytes it holds.
struct Span {
  const char* at = nullptr;
  size_t size = 0;
};

// The text of a header line between the first double quote at or after from
// and the next one; with no opening quote, fallback; with no closing quote,
// the rest of the line. A piece of the line itself: nothing is copied.
Span quoted(Span line, size_t from, Span fallback) {
  const char* end = line.at + line.size;
  const char* open =
      from < line.size ? static_cast<const char*>(memchr(line.at + from, '"', line.size - from)) : nullptr;
  if (open == nullptr) return fallback;
  const char* close = static_cast<const char*>(memchr(open + 1, '"', static_cast<size_t>(end - open - 1)));
  if (close == nullptr) return Span{open + 1, static_cast<size_t>(end - open - 1)};
  return Span{open + 1, static_cast<size_t>(close - open - 1)};
}

// What one part's record is made of: pieces of the body, copied only once
// the whole form is known to fit.
struct PartPlan {
  Span name;
  Span filename;
  Span content;
  bool file() const { return filename.size > 0; }
  // The bytes its record holds.
  size_t bytes() const {
    size_t value = file() ? filename.size + 1 + (content.size > 0 ? content.size : 1) : content.size + 1;
    return sizeof(MultipartForm) + name.size + 1 + value;
  }
};

// One part: its header lines, then its content. False when the part has no
// blank line after its headers (it makes no record).
bool planPart(const char* part, long length, PartPlan& plan) {
  plan = PartPlan();
  long p = 0;
  for (;;) {
    long end = p;
    while (end < length && part[end] != '\r' && part[end] != '\n' && part[end] != '\0') ++end;
    if (end <= p) break;  // empty line (or the part's end): the headers are over
    Span line{part + p, static_cast<size_t>(end - p)};
    static const char disposition[] = "Content-Disposition";
    static const char filenameKey[] = "filename=";
    if (line.size >= sizeof(disposition) - 1 && memcmp(line.at, disposition, sizeof(disposition) - 1) == 0) {
      plan.name = quoted(line, 0, line);
      const char* at = static_cast<const char*>(memmem(line.at, line.size, filenameKey, sizeof(filenameKey) - 1));
      if (at != nullptr)
        plan.filename = quoted(line, static_cast<size_t>(at - line.at) + sizeof(filenameKey) - 1, Span());
    }
    p = end + 2;
  }
  long contentStart = p + 2;
  long contentEnd = length - 2;
  if (contentEnd < contentStart) return false;
  plan.content = Span{part + contentStart, static_cast<size_t>(contentEnd - contentStart)};
  return true;
}

// The record of a planned part.
MultipartForm* makePart(const PartPlan& plan) {
  MultipartForm* form = static_cast<MultipartForm*>(calloc(1, sizeof(MultipartForm)));
  if (form == nullptr) vimo4_log(2, "vimo4::parseMultipartForm", nullptr, 0, "Not enough memory !");
  form->name = copyText(plan.name.at, plan.name.size);
  size_t n = plan.content.size;
  if (!plan.file()) {
    form->type = 0;
    form->data.text.str = copyText(plan.content.at, n);
  } else {
    form->type = 1;
    form->data.file.filename = copyText(plan.filename.at, plan.filename.size);
    form->data.file.size = static_cast<int32_t>(n);
    form->data.file.ptr = static_cast<char*>(malloc(n > 0 ? n : 1));
    if (form->data.file.ptr == nullptr)
      vimo4_log(2, "vimo4::parseMultipartForm", nullptr, 0, "Not enough memory !");
    if (n > 0) memcpy(form->data.file.ptr, plan.content.at, n);
  }
  return form;
}

}  // namespace

bool parseMultipartForm(const char* buffer, int bufferSize, const char* boundary,
                        std::vector<MultipartForm*>& multipart, const std::function<bool(size_t)>& reserve) {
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

  // Stage 2: the parts between consecutive occurrences, as pieces of the
  // body, and the bytes their records will hold.
  std::vector<PartPlan> plans;
  size_t bytes = 0;
  for (size_t i = 1; i < offsets.size(); ++i) {
    long start = offsets[i - 1] + static_cast<long>(dlen) + 2;
    long length = offsets[i] - start;
    PartPlan plan;
    if (length < 0 || !planPart(buffer + start, length, plan)) continue;
    plans.push_back(plan);
    bytes += plan.bytes();
  }
  if (reserve && !reserve(bytes)) return false;

  // Stage 3: the records.
  for (const PartPlan& plan : plans) multipart.push_back(makePart(plan));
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

std::string MultipartList::lastText(const char* name) const { return lastTextValue(name); }

const char* MultipartList::lastTextValue(const char* name) const {
  const char* value = "";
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
