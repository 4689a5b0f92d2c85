// TIFF tools: a reader of any TIFF held in memory (through the TIFF library
// and the memory files of tiff_mfs), and a reader and a writer of the
// program's own minimal layout: one strip holding the image, every row
// mirrored, as JPEG, described by 14 directory entries.
#ifndef VIMO_TOOLS_TIFF_H
#define VIMO_TOOLS_TIFF_H

#include <cstdint>

#include "src/images/image.h"

namespace vimo4 {

// The 8-byte file header ("II", 42, offset of the first directory).
typedef struct tiff_header_s {
  uint16_t tiff_magic;
  uint16_t tiff_version;
  uint32_t tiff_diroff;
} tiff_header_t;

// A 12-byte directory entry; in the minimal layout tdir_offset holds the
// value itself.
typedef struct tiff_dir_entry_s {
  uint16_t tdir_tag;
  uint16_t tdir_type;
  uint32_t tdir_count;
  uint32_t tdir_offset;
} tiff_dir_entry_t;

// Decodes a TIFF of size bytes into a new upright grey image with pixel
// (R + G + B) / 3.0f, or null (not a TIFF the library reads, missing size
// tags, more than 40 million pixels, no free memory file).
image_t* tiff_read(int size, unsigned char* data);

// Reads the minimal little-endian layout (a plain or JPEG strip, mirrored
// per row) into a new grey image, or null when an entry does not match the
// layout or an offset or count falls outside the bytes. Prints the header
// and every entry on standard output.
image_t* tiff_read2(int size, unsigned char* data);

// Writes img in the minimal layout to the file fname (nothing when the image
// cannot be encoded or the file cannot be opened). type is not used.
void tiff_save(image_t* img, const char* fname, int type);

}  // namespace vimo4

#endif
