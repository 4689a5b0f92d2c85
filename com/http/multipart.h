// Splitting a multipart/form-data body into its fields.
//
// parseMultipartForm finds every occurrence of the delimiter ("--" followed
// by the boundary) and makes one record per part between two consecutive
// occurrences: the part's Content-Disposition line gives the field name and,
// for a file field, the file name; the content runs from after the blank
// line that ends the part's headers to the CR LF before the next delimiter.
// Malformed input gives fewer or other records, never an error: parts that
// do not fit (negative lengths, headers without a blank line) are skipped,
// and nothing is read outside the buffer. The header lines are read where
// they lie: a part's name, file name and content are each copied once, into
// its record, and nothing else of the body is.
#ifndef VIMO_COM_HTTP_MULTIPART_H
#define VIMO_COM_HTTP_MULTIPART_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vimo4 {

// One field of a form. The record owns its texts and bytes; release it with
// multipartFormDelete.
struct MultipartForm {
  int32_t type;  // 0: text field; 1: file field
  char* name;    // NUL-terminated
  union Type {
    struct {
      char* str;  // the value followed by a NUL byte
    } text;
    struct {
      char* filename;  // NUL-terminated
      int32_t size;    // bytes of content
      char* ptr;       // the content, size bytes, no terminator
    } file;
  } data;
};

// The most parts one body may hold.
constexpr int kMaxMultipartParts = 256;

// Appends one record per part of buffer, in body order. boundary is the
// whole delimiter, "--" included. A body of more than kMaxMultipartParts
// parts appends nothing and gives false (it is looked at no further than
// the delimiter after the last part allowed). When reserve is given, it is
// called once, before any record is made, with the bytes the records will
// hold (their texts, contents and terminators, and the records themselves):
// when it gives false, nothing is appended and the result is false. True
// otherwise.
bool parseMultipartForm(const char* buffer, int bufferSize, const char* boundary,
                        std::vector<MultipartForm*>& multipart,
                        const std::function<bool(size_t)>& reserve = nullptr);

// Releases the name, then the value (text field) or the content and the file
// name (file field), then the record. Null does nothing.
void multipartFormDelete(MultipartForm* multipartForm);

// A copy of str in a new array of its length plus one (malloc'd).
char* strdup(char* str);

// The records of one request, released together when the list goes.
class MultipartList {
 public:
  MultipartList() = default;
  ~MultipartList() { clear(); }
  MultipartList(const MultipartList&) = delete;
  MultipartList& operator=(const MultipartList&) = delete;

  void clear() {
    for (MultipartForm* form : parts) multipartFormDelete(form);
    parts.clear();
  }
  // The last text field named name; empty when there is none.
  std::string lastText(const char* name) const;
  // The same text where the record holds it, not copied ("" when there is
  // none): valid while the list keeps its records.
  const char* lastTextValue(const char* name) const;
  // The last file field whose name is one of names (null-terminated array);
  // null when there is none.
  const MultipartForm* lastFile(const char* const* names) const;
  MultipartForm* lastFile(const char* const* names) {
    return const_cast<MultipartForm*>(static_cast<const MultipartList*>(this)->lastFile(names));
  }

  std::vector<MultipartForm*> parts;
};

}  // namespace vimo4

#endif
