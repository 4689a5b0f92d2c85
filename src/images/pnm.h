/* Binary PGM files on open streams. */
#ifndef PNM_H
#define PNM_H

#include <stdio.h>

#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A PNM header as read. */
typedef struct ppm_hdr_s {
  int magic;  /* the digit after "P" (-1 when there is none) */
  int width;
  int height;
  int pixmax; /* 1 for the bitmap formats */
} ppm_hdr_t;

/* Reads a binary PGM (P5, one byte per sample, the maximum value ignored)
 * as a grey image with zeroed row padding, or returns null with a log line:
 * another PNM kind, a damaged header, or fewer pixel bytes than the header
 * announces. The header is "P5" on a line of its own, then width, height and
 * maximum value separated by tabs, spaces, line feeds and "#" comments, then
 * one separator byte. */
image_t *image_load_pnm(FILE *fp);

/* Reads only the header: stores width and height and returns 1, or 0. */
int image_pnm_get_size(int *width, int *height, FILE *fp);

/* Writes "P5\n# \n<width> <height>\n255\n" and one byte per pixel (truncated,
 * low eight bits). Returns 1, or 0 when a write failed. */
int image_save_pgm(image_t *image, FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
