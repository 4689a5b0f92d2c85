#include "tools/jpeg.h"

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <libexif/exif-data.h>

#include "src/images/image_opts.h"
#include "tools/log.h"

// The destination callbacks of the encoder (C callbacks, file-local).

static void init_destination(j_compress_ptr cinfo) {
  vimo4::mem_dest_ptr dest = reinterpret_cast<vimo4::mem_dest_ptr>(cinfo->dest);
  dest->pub.next_output_byte = dest->buf;
  dest->pub.free_in_buffer = dest->bufsize;
  dest->jpegsize = 0;
}

// The whole buffer is full: double it and carry on after the old end.
static boolean empty_output_buffer(j_compress_ptr cinfo) {
  vimo4::mem_dest_ptr dest = reinterpret_cast<vimo4::mem_dest_ptr>(cinfo->dest);
  size_t old_size = dest->bufsize;
  if (old_size > SIZE_MAX / 2) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  size_t new_size = old_size * 2;
  JOCTET* grown = static_cast<JOCTET*>(realloc(dest->buf, new_size));
  if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  dest->buf = grown;
  dest->bufsize = new_size;
  dest->pub.next_output_byte = grown + old_size;
  dest->pub.free_in_buffer = new_size - old_size;
  return TRUE;
}

static void term_destination(j_compress_ptr cinfo) {
  vimo4::mem_dest_ptr dest = reinterpret_cast<vimo4::mem_dest_ptr>(cinfo->dest);
  dest->jpegsize = dest->bufsize - dest->pub.free_in_buffer;
}

namespace {

// Error manager whose fatal errors return to the caller's setjmp point
// instead of ending the process; messages go to the service log.
struct jump_error_mgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void error_exit_jump(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  longjmp(reinterpret_cast<jump_error_mgr*>(cinfo->err)->jump, 1);
}

void output_message_log(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  vimo4_log(4, "image_save_jpg", "tools/jpeg", __LINE__, "%s", text);
}

int read_u16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

bool is_frame_marker(int m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Orientation tag of the EXIF data in the bytes, 1 when there is none.
int exif_orientation(int size, const unsigned char* data) {
  ExifData* exif = exif_data_new();
  if (exif == nullptr) return 1;
  // The reader's default options drop, while loading, every tag that the
  // EXIF standard does not place in the directory where it is found: an
  // Orientation tag in IFD 1 or in the EXIF directory would never be seen.
  // The bytes are taken as they are.
  exif_data_unset_option(exif, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif, data, static_cast<unsigned int>(size));
  int orientation = 1;
  // Looks in IFD 0, IFD 1, EXIF, GPS and Interoperability, in that order.
  ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
  if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 &&
      entry->data != nullptr && entry->size >= 2)
    orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
  exif_data_unref(exif);
  return orientation;
}

// Turns a decoded image upright; takes ownership of image. The turned
// orientations are quarter turns; the mirrored ones are a quarter or half
// turn followed by a mirror of every row.
//
// The mirrored orientations (2, 4, 5 and 7) are turned upright too, not left
// as decoded: cameras that store a mirrored picture (front cameras, some
// scanners) tag it so, and the picture the user saw, and would photograph
// again as a query, is the upright one. Local features are not mirror
// invariant, so an image indexed or searched in its stored, mirrored form
// would not match the same scene taken by another camera.
image_t* make_upright(image_t* image, int orientation) {
  int turn = 0;
  bool mirror = false;
  switch (orientation) {
    case 2: mirror = true; break;
    case 3: turn = 180; break;
    case 4: turn = 180; mirror = true; break;
    case 5: turn = 90; mirror = true; break;
    case 6: turn = 90; break;
    case 7: turn = 270; mirror = true; break;
    case 8: turn = 270; break;
    default: return image;  // 1, or a value outside 1 to 8: as decoded
  }
  if (turn != 0) {
    image_t* turned = image_rotate(image, turn);
    image_delete(image);
    image = turned;
  }
  if (mirror) {
    image_t* mirrored = vimo4::image_mirror(image);
    image_delete(image);
    image = mirrored;
  }
  return image;
}

// The encoder proper, C style around setjmp: nothing with a destructor lives
// here. On success *out is the malloc'd stream and *out_size its length.
bool compress_grey(image_t* image, JSAMPLE* row, JOCTET** out, size_t* out_size) {
  jpeg_compress_struct cinfo;
  jump_error_mgr err;
  memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit_jump;
  err.pub.output_message = output_message_log;
  // Grows as needed; a grey stream at the default quality rarely needs more.
  size_t initial = static_cast<size_t>(image->width) * static_cast<size_t>(image->height) / 4 + 4096;
  JOCTET* volatile work = static_cast<JOCTET*>(malloc(initial));
  if (work == nullptr) return false;
  if (setjmp(err.jump)) {
    // The destination may have moved the buffer.
    if (cinfo.dest != nullptr) work = reinterpret_cast<vimo4::mem_dest_ptr>(cinfo.dest)->buf;
    jpeg_destroy_compress(&cinfo);
    free(work);
    return false;
  }
  jpeg_create_compress(&cinfo);
  vimo4::jpeg_mem_dest(&cinfo, work, initial);
  cinfo.image_width = static_cast<JDIMENSION>(image->width);
  cinfo.image_height = static_cast<JDIMENSION>(image->height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < image->height; y++) {
    const float* src = image->data + static_cast<size_t>(y) * image->stride;
    for (int x = 0; x < image->width; x++) {
      float v = src[x];
      // Truncated towards zero, low eight bits kept; values outside the int
      // range (and NaN) have no such integer and are written as 0.
      int i = (v > -2147483648.0f && v < 2147483648.0f) ? static_cast<int>(v) : 0;
      row[x] = static_cast<JSAMPLE>(i & 0xFF);
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  vimo4::mem_dest_ptr dest = reinterpret_cast<vimo4::mem_dest_ptr>(cinfo.dest);
  *out = dest->buf;
  *out_size = dest->jpegsize;
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Error manager of the decoder: fatal errors, and the warnings after which
// the decoder would go on with made-up data, return to the setjmp point
// with the reason of the refusal.
struct decode_error_mgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  vimo4::JpegCheck reason;
};

// Data that ends before the image does, or entropy-coded data that cannot be
// read: the decoder would fill the rest of the image itself, however large
// the frame claims to be.
bool damaging_warning(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      return true;
    default:
      return false;
  }
}

void decode_output_message(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  vimo4_log(4, "jpeg_read", "tools/jpeg", __LINE__, "%s", text);
}

void decode_emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) return;  // trace messages
  decode_error_mgr* err = reinterpret_cast<decode_error_mgr*>(cinfo->err);
  if (damaging_warning(err->pub.msg_code)) {
    (*err->pub.output_message)(cinfo);
    err->reason = vimo4::JpegCheck::damaged;
    longjmp(err->jump, 1);
  }
  if (err->pub.num_warnings++ == 0) (*err->pub.output_message)(cinfo);
}

void decode_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  decode_error_mgr* err = reinterpret_cast<decode_error_mgr*>(cinfo->err);
  err->reason = vimo4::JpegCheck::damaged;
  longjmp(err->jump, 1);
}

// Each scan of a progressive image costs a pass over the whole coefficient
// buffer: a stream that repeats scans is stopped past the limit.
void limit_scans(j_common_ptr cinfo) {
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > vimo4::kMaxJpegScans) {
    decode_error_mgr* err = reinterpret_cast<decode_error_mgr*>(cinfo->err);
    err->reason = vimo4::JpegCheck::too_many_scans;
    longjmp(err->jump, 1);
  }
}

// The grey level of one decoded pixel. CMYK (with or without the Adobe
// marker, which means inverted values) is made RGB first, as
// (255 - c) * (255 - k) / 255 per channel in integers.
float pixel_grey(const JSAMPLE* p, int components, bool inverted) {
  if (components == 3) return vimo4::rgb_to_grey(p[0], p[1], p[2]);
  int c = p[0], m = p[1], y = p[2], k = p[3];
  if (inverted) {
    c = 255 - c;
    m = 255 - m;
    y = 255 - y;
    k = 255 - k;
  }
  return vimo4::rgb_to_grey((255 - c) * (255 - k) / 255, (255 - m) * (255 - k) / 255, (255 - y) * (255 - k) / 255);
}

// The decoder proper, C style around setjmp: nothing with a destructor lives
// here. Every image is decoded to RGB (CMYK for CMYK and YCCK streams), then
// to grey. On success *out is a new image.
vimo4::JpegCheck decode_grey(int size, const unsigned char* data, image_t** out) {
  jpeg_decompress_struct cinfo;
  decode_error_mgr err;
  jpeg_progress_mgr progress;
  image_t* volatile image = nullptr;
  memset(&cinfo, 0, sizeof cinfo);
  memset(&progress, 0, sizeof progress);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = decode_error_exit;
  err.pub.emit_message = decode_emit_message;
  err.pub.output_message = decode_output_message;
  err.reason = vimo4::JpegCheck::damaged;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    image_delete(image);
    return err.reason;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = limit_scans;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int components = cinfo.output_components;
  const long width = cinfo.output_width;
  const long height = cinfo.output_height;
  if (components != (cmyk ? 4 : 3) || width <= 0 || height <= 0) longjmp(err.jump, 1);
  if (width * height > vimo4::kMaxImagePixels) {
    err.reason = vimo4::JpegCheck::too_many_pixels;
    longjmp(err.jump, 1);
  }
  image = image_new(static_cast<int>(width), static_cast<int>(height));
  const bool inverted = cinfo.saw_Adobe_marker != 0;
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                static_cast<JDIMENSION>(width * components), 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    float* dst = image->data + static_cast<size_t>(cinfo.output_scanline) * image->stride;
    if (jpeg_read_scanlines(&cinfo, row, 1) != 1) longjmp(err.jump, 1);
    for (long x = 0; x < width; x++) dst[x] = pixel_grey(row[0] + x * components, components, inverted);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  *out = image;
  return vimo4::JpegCheck::ok;
}

}  // namespace

namespace vimo4 {

JpegCheck jpeg_check(int size, const unsigned char* data) {
  if (data == nullptr || size <= 0) return JpegCheck::empty;
  if (size > kMaxImageBytes) return JpegCheck::too_large;
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return JpegCheck::not_jpeg;
  // From here on the bytes claim to be a JPEG stream: what breaks its
  // structure is damage.
  const size_t n = static_cast<size_t>(size);
  size_t pos = 2;
  bool frame = false;
  int scans = 0;
  for (;;) {
    // Next marker: stray bytes are skipped as a decoder does, then fill bytes.
    while (pos < n && data[pos] != 0xFF) pos++;
    while (pos < n && data[pos] == 0xFF) pos++;
    if (pos >= n) return JpegCheck::truncated;
    int marker = data[pos++];
    if (marker == 0xD9) return frame && scans > 0 ? JpegCheck::ok : JpegCheck::damaged;
    if (marker == 0xD8) return JpegCheck::damaged;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (n - pos < 2) return JpegCheck::truncated;
    size_t length = static_cast<size_t>(read_u16(data + pos));
    if (length < 2) return JpegCheck::damaged;
    if (n - pos < length) return JpegCheck::truncated;
    if (is_frame_marker(marker) && !frame) {
      if (length < 8) return JpegCheck::damaged;
      long height = read_u16(data + pos + 3);
      long width = read_u16(data + pos + 5);
      if (width * height > kMaxImagePixels) return JpegCheck::too_many_pixels;
      if (width * height > kSparsePixels && width * height > kMaxPixelsPerByte * static_cast<long>(size))
        return JpegCheck::too_sparse;
      if (width == 0 || height == 0) return JpegCheck::damaged;
      frame = true;
    }
    pos += length;
    if (marker != 0xDA) continue;
    if (!frame) return JpegCheck::damaged;
    if (++scans > kMaxJpegScans) return JpegCheck::too_many_scans;
    // Entropy-coded data: runs until a marker other than a stuffed zero or
    // a restart marker.
    for (;;) {
      const void* ff = memchr(data + pos, 0xFF, n - pos);
      if (ff == nullptr) return JpegCheck::truncated;
      size_t at = static_cast<size_t>(static_cast<const unsigned char*>(ff) - data);
      if (at + 1 >= n) return JpegCheck::truncated;
      int next = data[at + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos = at + 2;
      } else if (next == 0xFF) {
        pos = at + 1;
      } else {
        pos = at;
        break;
      }
    }
  }
}

const char* jpeg_check_message(JpegCheck status) {
  switch (status) {
    case JpegCheck::ok: return "JPEG image accepted";
    case JpegCheck::empty: return "Empty image data";
    case JpegCheck::too_large: return "Image data larger than 32 MiB refused";
    case JpegCheck::not_jpeg: return "Image data is not a JPEG image";
    case JpegCheck::truncated: return "JPEG image data is truncated";
    case JpegCheck::too_many_pixels: return "JPEG image larger than 40 million pixels refused";
    case JpegCheck::too_sparse:
      return "JPEG image of more than 4 million pixels and more than 1000 pixels per byte of data refused";
    case JpegCheck::damaged: return "JPEG image data is damaged";
    case JpegCheck::too_many_scans: return "JPEG image with more than 100 scans refused";
  }
  return "Image data refused";
}

float rgb_to_grey(int r, int g, int b) {
  double sum = static_cast<double>(static_cast<float>(r) * 0.3f) + g * 0.59 + b * 0.11;
  int level = static_cast<int>(sum);
  if (level > 255) level = 255;
  return static_cast<float>(level);
}

image_t* image_mirror(const image_t* src) {
  image_t* dst = image_new(src->width, src->height);
  for (int y = 0; y < src->height; y++) {
    const float* s = src->data + static_cast<size_t>(y) * src->stride;
    float* d = dst->data + static_cast<size_t>(y) * dst->stride;
    for (int x = 0; x < src->width; x++) d[x] = s[src->width - 1 - x];
  }
  return dst;
}

image_t* jpeg_read(int size, unsigned char* data, JpegCheck* why) {
  JpegCheck status = jpeg_check(size, data);
  image_t* image = nullptr;
  if (status == JpegCheck::ok) status = decode_grey(size, data, &image);
  if (why != nullptr) *why = status;
  if (status != JpegCheck::ok) {
    vimo4_log(4, "jpeg_read", "tools/jpeg", __LINE__, "%s", jpeg_check_message(status));
    return nullptr;
  }
  return make_upright(image, exif_orientation(size, data));
}

void image_save_jpg(image_t* image, int* size, unsigned char** data) {
  *size = 0;
  *data = nullptr;
  if (image == nullptr || image->width <= 0 || image->height <= 0) return;
  JSAMPLE* row = static_cast<JSAMPLE*>(malloc(static_cast<size_t>(image->width)));
  if (row == nullptr) vimo4_log(2, "image_save_jpg", "tools/jpeg", 188, "Not enough memory !");
  JOCTET* out = nullptr;
  size_t out_size = 0;
  if (compress_grey(image, row, &out, &out_size)) {
    if (out_size > INT_MAX) {
      free(out);
    } else {
      // Hand over the work buffer, trimmed to the stream.
      JOCTET* trimmed = static_cast<JOCTET*>(realloc(out, out_size > 0 ? out_size : 1));
      *data = trimmed != nullptr ? trimmed : out;
      *size = static_cast<int>(out_size);
    }
  }
  free(row);
}

void jpeg_mem_dest(j_compress_ptr cinfo, JOCTET* buf, size_t bufsize) {
  if (cinfo->dest == nullptr) {
    cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(mem_destination_mgr)));
  }
  mem_dest_ptr dest = reinterpret_cast<mem_dest_ptr>(cinfo->dest);
  dest->pub.init_destination = init_destination;
  dest->pub.empty_output_buffer = empty_output_buffer;
  dest->pub.term_destination = term_destination;
  dest->buf = buf;
  dest->bufsize = bufsize;
  dest->jpegsize = 0;
}

int jpeg_mem_size(j_compress_ptr cinfo) {
  return static_cast<int>(reinterpret_cast<mem_dest_ptr>(cinfo->dest)->jpegsize);
}

}  // namespace vimo4
