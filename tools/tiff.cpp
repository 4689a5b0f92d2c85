/*
 * Turns TIFF bytes into grey float images and writes such images as TIFF files. tiff_read opens
 * the caller's bytes as a memory file, lets the TIFF library decode them to packed colours and
 * averages these. tiff_read2 works without that library: it walks the directory itself, checks
 * offsets against the size and undoes the mirroring of the rows. tiff_save writes the layout
 * tiff_read2 accepts, so the tag values in the two must change together.
 */
#include "tools/tiff.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <tiffio.h>

#include "tools/jpeg.h"
#include "tools/log.h"
#include "tools/tiff_mfs.h"

namespace {

// Low byte first, put together byte by byte, so neither the host's byte order nor the alignment of
// p matters: 2A 00 gives 42.
uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_u16(std::vector<unsigned char>& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

void put_u32(std::vector<unsigned char>& out, uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// The largest single allocation the TIFF library may make while reading.
constexpr long long kMaxTiffLibraryBlock = 8LL * vimo4::kMaxImagePixels;

// True when count bytes from offset lie within size bytes.
bool within(uint64_t offset, uint64_t count, int size) {
  // Subtracting after the first test avoids a sum that could wrap. With size 100, offset 98 and
  // count 4 fail because only 2 bytes are left, while offset 100 with count 0 passes.
  return offset <= static_cast<uint64_t>(size) && count <= static_cast<uint64_t>(size) - offset;
}

}  // namespace

namespace vimo4 {

image_t* tiff_read(int size, unsigned char* data) {
  if (data == nullptr || size <= 0 || size > kMaxImageBytes) {
    vimo4_log(4, "tiff_read", "tools/tiff", __LINE__, "TIFF data empty or larger than 32 MiB");
    return nullptr;
  }
  // The slot reads data in place, so the bytes must stay valid until TIFFClose.
  int slot = tiff_mfs_open(data, size, const_cast<char*>("r"));
  if (slot < 0) return nullptr;
  // The handle is the slot number itself, not an address, so slot 0 gives a null handle that is
  // still valid.
  thandle_t handle = reinterpret_cast<thandle_t>(static_cast<intptr_t>(slot));
  // No buffer of the TIFF library may take more than the largest accepted
  // image at 8 bytes a pixel: a few hundred bytes of lying header must not
  // make it ask for gigabytes.
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    tiff_mfs_close(handle);
    return nullptr;
  }
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxTiffLibraryBlock));
  TIFF* tif = TIFFClientOpenExt("tiff_read", "r", handle, tiff_mfs_read, tiff_mfs_write, tiff_mfs_lseek,
                                tiff_mfs_close, tiff_mfs_size, tiff_mfs_map, tiff_mfs_unmap, options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) {
    // A failed open does not close the client handle: free the slot here.
    tiff_mfs_close(handle);
    return nullptr;
  }
  uint32_t width = 0, height = 0;
  // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass the limit.
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0 ||
      static_cast<uint64_t>(width) * height > static_cast<uint64_t>(kMaxImagePixels)) {
    vimo4_log(4, "tiff_read", "tools/tiff", __LINE__, "TIFF image size missing or above 40 million pixels");
    // TIFFClose calls tiff_mfs_close, which releases the slot. Once the open has succeeded the
    // slot must not be closed by hand as well: another thread may have taken it meanwhile.
    TIFFClose(tif);
    return nullptr;
  }
  const size_t pixels = static_cast<size_t>(width) * height;
  uint32_t* raster = static_cast<uint32_t*>(calloc(pixels, sizeof(uint32_t)));
  if (raster == nullptr) {
    TIFFClose(tif);
    return nullptr;
  }
  // Row 0 of the raster is the top row of the picture; a damaged strip
  // leaves its rows at zero instead of stopping the read.
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster, ORIENTATION_TOPLEFT, 0)) {
    vimo4_log(4, "tiff_read", "tools/tiff", __LINE__, "TIFF image cannot be decoded");
    free(raster);
    TIFFClose(tif);
    return nullptr;
  }
  image_t* image = image_new(static_cast<int>(width), static_cast<int>(height));
  for (uint32_t y = 0; y < height; y++) {
    const uint32_t* src = raster + static_cast<size_t>(y) * width;
    float* dst = image->data + static_cast<size_t>(y) * image->stride;
    for (uint32_t x = 0; x < width; x++) {
      uint32_t p = src[x];
      // The library packs red in the lowest byte, then green and blue; alpha in the top byte is
      // ignored. Red 10, green 20 and blue 40 give 70 / 3.0f, about 23.33, without rounding.
      dst[x] = static_cast<float>((p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF)) / 3.0f;
    }
  }
  free(raster);
  TIFFClose(tif);
  return image;
}

image_t* tiff_read2(int size, unsigned char* data) {
  if (data == nullptr || size < 8) return nullptr;
  tiff_header_t header;
  header.tiff_magic = get_u16(data);
  header.tiff_version = get_u16(data + 2);
  header.tiff_diroff = get_u32(data + 4);
  printf("magic  : %x\n", header.tiff_magic);
  printf("version: %d\n", header.tiff_version);
  printf("diroff : %u\n", header.tiff_diroff);
  if (!within(header.tiff_diroff, 2, size)) return nullptr;
  const int entries = get_u16(data + header.tiff_diroff);
  printf("de nb :  %d\n", entries);
  // The 64-bit constants keep the sums from wrapping for a directory offset near 4 GiB. This test
  // is what lets the loop read each 12-byte entry without further checks.
  if (entries == 0 || !within(header.tiff_diroff + 2ULL, 12ULL * entries, size)) return nullptr;

  uint32_t width = 0, height = 0, strip_offset = 0, strip_bytes = 0;
  bool have_strip = false;
  bool jpeg_strip = false;  // a file without a Compression entry is plain
  for (int i = 0; i < entries; i++) {
    const unsigned char* p = data + header.tiff_diroff + 2 + 12 * i;
    tiff_dir_entry_t entry;
    entry.tdir_tag = get_u16(p);
    entry.tdir_type = get_u16(p + 2);
    entry.tdir_count = get_u32(p + 4);
    entry.tdir_offset = get_u32(p + 8);
    printf("\ntag     : %d\n", entry.tdir_tag);
    printf("type    : %d\n", entry.tdir_type);
    printf("count   : %u\n", entry.tdir_count);
    printf("offset  : %u\n", entry.tdir_offset);
    // Type and count are printed but not checked. The four bytes are read as one little-endian
    // number, so a 16-bit value comes out right only when the two bytes after it are zero.
    const uint32_t value = entry.tdir_offset;
    switch (entry.tdir_tag) {
      case 256: width = value; break;
      case 257: height = value; break;
      case 258: if (value != 8) return nullptr; break;
      case 259:
        if (value == 7) jpeg_strip = true;
        else if (value == 1) jpeg_strip = false;
        break;
      case 262:
      case 277:
      case 284: if (value != 1) return nullptr; break;
      case 273: strip_offset = value; have_strip = true; break;
      case 274: if (value != 7) return nullptr; break;
      // One strip must hold the whole image. The height has to be known by now, so entry 257 must
      // come before entry 278.
      case 278: if (value != height) return nullptr; break;
      case 279: strip_bytes = value; break;
      case 282:
      case 283:
      case 296: break;
      default: printf("Warning: Unknown tag %d\n", entry.tdir_tag); break;
    }
  }
  // have_strip tells a missing strip entry from an offset of 0. The upper limits make the casts to
  // int below exact.
  if (!have_strip || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) return nullptr;

  if (!jpeg_strip) {
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    // At one byte a pixel, the image cannot have more pixels than the file has bytes, so a false
    // size is refused before image_new allocates.
    if (!within(strip_offset, pixels, size)) return nullptr;
    image_t* image = image_new(static_cast<int>(width), static_cast<int>(height));
    const unsigned char* strip = data + strip_offset;
    for (uint32_t y = 0; y < height; y++) {
      float* row = image->data + static_cast<size_t>(y) * image->stride;
      const unsigned char* src = strip + static_cast<size_t>(y) * width;
      // Reads the stored row backwards: with width 4, pixel 0 comes from byte 3 and pixel 3 from
      // byte 0.
      for (uint32_t x = 0; x < width; x++) row[x] = src[width - 1 - x];
    }
    return image;
  }

  if (!within(strip_offset, strip_bytes, size)) return nullptr;
  image_t* decoded = jpeg_read(static_cast<int>(strip_bytes), data + strip_offset);
  if (decoded == nullptr) return nullptr;
  if (static_cast<uint32_t>(decoded->width) != width || static_cast<uint32_t>(decoded->height) != height) {
    image_delete(decoded);
    return nullptr;
  }
  image_t* image = image_mirror(decoded);
  image_delete(decoded);
  return image;
}

void tiff_save(image_t* img, const char* fname, int /*type*/) {
  // Encoding comes before fopen, since mode "wb" empties an existing file: an image that cannot be
  // encoded leaves the old file as it was.
  image_t* mirrored = image_mirror(img);
  int jpeg_size = 0;
  unsigned char* jpeg = nullptr;
  image_save_jpg(mirrored, &jpeg_size, &jpeg);
  image_delete(mirrored);
  if (jpeg == nullptr) {
    vimo4_log(4, "tiff_save", "tools/tiff", __LINE__, "Image cannot be encoded: %s not written", fname);
    return;
  }
  FILE* file = fopen(fname, "wb");
  if (file == nullptr) {
    vimo4_log(4, "tiff_save", "tools/tiff", __LINE__, "Cannot open %s for writing", fname);
    free(jpeg);
    return;
  }
  const uint32_t width = static_cast<uint32_t>(img->width);
  const uint32_t height = static_cast<uint32_t>(img->height);
  const uint32_t length = static_cast<uint32_t>(jpeg_size);
  // Tags stand in rising order, with 257 ahead of 278 as tiff_read2 needs. Entry 273 is 8 because
  // the strip starts right after the 8-byte header.
  const tiff_dir_entry_t table[14] = {
      {256, 3, 1, width},  {257, 3, 1, height}, {258, 3, 1, 8}, {259, 3, 1, 7},       {262, 3, 1, 1},
      {273, 4, 1, 8},      {274, 3, 1, 7},      {277, 3, 1, 1}, {278, 3, 1, height},  {279, 4, 1, length},
      {282, 5, 1, 0},      {283, 5, 1, 0},      {284, 3, 1, 1}, {296, 3, 1, 3},
  };
  std::vector<unsigned char> head;
  head.push_back('I');
  head.push_back('I');
  put_u16(head, 42);
  // The directory follows the strip: a JPEG of 1000 bytes puts it at 1008.
  put_u32(head, 8 + length);
  std::vector<unsigned char> directory;
  put_u16(directory, 14);
  for (const tiff_dir_entry_t& e : table) {
    put_u16(directory, e.tdir_tag);
    put_u16(directory, e.tdir_type);
    put_u32(directory, e.tdir_count);
    put_u32(directory, e.tdir_offset);
  }
  bool written = fwrite(head.data(), 1, head.size(), file) == head.size() &&
                 fwrite(jpeg, 1, length, file) == length &&
                 fwrite(directory.data(), 1, directory.size(), file) == directory.size();
  // Buffered bytes may reach the disk only here, so a full disk can show up as a failed fclose
  // after good fwrite calls.
  if (fclose(file) != 0) written = false;
  if (!written) vimo4_log(4, "tiff_save", "tools/tiff", __LINE__, "Cannot write %s", fname);
  free(jpeg);
}

}  // namespace vimo4
