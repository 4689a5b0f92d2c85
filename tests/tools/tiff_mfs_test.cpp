/*
 * Exercises a process-wide table of in-memory files through the callbacks that libtiff uses for
 * I/O. An open returns a slot number, which the tests wrap as a thandle_t and pass to the read,
 * write, seek, size, map and close calls. Read mode works in the caller's buffer, while write and
 * append modes grow a buffer that the test fetches with map and frees after closing. Slots outlive
 * a test unless closed, so each test records what it opens and leaves the table empty for the next
 * one.
 */
#include "tools/tiff_mfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vimo4;

// The slot number itself is stored in the pointer, which is never dereferenced here; going through
// intptr_t widens it first, so -1 keeps its value.
thandle_t handle(int slot) { return reinterpret_cast<thandle_t>(static_cast<intptr_t>(slot)); }
char* mode(const char* m) { return const_cast<char*>(m); }
// toff_t is unsigned, so a failed seek or size shows up as the largest value and not as something
// below zero.
const toff_t kFail = static_cast<toff_t>(-1);

// Closes every slot this test opened, whatever happens.
struct Slots {
  std::vector<int> open;
  ~Slots() {
    for (int s : open) tiff_mfs_close(handle(s));
  }
  int add(int s) {
    // A failed open is passed on but not recorded, so the destructor closes real slots only.
    if (s >= 0) open.push_back(s);
    return s;
  }
};

TEST(TiffMfs, TwentySlotsThenEmfile) {
  unsigned char data[4] = {1, 2, 3, 4};
  Slots slots;
  // The lowest free slot is taken first, so the numbers run 0 to 19 only if the table starts
  // empty.
  for (int i = 0; i < 20; i++) EXPECT_EQ(slots.add(tiff_mfs_open(data, 4, mode("r"))), i);
  errno = 0;
  EXPECT_EQ(tiff_mfs_open(data, 4, mode("r")), -1);
  EXPECT_EQ(errno, EMFILE);
  // A closed slot is the next one taken.
  EXPECT_EQ(tiff_mfs_close(handle(7)), 0);
  // The list holds 0 to 19 in order, so index 7 is slot 7. Left in, it would be closed twice once
  // the slot is reopened and added again.
  slots.open.erase(slots.open.begin() + 7);
  EXPECT_EQ(slots.add(tiff_mfs_open(data, 4, mode("r"))), 7);
}

TEST(TiffMfs, ReadsInPlaceAndNeverPastTheEnd) {
  std::vector<unsigned char> data(100);
  for (int i = 0; i < 100; i++) data[i] = static_cast<unsigned char>(i);
  Slots slots;
  thandle_t fd = handle(slots.add(tiff_mfs_open(data.data(), 100, mode("r"))));
  unsigned char out[10] = {};
  EXPECT_EQ(tiff_mfs_lseek(fd, 95, SEEK_SET), 95u);
  // Bytes 95 to 104 are asked for and only 5 exist: the read gives 0 instead of a short count, and
  // the offset stays at 95.
  EXPECT_EQ(tiff_mfs_read(fd, out, 10), 0);
  EXPECT_EQ(tiff_mfs_lseek(fd, 0, SEEK_CUR), 95u);
  EXPECT_EQ(tiff_mfs_read(fd, out, 5), 5);
  EXPECT_EQ(out[0], 95);
  EXPECT_EQ(out[4], 99);
  // Relative offsets arrive as unsigned values.
  EXPECT_EQ(tiff_mfs_lseek(fd, static_cast<toff_t>(-10), SEEK_END), 90u);
  // The previous seek left the offset at 90, and adding the wrapped value of -3 wraps around again
  // to 87.
  EXPECT_EQ(tiff_mfs_lseek(fd, static_cast<toff_t>(-3), SEEK_CUR), 87u);
  EXPECT_EQ(tiff_mfs_size(fd), 100u);
  // A seek past the end of a borrowed buffer moves only the offset: the
  // caller's buffer is neither reallocated nor written.
  EXPECT_EQ(tiff_mfs_lseek(fd, 5000, SEEK_SET), 5000u);
  EXPECT_EQ(tiff_mfs_size(fd), 100u);
  EXPECT_EQ(tiff_mfs_read(fd, out, 1), 0);
  tdata_t base = nullptr;
  toff_t len = 0;
  EXPECT_EQ(tiff_mfs_map(fd, &base, &len), 0);
  EXPECT_EQ(base, data.data());
  EXPECT_EQ(len, 100u);
  // Writing a file read in place is refused.
  errno = 0;
  EXPECT_EQ(tiff_mfs_write(fd, out, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(TiffMfs, WriteModeGrowsAndZeroesGaps) {
  Slots slots;
  thandle_t fd = handle(slots.add(tiff_mfs_open(nullptr, 0, mode("w"))));
  std::vector<unsigned char> block(100, 0xAB);
  EXPECT_EQ(tiff_mfs_write(fd, block.data(), 100), 100);
  // Seeking beyond the end does not grow the file; the write at 200 does, to 200 + 4 = 204, and
  // bytes 100 to 199 must then read as zero.
  EXPECT_EQ(tiff_mfs_lseek(fd, 200, SEEK_SET), 200u);
  EXPECT_EQ(tiff_mfs_size(fd), 100u);
  const unsigned char four[4] = {1, 2, 3, 4};
  EXPECT_EQ(tiff_mfs_write(fd, const_cast<unsigned char*>(four), 4), 4);
  EXPECT_EQ(tiff_mfs_size(fd), 204u);
  // Overwrite inside the file: the size stays.
  EXPECT_EQ(tiff_mfs_lseek(fd, 10, SEEK_SET), 10u);
  EXPECT_EQ(tiff_mfs_write(fd, const_cast<unsigned char*>(four), 4), 4);
  EXPECT_EQ(tiff_mfs_size(fd), 204u);
  tdata_t base = nullptr;
  toff_t len = 0;
  tiff_mfs_map(fd, &base, &len);
  ASSERT_EQ(len, 204u);
  const unsigned char* bytes = static_cast<unsigned char*>(base);
  EXPECT_EQ(bytes[9], 0xAB);
  EXPECT_EQ(bytes[10], 1);
  EXPECT_EQ(bytes[99], 0xAB);
  for (int i = 100; i < 200; i++) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[203], 4);
  // Reading is for mode "r" only.
  unsigned char out[1];
  errno = 0;
  EXPECT_EQ(tiff_mfs_read(fd, out, 1), -1);
  EXPECT_EQ(errno, EBADF);
  // The buffer outlives the slot; its owner frees it.
  tiff_mfs_close(fd);
  // The slot is already closed, so the destructor must not close that number again.
  slots.open.clear();
  free(base);
}

TEST(TiffMfs, AppendModeWritesAtTheEnd) {
  Slots slots;
  // Allocated with malloc because append mode takes the buffer over: the test later frees only the
  // base that map returns, never this pointer.
  char* owned = static_cast<char*>(malloc(3));
  memcpy(owned, "abc", 3);
  thandle_t fd = handle(slots.add(tiff_mfs_open(owned, 3, mode("a"))));
  // The seek succeeds and reports 1, yet the write still lands at the end: 3 + 2 gives size and
  // offset 5, and "abc" is left intact.
  EXPECT_EQ(tiff_mfs_lseek(fd, 1, SEEK_SET), 1u);
  EXPECT_EQ(tiff_mfs_write(fd, const_cast<char*>("de"), 2), 2);
  EXPECT_EQ(tiff_mfs_size(fd), 5u);
  EXPECT_EQ(tiff_mfs_lseek(fd, 0, SEEK_CUR), 5u);
  tdata_t base = nullptr;
  toff_t len = 0;
  tiff_mfs_map(fd, &base, &len);
  EXPECT_EQ(std::string(static_cast<char*>(base), len), "abcde");
  tiff_mfs_close(fd);
  slots.open.clear();
  free(base);

  // Without a buffer: a new empty one.
  fd = handle(slots.add(tiff_mfs_open(nullptr, 0, mode("a"))));
  EXPECT_EQ(tiff_mfs_write(fd, const_cast<char*>("xy"), 2), 2);
  tiff_mfs_map(fd, &base, &len);
  EXPECT_EQ(std::string(static_cast<char*>(base), len), "xy");
  tiff_mfs_close(fd);
  slots.open.clear();
  free(base);
}

TEST(TiffMfs, RefusesBadArgumentsAndHandles) {
  unsigned char data[8] = {};
  struct OpenCase {
    void* buffer;
    const char* mode;
  };
  // Read mode needs a buffer, write mode refuses one, and an unknown or empty mode is refused
  // whatever the buffer.
  const OpenCase bad_opens[] = {{nullptr, "r"}, {data, "w"}, {data, "x"}, {data, ""}};
  for (const OpenCase& c : bad_opens) {
    errno = 0;
    EXPECT_EQ(tiff_mfs_open(c.buffer, 8, mode(c.mode)), -1) << c.mode;
    EXPECT_EQ(errno, EINVAL) << c.mode;
  }
  Slots slots;
  thandle_t fd = handle(slots.add(tiff_mfs_open(data, 8, mode("r"))));
  errno = 0;
  EXPECT_EQ(tiff_mfs_lseek(fd, static_cast<toff_t>(-1), SEEK_SET), kFail);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(tiff_mfs_lseek(fd, 0, 42), kFail);
  EXPECT_EQ(errno, EINVAL);
  // Free slots and handles outside the table.
  unsigned char out[1];
  // Only the slot opened above is in use: 19 is the last index of the table but free, while -1, 20
  // and 1000 lie outside it.
  for (intptr_t h : {intptr_t{-1}, intptr_t{19}, intptr_t{20}, intptr_t{1000}}) {
    errno = 0;
    EXPECT_EQ(tiff_mfs_read(handle(static_cast<int>(h)), out, 1), -1) << h;
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(tiff_mfs_close(handle(static_cast<int>(h))), -1) << h;
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(tiff_mfs_size(handle(static_cast<int>(h))), kFail);
  }
}

}  // namespace
