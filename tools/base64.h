// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks).
#ifndef VIMO_TOOLS_BASE64_H
#define VIMO_TOOLS_BASE64_H

namespace vimo4 {

typedef struct base64_s {
  unsigned char* data;  // malloc'd buffer
  unsigned long size;   // its length in bytes
} base64_t;

// A record with a new buffer of size bytes, contents not set; null when the
// memory cannot be had.
base64_t* base64_new(unsigned long size);
// The 4 * ceil(n / 3) characters encoding the n bytes of src (no NUL).
base64_t* base64_encode(base64_t* src);
// The bytes of the characters of src, taken in whole groups of four (a
// shorter tail is ignored); characters outside the alphabet, "=" included,
// count as 0, and each "=" among the last two characters drops one byte.
base64_t* base64_decode(base64_t* src);
// Frees buffer and record; null is accepted.
void base64_delete(base64_t* src);

}  // namespace vimo4

#endif
