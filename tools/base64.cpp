/*
 * Turns bytes into base64 text and back, in malloc'd records that the caller releases with
 * base64_delete. Both directions count the groups first, get a record from base64_new, then
 * convert group by group at fixed offsets, three bytes against four characters. The source is only
 * read, and a failed allocation comes back as null.
 */
#include "tools/base64.h"

#include <cstdlib>

namespace vimo4 {

namespace {

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes (or the one or two of the last group) to four characters.
void encodeblock(const unsigned char* in, unsigned char* out, int len) {
  unsigned int b0 = in[0];
  // Missing bytes count as 0, so the last character before the padding has zero low bits. "Man"
  // (77, 97, 110) gives indexes 19, 22, 5, 46, hence "TWFu"; "M" alone gives "TQ==".
  unsigned int b1 = len > 1 ? in[1] : 0;
  unsigned int b2 = len > 2 ? in[2] : 0;
  out[0] = static_cast<unsigned char>(base64_alphabet[b0 >> 2]);
  out[1] = static_cast<unsigned char>(base64_alphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
  out[2] = len > 1 ? static_cast<unsigned char>(base64_alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)]) : '=';
  out[3] = len > 2 ? static_cast<unsigned char>(base64_alphabet[b2 & 0x3f]) : '=';
}

unsigned int decodechar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

// Four characters to three bytes.
void decodeblock(const unsigned char* in, unsigned char* out) {
  unsigned int v = (decodechar(in[0]) << 18) | (decodechar(in[1]) << 12) |
                   (decodechar(in[2]) << 6) | decodechar(in[3]);
  out[0] = static_cast<unsigned char>(v >> 16);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v);
}

}  // namespace

base64_t* base64_new(unsigned long size) {
  base64_t* b = static_cast<base64_t*>(malloc(sizeof(base64_t)));
  if (b == nullptr) return nullptr;
  // malloc(0) may return null, which would pass for a failure here, so an empty record still gets
  // one byte.
  b->data = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
  if (b->data == nullptr) {
    free(b);
    return nullptr;
  }
  b->size = size;
  return b;
}

base64_t* base64_encode(base64_t* src) {
  unsigned long groups = src->size / 3 + (src->size % 3 != 0 ? 1 : 0);
  base64_t* dst = base64_new(groups * 4);
  if (dst == nullptr) return nullptr;
  for (unsigned long g = 0; g < groups; g++) {
    unsigned long left = src->size - g * 3;
    encodeblock(src->data + g * 3, dst->data + g * 4, left >= 3 ? 3 : static_cast<int>(left));
  }
  return dst;
}

base64_t* base64_decode(base64_t* src) {
  unsigned long groups = src->size / 4;
  unsigned long pad = 0;
  if (groups > 0) {
    const unsigned char* last = src->data + groups * 4;
    pad = (last[-1] == '=' ? 1 : 0) + (last[-2] == '=' ? 1 : 0);
  }
  base64_t* dst = base64_new(groups * 3);
  if (dst == nullptr) return nullptr;
  for (unsigned long g = 0; g < groups; g++) decodeblock(src->data + g * 4, dst->data + g * 3);
  // Each group writes three full bytes, so the buffer needs groups * 3 and only the recorded size
  // shrinks: "TQ==" fills 3 bytes and reports 1.
  dst->size = groups * 3 - pad;
  return dst;
}

void base64_delete(base64_t* src) {
  if (src == nullptr) return;
  free(src->data);
  free(src);
}

}  // namespace vimo4
