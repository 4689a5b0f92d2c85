// JPEG bytes held in memory: decoding an upload into the library's grey
// image (turned upright by its EXIF orientation) and encoding a grey image
// into a new JPEG buffer.
#ifndef VIMO_TOOLS_JPEG_H
#define VIMO_TOOLS_JPEG_H

#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include "src/images/image.h"

namespace vimo4 {

// Limits on what the decoders accept from outside: a body above
// kMaxImageBytes, or an image above kMaxImagePixels pixels, is refused
// before anything is allocated for it.
constexpr long kMaxImageBytes = 32L * 1024 * 1024;
constexpr long kMaxImagePixels = 40000000L;
// An image of more than kSparsePixels pixels is refused when it declares
// more than kMaxPixelsPerByte pixels for each byte of its data: no real
// photograph is that small, while an arithmetic-coded stream of a few
// hundred bytes can make the decoder work on millions of pixels.
constexpr long kSparsePixels = 4000000L;
constexpr long kMaxPixelsPerByte = 1000L;
// A progressive image decodes every scan over the whole image: a stream of
// more scans than this is refused.
constexpr int kMaxJpegScans = 100;

// What jpeg_check found in a body.
enum class JpegCheck {
  ok,               // a complete JPEG stream within the limits
  empty,            // no bytes (or a null pointer)
  too_large,        // more than kMaxImageBytes bytes
  not_jpeg,         // no JPEG start marker
  truncated,        // the data ends before the end-of-image marker
  too_many_pixels,  // the frame header declares more than kMaxImagePixels
  too_sparse,       // more than kSparsePixels pixels, and more than
                    // kMaxPixelsPerByte per byte of the data
  damaged,          // a broken marker structure, or (decoding) data that
                    // cannot be read or ends before the image does
  too_many_scans,   // more than kMaxJpegScans scans
};

// Walks the marker structure of size bytes at data, without decoding any
// pixel: the frame size is checked against the pixel limits as soon as the
// frame header is met, the scans are counted, and the stream must reach its
// end-of-image marker.
JpegCheck jpeg_check(int size, const unsigned char* data);

// A one-line reason for a refused body, for logs and error answers.
const char* jpeg_check_message(JpegCheck status);

// The grey level of an RGB pixel (each 0 to 255): r * 0.3f in single
// precision, widened, plus g * 0.59 and b * 0.11 in double; truncated
// towards zero and capped at 255.
float rgb_to_grey(int r, int g, int b);

// A new image whose pixel (x, y) is pixel (width - 1 - x, y) of src.
image_t* image_mirror(const image_t* src);

// Decodes size bytes of a JPEG into a new grey image (image_new; the caller
// deletes it) turned upright by the EXIF Orientation tag. Each pixel is
// decoded to RGB (CMYK streams to CMYK, made RGB) and then to grey
// (rgb_to_grey). Null when the bytes are refused by jpeg_check or by the
// decoder: a fatal decoder error, data that ends before the image does or
// that the decoder calls corrupt (it would make up the rest), more than
// kMaxJpegScans scans. The reason is logged at level 4 and, when why is
// given, stored there (ok on success). Keeps no state: safe to call from any
// number of threads.
image_t* jpeg_read(int size, unsigned char* data, JpegCheck* why = nullptr);

// Encodes a grey image as a one-component JPEG with the compressor's default
// settings; each pixel is truncated towards zero and keeps its low eight
// bits. *data receives a new malloc'd buffer that the caller frees and *size
// its length; on failure (an empty image, an encoder error) *data is null
// and *size 0. An exhausted allocation of the row buffer ends the process.
void image_save_jpg(image_t* image, int* size, unsigned char** data);

// The memory destination of the encoder. buf is a malloc'd buffer of
// bufsize bytes that the destination owns while compressing: when it is
// full it is reallocated to twice its size (so buf and bufsize change);
// jpegsize is the number of compressed bytes once compression finished.
struct mem_destination_mgr {
  jpeg_destination_mgr pub;
  JOCTET* buf;
  size_t bufsize;
  size_t jpegsize;
};
typedef mem_destination_mgr* mem_dest_ptr;

// Installs the memory destination on a compressor (allocated in its pool
// the first time, reused afterwards) with the malloc'd buffer buf.
void jpeg_mem_dest(j_compress_ptr cinfo, JOCTET* buf, size_t bufsize);

// The compressed size in bytes after jpeg_finish_compress.
int jpeg_mem_size(j_compress_ptr cinfo);

}  // namespace vimo4

#endif
