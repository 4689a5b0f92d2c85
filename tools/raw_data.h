// The byte buffer the service passes around: the body of the data-server
// client's transfers, the image payload of engine tasks and the bytes of the
// working store.
#ifndef VIMO_TOOLS_RAW_DATA_H
#define VIMO_TOOLS_RAW_DATA_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "tools/log.h"

namespace vimo4 {

// A byte buffer with an id. The holder owns the malloc'd buffer; copies
// duplicate the bytes, so two holders never share one. An empty RawData has
// size 0 and no buffer.
class RawData {
 public:
  int id = -1;
  size_t size = 0;
  unsigned char* data = nullptr;

  RawData() = default;
  // A copy of the size bytes at data.
  RawData(int id, size_t size, unsigned char* data) : id(id) { assign(data, size); }
  // A copy of the string's bytes, its whole length, NUL bytes included.
  RawData(int id, std::string& str) : id(id) { assign(str.data(), str.size()); }
  // A copy of the bytes of the C string (none for null).
  RawData(int id, const char* str) : id(id) { assign(str, str != nullptr ? strlen(str) : 0); }
  RawData(const RawData& o) : id(o.id) { assign(o.data, o.size); }
  // Takes over the malloc'd buffer of size bytes at data, without a copy.
  static RawData adopt(int id, size_t size, unsigned char* data) {
    RawData out;
    out.id = id;
    out.size = data != nullptr ? size : 0;
    out.data = data;
    return out;
  }
  RawData(RawData&& o) noexcept : id(o.id), size(o.size), data(o.data) { o.release(); }
  RawData& operator=(const RawData& o) {
    if (this != &o) {
      RawData tmp(o);
      swap(tmp);
    }
    return *this;
  }
  RawData& operator=(RawData&& o) noexcept {
    if (this != &o) {
      free(data);
      id = o.id;
      size = o.size;
      data = o.data;
      o.release();
    }
    return *this;
  }
  ~RawData() { free(data); }

  // Deep copy of id, size and bytes.
  void copy(RawData& o) { *this = o; }

  // Frees the buffer; id -1, size 0, no buffer.
  void clear() {
    free(data);
    release();
  }

  // Grows the buffer by n bytes and copies them at its end. False (and the
  // buffer unchanged) when the memory cannot be had.
  bool append(const void* ptr, size_t n) {
    if (n == 0) return true;
    if (n > SIZE_MAX - size) return false;
    unsigned char* grown = static_cast<unsigned char*>(realloc(data, size + n));
    if (grown == nullptr) return false;
    memcpy(grown + size, ptr, n);
    data = grown;
    size += n;
    return true;
  }

  // Replaces the contents by the whole regular file path (id -1). False, and
  // an empty RawData, when it is not a regular file or cannot be read whole.
  bool load(const char* path) {
    clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    size_t want = ok ? static_cast<size_t>(st.st_size) : 0;
    unsigned char* buf = nullptr;
    if (ok && want > 0) {
      buf = static_cast<unsigned char*>(malloc(want));
      ok = buf != nullptr;
      size_t got = 0;
      while (ok && got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else got += static_cast<size_t>(n);
      }
    }
    close(fd);
    if (!ok) {
      free(buf);
      return false;
    }
    data = buf;
    size = want;
    return true;
  }

  // Creates (mode 0600) or truncates the file path and writes the bytes.
  // True only when everything was written.
  bool save(const char* path) const {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (fd < 0) return false;
    // An older copy may have been readable by others: owner-only in every case.
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) ok = false;
    return ok;
  }

 private:
  void release() {
    id = -1;
    size = 0;
    data = nullptr;
  }
  void assign(const void* src, size_t n) {
    if (n == 0 || src == nullptr) return;
    data = static_cast<unsigned char*>(malloc(n));
    if (data == nullptr) vimo4_log(2, "vimo4::RawData", nullptr, -1, "Not enough memory !");
    memcpy(data, src, n);
    size = n;
  }
  void swap(RawData& o) noexcept {
    std::swap(id, o.id);
    std::swap(size, o.size);
    std::swap(data, o.data);
  }
};

}  // namespace vimo4

#endif
