// A table of 20 memory files that stand in for file descriptors, with the
// client input/output operations of the TIFF library. A handle is the slot
// number (0 to 19) carried in a thandle_t. Every operation on a free slot or
// on a handle outside 0 to 19 fails with errno EBADF and -1.
#ifndef VIMO_TOOLS_TIFF_MFS_H
#define VIMO_TOOLS_TIFF_MFS_H

#include <tiffio.h>

namespace vimo4 {

// Takes the first free slot and returns its number, or -1 with errno:
// EMFILE when all 20 are in use, EINVAL for a bad mode or buffer, EDQUOT
// when a new buffer cannot be allocated.
// Mode "r": reads the caller's buffer of size bytes in place (never
// reallocated nor freed). Mode "w": buffer must be null; a new empty buffer.
// Mode "a": appends to a malloc'd buffer of size bytes that the slot takes
// over (writes may reallocate it), or to a new one when buffer is null.
// The buffer outlives the slot: tiff_mfs_map gives it before close.
int tiff_mfs_open(void* buffer, int size, char* mode);

// Mode "r" only: copies size bytes from the offset and advances it; 0 and
// nothing read when they would pass the end.
tsize_t tiff_mfs_read(thandle_t fd, tdata_t clnt_buf, tsize_t size);

// Not in mode "r". Mode "w" writes at the offset, growing the file when the
// bytes pass its end (a gap left by a seek past the end reads as zeros);
// mode "a" always writes at the end.
tsize_t tiff_mfs_write(thandle_t fd, tdata_t clnt_buf, tsize_t size);

// SEEK_SET, SEEK_CUR or SEEK_END (offset taken as signed); the new offset,
// or -1 with EINVAL for a negative result or another whence. The offset may
// pass the end; the size does not change.
toff_t tiff_mfs_lseek(thandle_t fd, toff_t offset, int whence);

// The size in bytes.
toff_t tiff_mfs_size(thandle_t fd);

// The buffer and its size; returns 0, so that the TIFF library reads
// through tiff_mfs_read rather than a mapping.
int tiff_mfs_map(thandle_t fd, tdata_t* addr, toff_t* len);

// Does nothing.
void tiff_mfs_unmap(thandle_t fd, tdata_t base, toff_t size);

// Frees the slot, not its buffer; 0.
int tiff_mfs_close(thandle_t fd);

}  // namespace vimo4

#endif
