#include "src/images/pnm.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include "src/images/image_bytes.h"
#include "src/tools/quelt_log.h"

static const char *const kSection = "image_load_pgm";

/* Skips tabs, spaces, line feeds and "#" comments (to the next line feed or
 * the end); carriage return is not a blank. */
static void skip_blanks(FILE *fp) {
  for (;;) {
    int c = fgetc(fp);
    if (c == '\t' || c == ' ' || c == '\n') continue;
    if (c == '#') {
      while (c != '\n' && c != EOF) c = fgetc(fp);
      if (c == EOF) return;
      continue;
    }
    if (c != EOF) ungetc(c, fp);
    return;
  }
}

/* True when the next character can start a "%d" number here, without
 * skipping anything further. */
static bool number_follows(FILE *fp) {
  int c = fgetc(fp);
  if (c == EOF) return false;
  ungetc(c, fp);
  return isdigit(c) || c == '+' || c == '-';
}

static bool get_ppm_hdr(ppm_hdr_t *hdr, FILE *fp) {
  char line[1024];
  if (fgets(line, sizeof line, fp) == NULL || line[0] != 'P') {
    quelt_log(3, kSection, __FILE__, __LINE__, "File currupted !");
    return false;
  }
  hdr->magic = isdigit((unsigned char)line[1]) ? line[1] - '0' : -1;
  /* A first line longer than the buffer: skip the rest of it. */
  if (strchr(line, '\n') == NULL) {
    int c;
    do c = fgetc(fp);
    while (c != '\n' && c != EOF);
  }
  skip_blanks(fp);
  if (fscanf(fp, "%d %d", &hdr->width, &hdr->height) != 2 || hdr->width <= 0 || hdr->height <= 0 ||
      image_block_bytes(hdr->width, hdr->height) == 0) {
    quelt_log(3, kSection, __FILE__, __LINE__, "File currupted !");
    return false;
  }
  skip_blanks(fp);
  hdr->pixmax = 1;
  if (hdr->magic == 2 || hdr->magic == 3 || hdr->magic == 5 || hdr->magic == 6) {
    /* The blanks before the maximum were skipped above: anything else there
     * (a carriage return, say) is not a valid maximum. */
    if (!number_follows(fp) || fscanf(fp, "%d", &hdr->pixmax) != 1) {
      quelt_log(3, kSection, __FILE__, __LINE__, "Pixmax not valid !");
      return false;
    }
  }
  fgetc(fp);
  return true;
}

/* False when fp is a regular file holding fewer than bytes bytes from here. */
static bool enough_bytes(FILE *fp, size_t bytes) {
  struct stat st;
  long pos = ftell(fp);
  if (pos < 0 || fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return st.st_size >= pos && (size_t)(st.st_size - pos) >= bytes;
}

image_t *image_load_pnm(FILE *fp) {
  ppm_hdr_t hdr;
  if (!get_ppm_hdr(&hdr, fp)) return NULL;
  switch (hdr.magic) {
    case 1:
      quelt_log(4, kSection, __FILE__, __LINE__, "PBM ASCII not supported yet");
      return NULL;
    case 2:
      quelt_log(4, kSection, __FILE__, __LINE__, "PGM ASCII not supported yet");
      return NULL;
    case 3:
      quelt_log(4, kSection, __FILE__, __LINE__, "PNM ASCII not supported yet");
      return NULL;
    case 4:
      quelt_log(4, kSection, __FILE__, __LINE__, "PBM RAW not supported yet");
      return NULL;
    case 5:
      break;
    case 6:
      quelt_log(4, kSection, __FILE__, __LINE__, "PNM RAW not supported yet");
      return NULL;
    default:
      return NULL;
  }
  /* Refuse a header that promises more pixels than the file holds before
   * allocating for them. */
  if (!enough_bytes(fp, (size_t)hdr.width * (size_t)hdr.height)) {
    quelt_log(3, kSection, __FILE__, __LINE__, "File currupted !");
    return NULL;
  }
  image_t *image = image_new(hdr.width, hdr.height);
  for (int y = 0; y < hdr.height; y++) {
    float *row = image->data + (size_t)y * (size_t)image->stride;
    for (int x = 0; x < hdr.width; x++) {
      int c = fgetc(fp);
      if (c == EOF) {
        quelt_log(3, kSection, __FILE__, __LINE__, "File currupted !");
        image_delete(image);
        return NULL;
      }
      row[x] = (float)c;
    }
    for (int x = hdr.width; x < image->stride; x++) row[x] = 0.0f;
  }
  return image;
}

int image_pnm_get_size(int *width, int *height, FILE *fp) {
  ppm_hdr_t hdr;
  if (!get_ppm_hdr(&hdr, fp)) return 0;
  *width = hdr.width;
  *height = hdr.height;
  return 1;
}

int image_save_pgm(image_t *image, FILE *fp) {
  bool ok = fprintf(fp, "P%d\n", 5) >= 0 && fprintf(fp, "# \n") >= 0 &&
            fprintf(fp, "%d %d\n", image->width, image->height) >= 0 && fprintf(fp, "%d\n", 255) >= 0;
  for (int y = 0; ok && y < image->height; y++) {
    const float *row = image->data + (size_t)y * (size_t)image->stride;
    for (int x = 0; ok && x < image->width; x++) ok = fputc(image_pixel_to_byte(row[x]), fp) != EOF;
  }
  if (fflush(fp) != 0 || ferror(fp)) ok = false;
  return ok ? 1 : 0;
}
