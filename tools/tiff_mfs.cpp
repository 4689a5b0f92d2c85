#include "tools/tiff_mfs.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kSlots = 20;

// The memory-file table. A slot is in use when fds is 0 and free when -1.
long fds[kSlots];
char* buf[kSlots];
long buf_size[kSlots];
long buf_off[kSlots];
int buf_mode[kSlots];
bool library_init_done = false;

// The table is process-wide; one lock keeps concurrent callers apart.
std::mutex table_lock;

// The slot of a handle in use, or -1 with errno EBADF.
int slot_of(thandle_t fd) {
  intptr_t slot = reinterpret_cast<intptr_t>(fd);
  if (!library_init_done || slot < 0 || slot >= kSlots || fds[slot] != 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(slot);
}

// Reallocates a slot's buffer to size bytes; 0, or -1 when the allocation
// fails (the old buffer stays).
int extend_mem_file(int fd, long size) {
  char* grown = static_cast<char*>(realloc(buf[fd], static_cast<size_t>(size > 0 ? size : 1)));
  if (grown == nullptr) return -1;
  buf[fd] = grown;
  return 0;
}

}  // namespace

namespace vimo4 {

int tiff_mfs_open(void* buffer, int size, char* mode) {
  std::lock_guard<std::mutex> guard(table_lock);
  if (!library_init_done) {
    for (int i = 0; i < kSlots; i++) {
      fds[i] = -1;
      buf[i] = nullptr;
      buf_size[i] = 0;
      buf_off[i] = 0;
      buf_mode[i] = 0;
    }
    library_init_done = true;
  }
  int slot = 0;
  while (slot < kSlots && fds[slot] != -1) slot++;
  if (slot == kSlots) {
    errno = EMFILE;
    return -1;
  }
  if (mode == nullptr || size < 0) {
    errno = EINVAL;
    return -1;
  }
  char* data = static_cast<char*>(buffer);
  long data_size = size;
  switch (mode[0]) {
    case 'r':
      if (buffer == nullptr) {
        errno = EINVAL;
        return -1;
      }
      break;
    case 'w':
      if (buffer != nullptr) {
        errno = EINVAL;
        return -1;
      }
      data = static_cast<char*>(malloc(1));
      data_size = 0;
      break;
    case 'a':
      if (buffer == nullptr) {
        data = static_cast<char*>(malloc(1));
        data_size = 0;
      }
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  if (data == nullptr) {
    errno = EDQUOT;
    return -1;
  }
  fds[slot] = 0;
  buf[slot] = data;
  buf_size[slot] = data_size;
  buf_off[slot] = 0;
  buf_mode[slot] = mode[0];
  return slot;
}

tsize_t tiff_mfs_read(thandle_t fd, tdata_t clnt_buf, tsize_t size) {
  std::lock_guard<std::mutex> guard(table_lock);
  int slot = slot_of(fd);
  if (slot < 0) return -1;
  if (buf_mode[slot] != 'r') {
    errno = EBADF;
    return -1;
  }
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (size > buf_size[slot] - buf_off[slot]) return 0;
  memcpy(clnt_buf, buf[slot] + buf_off[slot], static_cast<size_t>(size));
  buf_off[slot] += size;
  return size;
}

tsize_t tiff_mfs_write(thandle_t fd, tdata_t clnt_buf, tsize_t size) {
  std::lock_guard<std::mutex> guard(table_lock);
  int slot = slot_of(fd);
  if (slot < 0) return -1;
  if (buf_mode[slot] == 'r') {
    errno = EBADF;
    return -1;
  }
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (buf_mode[slot] == 'a') buf_off[slot] = buf_size[slot];
  long offset = buf_off[slot];
  if (size > LONG_MAX - offset) {
    errno = EFBIG;
    return -1;
  }
  long end = offset + size;
  if (end > buf_size[slot]) {
    if (extend_mem_file(slot, end) != 0) {
      errno = ENOSPC;
      return -1;
    }
    // A seek past the end left a gap: it reads as zeros.
    if (offset > buf_size[slot]) memset(buf[slot] + buf_size[slot], 0, static_cast<size_t>(offset - buf_size[slot]));
    buf_size[slot] = end;
  }
  memcpy(buf[slot] + offset, clnt_buf, static_cast<size_t>(size));
  buf_off[slot] = end;
  return size;
}

toff_t tiff_mfs_lseek(thandle_t fd, toff_t offset, int whence) {
  std::lock_guard<std::mutex> guard(table_lock);
  int slot = slot_of(fd);
  if (slot < 0) return static_cast<toff_t>(-1);
  // The TIFF library hands relative offsets over as unsigned values.
  int64_t delta = static_cast<int64_t>(offset);
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = buf_off[slot]; break;
    case SEEK_END: base = buf_size[slot]; break;
    default:
      errno = EINVAL;
      return static_cast<toff_t>(-1);
  }
  if ((delta > 0 && base > LONG_MAX - delta) || base + delta < 0) {
    errno = EINVAL;
    return static_cast<toff_t>(-1);
  }
  // Only the offset moves; a later write fills what lies between. A file
  // read in place never reallocates the caller's buffer.
  buf_off[slot] = static_cast<long>(base + delta);
  return static_cast<toff_t>(buf_off[slot]);
}

toff_t tiff_mfs_size(thandle_t fd) {
  std::lock_guard<std::mutex> guard(table_lock);
  int slot = slot_of(fd);
  if (slot < 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(buf_size[slot]);
}

int tiff_mfs_map(thandle_t fd, tdata_t* addr, toff_t* len) {
  std::lock_guard<std::mutex> guard(table_lock);
  int slot = slot_of(fd);
  if (slot < 0) return -1;
  *addr = buf[slot];
  *len = static_cast<toff_t>(buf_size[slot]);
  return 0;
}

void tiff_mfs_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_mfs_close(thandle_t fd) {
  std::lock_guard<std::mutex> guard(table_lock);
  int slot = slot_of(fd);
  if (slot < 0) return -1;
  fds[slot] = -1;
  buf[slot] = nullptr;
  buf_size[slot] = 0;
  buf_off[slot] = 0;
  buf_mode[slot] = 0;
  return 0;
}

}  // namespace vimo4
