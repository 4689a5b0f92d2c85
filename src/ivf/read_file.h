/* The argument of the index reader: where it reads the index from and where
 * the loaded index keeps its descriptor directory. The caller fills it, and
 * opens and closes the stream. */
#ifndef IVF_READ_FILE_H
#define IVF_READ_FILE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct read_file_s {
  FILE *fdptr;          /* the open index stream, opened for reading */
  const char *descpath; /* the descriptor directory of the loaded index */
} read_file_t;

#ifdef __cplusplus
}
#endif

#endif
